#include "kit/ui/ui_app.hpp"

#include <QStyle>

#include <cstdlib>

namespace tirko::testing::ui {

QApplication& uiApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "tirko-ui-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at exit, Qt's own globals may already be gone when a static application's
    // destructor would run.
    static QApplication& app = *new QApplication(argc, argv);
    // One light palette whatever the machine's theme, so colours in assertions are known.
    app.setStyle(QStringLiteral("Fusion"));
    app.setPalette(app.style()->standardPalette());
    return app;
}

}  // namespace tirko::testing::ui
