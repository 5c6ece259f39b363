#pragma once

// The product's packet-tunnel platform on Linux: the packet-tunnel program is a sibling executable,
// the VPN preferences are a JSON file of the user's, and a session talks to the running program
// over a Unix socket that only the same user may use.

#include "tunnel_provider/tunnel_provider.hpp"

#include <memory>
#include <string>

namespace tirko {

struct SystemTunnelPaths {
    std::string program;     // the packet-tunnel program
    std::string configDir;   // holds vpn-preferences.json (0700)
    std::string runtimeDir;  // holds tunnel.sock (0700)
    // The runtime folder's parent sits where every user may create names (the fallback under /tmp):
    // it must be this user's own private folder, made 0700 when missing and refused otherwise, or
    // another user could put a folder of their choosing in its place.
    bool privateRuntimeParent = false;

    // $TIRKO_PACKET_TUNNEL or "tirko-packet-tunnel" beside the application binary;
    // $XDG_CONFIG_HOME/tirko and $XDG_RUNTIME_DIR/tirko, with the usual fallbacks.
    static SystemTunnelPaths fromEnvironment();
    std::string preferencesFile() const { return configDir + "/vpn-preferences.json"; }
    std::string socketPath() const { return runtimeDir + "/tunnel.sock"; }
};

std::unique_ptr<TunnelPlatform> makeSystemTunnelPlatform(SystemTunnelPaths paths);

}  // namespace tirko
