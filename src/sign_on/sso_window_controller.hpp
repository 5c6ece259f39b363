#pragma once

// One sign-in: a browser window on the gateway's login page that watches the browser's cookies
// until the gateway's token cookie (or its error cookie) is set, and reports the token, or none,
// exactly once. Closing the window cancels the sign-in.
//
// The browser keeps one named, persistent profile in the application's data folder for every
// sign-in, so an identity provider's own "remember me" lasts from one sign-in to the next. Only
// cookies set after this window's page started loading count: a token cookie left by an earlier
// sign-in would otherwise end the next one at once with a token the gateway no longer takes. And
// only cookies of its own login page's domain: windows of two gateways open at once share the
// store, and neither may take, or clear, the other's token.
//
// Main thread only. The browser's headers stay in the implementation file.

#include "model/tunnel_records.hpp"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QTimer;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace tirko {

// The sign-in browser's profile (made on first use, with the engine's switches): persistent storage
// in the data folder's "sso-browser", the sign-in user agent.
QWebEngineProfile& ssoBrowserProfile();
// Lets the profile go, which writes its store out, once its windows have gone: the program ends next.
void closeSSOBrowser();

class SSOWindowController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view userAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.0 Safari/605.1.15";
    static constexpr std::string_view windowTitle = "Sign in to your VPN";
    static constexpr int width = 500;
    static constexpr int height = 700;
    // How far down and right a window opens from one already in its place.
    static constexpr int cascadeStep = 32;
    // A page that has not finished loading by then stops; the window stays open.
    static constexpr std::chrono::seconds loadTimeout{60};

    // Receives the token, or none when the sign-in ended without one. Called at most once.
    using ResultHandler = std::function<void(std::optional<std::string>)>;

    SSOWindowController(SSOLoginRequest request, ResultHandler onResult);
    ~SSOWindowController() override;

    // Loads the request's page and brings the window to the front.
    void show();
    // The outcome is decided (or the window was withdrawn): nothing of it acts any more.
    bool finished() const { return finished_; }
    // The request went away: close without reporting anything.
    void withdraw();

    // Decides once: stops watching, closes the window without counting it as a cancel, reports.
    void finish(std::optional<std::string> token);
    // Runs the cookie rule over the profile's cookies; a decision finishes the sign-in.
    void checkCookies();

    QWidget* window() const;
    QWebEngineView* webView() const { return webView_; }

private:
    class Frame;
    // The user closed the window: a cancel, unless the outcome is decided already.
    void windowWillClose();
    // Stops watching cookies and navigation, and closes the window quietly.
    void stopAndClose();

    const SSOLoginRequest request_;
    const ResultHandler onResult_;
    std::unique_ptr<Frame> window_;
    QWebEngineView* webView_ = nullptr;  // owned by the window
    QTimer* loadTimer_ = nullptr;        // owned by this
    bool finished_ = false;
    // Cookies that arrived up to this point of the profile's cookie list are stale.
    uint64_t loadStart_ = 0;
    uint64_t cookieListener_ = 0;
    QMetaObject::Connection commitConnection_;
    QMetaObject::Connection finishConnection_;
};

}  // namespace tirko
