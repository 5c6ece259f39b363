/*
 * Turns profile facts into what a card's summary row shows: the title, the status area choice, the
 * routing-mode menu, whether the commands menu shows, the connect button's form and the
 * missing-fields hint. No function here touches a widget.
 */
#include "views/card_summary.hpp"

#include "views/profile_card_state.hpp"

namespace tirko {

// Only an empty name is replaced; a name of blanks is kept.
std::string cardTitle(const std::string& name) { return name.empty() ? "Unnamed" : name; }

// Checks run in a fixed order: a connected partial profile during the saved flash shows "Saved",
// not the routing menu.
StatusArea statusArea(bool flashSaved, const ConnectionStatus& status, bool partialEnabled, bool needsAttention,
                      bool unsavedDraft) {
    if (flashSaved)
        return {StatusArea::Kind::saved, "Saved"};
    if (unsavedDraft)
        return {StatusArea::Kind::unsaved, "Unsaved changes"};
    if (status.kind() == ConnectionStatus::Case::connected && partialEnabled)
        return {StatusArea::Kind::routingMenu, {}};
    // The text is emptied while the card needs attention, leaving the message to the banner.
    return {StatusArea::Kind::text, needsAttention ? std::string() : status.displayText()};
}

// With the override on, the menu reads full and its one item switches back to partial.
RoutingModeMenu routingModeMenu(bool fullTunnelOverride) {
    if (fullTunnelOverride)
        return {"Full VPN", SemanticColor::blue, "Back to partial VPN", false};
    return {"Partial VPN", SemanticColor::orange, "Switch to full VPN", true};
}

bool showsCommandsMenu(const VPNProfile& profile) {
    return !profile.scriptedCommands.empty() && profile.provider != ProviderType::wireguard;
}

std::string commandMenuTitle(const ScriptedCommand& command) {
    return command.name.empty() ? "Untitled" : command.name;
}

// Any status other than disconnected gives Disconnect. Disconnected, complete and collapsed gives
// the prominent form; expanded with a differing draft drops to bordered; incomplete is bordered
// and faded.
ConnectButtonForm connectButtonForm(const ConnectionStatus& status, bool complete, bool expanded, bool draftDiffers) {
    if (status.kind() != ConnectionStatus::Case::disconnected)
        return {"Disconnect", ButtonStyle::bordered, ButtonRole::destructive, false, true};
    if (!complete)
        return {"Connect", ButtonStyle::bordered, ButtonRole::normal, true, false};
    if (expanded && draftDiffers)
        return {"Connect", ButtonStyle::bordered, ButtonRole::normal, false, false};
    return {"Connect", ButtonStyle::borderedProminent, ButtonRole::normal, false, false};
}

// Keychain text outranks the field list when the profile is incomplete.
std::optional<std::string> missingFieldsHint(const VPNProfile& judged, const std::optional<std::string>& keychainText,
                                             bool secretsBeingRead) {
    if (isComplete(judged))
        return std::nullopt;
    if (keychainText)
        return keychainText;
    if (const auto* ssl = judged.config.sslVPN()) {
        std::string names;
        // Appends a field's name only when its value is empty, comma-separated.
        auto add = [&](const std::string& value, const char* name) {
            if (!value.empty())
                return;
            if (!names.empty())
                names += ", ";
            names += name;
        };
        add(ssl->host, "server");
        add(ssl->username, "username");
        // The password is named only when the profile needs one and its secrets are not still
        // being read.
        if (needsPassword(judged) && !secretsBeingRead)
            add(ssl->password, "password");
        return "Expand this profile and fill in: " + names + ".";
    }
    // Every non-SSL configuration gets the WireGuard hint.
    return std::string("Expand this profile and paste a WireGuard .conf to enable Connect.");
}

}  // namespace tirko
