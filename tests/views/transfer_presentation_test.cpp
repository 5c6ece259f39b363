// What the toolbar's imports tell the user: the counts, and the alert after a search for the vendor
// client's saved connections, from synthetic reports.

#include "views/transfer_presentation.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using SystemProfileImporter::PathOutcome;
using SystemProfileImporter::ScanReport;
using PathKind = PathOutcome::Kind;
using Action = TransferAlertText::Action;

// Only a count of 1 is singular. Zero uses the plural.
TEST(TransferPresentation, ImportedCounts) {
    EXPECT_EQ(importedMessage(1), "Added 1 connection.");
    EXPECT_EQ(importedMessage(2), "Added 2 connections.");
    EXPECT_EQ(importedMessage(0), "Added 0 connections.");
}

// The parenthesis reports found minus added as already in the list: 5 found and 2 added gives "3
// other". When nothing is added, the title becomes "Already imported" and the wording depends on
// whether one connection or several were found.
TEST(TransferPresentation, SystemImportAlertByFoundAndAdded) {
    const struct {
        int64_t found;
        int64_t added;
        const char* title;
        const char* message;
    } cases[] = {
        {1, 1, "Imported", "Added 1 connection from this computer. Enter your sign-in details on each, then connect."},
        {3, 2, "Imported",
         "Added 2 connections from this computer. Enter your sign-in details on each, then connect. (1 other was already "
         "in your list.)"},
        {5, 2, "Imported",
         "Added 2 connections from this computer. Enter your sign-in details on each, then connect. (3 other were "
         "already in your list.)"},
        {1, 0, "Already imported", "The VPN connection saved on this computer is already in your list."},
        {2, 0, "Already imported", "All 2 VPN connections saved on this computer are already in your list."},
    };
    for (const auto& c : cases) {
        ScanReport report;
        report.adminCancelled = true;  // found connections are reported whatever the prompt did
        // The result is optional, so ASSERT stops before dereferencing an empty one.
        const auto alert = systemImportAlert(c.found, c.added, report);
        ASSERT_TRUE(alert.has_value());
        EXPECT_EQ(alert->title, c.title);
        EXPECT_EQ(alert->message, c.message);
        EXPECT_EQ(alert->action, Action::none);
    }
    // When nothing was found and the admin prompt was cancelled, no alert is shown, even though a
    // path was denied.
    ScanReport cancelled;
    cancelled.adminCancelled = true;
    cancelled.outcomes = {{"/opt/vendor/profile", PathKind::deniedByFilePermissions()}};
    EXPECT_FALSE(systemImportAlert(0, 0, cancelled).has_value()) << "a cancelled prompt shows nothing";
}

// The rows show the order. Any permission-denied path offers reading as administrator, even
// alongside a privacy block. Failing that, a privacy block points to settings. Failing that, an
// installed client gives "Nothing to import", and otherwise the result is "Nothing found".
TEST(TransferPresentation, FailureAlertTakesTheFirstRuleThatApplies) {
    const PathOutcome admin{"/opt/vendor/profile", PathKind::deniedByFilePermissions()};
    const PathOutcome privacy{"/home/u/.vendor/prefs", PathKind::deniedByPrivacy()};
    const PathOutcome missing{"/etc/vendor/prefs", PathKind::notPresent()};
    const PathOutcome empty{"/opt/vendor/other", PathKind::nothingUsable()};
    const struct {
        std::vector<PathOutcome> outcomes;
        bool clientInstalled;
        const char* title;
        Action action;
        const char* actionLabel;
    } cases[] = {
        {{privacy, admin}, true, "Couldn’t read the saved connections", Action::readAsAdministrator,
         "Read as Administrator…"},
        {{missing, privacy}, true, "tirko needs access to these files", Action::openFullDiskAccessSettings, "Open Settings"},
        {{missing, empty}, true, "Nothing to import", Action::none, ""},
        {{missing}, false, "Nothing found", Action::none, ""},
        {{}, false, "Nothing found", Action::none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto alert = systemImportFailureAlert(c.outcomes, c.clientInstalled);
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(alert.action, c.action);
        EXPECT_EQ(alert.actionLabel, c.actionLabel);
        // The same through the search's alert when nothing was found.
        ScanReport report;
        report.outcomes = c.outcomes;
        report.clientInstalled = c.clientInstalled;
        // With zero found and no cancellation, the search's optional alert equals the failure
        // alert built from the same outcomes and install flag.
        EXPECT_EQ(systemImportAlert(0, 0, report), alert);
    }

    // Each message lists the checked paths as "path: outcome". The permission-denied text appears
    // even with the client flag false, so this rule does not depend on installation.
    EXPECT_EQ(systemImportFailureAlert({admin}, false).message,
              "Another VPN client's connection files are on this computer, but they're readable only by an administrator:\n\n"
              "/opt/vendor/profile: permission denied (administrator only)\n\ntirko can read them with your "
              "administrator password. Nothing is sent anywhere: it copies the server addresses out of those files and "
              "fills in the connection for you.");
    EXPECT_EQ(systemImportFailureAlert({privacy}, false).message,
              "The system's security policy is blocking tirko from reading another VPN client's connection files:\n\n"
              "/home/u/.vendor/prefs: blocked by privacy settings\n\nAllow tirko to read them in that policy (AppArmor "
              "or SELinux), then try again.");
    // Every checked path is listed in the order given, with the readable-but-empty case labelled
    // separately from an absent file.
    EXPECT_EQ(systemImportFailureAlert({missing, empty}, true).message,
              "Another VPN client is installed, but it hasn't saved any connection tirko can read. This is normal when "
              "the server address was typed in by hand rather than pushed by your IT department.\n\nChecked:\n"
              "/etc/vendor/prefs: not present\n/opt/vendor/other: readable, no connection in it\n\nAdd the connection "
              "manually, or use Import from URL.");
    // With no client installed and no usable path, the message names each checked path after the
    // advice.
    EXPECT_EQ(systemImportFailureAlert({missing}, false).message,
              "tirko couldn’t find any VPN connections saved on this computer. Add one manually, or use Import from URL."
              "\n\nChecked:\n/etc/vendor/prefs: not present");
}

}  // namespace
}  // namespace tirko
