// The widget harness itself: what every later view test leans on.

#include "kit/manager/manager_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tirko {
namespace {

using testing::ui::UiWorld;

// The world points the three XDG variables into its own home directory. When it is destroyed, it
// restores a value that was set, removes one that was unset and deletes that home. Two worlds
// alive at once get distinct homes.
TEST(UiHarness, EachWorldHasAPrivateHomeAndGivesTheEnvironmentBack) {
    const char* const names[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    ::setenv("XDG_CONFIG_HOME", "/nonexistent/config", 1);
    ::unsetenv("XDG_DATA_HOME");
    QString firstHome;
    {
        UiWorld world;
        firstHome = world.homePath();
        for (const char* name : names) {
            const QString value = qEnvironmentVariable(name);
            EXPECT_TRUE(value.startsWith(world.homePath() + QLatin1Char('/'))) << name << " " << value.toStdString();
        }
        UiWorld second;
        EXPECT_NE(second.homePath(), world.homePath());
    }
    EXPECT_EQ(qEnvironmentVariable("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent/config"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_DATA_HOME"));
    EXPECT_FALSE(QDir(firstHome).exists());
}

// Queued answers are consumed in order, with std::nullopt standing for a cancel, and once the
// queue is empty every further request cancels. Each request is recorded, including the ones that
// found nothing queued, so three file requests and two text requests are seen here.
TEST(UiHarness, ScriptedChoosersAnswerInOrderThenCancel) {
    UiWorld world;
    auto& choosers = world.choosers();
    choosers.queueFile(QStringLiteral("/tmp/a.p12"));
    choosers.queueFile(std::nullopt);
    // An empty string is a real answer, distinct from a cancel.
    choosers.queueText(QStringLiteral(""));
    EXPECT_EQ(choosers.chooseFile(nullptr, {QStringLiteral("Choose"), {}, {}}), QStringLiteral("/tmp/a.p12"));
    EXPECT_EQ(choosers.chooseFile(nullptr, {}), std::nullopt);
    EXPECT_EQ(choosers.chooseFile(nullptr, {}), std::nullopt);  // nothing queued: a cancelling user
    EXPECT_EQ(choosers.promptText(nullptr, {QStringLiteral("Password"), {}, {}, true, {}}), QStringLiteral(""));
    EXPECT_EQ(choosers.promptText(nullptr, {}), std::nullopt);
    ASSERT_EQ(choosers.fileRequests().size(), 3u);
    EXPECT_EQ(choosers.fileRequests()[0].title, QStringLiteral("Choose"));
    ASSERT_EQ(choosers.textRequests().size(), 2u);
    EXPECT_TRUE(choosers.textRequests()[0].secret);
}

// visibleTexts and findByText both skip the hidden label, and the screenshot is written at the
// mounted size.
TEST(UiHarness, MountFindAndPictureAWidget) {
    UiWorld world;
    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    layout->addWidget(new QLabel(QStringLiteral("No active connections")));
    auto* hidden = new QLabel(QStringLiteral("Hidden"));
    layout->addWidget(hidden);
    hidden->hide();
    auto* button = new QPushButton(QStringLiteral("Add Connection"));
    layout->addWidget(button);
    world.mount(root, QSize(240, 120));

    EXPECT_EQ(testing::ui::visibleTexts(root), QStringList({"No active connections", "Add Connection"}));
    EXPECT_EQ(testing::ui::findByText<QPushButton>(root, QStringLiteral("Add Connection")), button);
    EXPECT_EQ(testing::ui::findByText<QLabel>(root, QStringLiteral("Hidden")), nullptr);

    const QString path = testing::ui::saveWidgetScreenshot(root, QStringLiteral("harness/../mount"));
    // Slashes in the screenshot name are replaced by underscores, so "harness/../mount" stays
    // inside the screenshot directory as harness_.._mount.png.
    EXPECT_EQ(path, testing::ui::screenshotDirectory() + QStringLiteral("/harness_.._mount.png"));
    EXPECT_EQ(QImage(path).size(), QSize(240, 120));
}

// The manager's settings land under the world's own XDG config home. A status published by the
// fake control reaches the manager asynchronously, which is why the check uses waitFor rather than
// reading the status directly.
TEST(UiHarness, TheWorldsManagerKeepsItsSettingsAtHomeAndFollowsTheFakeControl) {
    UiWorld world;
    auto& manager = world.manager();
    manager.setDtlsEnabled(false);
    EXPECT_TRUE(QFile::exists(world.homePath() + QStringLiteral("/xdg_config_home/tirko/settings.json")));

    const auto id = UUID::random();
    // The id is registered through ensureBackend before the fake control publishes a status for
    // it.
    manager.ensureBackend(id);
    world.managerWorld().control.publish(id, ConnectionStatus::connecting());
    EXPECT_TRUE(UiWorld::waitFor([&] { return manager.statuses().count(id) && manager.statuses().at(id) == ConnectionStatus::connecting(); }));
}

}  // namespace
}  // namespace tirko
