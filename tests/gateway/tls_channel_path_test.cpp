// The "waiting" side of the channel: no route, no name resolution, or a route only through another
// tunnel. Each case runs in a network namespace of its own, so nothing leaves this machine.

#include "gateway/gateway_error.hpp"
#include "gateway/tls_channel.hpp"
#include "kit/core/async_test.hpp"
#include "kit/net/net_namespace.hpp"
#include "kit/net/tls_test_server.hpp"
#include "kit/core/privileged.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::inFreshNetworkNamespace;
using testing::runAwait;
using testing::setLinkUp;

// A tun interface with 198.18.5.1/24, as another VPN would add; nobody reads it. Closes with the fd.
class OtherVPNTunnel {
public:
    // Each step that fails returns early with ready_ still false, and the tests then skip; the fd
    // is kept so the interface lasts as long as this object.
    OtherVPNTunnel() {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "othervpn0", IFNAMSIZ - 1);
        // TUNSETIFF creates othervpn0 and binds it to this fd; the interface disappears when the
        // fd closes.
        if (::ioctl(fd_, TUNSETIFF, &request) != 0) return;
        // Address and netmask are set through socket ioctls on the interface name, so a datagram
        // socket is needed beside the tun fd.
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        address->sin_family = AF_INET;
        ::inet_pton(AF_INET, "198.18.5.1", &address->sin_addr);
        // The same ifreq is reused: its name stays and ifr_addr is overwritten, first with the
        // address, then with the netmask.
        bool ok = ::ioctl(sock, SIOCSIFADDR, &request) == 0;
        ::inet_pton(AF_INET, "255.255.255.0", &address->sin_addr);
        ok = ok && ::ioctl(sock, SIOCSIFNETMASK, &request) == 0;
        ::close(sock);
        // Ready only when the address, the netmask and link-up all succeeded.
        ready_ = ok && setLinkUp("othervpn0", true);
    }
    ~OtherVPNTunnel() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return ready_; }

private:
    int fd_ = -1;
    bool ready_ = false;
};

struct PathCase {
    const char* name;
    const char* host;
    bool otherVPN;
    // Compared exactly when set; null accepts any non-empty text.
    const char* waitingText;  // null: any text
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class TLSChannelPath : public ::testing::TestWithParam<PathCase> {};

// The sign-in keeps waiting (one log-worthy report however often it retries) until its limit cuts
// the connection off; the tunnel fails at once with the waiting text.
TEST_P(TLSChannelPath, WaitsUntilTheCallerGivesUp) {
    const auto& c = GetParam();
    std::vector<std::string> waitingReports;
    std::string signInOutcome, tunnelOutcome, skip;
    TLSChannel::State afterTimeout = TLSChannel::State::setup;
    // Everything in the lambda runs inside a new network namespace; a non-empty return means the
    // namespace could not be made, and the test skips.
    auto why = inFreshNetworkNamespace([&] {
        setLinkUp("lo", true);
        std::unique_ptr<OtherVPNTunnel> vpn;
        if (c.otherVPN) {
            vpn = std::make_unique<OtherVPNTunnel>();
            if (!vpn->ready()) {
                skip = "cannot make a tun interface";
                return;
            }
        }
        runtime::EngineLoop loop;
        // A new TLSParameters for each channel, both trusting the test CA.
        auto parameters = [] { return TLSParameters({testing::TestPKI::shared().ca.certificatePEM}); };

        auto conn = TLSChannel::create(loop.executor(), c.host, 443, parameters(), 50ms);
        std::function<void()> cutOff = [conn] { conn->cancel(); };
        std::function<asio::awaitable<void>()> open = [conn, &waitingReports] {
            // The sign-in's handler records each waiting text and returns a null exception_ptr, so
            // awaitReady keeps waiting; the tunnel's handler below returns an exception and ends
            // the wait at once.
            return awaitReady(conn, [&waitingReports](const std::string& text) {
                waitingReports.push_back(text);
                return std::exception_ptr();
            });
        };
        try {
            // After 0.4 s withTimeout runs cutOff, which cancels the channel; describe then gives
            // "timed out".
            runAwait(loop.executor(), withTimeout(0.4, cutOff, open));
            signInOutcome = "ready";
        } catch (const std::exception& e) {
            signInOutcome = describe(e);
        }
        // Read after the cut-off to show the time-out ended the channel through its cancel.
        afterTimeout = conn->state();

        auto tunnelConn = TLSChannel::create(loop.executor(), c.host, 443, parameters(), 50ms);
        try {
            runAwait(loop.executor(), awaitReady(tunnelConn, [](const std::string& text) {
                         // The tunnel turns its first waiting report into connectFailed, whose
                         // description prefixes "Connection failed: " to the text.
                         return std::make_exception_ptr(GatewayError::connectFailed("Path unavailable: " + text));
                     }));
            tunnelOutcome = "ready";
        } catch (const std::exception& e) {
            tunnelOutcome = describe(e);
        }
        tunnelConn->cancel();
    });
    // Skips when the namespace or the tun interface could not be made; nothing below is checked
    // then.
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
    if (!skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(skip);

    EXPECT_EQ(signInOutcome, "timed out");
    EXPECT_EQ(afterTimeout, TLSChannel::State::cancelled);
    // The channel retries throughout the 0.4 s, yet the same text may be reported only once.
    ASSERT_EQ(waitingReports.size(), 1u) << "a repeated waiting with the same text is reported once";
    if (c.waitingText) {
        EXPECT_EQ(waitingReports[0], c.waitingText);
    }
    EXPECT_FALSE(waitingReports[0].empty());
    // The tunnel failed with exactly the waiting text the sign-in saw.
    EXPECT_EQ(tunnelOutcome, "Connection failed: Path unavailable: " + waitingReports[0]);
}

INSTANTIATE_TEST_SUITE_P(TLSChannel, TLSChannelPath,
                         ::testing::Values(PathCase{"NoRoute", "198.18.0.1", false, "Network is unreachable"},
                                           PathCase{"NameNotResolved", "gateway.invalid", false, nullptr},
                                           // Without the interface rule this would sit in a TCP
                                           // connect through the other VPN's tunnel.
                                           PathCase{"OnlyThroughAnotherTunnel", "198.18.5.2", true,
                                                    "Network is unreachable"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The interface rule keeps loopback usable while another VPN's tunnel is up.
TEST(TLSChannelPathRule, LoopbackStaysUsableBesideAnotherTunnel) {
    // The server listens on loopback inside the namespace while othervpn0 is up; the open must
    // still succeed.
    std::string outcome, skip;
    auto why = inFreshNetworkNamespace([&] {
        setLinkUp("lo", true);
        OtherVPNTunnel vpn;
        if (!vpn.ready()) {
            skip = "cannot make a tun interface";
            return;
        }
        testing::TLSTestServer server([](testing::TLSTestSession&) -> asio::awaitable<void> { co_return; });
        runtime::EngineLoop loop;
        auto conn = TLSChannel::create(loop.executor(), "127.0.0.1", server.port(),
                                       TLSParameters({testing::TestPKI::shared().ca.certificatePEM}));
        try {
            // Bounded at 10 s so a connect stuck on the wrong interface fails instead of hanging.
            runAwait(loop.executor(), awaitReady(conn, nullptr), 10s);
            outcome = "ready";
        } catch (const std::exception& e) {
            outcome = describe(e);
        }
        conn->cancel();
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
    if (!skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(skip);
    EXPECT_EQ(outcome, "ready");
}

}  // namespace
}  // namespace tirko
