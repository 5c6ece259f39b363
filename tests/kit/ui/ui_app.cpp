#include "kit/ui/ui_app.hpp"

#include "kit/qt/qt_app.hpp"
#include "views/style.hpp"

#include <QStyle>

#include <cstdio>
#include <cstdlib>

namespace tirko::testing::ui {

QApplication& uiApplication() {
    leaveQtNetworkThreadToQt();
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
    app.setPalette(lightPalette());
    return app;
}

QPalette lightPalette() { return QApplication::style()->standardPalette(); }

QPalette darkPalette() {
    QPalette dark;
    const QColor window = Style::color(SemanticColor::windowBackground, Appearance::dark);
    const QColor text = Style::color(SemanticColor::primary, Appearance::dark);
    const QColor base = Style::color(SemanticColor::textBackground, Appearance::dark);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Window, window);
        dark.setColor(group, QPalette::WindowText, text);
        dark.setColor(group, QPalette::Base, base);
        dark.setColor(group, QPalette::AlternateBase, window.lighter(115));
        dark.setColor(group, QPalette::Text, text);
        dark.setColor(group, QPalette::Button, window.lighter(130));
        dark.setColor(group, QPalette::ButtonText, text);
        dark.setColor(group, QPalette::Light, window.lighter(160));
        dark.setColor(group, QPalette::Midlight, window.lighter(140));
        dark.setColor(group, QPalette::Mid, window.darker(120));
        dark.setColor(group, QPalette::Dark, window.darker(150));
        dark.setColor(group, QPalette::Shadow, Qt::black);
        dark.setColor(group, QPalette::Highlight, Style::color(SemanticColor::accent, Appearance::dark));
        dark.setColor(group, QPalette::HighlightedText, Qt::white);
        dark.setColor(group, QPalette::PlaceholderText, Style::color(SemanticColor::tertiary, Appearance::dark));
    }
    return dark;
}

}  // namespace tirko::testing::ui
