/*
 * Turns import counts and the system scan's report into the texts the user sees. systemImportAlert
 * decides from the counts first: anything added or found gets a success alert. Only when nothing
 * was found and the administrator prompt wasn't cancelled does it hand over to
 * systemImportFailureAlert, which ranks the per-path outcomes and puts the report's lines into the
 * message. Every count goes through formatDecimal, and the connections helper adds the plural.
 */
#include "views/transfer_presentation.hpp"

#include "views/style.hpp"

#include <algorithm>

namespace tirko {

namespace {

using Case = SystemProfileImporter::PathOutcome::Kind::Case;

// Singular only for exactly 1: 0 gives "0 connections", 1 gives "1 connection", 2 gives "2
// connections".
std::string connections(int64_t n) { return formatDecimal(n) + " connection" + (n == 1 ? "" : "s"); }

// True when at least one outcome has the given case; an empty list gives false.
bool anyOutcome(const std::vector<SystemProfileImporter::PathOutcome>& outcomes, Case which) {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [which](const auto& outcome) { return outcome.kind.which() == which; });
}

}  // namespace

std::string importedMessage(int64_t added) { return "Added " + connections(added) + "."; }

TransferAlertText systemImportFailureAlert(const std::vector<SystemProfileImporter::PathOutcome>& outcomes,
                                           bool clientInstalled) {
    const std::string lines = SystemProfileImporter::reportLines(outcomes);
    using Action = TransferAlertText::Action;
    // The order of these checks decides which alert wins when outcomes are mixed: one path denied
    // by permissions and another blocked by the security policy show the administrator alert.
    if (anyOutcome(outcomes, Case::deniedByFilePermissions)) {
        return {"Couldn’t read the saved connections",
                "Another VPN client's connection files are on this computer, but they're readable only by an "
                "administrator:\n\n" +
                    lines +
                    "\n\ntirko can read them with your administrator password. Nothing is sent anywhere: it "
                    "copies the server addresses out of those files and fills in the connection for you.",
                Action::readAsAdministrator, "Read as Administrator…"};
    }
    if (anyOutcome(outcomes, Case::deniedByPrivacy)) {
        return {"tirko needs access to these files",
                "The system's security policy is blocking tirko from reading another VPN client's connection "
                "files:\n\n" +
                    lines + "\n\nAllow tirko to read them in that policy (AppArmor or SELinux), then try again.",
                Action::openFullDiskAccessSettings, "Open Settings"};
    }
    // With no denied path, the text depends only on whether the client is installed, and neither
    // of these alerts has an action, so their label stays empty.
    if (clientInstalled) {
        return {"Nothing to import",
                "Another VPN client is installed, but it hasn't saved any connection tirko can read. This is "
                "normal when the server address was typed in by hand rather than pushed by your IT "
                "department.\n\nChecked:\n" +
                    lines + "\n\nAdd the connection manually, or use Import from URL.",
                Action::none, ""};
    }
    return {"Nothing found",
            "tirko couldn’t find any VPN connections saved on this computer. Add one manually, or use Import from "
            "URL.\n\nChecked:\n" +
                lines,
            Action::none, ""};
}

std::optional<TransferAlertText> systemImportAlert(int64_t found, int64_t added,
                                                   const SystemProfileImporter::ScanReport& report) {
    if (added > 0) {
        std::string message =
            "Added " + connections(added) + " from this computer. Enter your sign-in details on each, then connect.";
        // Connections found but not added are reported as already in the list: found 5 and added 3
        // gives " (2 others were already in your list.)". When found equals added, nothing is
        // appended.
        if (const int64_t others = found - added; others >= 1)
            message += " (" + formatDecimal(others) + " other" + (others == 1 ? " was" : " were") +
                       " already in your list.)";
        return TransferAlertText{"Imported", message, TransferAlertText::Action::none, ""};
    }
    // Nothing was added but something was found, so each found connection was already present; one
    // and several get different sentences.
    if (found >= 1) {
        return TransferAlertText{"Already imported",
                                 found == 1 ? "The VPN connection saved on this computer is already in your list."
                                            : "All " + formatDecimal(found) +
                                                  " VPN connections saved on this computer are already in your list.",
                                 TransferAlertText::Action::none, ""};
    }
    // A cancelled administrator prompt yields no alert at all, but it is only checked once the
    // counts show that nothing was added or found.
    if (report.adminCancelled)
        return std::nullopt;
    return systemImportFailureAlert(report.outcomes, report.clientInstalled);
}

}  // namespace tirko
