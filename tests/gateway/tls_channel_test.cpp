/*
 * Tests TLSChannel end to end against scripted TLS servers on loopback: opening (the states
 * reported through start, the texts awaitReady gives, verification, cancellation and time-outs),
 * receiving through recvChunk, receiveExact and startReading, sending through sendData, send and
 * sendWithoutWaiting with their ordering and record boundaries, finish, and client certificates
 * through attachClientIdentity. Each case runs a TLSTestServer coroutine against a channel on its
 * own EngineLoop, trusting the test PKI's CA by default. Results travel back to the test thread
 * through runAwait, promises or futures, and each channel is cancelled when its case ends.
 */
#include "gateway/gateway_error.hpp"
#include "gateway/client_identity.hpp"
#include "gateway/tls_channel.hpp"
#include "kit/core/async_test.hpp"
#include "support/log.hpp"
#include "kit/net/tls_test_server.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::runAwait;
using testing::TestPKI;
using testing::TLSTestServer;
using testing::TLSTestServerOptions;
using testing::TLSTestSession;
using testing::withPKCS12Iterations;

// Parameters that add the test PKI's CA to the trust used for verification.
TLSParameters trustingTestCA() { return TLSParameters({TestPKI::shared().ca.certificatePEM}); }

// Opens a channel with a recording handler; returns the states seen up to the first of ready,
// failed or cancelled, each as "state" or "state: text".
std::vector<std::string> openAndRecord(runtime::EngineLoop& loop, const std::string& host, std::int64_t port,
                                       TLSParameters parameters = trustingTestCA()) {
    // No waiting interval is passed here, unlike the path tests.
    auto conn = TLSChannel::create(loop.executor(), host, port, std::move(parameters));
    auto seen = std::make_shared<std::vector<std::string>>();
    auto done = std::make_shared<std::promise<void>>();
    // Guards against reports after the final state, notably the one caused by the conn->cancel()
    // below; a second set_value on the promise would throw.
    auto finished = std::make_shared<bool>(false);
    conn->start([seen, done, finished](TLSChannel::State state, const std::string& text) {
        if (*finished) return;  // the cancel below
        // E.g. "preparing", or "failed: Connection refused" when the report carries a text.
        seen->push_back(text.empty() ? toString(state) : std::string(toString(state)) + ": " + text);
        if (state == TLSChannel::State::ready || state == TLSChannel::State::failed ||
            state == TLSChannel::State::cancelled) {
            *finished = true;
            done->set_value();
        }
    });
    // Bounded at 10 s; on a miss a single marker entry is returned so the comparison fails
    // readably.
    if (done->get_future().wait_for(10s) != std::future_status::ready) return {"no final state"};
    conn->cancel();
    return *seen;
}

struct OpenCase {
    const char* name;
    // Pointer to the TestPKI member whose certificate the server presents.
    testing::TestCertificate TestPKI::*certificate;  // null: nothing listens
    bool ipv6;
    const char* host;
    std::vector<std::string> states;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class TLSChannelOpen : public ::testing::TestWithParam<OpenCase> {};

// Verification failures and refusals fail at once: no waiting, no retry.
TEST_P(TLSChannelOpen, ReportsStates) {
    const auto& c = GetParam();
    runtime::EngineLoop loop;
    std::unique_ptr<TLSTestServer> server;
    // Without a server this port stays unused, which gives the Refused case.
    std::int64_t port = testing::unusedLoopbackPort();
    if (c.certificate) {
        TLSTestServerOptions options;
        options.certificate = TestPKI::shared().*c.certificate;
        options.ipv6 = c.ipv6;
        server = std::make_unique<TLSTestServer>(options, [](TLSTestSession&) -> asio::awaitable<void> { co_return; });
        port = server->port();
    }
    // 65536 is outside the 16-bit port range, so the channel fails before it starts preparing and
    // reports one state only.
    if (std::string(c.name) == "PortOutOfRange") port = 65536;
    EXPECT_EQ(openAndRecord(loop, c.host, port), c.states);
}

// The verification reason follows in parentheses after the trailing space.
const std::string verifyFailed = "failed: TLS handshake failed: certificate verify failed ";

INSTANTIATE_TEST_SUITE_P(
    TLSChannel, TLSChannelOpen,
    ::testing::Values(
        OpenCase{"TrustedName", &TestPKI::server, false, "localhost", {"preparing", "ready"}},
        OpenCase{"TrustedAddress", &TestPKI::server, false, "127.0.0.1", {"preparing", "ready"}},
        OpenCase{"TrustedIPv6Literal", &TestPKI::server, true, "[::1]", {"preparing", "ready"}},
        OpenCase{"WrongName", &TestPKI::wrongName, false, "localhost",
                 {"preparing", verifyFailed + "(hostname mismatch)"}},
        OpenCase{"AddressNotInCertificate", &TestPKI::wrongName, false, "127.0.0.1",
                 {"preparing", verifyFailed + "(IP address mismatch)"}},
        OpenCase{"UntrustedCA", &TestPKI::untrusted, false, "localhost",
                 {"preparing", verifyFailed + "(unable to get local issuer certificate)"}},
        OpenCase{"Refused", nullptr, false, "127.0.0.1", {"preparing", "failed: Connection refused"}},
        OpenCase{"PortOutOfRange", nullptr, false, "127.0.0.1", {"failed: Invalid port: 65536"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the test CA the system trust store alone decides, and it does not know the test CA.
TEST(TLSChannel, SystemTrustAloneRejectsTheTestCA) {
    runtime::EngineLoop loop;
    TLSTestServer server([](TLSTestSession&) -> asio::awaitable<void> { co_return; });
    // TLSParameters() adds no CA; rfind(prefix, 0) == 0 is a prefix test, since only the start of
    // the text is fixed here.
    auto states = openAndRecord(loop, "localhost", server.port(), TLSParameters());
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].rfind(verifyFailed, 0), 0u) << states[1];
}

TEST(TLSChannel, UnreadableTrustedCAIsRefused) {
    // A PEM block whose body is not a certificate is refused when the parameters are built, before
    // any channel exists.
    EXPECT_THROW(TLSParameters({"-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n"}),
                 std::invalid_argument);
}

// awaitReady maps the states to the sign-in's and tunnel's texts.
TEST(TLSChannel, AwaitReadyTexts) {
    runtime::EngineLoop loop;
    TLSTestServer good([](TLSTestSession&) -> asio::awaitable<void> { co_return; });
    TLSTestServerOptions wrong;
    wrong.certificate = TestPKI::shared().wrongName;
    TLSTestServer bad(wrong, [](TLSTestSession&) -> asio::awaitable<void> { co_return; });
    struct Case {
        std::uint16_t port;
        std::string expected;
    };
    // GatewayError descriptions add "Connection failed: " to the channel's failure text; success
    // yields "ready".
    const Case cases[] = {
        {good.port(), "ready"},
        {bad.port(), "Connection failed: TLS handshake failed: certificate verify failed (hostname mismatch)"},
        {testing::unusedLoopbackPort(), "Connection failed: Connection refused"},
    };
    for (const auto& c : cases) {
        auto conn = TLSChannel::create(loop.executor(), "localhost", c.port, trustingTestCA());
        std::string outcome = runAwait(loop.executor(), [&]() -> asio::awaitable<std::string> {
            try {
                co_await awaitReady(conn, nullptr);
                co_return "ready";
            } catch (const GatewayError& e) {
                co_return e.description();
            }
        }());
        EXPECT_EQ(outcome, c.expected);
        conn->cancel();
    }
}

// Cancelling an open ends it at once, whether the connection or the waiting task is cancelled.
TEST(TLSChannel, CancellingAnOpenEndsItAtOnce) {
    testing::SilentTCPListener silent;  // TCP connects, the TLS handshake never answers
    // Each pass gets its own loop and channel; the silent listener is shared between both.
    for (bool cancelTask : {false, true}) {
        SCOPED_TRACE(cancelTask ? "task cancelled" : "connection cancelled");
        runtime::EngineLoop loop;
        auto conn = TLSChannel::create(loop.executor(), "127.0.0.1", silent.port(), trustingTestCA());
        std::promise<std::string> result;
        auto body = [&]() -> asio::awaitable<void> {
            try {
                co_await awaitReady(conn, nullptr);
                result.set_value("ready");
            } catch (const std::exception& e) {
                result.set_value(describe(e));
            }
        };
        auto task = runtime::Task::spawn(loop.executor(), body());
        auto until = std::chrono::steady_clock::now() + 5s;
        // Waits up to 5 s for the channel to reach preparing, then 50 ms more so the cancel lands
        // during the handshake.
        while (conn->state() != TLSChannel::State::preparing && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // well into the handshake
        if (cancelTask)
            task.cancel();
        else
            conn->cancel();
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
        // Both ways of cancelling give the same text and leave the channel in the cancelled state.
        EXPECT_EQ(future.get(), "Connection failed: Connection cancelled");
        EXPECT_EQ(conn->state(), TLSChannel::State::cancelled);
    }
}

// The sign-in's rule in small: a gateway that never completes the handshake, under a limit whose
// time-out action cancels the connection.
TEST(TLSChannel, OpenUnderTimeoutIsCutOffByItsAction) {
    testing::SilentTCPListener silent;
    runtime::EngineLoop loop;
    auto conn = TLSChannel::create(loop.executor(), "127.0.0.1", silent.port(), trustingTestCA());
    std::function<void()> cutOff = [conn] { conn->cancel(); };
    std::function<asio::awaitable<void>()> open = [conn] { return awaitReady(conn, nullptr); };
    auto start = std::chrono::steady_clock::now();
    // withTimeout runs cutOff after 0.3 s and throws TimeoutError; 0.29 leaves room for timer
    // rounding.
    EXPECT_THROW(runAwait(loop.executor(), withTimeout(0.3, cutOff, open)), TimeoutError);
    EXPECT_GE(testing::secondsSince(start), 0.29);
    EXPECT_EQ(conn->state(), TLSChannel::State::cancelled);
}

// The channel opened through awaitReady, for the data tests.
std::shared_ptr<TLSChannel> openReady(runtime::EngineLoop& loop, std::uint16_t port) {
    auto conn = TLSChannel::create(loop.executor(), "localhost", port, trustingTestCA());
    runAwait(loop.executor(), awaitReady(conn, nullptr));
    return conn;
}

// The error receiveExact is given to throw when the stream ends before enough bytes came.
GatewayError closedError() { return GatewayError::connectFailed("Connection closed"); }

struct StreamCase {
    const char* name;
    std::function<asio::awaitable<void>(TLSTestSession&)> server;
    // What the client does: "chunks" reads chunks until the end, "exact:N" one exact receive.
    std::string client;
    std::string expected;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class TLSChannelStream : public ::testing::TestWithParam<StreamCase> {};

// The chunks' bytes, then "[]" for the empty chunk that ends the stream. Where one chunk ends and
// the next begins is the channel's business: a receive takes every record already there.
std::string joinChunks(const std::vector<Bytes>& chunks) {
    std::string out;
    // E.g. chunks "abc", "de" and "" give "abcde[]".
    for (auto& c : chunks) out += c.empty() ? "[]" : bytes::toString(c);
    return out;
}

TEST_P(TLSChannelStream, ReceivesAndEnds) {
    const auto& c = GetParam();
    TLSTestServer server(c.server);
    runtime::EngineLoop loop;
    auto conn = openReady(loop, server.port());
    std::string got = runAwait(loop.executor(), [&]() -> asio::awaitable<std::string> {
        try {
            if (c.client == "chunks") {
                std::vector<Bytes> chunks;
                for (;;) {
                    auto chunk = co_await recvChunk(conn);
                    chunks.push_back(chunk);
                    if (chunk.empty()) break;
                }
                // A receive after the end returns an empty chunk again instead of failing, shown
                // by the " end" suffix.
                auto again = co_await recvChunk(conn);  // stays at the end
                co_return joinChunks(chunks) + (again.empty() ? " end" : " more");
            }
            // "exact:10".substr(6) is "10".
            auto n = std::stoul(c.client.substr(6));
            auto bytes = co_await receiveExact(conn, n, std::make_exception_ptr(closedError()));
            co_return bytes::toString(bytes);
        } catch (const std::exception& e) {
            co_return describe(e);
        }
    }());
    EXPECT_EQ(got, c.expected);
    conn->cancel();
}

asio::awaitable<void> writeThen(TLSTestSession& s, std::vector<std::string> parts, bool cleanClose) {
    for (auto& p : parts) {
        co_await s.write(p);
        // The 20 ms pause makes each part go out as a record of its own.
        co_await s.idle(20ms);  // separate records
    }
    if (cleanClose)
        co_await s.shutdown();
    else
        s.close();
}

INSTANTIATE_TEST_SUITE_P(
    TLSChannel, TLSChannelStream,
    ::testing::Values(
        StreamCase{"ChunksThenCloseNotify", [](TLSTestSession& s) { return writeThen(s, {"abc", "de"}, true); },
                   "chunks", "abcde[] end"},
        // Many gateways close TCP without close_notify; that also ends the stream, not an error.
        StreamCase{"ChunksThenAbruptClose", [](TLSTestSession& s) { return writeThen(s, {"abc"}, false); }, "chunks",
                   "abc[] end"},
        StreamCase{"ExactAcrossRecords",
                   [](TLSTestSession& s) { return writeThen(s, {"012", "3456789", "tail"}, true); }, "exact:10",
                   "0123456789"},
        StreamCase{"ExactCutShortByEnd", [](TLSTestSession& s) { return writeThen(s, {"0123"}, true); }, "exact:10",
                   "Connection failed: Connection closed"},
        StreamCase{"ExactOnEndedStream", [](TLSTestSession& s) { return writeThen(s, {}, false); }, "exact:8",
                   "Connection failed: Connection closed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Concurrent sends leave one after another, whole; a large reply arrives in chunks of at most
// 65,536 bytes.
TEST(TLSChannel, ConcurrentSendsNeverInterleaveAndLargeRepliesArriveInBoundedChunks) {
    // 40 senders × 3000 bytes = 120000 bytes, each block one letter ('A' + i % 26), so
    // neighbouring blocks always differ.
    constexpr int senders = 40;
    constexpr std::size_t block = 3000, reply = 200000;
    std::promise<std::string> received;
    TLSTestServer server([&](TLSTestSession& s) -> asio::awaitable<void> {
        auto all = co_await s.read(senders * block);
        received.set_value(bytes::toString(all));
        // A 200000-byte reply, far larger than one chunk.
        co_await s.write(Bytes(reply, 0x5a));
        co_await s.shutdown();
    });
    runtime::EngineLoop loop;
    auto conn = openReady(loop, server.port());
    std::vector<std::future<void>> sent;
    for (int i = 0; i < senders; ++i)
        sent.push_back(asio::co_spawn(loop.executor(), sendData(conn, Bytes(block, static_cast<uint8_t>('A' + i % 26))),
                                      asio::use_future));
    // All sends are complete before any reading starts.
    for (auto& f : sent) f.get();
    auto sizes = runAwait(loop.executor(), [&]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> out;
        for (;;) {
            auto chunk = co_await recvChunk(conn);
            if (chunk.empty()) break;
            out.push_back(chunk.size());
        }
        co_return out;
    }());
    auto all = received.get_future().get();
    ASSERT_EQ(all.size(), senders * block);
    // Steps through the received bytes a block at a time; a block not uniform in its first byte
    // means two sends interleaved.
    for (std::size_t at = 0; at < all.size(); at += block)
        EXPECT_EQ(all.substr(at, block), std::string(block, all[at])) << "block at " << at << " is mixed";
    std::size_t total = 0;
    for (auto n : sizes) {
        EXPECT_GE(n, 1u);
        // Each chunk holds between 1 and 65536 bytes; the sum must equal the reply.
        EXPECT_LE(n, 65536u);
        total += n;
    }
    EXPECT_EQ(total, reply);
    conn->cancel();
}

// A gateway that keeps each record's plaintext until `expected` bytes have come (one readSome is
// one record at most), then hands them over.
auto collectRecords(std::size_t expected, std::promise<std::vector<std::string>>& received) {
    // One readSome yields at most one record, so the collected strings mirror record boundaries;
    // the loop stops at the expected total or at the end of the stream.
    return [expected, &received](TLSTestSession& s) -> asio::awaitable<void> {
        std::vector<std::string> records;
        std::size_t total = 0;
        while (total < expected) {
            auto record = co_await s.readSome();
            if (record.empty()) break;
            total += record.size();
            records.push_back(bytes::toString(record));
        }
        received.set_value(records);
        // The connection is kept open after the records are handed over.
        co_await s.idle(2s);
    };
}

// Send i (from 1) was `unit * i` bytes of the value i, each in a record of its own.
void expectNumberedRecords(const std::vector<std::string>& records, int count, std::size_t unit) {
    ASSERT_EQ(records.size(), static_cast<std::size_t>(count));
    // E.g. with unit 30, record 3 is 90 bytes of the value 3.
    for (int i = 1; i <= count; ++i)
        EXPECT_EQ(records[i - 1], std::string(unit * static_cast<std::size_t>(i), static_cast<char>(i))) << "send " << i;
}

// Sends queued together still leave in order, each in TLS records of its own: gateways read one
// frame per record and drop the session when a record holds two.
TEST(TLSChannel, QueuedSendsLeaveInOrderInRecordsOfTheirOwn) {
    constexpr int senders = 48;
    std::promise<std::vector<std::string>> received;
    // The total is 30 × (1 + 2 + … + 48) = 30 × 1176 = 35280 bytes.
    TLSTestServer server(collectRecords(senders * (senders + 1) / 2 * 30, received));
    runtime::EngineLoop loop;
    auto conn = openReady(loop, server.port());
    std::vector<std::future<void>> sent;
    for (int i = 1; i <= senders; ++i)
        sent.push_back(asio::co_spawn(loop.executor(),
                                      sendData(conn, Bytes(static_cast<std::size_t>(30 * i), static_cast<uint8_t>(i))),
                                      asio::use_future));
    for (auto& f : sent) f.get();
    auto records = received.get_future().get();
    expectNumberedRecords(records, senders, 30);
    conn->cancel();
}

// Sends nobody waits for keep their place among awaited ones, each in records of its own (a head
// and a body in one record, in buffers the channel reuses); a send beyond the backlog, or on a
// channel that has ended, is refused.
TEST(TLSChannel, SendsNobodyWaitsForKeepTheirPlaceUntilRefused) {
    constexpr int sends = 40;
    std::promise<std::vector<std::string>> received;
    // The total is 40 × (1 + … + 40) = 40 × 820 = 32800 bytes.
    TLSTestServer server(collectRecords(sends * (sends + 1) / 2 * 40, received));
    runtime::EngineLoop loop;
    auto conn = openReady(loop, server.port());
    auto refusedWhileOpen = runAwait(loop.executor(), [](std::shared_ptr<TLSChannel> conn) -> asio::awaitable<bool> {
        for (int i = 1; i <= sends; ++i) {
            Bytes data(static_cast<std::size_t>(40 * i), static_cast<uint8_t>(i));
            // Every third send is awaited; the others are queued without waiting, split into an
            // 8-byte head and the rest, under a backlog of 1 << 20 bytes.
            if (i % 3 == 0) {
                auto sending = conn->send(std::move(data));  // (runtime.hpp, rule 2)
                co_await std::move(sending);
            } else if (!conn->sendWithoutWaiting(std::span(data).first(8), std::span(data).subspan(8),
                                                 std::size_t(1) << 20)) {
                co_return false;
            }
        }
        Bytes tooMuch(100, 0x01);
        // 100 bytes against a backlog of 99 must be refused; the result is inverted so true means
        // refused.
        co_return !conn->sendWithoutWaiting({}, tooMuch, 99);
    }(conn));
    EXPECT_TRUE(refusedWhileOpen);
    auto records = received.get_future().get();
    // All 40 sends arrive in order, each as one whole record even where head and body were given
    // as two spans.
    expectNumberedRecords(records, sends, 40);

    conn->cancel();
    // Waits up to 2 s for the cancel to reach the cancelled state.
    for (int i = 0; i < 200 && conn->state() != TLSChannel::State::cancelled; ++i) std::this_thread::sleep_for(10ms);
    Bytes late = bytes::fromString("late");
    EXPECT_FALSE(conn->sendWithoutWaiting({}, late, std::size_t(1) << 20));
}

// A reading channel hands over every byte in order (also bytes that came before it started, and
// far more than one turn's worth without a pause), then how the stream stopped, once.
TEST(TLSChannel, ReadingHandsOverEveryByteThenTheEnd) {
    enum class Stop { closeNotify, abruptClose, cancel };
    struct Case {
        const char* name;
        Stop stop;
        std::string ending;
    } cases[] = {
        {"close_notify", Stop::closeNotify, "ended"},
        {"abrupt close", Stop::abruptClose, "ended"},
        {"cancel", Stop::cancel, "error: Operation aborted."},
    };
    // 3 MiB after "early"; the byte at offset k of that stream is k % 251.
    constexpr std::size_t total = 3 * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSTestServer server([&c](TLSTestSession& s) -> asio::awaitable<void> {
            co_await s.write("early");
            co_await s.idle(50ms);
            Bytes block(8192);
            for (std::size_t at = 0; at < total; at += block.size()) {
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>((at + i) % 251);
                co_await s.write(block);
            }
            if (c.stop == Stop::closeNotify) co_await s.shutdown();
            if (c.stop == Stop::abruptClose) s.close();
            if (c.stop == Stop::cancel) co_await s.idle(10s);
        });
        runtime::EngineLoop loop;
        auto conn = openReady(loop, server.port());
        // The first bytes are already there, partly taken by a receive.
        EXPECT_EQ(bytes::toString(runAwait(loop.executor(), receiveExact(conn, 2, std::make_exception_ptr(closedError())))),
                  "ea");
        struct Seen {
            std::string early;
            std::size_t count = 0;
            bool inOrder = true;
            int ends = 0;
            std::promise<std::string> ending;
        };
        auto seen = std::make_shared<Seen>();
        conn->startReading(
            [seen](std::span<const uint8_t> bytes) {
                for (auto b : bytes) {
                    // The first three bytes seen are the rest of "early"; every later byte is
                    // checked against the running count.
                    if (seen->early.size() < 3) {
                        seen->early.push_back(static_cast<char>(b));
                        continue;
                    }
                    if (b != seen->count % 251) seen->inOrder = false;
                    ++seen->count;
                }
            },
            [seen](std::exception_ptr error) {
                // Counts every call, but only the first sets the promise; the test then expects
                // exactly one call.
                if (++seen->ends > 1) return;
                std::string text = "ended";
                try {
                    // A null error means the stream ended; a system_error gives its message.
                    if (error) std::rethrow_exception(error);
                } catch (const std::system_error& e) {
                    text = "error: " + e.code().message();
                }
                seen->ending.set_value(text);
            });
        auto ending = seen->ending.get_future();
        if (c.stop == Stop::cancel) {
            // For the cancel case, polls on the loop thread until every byte arrived, up to 1000 ×
            // 10 ms, then cancels, so the reader ends with an error after the last byte.
            for (int i = 0; i < 1000 && runAwait(loop.executor(), [](std::shared_ptr<Seen> s) -> asio::awaitable<bool> {
                                              co_return s->count < total;
                                          }(seen));
                 ++i)
                std::this_thread::sleep_for(10ms);
            conn->cancel();
        }
        ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ending.get(), c.ending);
        EXPECT_EQ(seen->early, "rly");
        // Every byte arrives whichever way the stream stopped.
        EXPECT_EQ(seen->count, total);
        EXPECT_TRUE(seen->inOrder);
        EXPECT_EQ(seen->ends, 1);
        conn->cancel();
    }
}

// A receive waiting on a silent gateway ends when the channel is cancelled; nothing is sent or
// received afterwards.
// finish(): everything handed over reaches the peer before this side's end, what the peer sends
// meanwhile is taken though nobody reads, and it returns only once the peer has ended its side too.
// On a channel that has ended it returns at once.
TEST(TLSChannel, FinishEndsAfterTheLastSendAndWaitsForThePeersEnd) {
    auto heard = std::make_shared<std::promise<std::string>>();
    auto mayClose = std::make_shared<std::atomic<bool>>(false);
    TLSTestServer server([heard, mayClose](TLSTestSession& s) -> asio::awaitable<void> {
        // Written before the server reads, and never read by the client: finish must take these
        // bytes so the server's write can complete.
        co_await s.write(std::string(100000, 'x'));
        std::string all;
        for (;;) {
            auto chunk = co_await s.readSome();
            if (chunk.empty()) break;
            all.append(chunk.begin(), chunk.end());
        }
        // The server records what it got once the client's side has ended, then stays open until
        // mayClose.
        heard->set_value(all);
        while (!*mayClose) co_await s.idle(10ms);
    });
    runtime::EngineLoop loop;
    auto conn = openReady(loop, server.port());
    Bytes big(200000, 0x61);
    std::string expected;
    for (const std::string piece : {"one", "two", "three"}) {
        Bytes data = bytes::fromString(piece);
        // Three small sends and one of 200000 bytes are queued without waiting before finish
        // starts.
        ASSERT_TRUE(conn->sendWithoutWaiting({}, data, std::size_t(1) << 20));
        expected += piece;
    }
    ASSERT_TRUE(conn->sendWithoutWaiting({}, big, std::size_t(1) << 20));
    expected += std::string(big.size(), 'a');
    auto finished = asio::co_spawn(loop.executor(), conn->finish(), asio::use_future);

    auto got = heard->get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got.get() == expected) << "the peer did not get every byte before the end";
    // While the server has not closed, finish must still be pending.
    EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "returned before the peer ended";
    *mayClose = true;
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(finished.get());
    conn->cancel();

    // On a channel already cancelled, finish returns at once.
    auto again = asio::co_spawn(loop.executor(), conn->finish(), asio::use_future);
    EXPECT_EQ(again.wait_for(5s), std::future_status::ready);
}

TEST(TLSChannel, CancelEndsPendingReceiveAndRefusesLaterUse) {
    TLSTestServer server([](TLSTestSession& s) -> asio::awaitable<void> { co_await s.idle(10s); });
    runtime::EngineLoop loop;
    auto conn = openReady(loop, server.port());
    // A receive left pending against a server that sends nothing.
    auto pending = asio::co_spawn(loop.executor(), recvChunk(conn), asio::use_future);
    std::this_thread::sleep_for(50ms);
    conn->cancel();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto code = [](auto& future) {
        try {
            future.get();
            return asio::error_code();
        } catch (const std::system_error& e) {
            return e.code();
        }
    };
    // The pending receive ends with operation_aborted.
    EXPECT_EQ(code(pending), asio::error::operation_aborted);
    auto send = asio::co_spawn(loop.executor(), sendData(conn, bytes::fromString("late")), asio::use_future);
    auto receive = asio::co_spawn(loop.executor(), recvChunk(conn), asio::use_future);
    EXPECT_EQ(code(send), asio::error::operation_aborted);
    EXPECT_EQ(code(receive), asio::error::operation_aborted);
    // A second cancel changes nothing.
    conn->cancel();  // again: no effect
    EXPECT_EQ(conn->state(), TLSChannel::State::cancelled);
}

// The client certificate is presented when a usable bundle is configured; otherwise the handshake
// goes on without one and the gateway decides.
TEST(TLSChannel, ServerSeesTheClientCertificate) {
    const auto& pki = TestPKI::shared();
    struct Case {
        const char* name;
        std::string bundle, passphrase, expected;
    };
    const Case cases[] = {
        {"modern bundle", pki.clientP12Modern, TestPKI::clientPassphrase, "tirko test client"},
        {"legacy RC2-40 bundle", pki.clientP12Legacy, TestPKI::clientPassphrase, "tirko test client"},
        {"wrong pass phrase", pki.clientP12Modern, "wrong", ""},
        {"no bundle", "", "", ""},
    };
    for (const auto& c : cases) {
        TLSTestServerOptions options;
        options.clientCA = pki.ca.certificatePEM;
        TLSTestServer server(options, [](TLSTestSession& s) -> asio::awaitable<void> {
            co_await s.write("hi");
            co_await s.shutdown();
        });
        runtime::EngineLoop loop;
        auto parameters = trustingTestCA();
        // Attaches the identity to the context inside the parameters before the channel is made;
        // with a wrong pass phrase or no bundle the handshake still succeeds, and the server
        // records an empty common name.
        attachClientIdentity(parameters.tls(), c.bundle, c.passphrase);
        auto conn = TLSChannel::create(loop.executor(), "localhost", server.port(), std::move(parameters));
        runAwait(loop.executor(), awaitReady(conn, nullptr));
        EXPECT_EQ(bytes::toString(runAwait(loop.executor(), recvChunk(conn))), "hi") << c.name;
        conn->cancel();
        ASSERT_TRUE(server.waitForHandlers(1)) << c.name;
        // One common name per handshake, empty when no certificate was presented.
        EXPECT_EQ(server.clientCommonNames(), std::vector<std::string>{c.expected}) << c.name;
    }
}

TEST(ClientIdentity, ImportLogLines) {
    const auto& pki = TestPKI::shared();
    const std::string loaded = "client certificate attached to TLS handshake";
    const std::string notLoaded = "client certificate configured but could not be loaded";
    const std::string importFailed = "client certificate (PKCS#12) could not be read: OpenSSL reason ";
    std::string withLineBreak = pki.clientP12Modern;
    // A line break at offset 64 inside the base64 bundle is enough for it to be refused.
    withLineBreak.insert(64, "\n");
    struct Case {
        const char* name;
        std::string bundle, passphrase;
        std::vector<std::string> lines;
    };
    // Each failing import logs the OpenSSL reason code, then the line that nothing was loaded; an
    // empty bundle logs nothing.
    const Case cases[] = {
        {"empty bundle", "", "anything", {}},
        {"not base64", "not base64!", TestPKI::clientPassphrase, {notLoaded}},
        {"line break inside", withLineBreak, TestPKI::clientPassphrase, {notLoaded}},
        {"wrong pass phrase", pki.clientP12Modern, "wrong",
         {importFailed + std::to_string(PKCS12_R_MAC_VERIFY_FAILURE), notLoaded}},
        {"not PKCS#12", "AAAAAAAA", TestPKI::clientPassphrase, {importFailed + std::to_string(ASN1_R_WRONG_TAG), notLoaded}},
        {"certificate without key", pki.clientP12NoKey, TestPKI::clientPassphrase, {importFailed + "0", notLoaded}},
        {"modern bundle", pki.clientP12Modern, TestPKI::clientPassphrase, {loaded}},
        {"legacy bundle", pki.clientP12Legacy, TestPKI::clientPassphrase, {loaded}},
        // At every connect as at the import: refused at once, not after twenty minutes of hashing.
        {"iteration counts past the bound",
         withPKCS12Iterations(pki.clientP12Modern, TestPKI::clientPassphrase, {.key = 2147483647}),
         TestPKI::clientPassphrase,
         {"client cert PKCS#12 refused: its key derivations would run more than 3000000 hashes", notLoaded}},
    };
    for (const auto& c : cases) {
        // Collects every log line written while the identity is attached.
        log::Capture capture;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        attachClientIdentity(tls, c.bundle, c.passphrase);
        EXPECT_EQ(capture.texts(), c.lines) << c.name;
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.logger, "com.quenbrook.tirko.PacketTunnel.Auth");
            // Only the success line is logged at info; every other line at error, all under the
            // same logger name.
            EXPECT_EQ(line.level, line.text == loaded ? spdlog::level::info : spdlog::level::err) << line.text;
        }
        // The context holds a certificate exactly when the only logged line is the success line.
        EXPECT_EQ(SSL_CTX_get0_certificate(tls.native_handle()) != nullptr, c.lines == std::vector{loaded}) << c.name;
    }
}

}  // namespace
}  // namespace tirko
