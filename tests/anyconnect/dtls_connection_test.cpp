#include "anyconnect/dtls_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "anyconnect/dtls_handshake.hpp"
#include "kit/core/async_test.hpp"
#include "kit/core/virtual_timers.hpp"
#include "kit/anyconnect/fake_dtls_peer.hpp"
#include "support/log.hpp"

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeDTLSPeer;
using testing::SeenClientHello;

constexpr auto suite = DTLSCipherSuite::ecdheRsaAes256GcmSha384;

Bytes filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// An epoch-1 record that no key opens, numbered `seq` (48 bits).
Bytes forgedRecord(uint64_t seq, uint8_t type = dtls::applicationData) {
    Bytes record(dtls::recordHeaderLength + 40);
    const uint8_t header[] = {type, 0xFE, 0xFD, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 40};
    std::copy(std::begin(header), std::end(header), record.begin());
    for (int i = 0; i < 6; ++i) record[5 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (8 * (5 - i)));
    for (size_t i = dtls::recordHeaderLength; i < record.size(); ++i) record[i] = static_cast<uint8_t>(seq + i);
    return record;
}

template <class Change>
FakeDTLSPeer::FlightOptions options(Change change) {
    FakeDTLSPeer::FlightOptions o;
    change(o);
    return o;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the channel hands to its owner, seen from the test thread.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> packets;
    int deaths = 0;

    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = 3s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(*this); });
    }
};

AnyConnectTiming shortTiming() {
    AnyConnectTiming timing;
    timing.dtlsReplyWindow = 0.2s;
    timing.dtlsMinProbeInterval = 0.05s;
    return timing;
}

class DTLSChannel : public ::testing::Test {
protected:
    void TearDown() override {
        if (conn) {
            conn->silence();
            conn->close();
        }
    }

    void begin(DTLSParams params) {
        conn = DTLSConnection::make(loop.executor(), std::move(params), asio::ip::make_address("127.0.0.1"), timing,
                                    virtualTime);
        auto promise = std::make_shared<std::promise<void>>();
        started = promise->get_future();
        asio::co_spawn(
            loop.executor(),
            [](std::shared_ptr<DTLSConnection> c, std::shared_ptr<std::promise<void>> done,
               std::shared_ptr<Inbox> inbox) -> asio::awaitable<void> {
                DTLSConnection::PacketSink onData = [inbox](std::vector<Bytes>& packets) {
                    std::lock_guard guard(inbox->lock);
                    for (auto& packet : packets) inbox->packets.push_back(std::move(packet));
                    inbox->changed.notify_all();
                };
                std::function<void()> onDead = [inbox] {
                    std::lock_guard guard(inbox->lock);
                    ++inbox->deaths;
                    inbox->changed.notify_all();
                };
                try {
                    auto starting = c->start(std::move(onData), std::move(onDead));
                    co_await std::move(starting);
                    done->set_value();
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
            }(conn, promise, inbox),
            asio::detached);
    }

    // One case of a table: a clean log and inbox, the channel started against the case's own
    // gateway, and the first ClientHello that gateway got (empty when none came).
    Bytes beginAgainst(FakeDTLSPeer& gateway) {
        capture.clear();
        inbox = std::make_shared<Inbox>();
        begin(gateway.clientParams());
        return gateway.receive(2s).value_or(Bytes{});
    }

    // A case's channel up against its own gateway by a direct resumption.
    void bringUpAgainst(FakeDTLSPeer& gateway) {
        const auto hello = beginAgainst(gateway);
        ASSERT_FALSE(hello.empty());
        gateway.send(gateway.serverFlight(*FakeDTLSPeer::parseClientHello(hello)));
        ASSERT_TRUE(gateway.receive(2s));
        ASSERT_TRUE(gateway.answerProbe(2s));
        ASSERT_EQ(startOutcome(), "");
    }

    // The start's outcome: empty when the channel came up, else the error's text.
    std::string startOutcome(std::chrono::seconds limit = 10s) {
        if (started.wait_for(limit) != std::future_status::ready) return "start did not end";
        try {
            started.get();
            return "";
        } catch (const std::exception& e) {
            return describe(e);
        }
    }

    SeenClientHello nextHello() {
        auto datagram = peer.receive(2s);
        if (!datagram) throw std::runtime_error("no ClientHello");
        auto hello = FakeDTLSPeer::parseClientHello(*datagram);
        if (!hello) throw std::runtime_error("not a ClientHello");
        return *hello;
    }

    // A direct resumption; keeps the server flight and the client's final datagram.
    void bringUp(DTLSParams params) {
        begin(std::move(params));
        flight = peer.serverFlight(nextHello());
        peer.send(flight);
        auto datagram = peer.receive(2s);
        ASSERT_TRUE(datagram);
        finalDatagram = *datagram;
        ASSERT_TRUE(peer.answerProbe(2s));
        ASSERT_EQ(startOutcome(), "");
    }

    // The plaintexts of the next client datagram that is not DPD traffic.
    std::vector<Bytes> nextPlaintexts() {
        auto datagram = peer.receiveSkippingProbes(2s);
        if (!datagram) return {};
        return peer.open(*datagram).value_or(std::vector<Bytes>{});
    }

    // Moves the virtual clock of the dead-peer timer on, on the loop's thread, where the channel
    // uses its timer; returns once what fell due has run.
    void advance(std::chrono::milliseconds by) {
        std::promise<void> done;
        asio::post(loop.executor(), [&] {
            virtualTime->advance(by);
            done.set_value();
        });
        done.get_future().wait();
    }

    size_t linesContaining(std::string_view fragment) {
        auto texts = capture.texts();
        return static_cast<size_t>(std::count_if(
            texts.begin(), texts.end(), [&](const std::string& t) { return t.find(fragment) != std::string::npos; }));
    }

    log::Capture capture;
    runtime::EngineLoop loop;
    AnyConnectTiming timing = shortTiming();
    FakeDTLSPeer peer{filled(48, 1), filled(32, 0x80), suite};
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    // The dead-peer timer's clock for the tests that set it; asio's steady clock otherwise.
    std::shared_ptr<testing::VirtualTimers> virtualTime;
    std::shared_ptr<DTLSConnection> conn;
    std::future<void> started;
    Bytes flight;
    Bytes finalDatagram;
};

TEST_F(DTLSChannel, ResumesDirectlyOrAfterACookie) {
    struct Case {
        const char* name;
        Bytes cookie;  // empty: the gateway answers the first ClientHello directly
        uint64_t changeCipherSpecSeq;
        uint16_t finishedMessageSeq;
    };
    const Case cases[] = {
        {"direct", {}, 1, 1},
        {"cookie", filled(20, 0xC0), 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        capture.clear();
        std::shared_ptr<DTLSConnection> channel;
        {
            auto params = gateway.clientParams(1400);
            channel = DTLSConnection::make(loop.executor(), params, asio::ip::make_address("127.0.0.1"), timing);
        }
        auto done = std::make_shared<std::promise<void>>();
        auto outcome = done->get_future();
        asio::co_spawn(
            loop.executor(),
            [](std::shared_ptr<DTLSConnection> c, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
                try {
                    auto starting = c->start({}, {});
                    co_await std::move(starting);
                    p->set_value();
                } catch (...) {
                    p->set_exception(std::current_exception());
                }
            }(channel, done),
            asio::detached);

        auto datagram1 = gateway.receive(2s);
        ASSERT_TRUE(datagram1);
        auto hello1 = FakeDTLSPeer::parseClientHello(*datagram1);
        ASSERT_TRUE(hello1);
        EXPECT_EQ(hello1->recordSeq, 0u);
        EXPECT_EQ(hello1->messageSeq, 0u);
        EXPECT_EQ(hello1->sessionID, filled(32, 0x80));
        EXPECT_TRUE(hello1->cookie.empty());
        EXPECT_EQ(hello1->suites, std::vector<uint16_t>{0xC030});

        SeenClientHello answered = *hello1;
        if (!c.cookie.empty()) {
            gateway.send(gateway.helloVerifyRequest(c.cookie));
            auto datagram2 = gateway.receive(2s);
            ASSERT_TRUE(datagram2);
            auto hello2 = FakeDTLSPeer::parseClientHello(*datagram2);
            ASSERT_TRUE(hello2);
            EXPECT_EQ(hello2->recordSeq, 1u);
            EXPECT_EQ(hello2->messageSeq, 1u);
            EXPECT_EQ(hello2->random, hello1->random);
            EXPECT_EQ(hello2->sessionID, hello1->sessionID);
            EXPECT_EQ(hello2->cookie, c.cookie);
            answered = *hello2;  // the transcript starts with the second ClientHello
        }
        gateway.send(gateway.serverFlight(answered));
        auto last = gateway.receive(2s);
        ASSERT_TRUE(last);
        auto finished = gateway.readClientFinished(*last);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->changeCipherSpecSeq, c.changeCipherSpecSeq);
        EXPECT_EQ(finished->finishedRecordSeq, 0u);
        EXPECT_EQ(finished->messageSeq, c.finishedMessageSeq);
        EXPECT_TRUE(finished->verifyDataMatches);
        ASSERT_TRUE(gateway.answerProbe(2s));

        ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
        EXPECT_NO_THROW(outcome.get());
        EXPECT_TRUE(channel->alive());
        EXPECT_TRUE(capture.contains("DTLS data channel up (cipher ECDHE-RSA-AES256-GCM-SHA384, mtu 1400)"));
        channel->silence();
        channel->close();
    }
}

TEST_F(DTLSChannel, CarriesPacketsAndAnswersProbes) {
    bringUp(peer.clientParams());

    const Bytes packet = {0x45, 0x00, 0x00, 0x14, 0xAB};
    EXPECT_TRUE(conn->send(packet));
    EXPECT_EQ(nextPlaintexts(), std::vector<Bytes>{join({{0x00}, packet})});

    // A bare data type byte, a late epoch-0 handshake record and a forged record deliver nothing;
    // a probe is answered; then one real packet arrives.
    peer.send(peer.seal(Bytes{0x00}));
    peer.send(DTLSRecord::buildEpoch0(dtls::handshake, 9,
                                      DTLSHandshake::build(DTLSHandshake::serverHello, 0, filled(38, 0))));
    peer.send(forgedRecord(9));
    peer.send(peer.seal(Bytes{0x03}));
    auto answer = peer.receive(2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(peer.open(*answer), std::vector<Bytes>{Bytes{0x04}});
    peer.send(peer.seal(Bytes{0x00, 0x45, 0x09}));
    ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return !i.packets.empty(); }));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard guard(inbox->lock);
        EXPECT_EQ(inbox->packets, (std::vector<Bytes>{Bytes{0x45, 0x09}}));
    }
    EXPECT_EQ(inbox->deaths, 0);
}

// Sends queued in one turn of the loop leave together; runs of equal lengths may be handed to the
// kernel as one message, yet every packet must still arrive as a datagram of its own, in order.
TEST_F(DTLSChannel, ABurstLeavesAsOneDatagramPerPacketInOrder) {
    bringUp(peer.clientParams());
    std::vector<size_t> lengths;
    for (auto [count, length] : std::initializer_list<std::pair<size_t, size_t>>{
             {20, 1000}, {1, 500}, {3, 1200}, {1, 20}, {66, 100}, {1, 1400}})
        lengths.insert(lengths.end(), count, length);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < lengths.size(); ++i) packets.push_back(filled(lengths[i], static_cast<uint8_t>(i)));
    const size_t accepted = testing::runAwait(
        loop.executor(), [](std::shared_ptr<DTLSConnection> c, const std::vector<Bytes>& all) -> asio::awaitable<size_t> {
            size_t n = 0;
            for (const auto& packet : all) n += c->send(packet) ? 1 : 0;
            co_return n;
        }(conn, packets));
    ASSERT_EQ(accepted, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        auto datagram = peer.receiveSkippingProbes(2s);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(peer.open(*datagram), std::vector<Bytes>{join({{0x00}, packets[i]})});
    }
}

TEST_F(DTLSChannel, PacketsRightBehindTheHandshakeAndSeveralPerDatagramArriveInOrder) {
    begin(peer.clientParams());
    peer.send(peer.serverFlight(nextHello()));
    // The client's Finished. The gateway sends at once, and its first packet, unasked, is also what
    // tells the client that the gateway completed its side.
    ASSERT_TRUE(peer.receive(2s));
    peer.send(peer.seal(Bytes{0x00, 1}));
    peer.send(peer.seal(Bytes{0x00, 2}));
    ASSERT_EQ(startOutcome(), "");
    // Three records in one datagram, a forged one in the middle, and a truncated one at the end.
    Bytes datagram = join({peer.seal(Bytes{0x00, 3}), forgedRecord(7), peer.seal(Bytes{0x00, 4})});
    auto truncated = peer.seal(Bytes{0x00, 5, 5, 5});
    datagram.insert(datagram.end(), truncated.begin(), truncated.end() - 1);
    peer.send(datagram);
    peer.send(peer.seal(Bytes{0x00, 6}));
    // Loopback UDP neither drops nor reorders these few.
    ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return i.packets.size() >= 5; }));
    std::lock_guard guard(inbox->lock);
    EXPECT_EQ(inbox->packets, (std::vector<Bytes>{{1}, {2}, {3}, {4}, {6}}));
}

// A burst of the tunnel's window must not overflow the UDP socket's default buffers: they are
// asked large, and the kernel grants up to its maximum (the log shows the size as asked, without
// the kernel's doubling for its bookkeeping).
TEST_F(DTLSChannel, SocketBuffersAreAskedLargeAndWhatWasGrantedIsLogged) {
    auto granted = [](const char* maximumFile) {
        std::ifstream in(maximumFile);
        long maximum = 0;
        in >> maximum;
        return std::min<long>(DTLSConnection::socketBufferRequest, maximum);
    };
    bringUp(peer.clientParams());
    const std::string expected = "DTLS socket buffers: receive " + std::to_string(granted("/proc/sys/net/core/rmem_max")) +
                                 " bytes, send " + std::to_string(granted("/proc/sys/net/core/wmem_max")) + " bytes";
    auto lines = capture.lines();
    auto line = std::find_if(lines.begin(), lines.end(), [&](const log::Line& l) { return l.text == expected; });
    ASSERT_NE(line, lines.end()) << expected;
    EXPECT_EQ(line->level, spdlog::level::debug);
    EXPECT_EQ(line->logger, "com.quenbrook.tirko.PacketTunnel.DTLS");
}

TEST_F(DTLSChannel, HandshakeFailuresLeaveTheChannelDown) {
    using Script = std::function<void(FakeDTLSPeer&, const SeenClientHello&)>;
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    const Case cases[] = {
        {"suite mismatch",
         [](FakeDTLSPeer& p, const SeenClientHello& h) {
             p.send(p.serverFlight(h, options([](auto& o) { o.selectSuite = 0xC02F; })));
         },
         "DTLS handshake failed: server selected 0xc02f, expected ECDHE-RSA-AES256-GCM-SHA384"},
        {"Finished mismatch",
         [](FakeDTLSPeer& p, const SeenClientHello& h) {
             p.send(p.serverFlight(h, options([](auto& o) { o.corruptFinished = true; })));
         },
         "DTLS Finished verify_data mismatch"},
        {"Finished that is not one",
         [](FakeDTLSPeer& p, const SeenClientHello& h) {
             p.send(p.serverFlight(h, options([](auto& o) { o.finishedIsNotFinished = true; })));
         },
         "DTLS handshake failed: epoch-1 record was not a Finished"},
        {"Finished that does not open",
         [](FakeDTLSPeer& p, const SeenClientHello& h) {
             p.send(join({p.serverFlight(h, options([](auto& o) { o.withFinished = false; })), forgedRecord(0)}));
         },
         "DTLS record decrypt failed"},
        {"empty cookie", [](FakeDTLSPeer& p, const SeenClientHello&) { p.send(p.helloVerifyRequest(Bytes{})); },
         "DTLS handshake timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        const auto datagram = beginAgainst(gateway);
        ASSERT_FALSE(datagram.empty());
        c.script(gateway, *FakeDTLSPeer::parseClientHello(datagram));
        EXPECT_EQ(startOutcome(), c.error);
        EXPECT_FALSE(conn->alive());
        EXPECT_FALSE(conn->send(Bytes{0x45}));
        EXPECT_FALSE(capture.contains("DTLS data channel up"));
        conn->silence();
        conn->close();
    }
}

TEST_F(DTLSChannel, RepliesThatAreToleratedOrIgnored) {
    using Script = std::function<void(FakeDTLSPeer&, const SeenClientHello&, const Bytes& firstHello)>;
    struct Case {
        const char* name;
        Script script;
    };
    const Case cases[] = {
        {"ServerHello echoing another session id",
         [](FakeDTLSPeer& p, const SeenClientHello& h, const Bytes&) {
             p.send(p.serverFlight(h, options([](auto& o) { o.echoedSessionID = filled(32, 0x99); })));
         }},
        // A datagram that is no reply is skipped: it neither counts as a try nor sends the
        // ClientHello again.
        {"useless datagram before the reply",
         [](FakeDTLSPeer& p, const SeenClientHello& h, const Bytes&) {
             p.send(Bytes{0x17, 0xFE, 0xFD});
             p.send(Bytes{0x17, 0xFE, 0xFD});
             EXPECT_FALSE(p.receive(100ms)) << "a stray datagram sent the ClientHello again";
             p.send(p.serverFlight(h));
         }},
        // The flight's datagrams may come one by one, in any order.
        {"flight in datagrams of their own, Finished first",
         [](FakeDTLSPeer& p, const SeenClientHello& h, const Bytes&) {
             const Bytes flight = p.serverFlight(h);
             std::vector<Bytes> records;
             for (size_t at = 0; at + 13 <= flight.size();) {
                 const size_t end = at + 13 + (size_t{flight[at + 11]} << 8 | flight[at + 12]);
                 records.emplace_back(flight.begin() + static_cast<ptrdiff_t>(at),
                                      flight.begin() + static_cast<ptrdiff_t>(end));
                 at = end;
             }
             ASSERT_GE(records.size(), 2u);
             std::rotate(records.begin(), records.end() - 1, records.end());
             for (const auto& record : records) p.send(record);
         }},
        // A gateway that lost its Finished may never send it again, but waits for ours: after the
        // window ours goes, and the channel is up once the gateway answers under the new keys.
        {"flight without its Finished",
         [](FakeDTLSPeer& p, const SeenClientHello& h, const Bytes&) {
             p.send(p.serverFlight(h, options([](auto& o) { o.withFinished = false; })));
         }},
        {"empty datagram before the reply",
         [](FakeDTLSPeer& p, const SeenClientHello& h, const Bytes&) {
             p.send(Bytes{});
             p.send(p.serverFlight(h));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        const auto datagram = beginAgainst(gateway);
        ASSERT_FALSE(datagram.empty());
        c.script(gateway, *FakeDTLSPeer::parseClientHello(datagram), datagram);
        ASSERT_TRUE(gateway.answerProbe(2s));
        EXPECT_EQ(startOutcome(), "");
        EXPECT_TRUE(conn->alive());
        conn->silence();
        conn->close();
    }
}

// A gateway may never repeat its flight, not even for our ClientHello repeated, so each try after
// the first starts afresh: a new random from a new port, after a window twice the one before.
TEST_F(DTLSChannel, SilentGatewayGetsFourFreshClientHellosThenTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    begin(peer.clientParams());
    std::vector<SeenClientHello> hellos;
    std::vector<uint16_t> ports;
    std::vector<double> at;
    while (auto datagram = peer.receive(2000ms)) {
        auto hello = FakeDTLSPeer::parseClientHello(*datagram);
        ASSERT_TRUE(hello);
        hellos.push_back(*hello);
        ports.push_back(peer.clientPort());
        at.push_back(testing::secondsSince(start));
    }
    EXPECT_EQ(startOutcome(), "DTLS handshake timed out");
    ASSERT_EQ(hellos.size(), 4u);
    const double window = timing.dtlsReplyWindow.count();
    // Measured from before the start, so a late wake-up of this thread can only make a time longer: gaps
    // between two arrivals would shrink whenever the earlier one was read late on a loaded machine.
    for (size_t i = 1; i < hellos.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(ports[i], ports[i - 1]);
        EXPECT_NE(hellos[i].random, hellos[i - 1].random);
        EXPECT_EQ(hellos[i].sessionID, hellos[0].sessionID);
        EXPECT_EQ(hellos[i].recordSeq, 0u);
        EXPECT_GE(at[i], static_cast<double>((1 << i) - 1) * window * 0.9);
    }
    EXPECT_GE(testing::secondsSince(start), 15 * window * 0.9);
    EXPECT_FALSE(conn->send(Bytes{0x45}));
}

// A cookie holds for the port it was given to: after silence the next try starts over from a new
// port without it.
TEST_F(DTLSChannel, SilenceAfterACookieStartsOverFromANewPort) {
    begin(peer.clientParams());
    auto first = peer.receive(2s);
    ASSERT_TRUE(first);
    const uint16_t firstPort = peer.clientPort();
    peer.send(peer.helloVerifyRequest(filled(20, 0xC0)));
    auto second = peer.receive(2s);
    ASSERT_TRUE(second);
    auto withCookie = FakeDTLSPeer::parseClientHello(*second);
    ASSERT_TRUE(withCookie);
    EXPECT_EQ(peer.clientPort(), firstPort);
    EXPECT_EQ(withCookie->recordSeq, 1u);
    EXPECT_EQ(withCookie->messageSeq, 1u);
    EXPECT_EQ(withCookie->cookie, filled(20, 0xC0));
    std::vector<SeenClientHello> later;
    while (auto datagram = peer.receive(2000ms)) {
        auto hello = FakeDTLSPeer::parseClientHello(*datagram);
        ASSERT_TRUE(hello);
        EXPECT_NE(peer.clientPort(), firstPort);
        later.push_back(*hello);
    }
    EXPECT_EQ(startOutcome(), "DTLS handshake timed out");
    ASSERT_EQ(later.size(), 3u);
    for (const auto& hello : later) {
        EXPECT_EQ(hello.recordSeq, 0u);
        EXPECT_EQ(hello.messageSeq, 0u);
        EXPECT_TRUE(hello.cookie.empty());
    }
}

TEST_F(DTLSChannel, GatewayDisconnectOrCompressionKillsOnce) {
    struct Case {
        uint8_t type;
        const char* line;
    };
    const Case cases[] = {
        {0x05, "DTLS data channel down: server sent disconnect — falling back to TLS"},
        {0x08,
         "DTLS data channel down: server sent a compressed packet (no compression was advertised) — "
         "falling back to TLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        bringUpAgainst(gateway);
        if (HasFatalFailure()) return;

        // The record after the fatal one in the same datagram is still handled.
        gateway.send(
            join({gateway.seal(Bytes{c.type}), gateway.seal(Bytes{0x00, 0x45, 0x01}), gateway.seal(Bytes{c.type})}));
        ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return i.deaths > 0 && !i.packets.empty(); }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(inbox->deaths, 1);
        EXPECT_EQ(inbox->packets, (std::vector<Bytes>{Bytes{0x45, 0x01}}));
        EXPECT_EQ(linesContaining("DTLS data channel down"), 1u);
        EXPECT_TRUE(capture.contains(c.line));
        EXPECT_FALSE(conn->alive());
        EXPECT_FALSE(conn->send(Bytes{0x45}));
        conn->close();
    }
}

// A gateway that repeats its flight puts it in records with new numbers; the very records again
// are a replay, which draws nothing.
TEST_F(DTLSChannel, RepeatedLastFlightIsAnsweredWithTheSameFinalDatagram) {
    bringUp(peer.clientParams());
    ASSERT_TRUE(peer.readClientFinished(finalDatagram));
    Bytes repeated;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        repeated = peer.repeatedFlight();
        peer.send(repeated);
        auto again = peer.receiveSkippingProbes(2s);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, finalDatagram);
    }
    peer.send(repeated);
    peer.send(flight);
    EXPECT_FALSE(peer.receiveSkippingProbes(300ms)) << "a replayed flight was answered";
    EXPECT_TRUE(conn->alive());
    // Data records after it still carry the following sequence numbers.
    EXPECT_TRUE(conn->send(Bytes{0x45}));
    auto datagram = peer.receiveSkippingProbes(2s);
    ASSERT_TRUE(datagram);
    auto records = DTLSRecord::parseDatagram(*datagram);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].epoch, 1);
    EXPECT_GE(records[0].seq, 1u);
}

// The channel carries packets only once a record from the gateway under the new keys shows that
// it completed its side: until then they stay with the owner (over TLS). The gateway's own repeated
// Finished proves nothing. No answer in the handshake's four windows fails the start.
TEST_F(DTLSChannel, ItIsUpOnlyOnceTheGatewayAnswersUnderTheNewKeys) {
    struct Case {
        const char* name;
        int answeredRequest;  // 0: none
    };
    const Case cases[] = {{"the first request answered", 1}, {"the third", 3}, {"none", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        const auto hello = beginAgainst(gateway);
        ASSERT_FALSE(hello.empty());
        gateway.send(gateway.serverFlight(*FakeDTLSPeer::parseClientHello(hello)));
        auto final = gateway.receive(2s);
        ASSERT_TRUE(final);
        ASSERT_TRUE(gateway.readClientFinished(*final));
        int requests = 0;
        while (auto datagram = gateway.receive(1s)) {
            if (*datagram == *final) continue;
            ASSERT_EQ(gateway.open(*datagram), std::vector<Bytes>{Bytes{0x03}}) << "request " << requests + 1;
            ++requests;
            if (requests == c.answeredRequest) {
                EXPECT_FALSE(conn->alive());
                EXPECT_FALSE(conn->send(Bytes{0x45})) << "a packet went before the gateway answered";
                gateway.send(gateway.seal(Bytes{0x04}));
                break;
            }
            // What a gateway without the client's Finished repeats, in records with new numbers.
            gateway.send(gateway.repeatedFlight());
        }
        if (c.answeredRequest == 0) {
            EXPECT_EQ(requests, 4);
            EXPECT_EQ(startOutcome(), "DTLS handshake failed: no answer from the gateway under the new keys");
            EXPECT_FALSE(conn->alive());
            EXPECT_FALSE(capture.contains("DTLS data channel up"));
        } else {
            EXPECT_EQ(requests, c.answeredRequest) << "the start ended before the gateway answered";
            EXPECT_EQ(startOutcome(), "");
            EXPECT_TRUE(conn->alive());
            EXPECT_TRUE(capture.contains("DTLS data channel up"));
            EXPECT_TRUE(conn->send(Bytes{0x45}));
        }
        conn->silence();
        conn->close();
    }
}

// A record that came before, or lies left of the window of the last 64 record numbers, is dropped
// and counts for nothing: no packet arrives twice, and an answer replayed from before does not end
// the wait of the owner's stop. Records that come out of order within the window all arrive.
TEST_F(DTLSChannel, ARecordSeenBeforeCountsForNothing) {
    begin(peer.clientParams());
    peer.send(peer.serverFlight(nextHello()));
    ASSERT_TRUE(peer.receive(2s));  // the client's Finished
    auto request = peer.receive(2s);
    ASSERT_TRUE(request);
    ASSERT_EQ(peer.open(*request), std::vector<Bytes>{Bytes{0x03}});
    const Bytes answer = peer.seal(Bytes{0x04});
    peer.send(answer);
    ASSERT_EQ(startOutcome(), "");

    auto data = [&](uint8_t n) { return peer.seal(Bytes{0x00, 0x45, n}); };
    auto arrived = [&](size_t count) {
        return inbox->waitFor([count](Inbox& i) { return i.packets.size() >= count; });
    };
    const Bytes first = data(1);
    const Bytes stale = data(2);  // sent last: 64 numbers behind the highest by then
    const Bytes edge = data(3);   // sent last but one: 63 behind, the window's left edge
    peer.send(first);
    peer.send(first);                    // the network duplicated it
    peer.send(join({first, data(4)}));  // repeated in front of a new one
    for (uint8_t n = 10; n < 10 + 62; ++n) peer.send(data(n));
    peer.send(edge);
    peer.send(stale);
    const Bytes before = data(100);
    peer.send(data(101));
    peer.send(before);  // overtaken, but within the window
    peer.send(before);
    peer.send(data(102));
    ASSERT_TRUE(arrived(68));
    std::vector<Bytes> expected = {{0x45, 1}, {0x45, 4}};
    for (uint8_t n = 10; n < 10 + 62; ++n) expected.push_back({0x45, n});
    for (uint8_t n : std::initializer_list<uint8_t>{3, 101, 100, 102}) expected.push_back({0x45, n});
    {
        std::lock_guard guard(inbox->lock);
        EXPECT_EQ(inbox->packets, expected);
    }

    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<DTLSConnection> c, std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
            auto finishing = c->finish(30s);
            co_await std::move(finishing);
            d->set_value();
        }(conn, done),
        asio::detached);
    auto last = peer.receive(2s);
    ASSERT_TRUE(last);
    ASSERT_EQ(peer.open(*last), std::vector<Bytes>{Bytes{0x03}});
    peer.send(answer);
    peer.send(data(103));  // handled after the replay: once it is here, so is the replay
    ASSERT_TRUE(arrived(expected.size() + 1));
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "a replayed answer ended the wait";
    peer.send(peer.seal(Bytes{0x04}));
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

// Only a record that opens moves the replay window: forged ones, far ahead of the gateway's numbers
// or on the very numbers it uses next, must not make its genuine records look old and starve the
// channel.
TEST_F(DTLSChannel, ForgedRecordsDoNotMoveTheReplayWindow) {
    constexpr uint64_t farAhead = uint64_t(1) << 40;
    std::vector<Bytes> nextNumbers;
    for (uint64_t seq = 0; seq < 80; ++seq) nextNumbers.push_back(forgedRecord(seq));
    struct Case {
        const char* name;
        std::vector<Bytes> forged;
    };
    const Case cases[] = {
        {"data far ahead", {forgedRecord(farAhead)}},
        {"data at the last number there is", {forgedRecord((uint64_t(1) << 48) - 1)}},
        {"a handshake record far ahead", {forgedRecord(farAhead, dtls::handshake)}},
        {"an alert far ahead", {forgedRecord(farAhead, dtls::alert)}},
        {"data on the numbers the gateway uses next", nextNumbers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        bringUpAgainst(gateway);
        if (HasFatalFailure()) return;
        for (const auto& record : c.forged) gateway.send(record);
        for (uint8_t n = 1; n <= 3; ++n) gateway.send(gateway.seal(Bytes{0x00, 0x45, n}));
        EXPECT_TRUE(inbox->waitFor([](Inbox& i) { return i.packets.size() >= 3; }, 10s))
            << "genuine records were taken for replays";
        {
            std::lock_guard guard(inbox->lock);
            EXPECT_EQ(inbox->packets, (std::vector<Bytes>{{0x45, 1}, {0x45, 2}, {0x45, 3}}));
        }
        EXPECT_TRUE(conn->alive());
        conn->silence();
        conn->close();
    }
}

// On virtual time, so that no verdict depends on how fast the threads run. keepalive 20 s and dpd
// 30 s: a probe every 20 s, death at the first tick past 60 s without an authentic record. Answers
// keep the channel up through ten ticks; then only records that count for nothing come, forged ones
// or the last answer again, and the channel dies at the fourth tick, silent for 80 s.
TEST_F(DTLSChannel, AnsweredProbesKeepItUpForgedTrafficDoesNot) {
    struct Case {
        const char* name;
        bool replayed;
    };
    for (const Case& c : {Case{"forged", false}, Case{"replayed", true}}) {
        SCOPED_TRACE(c.name);
        FakeDTLSPeer gateway(filled(48, 1), filled(32, 0x80), suite);
        virtualTime = std::make_shared<testing::VirtualTimers>();
        bringUpAgainst(gateway);
        if (HasFatalFailure()) return;

        Bytes answer;
        for (int tick = 1; tick <= 10; ++tick) {
            SCOPED_TRACE(tick);
            advance(20s);
            auto probe = gateway.receive(5s);
            ASSERT_TRUE(probe) << "no probe";
            ASSERT_EQ(gateway.open(*probe), std::vector<Bytes>{Bytes{0x03}});
            answer = gateway.seal(Bytes{0x04});
            gateway.send(answer);
        }
        // Once this packet is in, the answer before it has been handled.
        gateway.send(gateway.seal(Bytes{0x00, 0x45, 0x01}));
        ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return !i.packets.empty(); }));
        EXPECT_TRUE(conn->alive());
        EXPECT_EQ(linesContaining("DTLS data channel down"), 0u);

        for (int tick = 1; tick <= 3; ++tick) {
            SCOPED_TRACE(tick);
            gateway.send(c.replayed ? answer : forgedRecord(static_cast<uint64_t>(100 + tick)));
            advance(20s);
            auto probe = gateway.receive(5s);
            ASSERT_TRUE(probe) << "no probe";
            EXPECT_EQ(gateway.open(*probe), std::vector<Bytes>{Bytes{0x03}});
        }
        EXPECT_TRUE(conn->alive());
        gateway.send(c.replayed ? answer : forgedRecord(104));
        advance(20s);
        EXPECT_FALSE(conn->alive());
        ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return i.deaths == 1; }));
        EXPECT_EQ(linesContaining("DTLS data channel down: DPD timeout (silent 80s) — falling back to TLS"), 1u);
        conn->close();
    }
}

// The test's own packet draws the error: the channel's probes and its silence limit are half a minute
// away, so no timer races the error however late the threads run.
TEST_F(DTLSChannel, ReceiveErrorKillsTheChannel) {
    bringUp(peer.clientParams(1400, 30, 30));
    peer.shutDown();  // later datagrams draw a port-unreachable, which the connected socket reports
    ASSERT_TRUE(conn->send(Bytes{0x45, 0x00}));
    ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return i.deaths == 1; }, 20s));
    EXPECT_EQ(linesContaining("DTLS data channel down: receive error: Connection refused — falling back to TLS"), 1u);
}

TEST_F(DTLSChannel, SendAndStartOutsideTheUpState) {
    conn = DTLSConnection::make(loop.executor(), peer.clientParams(), asio::ip::make_address("127.0.0.1"), timing);
    EXPECT_FALSE(conn->send(Bytes{0x45}));
    conn->close();
    conn->close();
    auto closed = conn;
    EXPECT_THROW(testing::runAwait(loop.executor(), closed->start({}, {})), DTLSError);
    EXPECT_FALSE(peer.receive(300ms)) << "a closed channel sent a datagram";

    // Silencing an up channel: no log, no onDead, nothing sent afterwards.
    capture.clear();
    bringUp(peer.clientParams());
    conn->silence();
    conn->close();
    EXPECT_FALSE(conn->send(Bytes{0x45}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox->deaths, 0);
    EXPECT_EQ(linesContaining("DTLS data channel down"), 0u);
}

// The owner's stop that lets what the channel took leave first: a packet queued in the same turn
// goes out, then a dead-peer request, and the channel closes on the answer to that request, or
// after the limit when none comes; it takes nothing more meanwhile and reports no death.
TEST_F(DTLSChannel, FinishSendsWhatItTookThenClosesOnTheAnswerOrAfterTheLimit) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "unanswered");
        bringUp(peer.clientParams());
        const Bytes packet = {0x45, 0x00, 0x00, 0x14, 0xEE};
        const auto limit = answered ? 5s : 300ms;
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        const auto began = std::chrono::steady_clock::now();
        asio::co_spawn(
            loop.executor(),
            [](std::shared_ptr<DTLSConnection> c, Bytes p, std::chrono::milliseconds l,
               std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
                c->send(p);
                auto finishing = c->finish(l);
                co_await std::move(finishing);
                d->set_value();
            }(conn, packet, limit, done),
            asio::detached);
        auto first = peer.receive(2s);
        ASSERT_TRUE(first);
        EXPECT_EQ(peer.open(*first), std::vector<Bytes>{join({{0x00}, packet})});
        auto request = peer.receive(2s);
        ASSERT_TRUE(request);
        EXPECT_EQ(peer.open(*request), std::vector<Bytes>{Bytes{0x03}});
        EXPECT_FALSE(conn->send(packet));
        if (answered) peer.send(peer.seal(Bytes{0x04}));
        ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
        const double took = testing::secondsSince(began);
        if (answered)
            EXPECT_LT(took, 2.0) << "the answer did not end the wait";
        else
            EXPECT_GE(took, 0.3);
        EXPECT_FALSE(peer.receive(100ms)) << "the channel sent more after it finished";
        EXPECT_EQ(inbox->deaths, 0);
        EXPECT_EQ(linesContaining("DTLS data channel down"), 0u);
        // The end of a run says which way its last wait ended.
        EXPECT_EQ(linesContaining(answered ? "closing: the gateway answered the last dead-peer request after "
                                           : "closing: no answer to the last dead-peer request after "),
                  1u);
    }
}

// The gateway's MTU is taken as any 64-bit number; the receive buffers stay within what UDP can
// carry, and the largest datagram still arrives whole.
class DTLSChannelWithHugeMTU : public DTLSChannel, public ::testing::WithParamInterface<int64_t> {};

TEST_P(DTLSChannelWithHugeMTU, ReceivesWithBuffersSizedForUDP) {
    EXPECT_EQ(DTLSConnection::receiveSlot(GetParam()), 65535u);
    bringUp(peer.clientParams(GetParam()));
    Bytes large = filled(65000, 7);
    large[0] = 0x00;
    peer.send(peer.seal(large));
    peer.send(peer.seal(Bytes{0x00, 0x45, 0x01}));
    ASSERT_TRUE(inbox->waitFor([](Inbox& i) { return i.packets.size() >= 2 || i.deaths > 0; }));
    std::lock_guard guard(inbox->lock);
    EXPECT_EQ(inbox->deaths, 0);
    EXPECT_EQ(inbox->packets, (std::vector<Bytes>{Bytes(large.begin() + 1, large.end()), Bytes{0x45, 0x01}}));
}

INSTANTIATE_TEST_SUITE_P(Offers, DTLSChannelWithHugeMTU,
                         ::testing::Values(int64_t{20'000'000}, int64_t{1} << 62,
                                           std::numeric_limits<int64_t>::max()));

TEST(DTLSReceiveSlot, TheMTUPlusRecordBytesWithinUDP) {
    const std::pair<int64_t, size_t> cases[] = {
        {1300, 1756}, {1500, 1756}, {9000, 9256}, {0, 1756}, {-5, 1756}, {65279, 65535}, {65280, 65535},
        {std::numeric_limits<int64_t>::min(), 1756},
    };
    for (const auto& [mtu, slot] : cases) EXPECT_EQ(DTLSConnection::receiveSlot(mtu), slot) << mtu;
}

TEST(DTLSProbeTiming, IntervalAndSilenceLimit) {
    struct Case {
        double keepalive, dpd;
        double interval, limit;
    };
    const Case cases[] = {
        {20, 30, 20, 60},      // the usual pair
        {0, 0, 5, 10},         // nothing offered
        {32400, 90, 90, 180},  // a stock gateway: the DPD value bounds the probe interval
        {30, 60, 30, 120},     // the test bed
        {2, 3, 5, 10},         // never faster than 5 s
        {-1, 45, 45, 90},      // only positive values count
        {25, 0, 25, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.keepalive << "/" << c.dpd);
        const double interval = DTLSConnection::probeInterval(c.keepalive, c.dpd, 5.0);
        EXPECT_EQ(interval, c.interval);
        EXPECT_EQ(DTLSConnection::silenceLimit(c.dpd, interval), c.limit);
    }
}

}  // namespace
}  // namespace tirko
