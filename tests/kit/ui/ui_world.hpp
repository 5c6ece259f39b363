#pragma once

// What a widget test runs against: the application, a private home for the files the app writes
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME point into a temporary folder for the test's
// life), scripted choosers, and a host window for the widget under test.
//
// manager() is the real VPNManager over the fake tunnel control and the FakeClock of the manager
// kit (tests/kit/manager), with its settings in this world's temporary home and the in-memory
// FakeSecretStore; managerWorld() drives it (statuses, prompts, activations). Both are made on
// first use. Views take the manager through their constructors, so a view test reads
//     UiWorld world;  auto* card = world.mount(new ProfileCard(world.manager(), world.choosers(), profile));
// and drives the manager's state through world.managerWorld().control.

#include "kit/ui/qt_print.hpp"
#include "kit/ui/scripted_choosers.hpp"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWidget;
class QWindow;

namespace tirko {
class VPNManager;
namespace testing {
class ManagerWorld;
}
}  // namespace tirko

namespace tirko::testing::ui {

class UiWorld {
public:
    UiWorld();
    ~UiWorld();
    UiWorld(const UiWorld&) = delete;
    UiWorld& operator=(const UiWorld&) = delete;

    ScriptedChoosers& choosers() { return choosers_; }
    QString homePath() const { return home_.path(); }

    // The connection manager of this world and the fakes under it.
    VPNManager& manager();
    ManagerWorld& managerWorld();

    // Takes the widget and shows it as a window of its own (at `size` when given), waiting until
    // it is exposed and active. The widget is deleted with the world.
    template <class W>
    W* mount(W* widget, QSize size = {}) {
        mountWidget(widget, size);
        return widget;
    }

    // Runs the event loop until `done` holds or the limit passes; says whether it held.
    static bool waitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Lets queued events and zero-time timers run.
    static void settle();

private:
    void mountWidget(QWidget* widget, QSize size);

    QTemporaryDir home_;
    std::map<QByteArray, std::optional<QByteArray>> savedEnv_;
    ScriptedChoosers choosers_;
    std::unique_ptr<ManagerWorld> managerWorld_;
    std::vector<std::unique_ptr<QWidget>> mounted_;
};

// The visible texts of labels and buttons under root, in widget-tree order.
QStringList visibleTexts(QWidget* root);

// The visible labels and buttons under root whose text doesn't show whole: narrower than its one
// line (or its widest word, when it wraps), lower than its lines need at its width, or reaching
// outside a parent (scrolled content excepted). One line each, starting with the text.
QStringList clippedTexts(QWidget* root);

// A click on the middle of `target` as the X server delivers it, pointer and all (QTest's clicks
// never reach the server); under Xvfb only, with xdotool.
void realClick(QWidget* target);

// Wheel steps over the middle of `target` as the X server delivers them (down for positive
// steps, up for negative ones); under Xvfb only, with xdotool.
void realWheel(QWidget* target, int steps);
// The same over the point `at` of `target` (in its own coordinates): a gap between two children.
void realWheel(QWidget* target, QPoint at, int steps);

// Gives the X server's input focus to `window` (none: to no window) as another program or a
// window manager would: Qt hears of it only from the server's focus events. Under Xvfb only.
void setXInputFocus(QWindow* window);

// Keeps what the X server sends from reaching Qt for `hold`, from now: Qt's X event reader thread
// sleeps, as a starved one does on a loaded machine. The server and the main thread go on.
void holdXEvents(std::chrono::milliseconds hold);

// The first visible child of type T whose text is `text` (labels, buttons, elided labels).
template <class T>
T* findByText(QWidget* root, const QString& text);

}  // namespace tirko::testing::ui

#include "kit/ui/ui_world_find.hpp"
