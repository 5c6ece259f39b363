// Echoes through the real gateway of the test bed on a path that lets each UDP flow's first
// datagrams through and then drops the flow (the bed's drop-udp-flows, on the gateway's side): every
// DTLS channel comes up, carries some packets, and then takes the user's packets into the void until
// its dead-peer limit. One ICMP echo request goes out every interval for the run's length; the
// figure is how many got no reply, with the DTLS channel started again after each death (the
// product) and, for comparison, never started again after the first death.
//
// Needs root. Uses a running bed when TIRKO_GATEWAY_BED points at one, else brings one up for the
// run and takes it down after.
//
//   tirko_dtls_flow_drop_bench [seconds, default 150] [interval in ms, default 1200]
//                              [datagrams a flow passes, default 25] [restart|no-restart|both]

#include "tunnel_echo.hpp"
#include "load_average.hpp"

#include "support/log.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using namespace tirko;
namespace kit = tirko::testing;
using namespace std::chrono_literals;

struct Outcome {
    size_t sent = 0;
    size_t lost = 0;
    size_t channelsUp = 0;
    size_t deaths = 0;
    std::string holes;  // runs of lost echoes, as first-last sequence numbers
};

Outcome runOnce(const kit::GatewayBedParams& bed, bool restart, double seconds, std::chrono::milliseconds every,
                int passed) {
    log::Capture capture;
    runtime::EngineLoop loop;
    kit::GatewayBed::dropUDPFlowsAfter(passed);
    AnyConnectTiming timing;
    if (!restart) {
        timing.dtlsRetryPause = std::chrono::hours(24 * 365);
        timing.dtlsLongestRetryPause = timing.dtlsRetryPause;
    }
    auto cookie = kit::runAwait(loop.executor(), kit::bedCertificateSignIn(bed));
    CSTPTunnel::Options options;
    options.additionalTrustedCAs = {kit::fileText(bed.caFile)};
    options.timing = timing;
    auto tunnel = CSTPTunnel::create(loop.executor(), kit::bedCertificateConfig(bed), cookie, options);
    const auto network = kit::runAwait(loop.executor(), tunnel->connect());
    const uint32_t source = *parseIPv4(network.ipAddress);
    const uint32_t echoHost = *parseIPv4(bed.echoAddress);

    struct Replies {
        std::mutex lock;
        std::set<uint16_t> seen;
    };
    auto replies = std::make_shared<Replies>();
    asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<CSTPTunnel> t, std::shared_ptr<Replies> into, uint32_t to) -> asio::awaitable<void> {
            for (;;) {
                Bytes packet;
                try {
                    packet = co_await t->inbound().pop();
                } catch (...) {
                    co_return;
                }
                // An echo reply to us with our identifier: its sequence number.
                if (packet.size() >= 28 && packet[9] == 1 && packet[20] == 0 && packet[24] == 0x7D && packet[25] == 0x75 &&
                    kit::isICMPEchoReply(packet, to, 0x7D75, static_cast<uint16_t>(packet[26] << 8 | packet[27]))) {
                    std::lock_guard guard(into->lock);
                    into->seen.insert(static_cast<uint16_t>(packet[26] << 8 | packet[27]));
                }
            }
        }(tunnel, replies, source),
        asio::detached);

    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t seq = 1;; ++seq) {
        const auto due = start + seq * every;
        if (std::chrono::duration<double>(due - start).count() > seconds) break;
        std::this_thread::sleep_until(due);
        kit::runAwait(loop.executor(), tunnel->writePacket(kit::icmpEchoPacket(source, echoHost, 0x7D75, seq)));
        outcome.sent = seq;
    }
    std::this_thread::sleep_for(2s);  // the last replies
    {
        std::lock_guard guard(replies->lock);
        for (uint16_t seq = 1; seq <= outcome.sent; ++seq) {
            if (replies->seen.count(seq)) continue;
            ++outcome.lost;
            if (seq == 1 || replies->seen.count(static_cast<uint16_t>(seq - 1)))
                outcome.holes += (outcome.holes.empty() ? "" : ", ") + std::to_string(seq);
            if (seq == outcome.sent || replies->seen.count(static_cast<uint16_t>(seq + 1)))
                outcome.holes += "-" + std::to_string(seq);
        }
    }
    for (const auto& text : capture.texts()) {
        if (text.rfind("DTLS data channel up", 0) == 0) ++outcome.channelsUp;
        if (text.rfind("DTLS data channel down", 0) == 0) ++outcome.deaths;
    }
    tunnel->disconnect();
    std::this_thread::sleep_for(1500ms);
    kit::GatewayBed::dropUDPFlowsAfter(0);
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 150;
    const auto every = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 1200);
    const int passed = argc > 3 ? std::atoi(argv[3]) : 25;
    const std::string modes = argc > 4 ? argv[4] : "both";
    spdlog::set_level(spdlog::level::info);
    return bench::onGatewayBed([&](const kit::GatewayBedParams& bed) {
        std::printf("%.0f s, an echo every %lld ms, each UDP flow passes %d datagrams\n", seconds,
                    static_cast<long long>(every.count()), passed);
        for (const bool restart : {true, false}) {
            if ((restart && modes == "no-restart") || (!restart && modes == "restart")) continue;
            const auto o = runOnce(bed, restart, seconds, every, passed);
            std::printf("%-22s lost %3zu of %3zu echoes (%4.1f %%), channels up %zu, deaths %zu; lost: %s; load %s\n",
                        restart ? "DTLS started again" : "DTLS not started again", o.lost, o.sent,
                        o.sent ? 100.0 * static_cast<double>(o.lost) / static_cast<double>(o.sent) : 0.0, o.channelsUp,
                        o.deaths, o.holes.empty() ? "none" : o.holes.c_str(), bench::loadAverage().c_str());
        }
        return 0;
    });
}
