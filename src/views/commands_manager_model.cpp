/*
 * Keeps a draft copy of one profile's saved commands and the index of the row whose editor is
 * open. Each call looks the profile up by id in whatever list the caller passes. load copies the
 * saved commands in, and the edit calls change only the draft. savedProfile returns a copy of the
 * current saved profile with the draft as its commands, for the caller to store.
 */
#include "views/commands_manager_model.hpp"

#include <algorithm>
#include <string_view>

namespace tirko {

namespace {

bool isBlank(std::string_view text) {
    // True for empty text and for text made only of spaces and tabs.
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

const VPNProfile* CommandsManagerModel::profile(const std::vector<VPNProfile>& profiles) const {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const VPNProfile& p) { return p.id == profileID_; });
    // The pointer points into the caller's vector and is valid only while that vector is
    // unchanged.
    return it == profiles.end() ? nullptr : &*it;
}

std::string CommandsManagerModel::profileName(const std::vector<VPNProfile>& profiles) const {
    const VPNProfile* saved = profile(profiles);
    return saved ? saved->name : "Unnamed";
}

void CommandsManagerModel::load(const std::vector<VPNProfile>& profiles) {
    const VPNProfile* saved = profile(profiles);
    draft_ = saved ? saved->scriptedCommands : std::vector<ScriptedCommand>{};
    editingIndex_.reset();
}

void CommandsManagerModel::addCommand() {
    ScriptedCommand command;
    command.name = "New command";
    draft_.push_back(std::move(command));
    editingIndex_ = draft_.size() - 1;
}

void CommandsManagerModel::toggleEditing(std::size_t i) {
    // The same index closes the editor. Any other index becomes the open one, with no range check;
    // readers check it against the draft size.
    if (editingIndex_ == i)
        editingIndex_.reset();
    else
        editingIndex_ = i;
}

void CommandsManagerModel::removeCommand(std::size_t i) {
    if (i >= draft_.size())
        return;
    draft_.erase(draft_.begin() + static_cast<std::ptrdiff_t>(i));
    // With row 3 open and row 1 removed, the index becomes 2, so the editor stays on the same
    // command; removing a later row leaves it alone.
    if (editingIndex_ == i)
        editingIndex_.reset();
    else if (editingIndex_ && i < *editingIndex_)
        --*editingIndex_;
}

bool CommandsManagerModel::isDraftValid() const {
    // An empty draft is valid, so removing every command can be saved.
    return std::all_of(draft_.begin(), draft_.end(), isValidCommand);
}

std::optional<VPNProfile> CommandsManagerModel::savedProfile(const std::vector<VPNProfile>& profiles) const {
    const VPNProfile* saved = profile(profiles);
    if (!saved)
        return std::nullopt;
    // All other fields come from the profile as saved now, not as it was when load ran.
    VPNProfile updated = *saved;
    updated.scriptedCommands = draft_;
    return updated;
}

bool isValidCommand(const ScriptedCommand& command) {
    return !isBlank(command.name) && !isBlank(command.targetHost) && command.targetPort >= 1 &&
           command.targetPort <= 65535 && !isBlank(command.commandLine);
}

std::string commandRowTitle(const ScriptedCommand& command) {
    return command.name.empty() ? "Untitled" : command.name;
}

std::string commandRowDetail(const ScriptedCommand& command) {
    return command.targetHost + ":" + std::to_string(command.targetPort) + "  " + command.commandLine;
}

}  // namespace tirko
