#pragma once

// Which network interfaces a gateway connection may leave through. Virtual and unclassified links
// (tunnels of other VPNs, PPP links) are refused, so a sign-in never rides inside another tunnel;
// Ethernet-like, wireless, loopback and cellular links are fine.

#include <asio/ip/tcp.hpp>

namespace tirko {

// Whether the route to `endpoint` leaves through a refused interface. Unknown answers are not
// refused: the TCP connect then reports the real error.
bool routesOverProhibitedInterface(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tirko
