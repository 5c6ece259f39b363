#pragma once

// Rules of a profile card's summary row: its title, the status area's precedence, the routing-mode
// menu, the commands menu's titles, the four forms of the connect button and the hint that names
// what is missing before Connect can work.

#include "model/profile.hpp"
#include "model/tunnel_records.hpp"
#include "views/buttons.hpp"
#include "views/style.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// The stored name, or "Unnamed" when it is empty (blanks stay as they are).
std::string cardTitle(const std::string& name);

// What the status area shows, first match wins: "Saved" during the flash, "Unsaved changes" while
// a collapsed card keeps a draft it could not save, the routing-mode menu while connected with
// partial routing on, else the status text (empty while the card shows a problem banner).
struct StatusArea {
    enum class Kind { saved, unsaved, routingMenu, text };
    Kind kind;
    std::string text;  // of `unsaved` and `text`
};
StatusArea statusArea(bool flashSaved, const ConnectionStatus& status, bool partialEnabled, bool needsAttention,
                      bool unsavedDraft = false);

// The routing-mode menu: its label, colour and one item, by whether the profile runs as full VPN
// by the user's override.
struct RoutingModeMenu {
    std::string label;
    SemanticColor color;
    std::string item;
    bool itemSwitchesToFull;
};
RoutingModeMenu routingModeMenu(bool fullTunnelOverride);

// Whether the commands menu shows: saved commands, and a gateway that isn't WireGuard.
bool showsCommandsMenu(const VPNProfile& profile);
// A command's menu title: its name as typed, "Untitled" when empty.
std::string commandMenuTitle(const ScriptedCommand& command);

// The connect button: "Disconnect" (red) whenever the status isn't disconnected; otherwise
// "Connect", prominent only when complete and no edited draft is pending, faded when incomplete.
struct ConnectButtonForm {
    std::string title;
    ButtonStyle style;
    ButtonRole role;
    bool faded;
    bool disconnects;
};
ConnectButtonForm connectButtonForm(const ConnectionStatus& status, bool complete, bool expanded, bool draftDiffers);

// Why Connect does nothing yet: none when complete; the Keychain text when the profile's secrets
// were unreadable (keychainText is then given); else the missing fields of the judged profile,
// without the secrets while they are being read (none is known to be missing).
std::optional<std::string> missingFieldsHint(const VPNProfile& judged, const std::optional<std::string>& keychainText,
                                             bool secretsBeingRead = false);
// What Connect does while the profile lacks only secrets that are being read.
inline constexpr std::string_view connectWaitsHint =
    "tirko is still reading this profile's saved credentials from the keyring. Connect waits for them, then "
    "connects.";

}  // namespace tirko
