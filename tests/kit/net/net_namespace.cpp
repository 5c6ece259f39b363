/*
 * Holds helpers for tests that change networking. One runs a body on its own thread after that
 * thread moves into a new network namespace, one flips a link's up flag through ioctl, and one
 * runs a shell command with its output discarded.
 */
#include "kit/net/net_namespace.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tirko::testing {

std::string inFreshNetworkNamespace(const std::function<void()>& body) {
    std::string why;
    // unshare moves only the calling thread, so a throwaway thread is used and joined; the
    // caller's thread stays in the machine's namespace. On failure the body is not run.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        body();
    }).join();
    return why;
}

bool setLinkUp(const char* name, bool up) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The current flags are read first so that only IFF_UP changes; when the read fails the set is
    // skipped and false is returned.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up)
        request.ifr_flags |= IFF_UP;
    else
        request.ifr_flags &= ~IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// A command that exits nonzero or cannot be started at all counts as a failure.
bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace tirko::testing
