#include "sign_on/sso_window_controller.hpp"

#include "appcore/config_folder.hpp"
#include "sign_on/browser_switches.hpp"
#include "sign_on/sso_cookie_decision.hpp"
#include "support/log.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QNetworkCookie>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tirko {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::app("SSO"); }

// The profile's cookies in store order, kept from its added and removed signals (the engine has
// no call that lists them), each numbered by arrival so a window can tell what came after its load
// began. Every window of the profile reads this one list.
class CookieList {
public:
    struct Entry {
        QNetworkCookie cookie;
        uint64_t arrival;
    };

    explicit CookieList(QWebEngineCookieStore& store) {
        added_ = QObject::connect(&store, &QWebEngineCookieStore::cookieAdded, &store, [this](const QNetworkCookie& cookie) {
            std::erase_if(entries_, [&](const Entry& e) { return e.cookie.hasSameIdentifier(cookie); });
            entries_.push_back({cookie, ++arrivals_});
            changed();
        });
        removed_ = QObject::connect(&store, &QWebEngineCookieStore::cookieRemoved, &store, [this](const QNetworkCookie& cookie) {
            std::erase_if(entries_, [&](const Entry& e) { return e.cookie.hasSameIdentifier(cookie); });
            changed();
        });
        // Primed with what the store holds already; all of it counts as stale for a window
        // whose load begins later.
        store.loadAllCookies();
    }

    // The store outlives the list at close (the profile writes it out as it goes, which adds cookies).
    ~CookieList() {
        QObject::disconnect(added_);
        QObject::disconnect(removed_);
    }
    CookieList(const CookieList&) = delete;
    CookieList& operator=(const CookieList&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    uint64_t lastArrival() const { return arrivals_; }

    uint64_t listen(std::function<void()> listener) {
        listeners_.emplace(++listenerIDs_, std::move(listener));
        return listenerIDs_;
    }
    void unlisten(uint64_t id) { listeners_.erase(id); }

private:
    void changed() {
        // A listener may stop listening while being told.
        const auto listeners = listeners_;
        for (const auto& [id, listener] : listeners)
            if (listeners_.contains(id))
                listener();
    }

    QMetaObject::Connection added_;
    QMetaObject::Connection removed_;
    std::vector<Entry> entries_;
    uint64_t arrivals_ = 0;
    std::map<uint64_t, std::function<void()>> listeners_;
    uint64_t listenerIDs_ = 0;
};

SSOCookie ssoCookie(const CookieList::Entry& entry, bool stale) {
    return {entry.cookie.name().toStdString(), entry.cookie.value().toStdString(), entry.cookie.domain().toStdString(),
            stale};
}

struct Browser {
    QWebEngineProfile* profile;
    CookieList* cookies;
};

Browser makeBrowser() {
    prepareBrowserEngine();
    const auto storage = dataFolder() / "sso-browser";
    // The store holds sign-in cookies: this user's only.
    if (auto problem = ensurePrivateFolder(storage))
        logger()->error("{}", *problem);
    auto* profile = new QWebEngineProfile(QStringLiteral("sso"));
    profile->setPersistentStoragePath(QString::fromStdString(storage.string()));
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setHttpUserAgent(QString::fromUtf8(SSOWindowController::userAgent));
    return Browser{profile, new CookieList(*profile->cookieStore())};
}

// Made on first use; let go by closeSSOBrowser.
std::optional<Browser> made;

Browser& browser() {
    if (!made)
        made = makeBrowser();
    return *made;
}

}  // namespace

QWebEngineProfile& ssoBrowserProfile() { return *browser().profile; }

void closeSSOBrowser() {
    if (!made)
        return;
    delete made->cookies;
    delete made->profile;
    made.reset();
}

// The top-level window: its close is the controller's window-will-close, unless the controller
// let go of it first.
class SSOWindowController::Frame final : public QWidget {
public:
    std::function<void()> willClose;
    QPoint placedAt;  // where show() put it (a window manager may move it a little)

protected:
    void closeEvent(QCloseEvent* event) override {
        if (auto notify = std::exchange(willClose, nullptr))
            notify();
        event->accept();
    }
};

SSOWindowController::SSOWindowController(SSOLoginRequest request, ResultHandler onResult)
    : request_(std::move(request)), onResult_(std::move(onResult)) {}

SSOWindowController::~SSOWindowController() {
    if (cookieListener_)
        browser().cookies->unlisten(cookieListener_);
}

QWidget* SSOWindowController::window() const { return window_.get(); }

void SSOWindowController::show() {
    Browser& b = browser();
    window_ = std::make_unique<Frame>();
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                            Qt::WindowMaximizeButtonHint);
    window_->setWindowTitle(QString::fromUtf8(windowTitle));
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    webView_ = new QWebEngineView(window_.get());
    webView_->setPage(new QWebEnginePage(b.profile, webView_));
    layout->addWidget(webView_);
    window_->resize(width, height);
    // Centred; a window that opens while another sits there goes a step down and to the right, so
    // two sign-ins at once never hide one another.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QPoint spot = screen->availableGeometry().center() - window_->rect().center();
        const auto taken = [&spot] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                const auto* other = dynamic_cast<const Frame*>(widget);
                if (other && other->isVisible() && other->placedAt == spot)
                    return true;
            }
            return false;
        };
        while (taken())
            spot += QPoint(cascadeStep, cascadeStep);
        window_->placedAt = spot;
        window_->move(spot);
    }
    window_->willClose = [this] { windowWillClose(); };

    // Each step of a navigation and each cookie change runs the check.
    commitConnection_ = connect(webView_->page(), &QWebEnginePage::urlChanged, this, [this] { checkCookies(); });
    finishConnection_ = connect(webView_->page(), &QWebEnginePage::loadFinished, this, [this] {
        loadTimer_->stop();
        checkCookies();
    });
    QPointer<SSOWindowController> self = this;
    cookieListener_ = b.cookies->listen([self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), [self] { if (self) self->checkCookies(); }, Qt::QueuedConnection);
    });

    const QUrl url(QString::fromStdString(request_.loginURL), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) {
        logger()->error("SSO login URL is invalid: {}", request_.loginURL);
        finish(std::nullopt);
        return;
    }

    // This gateway's sign-in cookies already in the store belong to an earlier sign-in: gone before
    // this one starts, and whatever of them is still on its way counts as stale too. Another
    // gateway's are left alone: its window may be about to take them.
    const std::string host = ssoLoginHost(request_);
    for (const auto& entry : b.cookies->entries()) {
        if (isSignInCookie(ssoCookie(entry, false), request_, host))
            b.profile->cookieStore()->deleteCookie(entry.cookie);
    }
    loadStart_ = b.cookies->lastArrival();

    loadTimer_ = new QTimer(this);
    loadTimer_->setSingleShot(true);
    connect(loadTimer_, &QTimer::timeout, this, [this] {
        if (webView_)
            webView_->stop();
    });
    loadTimer_->start(loadTimeout);
    webView_->load(QWebEngineHttpRequest(url));
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void SSOWindowController::checkCookies() {
    if (finished_)
        return;
    std::vector<SSOCookie> cookies;
    for (const auto& entry : browser().cookies->entries())
        cookies.push_back(ssoCookie(entry, entry.arrival <= loadStart_));
    const SSOCookieDecision decision = decideSSOCookies(cookies, request_);
    switch (decision.outcome) {
    case SSOCookieDecision::Outcome::none:
        return;
    case SSOCookieDecision::Outcome::token:
        logger()->info("{}", decision.logLine);
        finish(decision.token);
        return;
    case SSOCookieDecision::Outcome::error:
        logger()->error("{}", decision.logLine);
        finish(std::nullopt);
        return;
    }
}

void SSOWindowController::stopAndClose() {
    if (cookieListener_) {
        browser().cookies->unlisten(cookieListener_);
        cookieListener_ = 0;
    }
    disconnect(commitConnection_);
    disconnect(finishConnection_);
    if (loadTimer_)
        loadTimer_->stop();
    if (window_) {
        window_->willClose = nullptr;
        window_->close();
    }
}

void SSOWindowController::finish(std::optional<std::string> token) {
    if (finished_)
        return;
    finished_ = true;
    stopAndClose();
    onResult_(std::move(token));
}

void SSOWindowController::withdraw() {
    if (finished_)
        return;
    finished_ = true;
    stopAndClose();
}

void SSOWindowController::windowWillClose() { finish(std::nullopt); }

}  // namespace tirko
