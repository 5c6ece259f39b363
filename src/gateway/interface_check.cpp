/*
 * Tells whether the kernel's route to a TCP endpoint leaves through a tunnel-type link. A
 * connected datagram socket reveals the local address the kernel chose, getifaddrs maps that
 * address to an interface name, and an ioctl reads that interface's link type. Any failed step
 * answers false.
 */
#include "gateway/interface_check.hpp"

#include "platform/net/link_type.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tirko {

namespace {

// Matches address bytes only, for same-family IPv4 or IPv6; ports and scope are ignored, and null
// or other-family addresses never match.
bool sameAddress(const sockaddr* a, const sockaddr_storage& b) {
    if (!a || a->sa_family != b.ss_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

}  // namespace

// Asks the kernel with an unsent UDP "connection" (no packet leaves) which local address it would
// use, then finds that address's interface.
bool routesOverProhibitedInterface(const asio::ip::tcp::endpoint& endpoint) {
    int fd = ::socket(endpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Connecting a datagram socket only fixes its route, so getsockname returns the local address
    // the kernel picked.
    bool known = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (!known) {
        ::close(fd);
        return false;
    }
    std::string name;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next)
            if (sameAddress(it->ifa_addr, local)) {
                name = it->ifa_name;
                break;
            }
        ::freeifaddrs(list);
    }
    bool prohibited = false;
    // The zeroed request supplies the terminator, so the name must be shorter than IFNAMSIZ.
    if (!name.empty() && name.size() < IFNAMSIZ) {
        ifreq request{};
        std::memcpy(request.ifr_name, name.c_str(), name.size());
        if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) prohibited = isTunnelLinkType(request.ifr_hwaddr.sa_family);
    }
    ::close(fd);
    return prohibited;
}

}  // namespace tirko
