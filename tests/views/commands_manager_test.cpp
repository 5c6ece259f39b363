/*
 * Tests the rules for a valid scripted command, the CommandsManagerModel draft and its editing
 * index, and CommandsManagerSheet stored through VPNManager. The model loads a copy of one
 * profile's commands as a draft, with at most one row open in the editor. savedProfile applies
 * that draft to the profile with the model's id, or gives nothing when the profile is gone. The
 * sheet writes the draft on Save or Return and discards it on Escape. The UiCommandsManager
 * helpers add a profile, open its sheet and replace field text, and each UI test reads the
 * manager's stored profiles afterwards.
 */
#include "views/commands_manager_model.hpp"
#include "views/commands_manager_sheet.hpp"
#include "views/elided_label.hpp"
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/views.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/ui_world.hpp"
#include "manager/vpn_manager.hpp"

#include <QApplication>
#include <QLocale>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::UiWorld;

// A complete SSL VPN profile, so only its commands vary between tests.
VPNProfile profileWith(std::vector<ScriptedCommand> commands) {
    VPNProfile profile;
    profile.name = "Office";
    auto* ssl = profile.config.sslVPN();
    ssl->host = "vpn.example.com";
    ssl->username = "ann";
    ssl->password = "secret";
    profile.scriptedCommands = std::move(commands);
    return profile;
}

// Name, host and command line must not be blank, where blank means only spaces or tabs, so "\n"
// counts as filled; any host text is accepted here, since IPv4 is only checked when a run starts.
TEST(CommandsManagerModel, ACommandIsValidOnlyWithNameHostCommandLineAndAPortInRange) {
    struct Case {
        const char* what;
        ScriptedCommand command;
        bool valid;
    };
    const Case cases[] = {
        {"all filled", testing::scriptedCommand("ssh", "10.0.0.5", 22, "ssh $TARGET"), true},
        {"lowest port", testing::scriptedCommand("ssh", "10.0.0.5", 1, "x"), true},
        {"highest port", testing::scriptedCommand("ssh", "10.0.0.5", 65535, "x"), true},
        {"a DNS host is the run's business", testing::scriptedCommand("ssh", "dev.example.com", 22, "x"), true},
        {"port 0", testing::scriptedCommand("ssh", "10.0.0.5", 0, "x"), false},
        {"port 65536", testing::scriptedCommand("ssh", "10.0.0.5", 65536, "x"), false},
        {"negative port", testing::scriptedCommand("ssh", "10.0.0.5", -22, "x"), false},
        {"host of spaces", testing::scriptedCommand("ssh", "   ", 22, "x"), false},
        {"host of tabs", testing::scriptedCommand("ssh", "\t\t", 22, "x"), false},
        {"name of spaces", testing::scriptedCommand("  ", "10.0.0.5", 22, "x"), false},
        {"empty command line", testing::scriptedCommand("ssh", "10.0.0.5", 22, ""), false},
        {"command line of blanks", testing::scriptedCommand("ssh", "10.0.0.5", 22, " \t "), false},
        {"a line break is not blank", testing::scriptedCommand("\n", "10.0.0.5", 22, "x"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidCommand(c.command), c.valid) << c.what;
}

// An empty draft is valid; addCommand appends a row and opens the editor on it, and the empty new
// row makes the draft invalid.
TEST(CommandsManagerModel, ANewCommandReadsColonZeroTwoSpacesAndKeepsTheDraftInvalid) {
    CommandsManagerModel model(UUID::random());
    model.load({});
    EXPECT_TRUE(model.draft().empty());
    EXPECT_TRUE(model.isDraftValid()) << "an empty draft can be saved";
    model.addCommand();
    ASSERT_EQ(model.draft().size(), 1u);
    EXPECT_EQ(model.editingIndex(), 0u);
    // An empty name reads "New command" here but "Untitled" below; a name of only spaces is shown
    // unchanged.
    EXPECT_EQ(commandRowTitle(model.draft()[0]), "New command");
    // The detail is host:port, two spaces, then the command line, so an empty command gives ":0
    // ".
    EXPECT_EQ(commandRowDetail(model.draft()[0]), ":0  ");
    EXPECT_FALSE(model.isDraftValid());
    EXPECT_EQ(commandRowTitle(testing::scriptedCommand("", "h", 1, "c")), "Untitled");
    EXPECT_EQ(commandRowTitle(testing::scriptedCommand("  ", "h", 1, "c")), "  ");
    EXPECT_EQ(commandRowDetail(testing::scriptedCommand("n", "10.0.0.5", 12345, "ssh -p $PORT")), "10.0.0.5:12345  ssh -p $PORT");
}

// Removing a row above the edited one shifts the index down, removing the edited row closes the
// editor, and removing a row below leaves the index unchanged.
TEST(CommandsManagerModel, RemovingARowKeepsTheEditorOnTheSameCommand) {
    struct Case {
        std::optional<std::size_t> editing;
        std::size_t removed;
        std::optional<std::size_t> after;
    };
    const Case cases[] = {
        {2, 0, 1},  // a row above: the editor follows its command
        {2, 2, std::nullopt},
        {2, 3, 2},
        {std::nullopt, 1, std::nullopt},
        {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        CommandsManagerModel model(UUID::random());
        // Each addCommand moves the editor to the newest row, so after the loop it is on row 3.
        for (int i = 0; i < 4; ++i)
            model.addCommand();
        for (std::size_t i = 0; i < 4; ++i)
            model.command(i).name = "c" + std::to_string(i);
        // Toggling another row moves the editor there, while toggling the row already open (3)
        // closes it, which gives the nullopt case.
        if (c.editing)
            model.toggleEditing(*c.editing);
        else
            model.toggleEditing(*model.editingIndex());
        ASSERT_EQ(model.editingIndex(), c.editing);
        // The edited command's name is recorded to prove that the editor still points at that same
        // command after the removal.
        const std::string editedName = c.editing ? model.draft()[*c.editing].name : "";
        model.removeCommand(c.removed);
        EXPECT_EQ(model.draft().size(), 3u);
        EXPECT_EQ(model.editingIndex(), c.after) << "editing " << c.editing.value_or(99) << ", removed " << c.removed;
        if (c.after) {
            EXPECT_EQ(model.draft()[*c.after].name, editedName);
        }
    }
}

TEST(CommandsManagerModel, TogglingClosesTheOpenEditorOrMovesIt) {
    CommandsManagerModel model(UUID::random());
    model.addCommand();
    model.addCommand();
    EXPECT_EQ(model.editingIndex(), 1u);
    model.toggleEditing(0);
    EXPECT_EQ(model.editingIndex(), 0u);
    model.toggleEditing(0);
    EXPECT_EQ(model.editingIndex(), std::nullopt);
}

// Saving keeps every space as typed and leaves the profile's config untouched; a missing profile
// yields no saved profile and the name "Unnamed".
TEST(CommandsManagerModel, SavingWritesTheDraftAsTypedAndNothingForAGoneProfile) {
    const VPNProfile stored = profileWith({testing::scriptedCommand("a", "10.0.0.1", 22, "x")});
    CommandsManagerModel model(stored.id);
    model.load({stored});
    EXPECT_EQ(model.draft(), stored.scriptedCommands);
    model.command(0) = testing::scriptedCommand("  ssh box ", " 10.0.0.5\t", 22, "  echo  hi  ");
    const auto saved = model.savedProfile({stored});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->scriptedCommands, model.draft());
    EXPECT_EQ(saved->scriptedCommands[0].name, "  ssh box ");
    EXPECT_EQ(saved->scriptedCommands[0].commandLine, "  echo  hi  ");
    EXPECT_EQ(saved->config, stored.config);
    EXPECT_EQ(model.profileName({stored}), "Office");

    EXPECT_FALSE(model.savedProfile({}));
    EXPECT_EQ(model.profileName({}), "Unnamed");
    // Loading with no matching profile empties the draft.
    model.load({});
    EXPECT_TRUE(model.draft().empty());
}

class UiCommandsManager : public ::testing::Test {
protected:
    VPNManager& vpn() { return world.manager(); }
    // Returns the profile as the manager stored it, id included, and settles the UI so open
    // widgets see the change.
    VPNProfile add(VPNProfile profile) {
        profile = vpn().addProfiles({profile}).front();
        vpn().clearNewlyImportedProfileID();
        UiWorld::settle();
        return profile;
    }
    // Throws when the id is missing, so the test fails instead of reading nothing; the reference
    // points into profiles() and stays valid only until that list changes.
    const VPNProfile& stored(const UUID& id) {
        for (const auto& p : vpn().profiles())
            if (p.id == id)
                return p;
        throw std::runtime_error("no such profile");
    }
    CommandsManagerSheet* open(const UUID& id) {
        auto* sheet = new CommandsManagerSheet(vpn(), id, host);
        sheet->present();
        EXPECT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
        return sheet;
    }
    // Selecting everything first makes the typed text replace the field's content.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    UiWorld world;
    QWidget* host = world.mount(new QWidget, QSize(440, 300));
};

TEST_F(UiCommandsManager, AddingFillingAndSavingACommandStoresItAsTyped) {
    const VPNProfile profile = add(profileWith({}));
    QPointer<CommandsManagerSheet> sheet = open(profile.id);
    EXPECT_EQ(sheet->profileNameLabel()->text(), QStringLiteral("Office"));
    EXPECT_TRUE(sheet->emptyState()->isVisible());
    EXPECT_FALSE(sheet->list()->isVisible());
    // An empty command list can be saved.
    EXPECT_TRUE(sheet->saveButton()->isEnabled());

    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(sheet->rowTitle(0));
    EXPECT_FALSE(sheet->emptyState()->isVisible());
    EXPECT_EQ(sheet->rowTitle(0)->text(), QStringLiteral("New command"));
    EXPECT_EQ(sheet->rowDetail(0)->text(), QStringLiteral(":0  "));
    EXPECT_TRUE(sheet->editor()->isVisible());
    // A new row starts invalid, so Save is off until every field is filled.
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    type(sheet->nameField(), QStringLiteral(" web "));
    type(sheet->hostField(), QStringLiteral("10.0.0.5"));
    // Still off, because the port and the command line are not filled yet.
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    type(sheet->portField(), QStringLiteral("65536"));
    type(sheet->commandField(), QStringLiteral("curl -sS http://$TARGET/ "));
    EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "port 65536";
    type(sheet->portField(), QStringLiteral("8080"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    // The row title follows the typed name live, spaces included.
    EXPECT_EQ(sheet->rowTitle(0)->text(), QStringLiteral(" web "));
    EXPECT_EQ(sheet->rowDetail(0)->text(), QStringLiteral("10.0.0.5:8080  curl -sS http://$TARGET/ "));

    // Return is Save.
    QTest::keyClick(sheet->commandField(), Qt::Key_Return);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    const auto& commands = stored(profile.id).scriptedCommands;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].name, " web ");
    EXPECT_EQ(commands[0].targetHost, "10.0.0.5");
    EXPECT_EQ(commands[0].targetPort, 8080);
    EXPECT_EQ(commands[0].commandLine, "curl -sS http://$TARGET/ ");
}

// A port must read whole as a number in the user's locale: "8.080" is no port where the point is
// the decimal separator, and Save stays off rather than storing the 8 read before the point.
TEST_F(UiCommandsManager, APortThatDoesNotReadWholeInTheLocalesFormatKeepsSaveOff) {
    // The default locale is saved here and restored after the loop.
    const QLocale before;
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const struct {
        QLocale locale;
        const char* typed;
        std::optional<int64_t> port;
    } cases[] = {
        {english, "8.080", std::nullopt}, {english, "8,080", 8080},      {german, "8.080", 8080},
        {english, "80a", std::nullopt},   {english, "", std::nullopt},   {english, " 22 ", 22},
        {english, "22.", std::nullopt},   {german, "8,080", std::nullopt},
    };
    // The locale's group separator is accepted and its decimal separator rejected, surrounding
    // spaces are accepted, and trailing garbage or an empty field is rejected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString() + " " + c.typed);
        QLocale::setDefault(c.locale);
        // A fresh profile for every case, so each stored port check starts from 22.
        const VPNProfile profile = add(profileWith({testing::scriptedCommand("a", "10.0.0.1", 22, "x")}));
        QPointer<CommandsManagerSheet> sheet = open(profile.id);
        QTest::mouseClick(sheet->rowEditButton(0), Qt::LeftButton);
        ASSERT_TRUE(sheet->editor()->isVisible());
        sheet->portField()->setFocus();
        sheet->portField()->selectAll();
        // Backspace clears the selected text, leaving the field empty before typing.
        QTest::keyClick(sheet->portField(), Qt::Key_Backspace);
        // Keys are sent one at a time, so validation runs on every partial text.
        for (const char* key = c.typed; *key; ++key)
            QTest::keyClicks(sheet->portField(), QString(QChar(*key)));
        EXPECT_EQ(sheet->saveButton()->isEnabled(), c.port.has_value());
        sheet->nameField()->setFocus();
        UiWorld::settle();
        // The check is repeated after focus leaves the field, so the verdict must not change when
        // the field loses focus.
        EXPECT_EQ(sheet->saveButton()->isEnabled(), c.port.has_value()) << "after the focus left";
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        if (c.port) {
            ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
            EXPECT_EQ(stored(profile.id).scriptedCommands.at(0).targetPort, *c.port);
        } else {
            // With Save off the click does nothing: the sheet stays open and the stored port is
            // still 22.
            EXPECT_TRUE(sheet);
            EXPECT_EQ(stored(profile.id).scriptedCommands.at(0).targetPort, 22);
            sheet->close();
        }
    }
    QLocale::setDefault(before);
}

TEST_F(UiCommandsManager, EscapeDiscardsTheDraftAndTheNextOpeningShowsTheSavedList) {
    const VPNProfile profile = add(profileWith({testing::scriptedCommand("a", "10.0.0.1", 22, "x"), testing::scriptedCommand("b", "10.0.0.2", 23, "y")}));
    QPointer<CommandsManagerSheet> sheet = open(profile.id);
    ASSERT_TRUE(sheet->rowDeleteButton(1));
    // Deleting row 0 and adding an empty row keeps two rows, and the new one makes the draft
    // invalid.
    QTest::mouseClick(sheet->rowDeleteButton(0), Qt::LeftButton);
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->model().draft().size(), 2u);
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    // Return is ignored while Save is off.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(sheet) << "Return does nothing while Save is off";
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    // Escape throws away the draft and leaves the stored commands as they were.
    EXPECT_EQ(stored(profile.id).scriptedCommands, profile.scriptedCommands);

    // Reopening loads a fresh draft from the store, with no row open in the editor.
    sheet = open(profile.id);
    EXPECT_EQ(sheet->model().draft(), profile.scriptedCommands);
    EXPECT_EQ(sheet->model().editingIndex(), std::nullopt);
    EXPECT_FALSE(sheet->editor()->isVisible());
    sheet->close();
}

TEST_F(UiCommandsManager, AProfileDeletedMeanwhileReadsUnnamedAndSaveStoresNothing) {
    const VPNProfile profile = add(profileWith({testing::scriptedCommand("a", "10.0.0.1", 22, "x")}));
    QPointer<CommandsManagerSheet> sheet = open(profile.id);
    vpn().deleteProfile(profile.id);
    UiWorld::settle();
    EXPECT_EQ(sheet->profileNameLabel()->text(), QStringLiteral("Unnamed"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    // Saving for a deleted profile stores nothing and does not bring it back.
    EXPECT_TRUE(vpn().profiles().empty());
}

TEST_F(UiCommandsManager, TheCardsManageItemOpensTheSheetAndItsSaveSurvivesTheExpandedCardsSave) {
    const VPNProfile profile = add(profileWith({testing::scriptedCommand("a", "10.0.0.1", 22, "x")}));
    auto* card = world.mount(new ProfileCard(vpn(), profile), QSize(440, 120));
    card->state().toggleExpanded();
    UiWorld::settle();
    // The manage action is the last entry in the card's menu.
    QAction* manage = card->commandsMenu()->actions().last();
    ASSERT_EQ(manage->text(), QStringLiteral("Manage commands…"));
    manage->trigger();
    UiWorld::settle();
    QPointer<CommandsManagerSheet> sheet = qobject_cast<CommandsManagerSheet*>(card->commandsManagerSheet());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    type(sheet->hostField(), QStringLiteral("10.0.0.9"));
    type(sheet->portField(), QStringLiteral("80"));
    type(sheet->commandField(), QStringLiteral("true"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    // A finished save clears the card's flag for the sheet and the pointer to it.
    EXPECT_FALSE(card->state().showCommandsManager());
    EXPECT_EQ(card->commandsManagerSheet(), nullptr);
    ASSERT_EQ(stored(profile.id).scriptedCommands.size(), 2u);

    // Collapsing saves the card's draft; the commands just saved stay.
    card->setProfile(stored(profile.id));  // as the list passes it on
    card->state().updateDraft([](VPNProfile& d) { d.name = "Office 2"; });
    // Collapsing the card saves its draft: the new name is stored and the two commands are kept.
    card->state().toggleExpanded();
    UiWorld::settle();
    EXPECT_EQ(stored(profile.id).name, "Office 2");
    EXPECT_EQ(stored(profile.id).scriptedCommands.size(), 2u);
}

TEST_F(UiCommandsManager, TheEditorsCommandsButtonOpensTheSheet) {
    const VPNProfile profile = add(profileWith({testing::scriptedCommand("a", "10.0.0.1", 22, "x")}));
    auto* card = world.mount(new ProfileCard(vpn(), profile), QSize(440, 600));
    card->state().toggleExpanded();
    UiWorld::settle();
    ASSERT_TRUE(card->editor());
    QPushButton* commands = card->editor()->commandsButton();
    // The editor's commands button is enabled for a stored profile, and clicking it sets the card
    // state that opens the sheet.
    ASSERT_TRUE(commands->isEnabled());
    QTest::mouseClick(commands, Qt::LeftButton);
    UiWorld::settle();
    EXPECT_TRUE(card->state().showCommandsManager());
    auto* sheet = qobject_cast<CommandsManagerSheet*>(card->commandsManagerSheet());
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
}

}  // namespace
}  // namespace tirko
