#include "app/url_action_handler.hpp"

#include "app/url_reading.hpp"
#include "appcore/notification_bus.hpp"
#include "manager/vpn_manager.hpp"
#include "model/tunnel_export.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <QString>

#include <string_view>
#include <vector>

namespace tirko {

namespace {

using url_reading::logger;
using url_reading::printable;

// Letter case and canonically equivalent spellings don't tell names apart.
QString comparable(const std::string& name) {
    // Lowercases and then composes to NFC, so "Office" matches "office", and a precomposed "é"
    // matches "e" followed by a combining accent.
    return QString::fromStdString(name).toLower().normalized(QString::NormalizationForm_C);
}

// A missing parameter and an empty one both come back as an empty string.
std::string param(const std::map<std::string, std::string>& params, const std::string& name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

// Returns the server shown in the connect prompt: the SSL VPN host, or for WireGuard the value of
// the first line whose trimmed key is "endpoint" in any ASCII case. For example, "Endpoint =
// host:51820" gives "host:51820". Otherwise it returns empty.
std::string URLActionHandler::serverOf(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN())
        return ssl->host;
    if (const auto* wg = profile.config.wireguard()) {
        for (std::string_view rest = wg->confText; !rest.empty();) {
            const auto end = rest.find('\n');
            const std::string line = text::trimWhitespace(rest.substr(0, end));
            // A last line without a newline takes the rest of the text, and the empty rest then
            // ends the loop.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto eq = line.find('=');
            if (eq != std::string::npos && text::equalsIgnoringASCIICase(text::trimWhitespace(line.substr(0, eq)), "endpoint"))
                return text::trimWhitespace(line.substr(eq + 1));
        }
    }
    return {};
}

std::string URLActionHandler::askToConnectMessage(const VPNProfile& profile) {
    return "A link asks to connect “" + profile.name + "” (" + serverOf(profile) +
           ") now. Connect only if you trust where the link came from.";
}

URLActionHandler::URLActionHandler(VPNManager& vpn, AskToConnect askToConnect)
    : vpn_(vpn), askToConnect_(std::move(askToConnect)) {}

void URLActionHandler::handle(const QUrl& url) {
    logger().info("Handling URL: {}", logDescription(url));
    const std::string action = actionWord(url);
    const auto params = parameters(url);
    if (action == "connect") {
        connectByName(params);
    } else if (action == "disconnect") {
        disconnectByName(params);
    } else if (action == "disconnect-all") {
        disconnectAll();
    } else if (action == "import") {
        import(url, params);
    } else if (action == "reload-status") {
        logger().info("reload-status request acknowledged");
    } else {
        logger().error("Unknown URL action '{}'", printable(action));
    }
}

std::optional<VPNProfile> URLActionHandler::profile(const std::string& name) const {
    const QString wanted = comparable(name);
    // When two names compare equal, the first in the manager's profile order wins.
    for (const VPNProfile& candidate : vpn_.profiles()) {
        if (comparable(candidate.name) == wanted)
            return candidate;
    }
    return std::nullopt;
}

void URLActionHandler::connectByName(const std::map<std::string, std::string>& params) {
    const std::string name = param(params, "name");
    // An empty name skips the lookup and falls through to the error.
    if (!name.empty()) {
        if (auto found = profile(name)) {
            // A profile that a link added and the user has not yet connected is not connected
            // directly; the user is asked first.
            if (vpn_.linkAddedProfiles().contains(found->id)) {
                logger().info("connect: a link added this profile and the user has not connected it yet; asking first");
                askToConnect(*found);
                return;
            }
            vpn_.connect(*found);
            return;
        }
    }
    // The name came in a link: like every other value of a link, it stays out of the log.
    logger().error("connect: no matching profile for the name given ({} bytes)", name.size());
}

void URLActionHandler::disconnectByName(const std::map<std::string, std::string>& params) {
    const std::string name = param(params, "name");
    if (!name.empty()) {
        if (auto found = profile(name)) {
            vpn_.userDisconnect(*found);
            return;
        }
    }
    logger().error("disconnect: no matching profile for the name given ({} bytes)", name.size());
}

void URLActionHandler::disconnectAll() {
    // As the user's own Disconnect: nothing is reported lost and nothing comes back by itself.
    std::vector<VPNProfile> connected;
    for (const VPNProfile& profile : vpn_.profiles()) {
        if (vpn_.backends().contains(profile.id))
            connected.push_back(profile);
    }
    for (const VPNProfile& profile : connected)
        vpn_.userDisconnect(profile);
}

void URLActionHandler::import(const QUrl& url, const std::map<std::string, std::string>& params) {
    VPNProfile decoded;
    try {
        // The whole fully encoded URL is parsed. On ImportError nothing is added and the error is
        // only logged.
        decoded = TunnelExport::parseImportURL(url.toString(QUrl::FullyEncoded).toStdString());
    } catch (const TunnelExport::ImportError& error) {
        logger().error("Import failed: {}", error.description());
        return;
    }
    const auto added = vpn_.addProfiles({decoded});
    // Each added profile is marked, so a later connect link for it asks the user first as well.
    for (const VPNProfile& profile : added)
        vpn_.markAddedByLink(profile.id);
    logger().info("Imported '{}' ({})", printable(decoded.name), rawValue(decoded.provider));
    NotificationBus::shared().post(didImportProfileNotification);
    // Only the exact value "true" counts, and even then each added profile is offered through
    // askToConnect instead of being connected.
    if (param(params, "autoconnect") != "true")
        return;
    for (const VPNProfile& profile : added)
        askToConnect(profile);
}

void URLActionHandler::askToConnect(const VPNProfile& profile) {
    // Without a callback, a request that needs the user's consent does nothing.
    if (!askToConnect_)
        return;
    const UUID id = profile.id;
    // The callback keeps the manager's address and the id, so the manager must outlive any answer
    // the callback may still deliver.
    VPNManager* vpn = &vpn_;
    askToConnect_(profile, [vpn, id] {
        // The profile as it is when the user answers; gone means nothing to connect.
        for (const VPNProfile& current : vpn->profiles()) {
            if (current.id == id) {
                vpn->connect(current);
                return;
            }
        }
    });
}

}  // namespace tirko
