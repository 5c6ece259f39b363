#pragma once

// What the toolbar's exports and imports tell the user: the counts of an import and the alert that
// reports the search for the vendor client's saved connections.

#include "importer/system_import.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

// "Added 1 connection.", "Added 2 connections."
std::string importedMessage(int64_t added);

struct TransferAlertText {
    // What the alert's action button does, besides "OK".
    enum class Action { none, readAsAdministrator, openFullDiskAccessSettings };

    std::string title;
    std::string message;
    Action action = Action::none;
    std::string actionLabel;  // empty without an action

    bool operator==(const TransferAlertText&) const = default;
};

// The failure alert of a search that found nothing: administrator-only files before files the
// privacy settings block, then an installed client without usable connections, then nothing.
TransferAlertText systemImportFailureAlert(const std::vector<SystemProfileImporter::PathOutcome>& outcomes,
                                           bool clientInstalled);

// The alert after a search (found: connections found, added: profiles added from them); none when
// nothing was found because the user cancelled the administrator prompt.
std::optional<TransferAlertText> systemImportAlert(int64_t found, int64_t added,
                                                   const SystemProfileImporter::ScanReport& report);

}  // namespace tirko
