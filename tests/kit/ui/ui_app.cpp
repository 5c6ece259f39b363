#include "kit/ui/ui_app.hpp"

#include <QStyle>

#include <cstdio>
#include <cstdlib>

namespace tirko::testing::ui {

QApplication& uiApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    // A plain QCoreApplication made first (the Qt kit's ensureQtApp) can't show widgets, and a
    // process gets only one application object.
    if (QCoreApplication::instance()) {
        std::fprintf(stderr, "uiApplication(): a QCoreApplication exists already; make the widget test's "
                             "application before anything else in the test touches Qt\n");
        std::abort();
    }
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
