#pragma once

// A TUN link for tests that put the userspace stack in front of the kernel's own TCP, inside a
// network namespace the test made (testing::inFreshNetworkNamespace): the link, its address and its
// route exist only there. The kernel's side of such tests uses ordinary blocking sockets.

#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "kit/net/net_namespace.hpp"
#include "support/error.hpp"
#include "support/bytes.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirko::testing {

// The link's two ends: the kernel's address and the userspace stack's.
constexpr uint32_t kernelAddress = 0xC6123201;  // 198.18.50.1
constexpr uint32_t stackAddress = 0xC6123202;   // 198.18.50.2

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

// Runs `body` in a fresh namespace with lo and the TUN link up; the reason when that cannot be done.
inline std::string withTunLink(const std::function<void(int tunFd)>& body) {
    if (::geteuid() != 0) return "needs root for a network namespace and a TUN link";
    std::string why;
    auto outside = inFreshNetworkNamespace([&] {
        if (!setLinkUp("lo", true)) {
            why = "cannot set lo up";
            return;
        }
        auto link = openTunLink("tkt0", kernelAddress, stackAddress);
        if (link.fd < 0) {
            why = link.error;
            return;
        }
        body(link.fd);
        ::close(link.fd);
    });
    return outside.empty() ? why : outside;
}

// A blocking socket on the kernel's side, closed with its owner. Accepted and connected sockets
// give up on a read or write after a minute, so a stuck test fails instead of hanging.
class KernelSocket {
public:
    explicit KernelSocket(int fd = -1) : fd_(fd) {}
    KernelSocket(KernelSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    KernelSocket& operator=(KernelSocket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~KernelSocket() { close(); }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Listens on the kernel's address; a small receive buffer is set before listen() so that the
    // accepted socket inherits it, and an MSS clamp so that the SYN-ACK announces it.
    static KernelSocket listenOn(uint16_t port, int receiveBuffer = 0, int maxSegment = 0) {
        KernelSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receiveBuffer > 0) ::setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (maxSegment > 0) {
            EXPECT_EQ(::setsockopt(s.fd_, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment), 0)
                << std::strerror(errno);
        }
        auto address = socketAddress(kernelAddress, port);
        EXPECT_EQ(::bind(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(s.fd_, 8), 0);
        return s;
    }

    // A connection to `address`:`port`.
    static KernelSocket connectTo(uint32_t address, uint16_t port) {
        KernelSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto to = socketAddress(address, port);
        EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        s.setTimeouts();
        return s;
    }

    // One connection (and the peer's port), or none after `limit`.
    KernelSocket accept(std::chrono::seconds limit = std::chrono::seconds(60), uint16_t* peerPort = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return KernelSocket();
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        KernelSocket c(::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
        if (peerPort) *peerPort = ntohs(peer.sin_port);
        c.setTimeouts();
        return c;
    }

    bool writeAll(std::span<const uint8_t> data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data = data.subspan(static_cast<size_t>(n));
        }
        return true;
    }
    bool writeAll(std::string_view text) {
        return writeAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // Everything up to the end of the stream; false on an error or a time-out first.
    bool readToEnd(Bytes& into) {
        std::array<uint8_t, 16384> chunk{};
        for (;;) {
            ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n == 0) return true;
            if (n < 0) return false;
            into.insert(into.end(), chunk.begin(), chunk.begin() + n);
        }
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

private:
    void setTimeouts() {
        timeval t{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }

    int fd_;
};

// What the relay between the stack and the kernel does to the packets, in each direction: a share
// lost, a share sent twice, a share held back and sent after the next one. The switches take
// effect at once, from any thread.
struct LinkImpairment {
    explicit LinkImpairment(double loss = 0, double duplication = 0, double reordering = 0, uint32_t seed = 1)
        : loss(loss), duplication(duplication), reordering(reordering), random_(seed) {}

    const double loss;
    const double duplication;
    const double reordering;
    std::atomic<bool> blackHole{false};  // every packet lost, both ways
    std::atomic<bool> failReads{false};  // the next read fails as a broken tunnel does
    // Share of inbound packets with payload that arrive with one payload byte changed and their
    // checksums as they were, as from a faulty hop behind the gateway. Set before the link is used.
    double damage = 0;
    // How long each outbound packet waits in the engine before it leaves, as behind a full send
    // backlog; what still waits when the engine disconnects is lost. Set before the link is used.
    std::chrono::milliseconds outboundWait{0};

    // Changes one byte of the TCP payload of `packet`, if it has any.
    void damagePayload(Bytes& packet) {
        const size_t ipHeader = packet.empty() ? 0 : size_t{packet[0]} % 16 * 4;
        if (ipHeader < 20 || packet.size() < ipHeader + 20) return;
        const size_t start = ipHeader + size_t{packet[ipHeader + 12]} / 16 * 4;
        if (start >= packet.size()) return;
        const size_t at = std::uniform_int_distribution<size_t>(start, packet.size() - 1)(random_);
        packet[at] ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(random_));
    }

    bool chance(double share) { return share > 0 && std::uniform_real_distribution<>(0, 1)(random_) < share; }

private:
    std::mt19937 random_;
};

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The TUN link as a tunnel engine: the kernel on the link's far side plays the gateway and every
// service behind it. Its I/O object is made on first use with the caller's executor, so it can be
// handed to whatever makes engines before any executor is known. For one-threaded contexts.
class TunEngine final : public SSLVPNFamilyTunnel {
public:
    // `tunFd` stays the caller's; the engine works on a copy. `address` is what connect hands out.
    TunEngine(int tunFd, std::string address, std::shared_ptr<LinkImpairment> impairment = nullptr)
        : fd_(::dup(tunFd)), address_(std::move(address)), impairment_(std::move(impairment)) {}
    ~TunEngine() override {
        if (!tun_ && fd_ >= 0) ::close(fd_);
    }

    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig) override {
        co_await open();
        TunnelNetworkConfig network;
        network.ipAddress = address_;
        network.mtu = 1500;
        co_return network;
    }
    void disconnect() noexcept override {
        closed_ = true;
        std::error_code ignored;
        if (tun_) tun_->close(ignored);
    }
    asio::awaitable<std::optional<Bytes>> readPacket() override {
        co_await open();
        if (!inbound_.empty()) {
            Bytes next = std::move(inbound_.front());
            inbound_.pop_front();
            co_return next;
        }
        Bytes packet(65536);
        size_t length = co_await tun_->async_read_some(asio::buffer(packet), asio::use_awaitable);
        packet.resize(length);
        if (!impairment_) co_return packet;
        if (impairment_->failReads) throw Error("Connection closed");
        // Nothing this time for a lost packet: the router asks again.
        if (impairment_->blackHole || impairment_->chance(impairment_->loss)) co_return std::nullopt;
        if (impairment_->chance(impairment_->damage)) impairment_->damagePayload(packet);
        if (impairment_->chance(impairment_->duplication)) inbound_.push_back(packet);
        if (impairment_->chance(impairment_->reordering)) {
            heldInbound_.push_back(std::move(packet));
            co_return std::nullopt;
        }
        // A held packet goes right behind the next one that passes.
        for (auto& held : heldInbound_) inbound_.push_back(std::move(held));
        heldInbound_.clear();
        co_return packet;
    }
    asio::awaitable<void> writePacket(Bytes packet) override {
        co_await open();
        if (impairment_ && impairment_->outboundWait.count() > 0) {
            asio::steady_timer backlog(co_await asio::this_coro::executor, impairment_->outboundWait);
            co_await backlog.async_wait(asio::use_awaitable);
            co_await open();
        }
        if (impairment_) {
            if (impairment_->blackHole || impairment_->chance(impairment_->loss)) co_return;
            if (impairment_->chance(impairment_->reordering)) {
                heldOutbound_.push_back(std::move(packet));
                co_return;
            }
            if (impairment_->chance(impairment_->duplication)) put(packet);
        }
        put(packet);
        for (const auto& held : heldOutbound_) put(held);
        heldOutbound_.clear();
    }

private:
    asio::awaitable<void> open() {
        if (closed_) throw Error("Not connected");
        if (!tun_) tun_.emplace(co_await asio::this_coro::executor, fd_);
    }

    void put(const Bytes& packet) { [[maybe_unused]] auto n = ::write(tun_->native_handle(), packet.data(), packet.size()); }

    int fd_;
    const std::string address_;
    std::shared_ptr<LinkImpairment> impairment_;
    std::optional<asio::posix::stream_descriptor> tun_;
    bool closed_ = false;
    std::deque<Bytes> inbound_;
    std::vector<Bytes> heldInbound_, heldOutbound_;
};
#pragma GCC diagnostic pop

}  // namespace tirko::testing
