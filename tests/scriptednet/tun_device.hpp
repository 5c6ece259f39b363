#pragma once

// A TUN link for tests that put the userspace stack in front of the kernel's own TCP. Call it on a
// thread inside a network namespace the test made (testing::inFreshNetworkNamespace): the link,
// its address and its route exist only there.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace tirko::testing {

// An IPv4 address (first octet most significant) as a sockaddr_in with `port`.
inline sockaddr_in socketAddress(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

struct TunLink {
    int fd = -1;         // packets without a header (IFF_NO_PI), non-blocking
    std::string error;   // why there is no link
};

// Makes the TUN link `name` with the kernel's address `kernelSide` and the point-to-point peer
// `stackSide` (the userspace stack's address), and brings it up.
inline TunLink openTunLink(const char* name, uint32_t kernelSide, uint32_t stackSide) {
    TunLink link;
    auto fail = [&](const char* what) {
        link.error = std::string(what) + ": " + std::strerror(errno);
        if (link.fd >= 0) ::close(link.fd);
        link.fd = -1;
        return link;
    };
    link.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (link.fd < 0) return fail("cannot open /dev/net/tun");
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(link.fd, TUNSETIFF, &request) != 0) return fail("cannot make the TUN link");

    int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return fail("cannot open a control socket");
    auto set = [&](unsigned long call, uint32_t address) {
        ifreq r{};
        std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
        auto a = socketAddress(address, 0);
        std::memcpy(&r.ifr_addr, &a, sizeof a);
        return ::ioctl(control, call, &r) == 0;
    };
    ifreq flags{};
    std::strncpy(flags.ifr_name, name, IFNAMSIZ - 1);
    bool ok = set(SIOCSIFADDR, kernelSide) && set(SIOCSIFDSTADDR, stackSide) &&
              ::ioctl(control, SIOCGIFFLAGS, &flags) == 0;
    flags.ifr_flags |= IFF_UP | IFF_POINTOPOINT;
    ok = ok && ::ioctl(control, SIOCSIFFLAGS, &flags) == 0;
    int saved = errno;
    ::close(control);
    errno = saved;
    if (!ok) return fail("cannot configure the TUN link");
    return link;
}

}  // namespace tirko::testing
