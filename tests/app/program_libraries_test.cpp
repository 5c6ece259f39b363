// The program's binary as the loader sees it: nothing of the browser engine is among the libraries
// it maps at start (the sign-in windows are another program's), so neither the engine nor the
// OpenGL context it sets up is loaded while no sign-in needs them.

#include <QProcess>

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(AppProgram, TheLoaderMapsNothingOfTheBrowserEngine) {
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(TIRKO_APP_BINARY)});
    ASSERT_TRUE(ldd.waitForFinished(60000));
    const QString libraries = QString::fromUtf8(ldd.readAllStandardOutput());
    ASSERT_TRUE(libraries.contains(QStringLiteral("libQt6Widgets"))) << "ldd listed nothing: " << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QStringLiteral("WebEngine"))) << libraries.toStdString();
}

}  // namespace
}  // namespace tirko
