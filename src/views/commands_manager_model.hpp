#pragma once

// What the commands manager sheet holds and decides, without a widget: the draft of one profile's
// saved commands and which of them has its editor open. Nothing reaches the profile until the
// sheet saves; entries are kept exactly as typed.

#include "model/profile.hpp"
#include "support/uuid.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

class CommandsManagerModel {
public:
    explicit CommandsManagerModel(UUID profileID) : profileID_(profileID) {}

    const UUID& profileID() const { return profileID_; }
    const std::vector<ScriptedCommand>& draft() const { return draft_; }
    const std::optional<std::size_t>& editingIndex() const { return editingIndex_; }

    // The saved profile with this id among `profiles`, or none when it is gone.
    const VPNProfile* profile(const std::vector<VPNProfile>& profiles) const;
    // The saved name, "Unnamed" when the profile is gone.
    std::string profileName(const std::vector<VPNProfile>& profiles) const;

    // The draft becomes the saved commands (empty when the profile is gone); no editor is open.
    void load(const std::vector<VPNProfile>& profiles);
    // Appends "New command" (empty host, port 0, empty command line) and opens its editor.
    void addCommand();
    // Closes the editor of row i, or moves the editor to row i.
    void toggleEditing(std::size_t i);
    // Deletes row i; the editor stays on the command it was on, or closes with its own row.
    void removeCommand(std::size_t i);
    // Row i as the editor changes it.
    ScriptedCommand& command(std::size_t i) { return draft_.at(i); }

    bool isDraftValid() const;
    // The saved profile with the draft as its commands; none when the profile is gone.
    std::optional<VPNProfile> savedProfile(const std::vector<VPNProfile>& profiles) const;

private:
    UUID profileID_;
    std::vector<ScriptedCommand> draft_;
    std::optional<std::size_t> editingIndex_;
};

// Name, host and command line not blank (spaces and tabs; a line break is not blank), port 1–65535.
bool isValidCommand(const ScriptedCommand& command);
// The row's title: the name, "Untitled" when empty.
std::string commandRowTitle(const ScriptedCommand& command);
// The row's second line: host + ":" + port + two spaces + command line.
std::string commandRowDetail(const ScriptedCommand& command);

}  // namespace tirko
