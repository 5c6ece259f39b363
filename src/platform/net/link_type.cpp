/*
 * Maps an ARPHRD link type to tunnel or not: the listed physical-like types are the only
 * non-tunnels, and any other value counts as a tunnel.
 */
#include "platform/net/link_type.hpp"

#include <net/if_arp.h>

namespace tirko {

bool isTunnelLinkType(int arphrd) {
    switch (arphrd) {
        case ARPHRD_ETHER:
        case ARPHRD_LOOPBACK:
        case ARPHRD_IEEE802:
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
        case ARPHRD_INFINIBAND:
#ifdef ARPHRD_RAWIP
        case ARPHRD_RAWIP:
#endif
            return false;
        default:
            return true;
    }
}

}  // namespace tirko
