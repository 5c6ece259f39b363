#pragma once

// Rules shared by the parts of a profile card: the text pieces its summary row and its banners
// both show, and the facts about a profile that several sections read from the manager.

#include "model/keychain_helper.hpp"
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

class VPNManager;

// The text cut at every line break (LF, VT, FF, CR, CR LF as one, NEL, LS, PS), empty pieces
// dropped, nothing else trimmed.
std::vector<std::string> nonEmptyLines(std::string_view text);

// Why a profile's saved password could not be read, for the Connect hint and the Keychain banner.
std::string keychainFailureText(const std::optional<KeychainHelper::ReadFailure>& failure);

// The profile's status as the manager publishes it; disconnected when it has none.
ConnectionStatus profileStatus(const VPNManager& vpn, const UUID& id);

// The card shows its banner while one of these holds: an error, a lost connection, unreadable secrets.
bool needsAttention(const VPNManager& vpn, const UUID& id);

// Whether the profile runs (or will run) as a full VPN: an override to full wins, then the routes
// in force, then the saved profile's own choice.
bool isFullVPN(bool fullOverride, const AppliedRoutesReport* report, bool profilePartialEnabled);
bool isFullVPN(const VPNManager& vpn, const VPNProfile& profile);

// The kill switch is wanted but does not hold yet for a connected full VPN.
bool showsKillSwitchNotice(const ConnectionStatus& status, bool killSwitchEnabled, bool killSwitchPending,
                           bool fullVPN);
bool showsKillSwitchNotice(const VPNManager& vpn, const VPNProfile& profile);

// The saved profile's partialEnabled, whichever configuration it has.
bool partialEnabled(const VPNProfile& profile);

}  // namespace tirko
