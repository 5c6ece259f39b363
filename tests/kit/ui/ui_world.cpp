#include "kit/ui/ui_world.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/ui_app.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tirko::testing::ui {

namespace {
const char* const kHomeVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
}

UiWorld::UiWorld() {
    uiApplication();
    if (!home_.isValid())
        throw std::runtime_error("no temporary folder for the test's home");
    for (const char* name : kHomeVariables) {
        savedEnv_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        const QString dir = home_.path() + QLatin1Char('/') + QString::fromLatin1(name).toLower();
        qputenv(name, dir.toLocal8Bit());
    }
}

UiWorld::~UiWorld() {
    for (auto& widget : mounted_)
        widget->close();
    mounted_.clear();
    settle();
    managerWorld_.reset();
    for (const auto& [name, value] : savedEnv_) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

ManagerWorld& UiWorld::managerWorld() {
    if (!managerWorld_) {
        // The settings file lands in this world's home (XDG_CONFIG_HOME points there).
        managerWorld_ = std::make_unique<ManagerWorld>(
            std::make_unique<JsonFileSettingsStore>(JsonFileSettingsStore::defaultPath()));
        managerWorld_->make();
    }
    return *managerWorld_;
}

VPNManager& UiWorld::manager() { return managerWorld().manager(); }

void UiWorld::mountWidget(QWidget* widget, QSize size) {
    mounted_.emplace_back(widget);
    if (size.isValid())
        widget->resize(size);
    widget->show();
    widget->activateWindow();
    if (!QTest::qWaitForWindowExposed(widget))
        throw std::runtime_error("the mounted widget was never shown");
    settle();
}

bool UiWorld::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(done, int(limit.count()));
}

void UiWorld::settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

namespace {

// Calls visit(widget, text) for each widget under root, in tree order, that root shows and that
// carries a text (a label, a button, an elided label), skipping empty texts.
template <class Visit>
void forEachVisibleText(QWidget* root, Visit visit) {
    if (!root)
        return;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root))
            continue;
        if (auto text = detail::widgetText(w); text && !text->isEmpty())
            visit(w, *text);
    }
}

// Whether the widget's rectangle lies inside each ancestor's up to root. The content of a scroll
// area ends the climb: what is scrolled out of view isn't cut.
bool insideAncestors(QWidget* w, QWidget* root) {
    for (QWidget* ancestor = w->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        const QRect inAncestor(w->mapTo(ancestor, QPoint(0, 0)), w->size());
        if (!ancestor->rect().contains(inAncestor))
            return false;
        QWidget* viewport = ancestor->parentWidget();
        auto* area = viewport ? qobject_cast<QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
        if (ancestor == root || (area && area->viewport() == viewport))
            return true;
    }
    return true;
}

}  // namespace

QStringList visibleTexts(QWidget* root) {
    QStringList out;
    forEachVisibleText(root, [&](QWidget*, const QString& text) { out << text; });
    return out;
}

QStringList clippedTexts(QWidget* root) {
    QStringList out;
    forEachVisibleText(root, [&](QWidget* w, const QString& text) {
        // An elided label shortens itself on purpose.
        if (qobject_cast<ElidedLabel*>(w))
            return;
        auto* label = qobject_cast<QLabel*>(w);
        // A wrapping text asks for its widest word across and its lines at the width it got; a
        // text that shortens itself to fit (an ignored width) only for its height.
        const bool wraps = label ? label->wordWrap() : w->hasHeightForWidth();
        const bool shortens = w->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
        const QSize need = wraps ? QSize(w->minimumSizeHint().width(), w->heightForWidth(w->width())) : w->sizeHint();
        QStringList faults;
        if (!shortens && w->width() < need.width())
            faults << QStringLiteral("width %1 < %2").arg(w->width()).arg(need.width());
        if (w->height() < need.height())
            faults << QStringLiteral("height %1 < %2").arg(w->height()).arg(need.height());
        if (!insideAncestors(w, root))
            faults << QStringLiteral("reaches outside its parents");
        if (!faults.isEmpty())
            out << text + QStringLiteral(": ") + faults.join(QStringLiteral(", "));
    });
    return out;
}

namespace {

// Where the X server has the middle of `target`: its pixels, which a scale factor (QT_SCALE_FACTOR)
// makes more than Qt's own units.
QPoint serverPoint(QWidget* target) {
    const QPointF at = target->mapToGlobal(QPointF(target->rect().center()));
    return (at * target->devicePixelRatioF()).toPoint();
}

}  // namespace

void realClick(QWidget* target) {
    const QPoint at = serverPoint(target);
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()),
                                                             QString::number(at.y()), QStringLiteral("click"),
                                                             QStringLiteral("1")}),
              0);
}

void realWheel(QWidget* target, int steps) { realWheel(target, target->rect().center(), steps); }

void realWheel(QWidget* target, QPoint point, int steps) {
    const QPoint at = (target->mapToGlobal(QPointF(point)) * target->devicePixelRatioF()).toPoint();
    // X delivers a wheel step as a click of button 4 (up) or 5 (down).
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                 QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(std::abs(steps)),
                                 steps > 0 ? QStringLiteral("5") : QStringLiteral("4")}),
              0);
}

void setXInputFocus(QWindow* window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11 && x11->connection()) << "not on X";
    xcb_connection_t* c = x11->connection();
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window ? static_cast<xcb_window_t>(window->winId()) : XCB_NONE,
                        XCB_CURRENT_TIME);
    xcb_flush(c);
}

namespace {

std::atomic<long> heldMilliseconds{0};

void sleepHeld(int) {
    const long ms = heldMilliseconds.load();
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void holdXEvents(std::chrono::milliseconds hold) {
    // Qt names its reader thread after its class.
    pid_t reader = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "QXcbEventQueue")
            reader = pid_t(std::stol(task.path().filename().string()));
    }
    ASSERT_NE(reader, 0) << "no X event reader thread (not on X?)";
    heldMilliseconds = long(hold.count());
    struct sigaction action {};
    action.sa_handler = sleepHeld;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, nullptr), 0);
    // Once this returns the reader takes in nothing more before it has slept.
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), reader, SIGUSR2), 0);
}

}  // namespace tirko::testing::ui
