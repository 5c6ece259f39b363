#pragma once

namespace tirko {

// Whether a link of this ARPHRD_* hardware type is a tunnel or another virtual, unclassified link:
// tun devices and WireGuard (no hardware type), PPP, GRE, IP-in-IP, SIT and the like. Ethernet-like,
// wireless, loopback, InfiniBand and raw-IP (cellular) links are not.
bool isTunnelLinkType(int arphrd);

}  // namespace tirko
