/*
 * Holds widget-free rules that a profile card's sections share. nonEmptyLines splits UTF-8 text at
 * every line break; keychainFailureText words a keychain read failure. The other functions read
 * one profile's entries from the VPNManager's published maps (statuses, errors, applied routes,
 * overrides) and reduce them to a status or a yes/no. isFullVPN and showsKillSwitchNotice each
 * have a manager overload that gathers values and delegates to a plain-value overload, so the rule
 * can be checked without a manager.
 */
#include "views/card_rules.hpp"

#include "manager/vpn_manager.hpp"
#include "views/style.hpp"

namespace tirko {

std::vector<std::string> nonEmptyLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Keeps the text between start and end only when it is non-empty, then moves start past the
    // break. For "a\r\n\nb": CR LF gives "a", the lone LF gives an empty piece that is dropped,
    // and the final cut gives "b".
    auto cut = [&](size_t end, size_t breakLength) {
        if (end > start)
            lines.emplace_back(text.substr(start, end - start));
        start = end + breakLength;
    };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f') {
            breakLength = 1;
        } else if (c == '\r') {
            // CR followed by LF is one two-byte break, so it never yields an empty piece between
            // them.
            breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;  // U+0085
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;  // U+2028, U+2029
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        cut(i, breakLength);
        // Moving i to start skips the whole break, whatever its byte length.
        i = start;
    }
    // The final cut keeps the tail after the last break; empty text, or text of only breaks,
    // yields an empty vector.
    cut(text.size(), 0);
    return lines;
}

// Locked and unanswered keyrings get retry wording; any other kind, or no failure at all, gets the
// generic text, with the status number only when a failure is present.
std::string keychainFailureText(const std::optional<KeychainHelper::ReadFailure>& failure) {
    if (failure && failure->kind() == KeychainHelper::ReadFailure::Kind::locked)
        return "The keyring hasn't unlocked yet, so the saved password can't be read. tirko retries automatically "
               "and restores the session once it does.";
    if (failure && failure->kind() == KeychainHelper::ReadFailure::Kind::noAnswer)
        return "The keyring isn't answering, so the saved password can't be read yet. tirko retries automatically "
               "and restores the session once it answers.";
    std::string text = "tirko couldn't read this profile's password from the keyring";
    if (failure)
        text += " (error " + formatDecimal(failure->status()) + ")";
    return text + ". Expand the profile and enter the password again.";
}

// A profile missing from the statuses map counts as disconnected.
ConnectionStatus profileStatus(const VPNManager& vpn, const UUID& id) {
    auto it = vpn.statuses().find(id);
    return it == vpn.statuses().end() ? ConnectionStatus::disconnected() : it->second;
}

bool needsAttention(const VPNManager& vpn, const UUID& id) {
    return vpn.errors().contains(id) || vpn.connectionLost().contains(id) || vpn.keychainLoadFailures().contains(id);
}

// Any configuration that isn't SSL VPN is read as WireGuard.
bool partialEnabled(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN())
        return ssl->partialEnabled;
    return profile.config.wireguard()->partialEnabled;
}

// First match wins: override false, a report with a partial source and a profile with partial off
// returns false, because the report outranks the profile.
bool isFullVPN(bool fullOverride, const AppliedRoutesReport* report, bool profilePartialEnabled) {
    if (fullOverride)
        return true;
    if (report)
        return report->source == AppliedRoutesReport::Source::full;
    return !profilePartialEnabled;
}

bool isFullVPN(const VPNManager& vpn, const VPNProfile& profile) {
    auto report = vpn.appliedRoutes().find(profile.id);
    return isFullVPN(vpn.fullTunnelOverrides().contains(profile.id),
                     report == vpn.appliedRoutes().end() ? nullptr : &report->second, partialEnabled(profile));
}

// True only when all four hold: connected, the kill switch enabled, still pending, and routing
// full.
bool showsKillSwitchNotice(const ConnectionStatus& status, bool killSwitchEnabled, bool killSwitchPending,
                           bool fullVPN) {
    return status.kind() == ConnectionStatus::Case::connected && killSwitchEnabled && killSwitchPending && fullVPN;
}

bool showsKillSwitchNotice(const VPNManager& vpn, const VPNProfile& profile) {
    return showsKillSwitchNotice(profileStatus(vpn, profile.id), vpn.killSwitchEnabled(), vpn.killSwitchPending(),
                                 isFullVPN(vpn, profile));
}

}  // namespace tirko
