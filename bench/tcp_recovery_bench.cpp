// How fast the userspace TCP recovers a flight lost whole, on virtual time: a 1 MiB upload over a
// path of a 50 or 100 ms round trip goes dark for 2 s once half, three quarters or all of it has
// left (the path of tests/scriptednet/virtual_path.hpp: a fixed delay, no other loss, a receiver
// that acknowledges every segment, with and without SACK). The figure is when the last byte
// reached the receiver.
//
// Beside it, the reference: an RFC 5681 sender from the same moment on. Our first segment after the
// outage (the timer's resend that finds the path back; both senders keep the RFC 6298 timer) starts
// it; from there everything not yet acknowledged goes again in slow start from one segment, the
// threshold half the flight that was out at the time-out (RFC 5681 (4)), one segment more per
// acknowledged segment below it and one per window's worth past it, a window per round trip. The
// last segment arrives half a round trip after its round starts. Virtual time: the figures do not
// depend on the machine, and one run of each is enough.

#include "scriptednet/virtual_path.hpp"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using tirko::Bytes;
using tirko::TCPSegment;
using tirko::testing::PathOptions;
using tirko::testing::VirtualPath;
using tirko::testing::VirtualTimers;

constexpr size_t fileSize = size_t{1} << 20;
constexpr auto outage = 2s;

struct Result {
    std::optional<std::chrono::milliseconds> ours;
    std::chrono::milliseconds reference{0};
    std::chrono::milliseconds resumedAt{0};
    size_t dataSegments = 0;
};

// Round trips an RFC 5681 sender needs for `segments` from a window of one, with `threshold`.
int slowStartRounds(size_t segments, double threshold) {
    double window = 1;
    size_t sent = 0;
    int rounds = 0;
    while (sent < segments) {
        ++rounds;
        const auto thisRound = static_cast<size_t>(window);
        sent += thisRound;
        for (size_t i = 0; i < thisRound; ++i) window += window < threshold ? 1 : 1 / window;
    }
    return rounds;
}

Result run(std::chrono::milliseconds roundTrip, size_t darkAt, bool sack) {
    VirtualTimers timers;
    const uint32_t isn = 1000;
    VirtualPath path(timers, PathOptions{.oneWay = roundTrip / 2, .sack = sack, .senderISN = isn});
    Bytes data(fileSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const size_t segment = tirko::UserspaceTCPConnection::mss;
    Result result;
    bool resumed = false;
    path.onSent = [&](const TCPSegment&) {
        if (resumed || !path.darkenedAt() || path.now() < *path.darkenedAt() + outage) return;
        resumed = true;
        result.resumedAt = path.now();
        const auto& c = *path.connection;
        const size_t flight = c.sndNxt() - c.sndUna();
        const size_t unacknowledged = fileSize - (c.sndUna() - (isn + 1));
        const int rounds = slowStartRounds((unacknowledged + segment - 1) / segment,
                                           std::max<double>(static_cast<double>(flight / segment) / 2, 2));
        result.reference = result.resumedAt + (rounds - 1) * roundTrip + roundTrip / 2;
    };
    path.darkenOnceSent(darkAt, outage);
    path.upload(data);
    timers.advance(300s);
    if (path.received() == data) result.ours = path.completedAt();
    result.dataSegments = path.dataSegmentsSent();
    return result;
}

}  // namespace

int main() {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("1 MiB upload, the path dark for 2 s once part of it has left (virtual time; load %s)\n", load.c_str());
    std::printf("%-10s %-9s %-5s %10s %13s %6s %12s %14s\n", "round trip", "dark once", "SACK", "ours (s)",
                "RFC 5681 (s)", "ratio", "resumed (s)", "data segments");
    for (auto roundTrip : {50ms, 100ms}) {
        for (auto [part, darkAt] : {std::pair{"1/2", fileSize / 2}, {"3/4", fileSize * 3 / 4}, {"all", fileSize}}) {
            for (bool sack : {true, false}) {
                const Result r = run(roundTrip, darkAt, sack);
                const double reference = std::chrono::duration<double>(r.reference).count();
                char ours[16] = "none";
                char ratio[16] = "-";
                if (r.ours) {
                    const double seconds = std::chrono::duration<double>(*r.ours).count();
                    std::snprintf(ours, sizeof ours, "%.3f", seconds);
                    std::snprintf(ratio, sizeof ratio, "%.2f", seconds / reference);
                }
                std::printf("%-10lld %-9s %-5s %10s %13.3f %6s %12.3f %14zu\n",
                            static_cast<long long>(roundTrip.count()), part, sack ? "yes" : "no", ours, reference,
                            ratio, std::chrono::duration<double>(r.resumedAt).count(), r.dataSegments);
            }
        }
    }
    return 0;
}
