#pragma once

// The product's packet-tunnel platform on Linux: the packet-tunnel program is a sibling executable,
// the VPN preferences are a JSON file of the user's, and a session talks to the running program
// over a Unix socket that only the same user may use.
//
// What a packet-tunnel program must do (the simulated one in the test kit does it):
// - listen on the socket named by TIRKO_TUNNEL_SOCKET, in a folder that only its user may enter,
//   and serve only its own user (the app checks the listening end's owner too);
// - end when the app's connection closes, and on a "stop" frame;
// - end when no client has connected within TIRKO_TUNNEL_CONNECT_WINDOW_MS (the app's own connect
//   window, packetTunnelConnectWindow) of its start: the app that started it is gone or has given
//   up on it, and a program left behind would hold the socket path against the next start;
// - end on SIGTERM, which it gets as its parent-death signal (set in the child before exec) when
//   the app dies, however abruptly.

#include "tunnel_provider/tunnel_provider.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tirko {

// How long the app tries to reach a program it started before it gives up and ends it.
inline constexpr std::chrono::milliseconds packetTunnelConnectWindow{10000};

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
