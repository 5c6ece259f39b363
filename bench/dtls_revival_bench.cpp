// Resident memory of a tunnel whose DTLS channel dies and comes back again and again: a fake CSTP
// gateway offers DTLS on a fake DTLS peer, each channel carries one burst (its outgoing batch grows
// to the burst's size, as a busy upload makes it) and is then ended by the peer; the tunnel keeps
// every dead channel for the writers that may still hold it. Prints the resident set before the
// first death and after the last revival, and the growth per revival.
//
//   tirko_dtls_revival_bench [revivals, default 50] [packets per burst, default 500]

#include "anyconnect/cstp_tunnel.hpp"
#include "kit/anyconnect/fake_cstp_gateway.hpp"
#include "kit/anyconnect/fake_dtls_peer.hpp"
#include "kit/core/async_test.hpp"
#include "kit/net/test_pki.hpp"
#include "load_average.hpp"

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tirko;
namespace kit = tirko::testing;
using tirko::testing::FakeCSTPGateway;
using tirko::testing::FakeDTLSPeer;

const std::string sessionHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void waitFor(const std::function<bool()>& done, const char* what) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int revivals = argc > 1 ? std::atoi(argv[1]) : 50;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 500;
    spdlog::set_level(spdlog::level::warn);

    runtime::EngineLoop loop;
    FakeDTLSPeer peer(Bytes(48, 0), *bytes::fromHex(sessionHex), DTLSCipherSuite::rsaAes256GcmSha384);
    const std::string head = kit::cstpReplyHead(
        "HTTP/1.1 200 CONNECTED",
        {"X-CSTP-Address: 10.10.0.5", "X-CSTP-Netmask: 255.255.255.0", "X-DTLS-Port: " + std::to_string(peer.port()),
         "X-DTLS-Session-ID: " + sessionHex, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-MTU: 1300",
         "X-DTLS-DPD: 30", "X-DTLS-Keepalive: 20", "X-CSTP-MTU: 1400"});
    FakeCSTPGateway gateway([&head](kit::TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(head);
        for (;;) co_await kit::readGatewayFrame(session);
    });

    CSTPTunnel::Options options;
    options.additionalTrustedCAs = {kit::TestPKI::shared().ca.certificatePEM};
    options.timing.dtlsReplyWindow = 0.2s;
    options.timing.dtlsRetryPause = 0.01s;
    options.timing.dtlsLongestRetryPause = 0.01s;
    // Each revival dies young; every one still takes its burst over DTLS.
    options.timing.dtlsYoungDeathsBeforeTrial = std::numeric_limits<int>::max();
    SharedTunnelConfig config;
    config.host = "127.0.0.1";
    config.port = gateway.port();
    auto tunnel = CSTPTunnel::create(loop.executor(), config, "token", options);
    kit::runAwait(loop.executor(), tunnel->connect());
    const auto request = gateway.requests().at(0);
    const std::string name = "X-DTLS-Master-Secret: ";
    peer.setMasterSecret(*bytes::fromHex(request.substr(request.find(name) + name.size(), 96)));

    auto bringUp = [&] {
        // Past what is left of the last burst.
        std::optional<kit::SeenClientHello> hello;
        while (!hello) {
            auto datagram = peer.receive(10s);
            if (!datagram) throw std::runtime_error("no ClientHello");
            hello = FakeDTLSPeer::parseClientHello(*datagram);
        }
        peer.send(peer.serverFlight(*hello));
        if (!peer.receive(5s) || !peer.answerProbe(5s)) throw std::runtime_error("no handshake");
        waitFor([&] { return tunnel->dtlsAlive(); }, "the channel did not come up");
    };
    // One batch of `burst` packets: the loop is held while they are queued.
    auto sendBurst = [&] {
        std::promise<void> release;
        std::promise<void> held;
        asio::post(loop.executor(), [&] {
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        for (int i = 0; i < burst; ++i) {
            Bytes packet(1300, static_cast<uint8_t>(i));
            if (!tunnel->tryWritePacket(packet)) break;
        }
        release.set_value();
        std::promise<void> sent;  // the loop has handled the batch
        asio::post(loop.executor(), [&] { sent.set_value(); });
        sent.get_future().wait();
        while (peer.receive(20ms)) {
        }
    };

    bringUp();
    sendBurst();
    const double before = residentMiB();
    for (int revival = 1; revival <= revivals; ++revival) {
        peer.send(peer.seal(Bytes{0x05}));
        waitFor([&] { return !tunnel->dtlsAlive(); }, "the channel did not die");
        bringUp();
        sendBurst();
    }
    const double after = residentMiB();
    const size_t retired = kit::runAwait(loop.executor(), tunnel->retiredDTLSBytes());
    std::printf("DTLS revivals: %d, %d packets of 1300 bytes per channel\n", revivals, burst);
    std::printf("resident: %.1f MiB before the first death, %.1f MiB after the last revival: %+.2f MiB, %+.1f KiB per revival\n",
                before, after, after - before, (after - before) * 1024 / revivals);
    std::printf("held by the dead channels: %zu bytes, %.0f per channel\n", retired,
                static_cast<double>(retired) / revivals);
    std::printf("load average: %s\n", bench::loadAverage().c_str());
    tunnel->disconnect();
    return 0;
}
