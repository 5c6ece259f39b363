/*
 * Exercises CSTPTunnel end to end against a FakeCSTPGateway that speaks TLS on loopback. Each test
 * gives the gateway a coroutine script that writes a reply head and frames and reads what the
 * tunnel sends. The fixture builds tunnels that trust the shared test CA and drives their
 * coroutines on one EngineLoop through runAwait. It turns outcomes into text so expectations
 * compare strings. The tests cover the CONNECT exchange and its DTLS offer, reply head limits and
 * failures, frame parsing across TLS record boundaries, write ordering against DPD requests,
 * writes that must not wait, and the order of data, DISCONNECT frame and connection end that the
 * gateway observes on disconnect.
 */
#include "anyconnect/cstp_tunnel.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "kit/core/async_test.hpp"
#include "kit/anyconnect/fake_cstp_gateway.hpp"
#include "support/log.hpp"
#include "kit/net/net_namespace.hpp"
#include "kit/core/privileged.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

namespace tirko {
namespace {

using testing::cstpGatewayFrame;
using testing::cstpOKHead;
using testing::cstpOKHeadWithDTLS;
using testing::cstpReplyHead;
using testing::FakeCSTPGateway;
using testing::readGatewayFrame;
using testing::runAwait;
using testing::settle;
using testing::TestPKI;
using testing::TLSTestSession;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds payloads and gateway replies from string literals.
Bytes text(std::string_view s) { return bytes::fromString(s); }

// Hex form lets byte sequences be compared as strings and printed readably in failure messages.
std::string hexOf(const Bytes& b) { return bytes::toHex(b); }

// The X-DTLS-Master-Secret value of a request when it is 96 lower-case hex digits, else "".
std::string masterSecretOf(const std::string& request) {
    // The leading CRLF anchors the match to the start of a header line, so the same name inside
    // another header's value is not taken.
    const std::string name = "\r\nX-DTLS-Master-Secret: ";
    auto at = request.find(name);
    if (at == std::string::npos) return "";
    // Takes the value up to the next CRLF; if none follows, the length passed to substr is huge
    // and substr clamps it, so the rest of the request is taken.
    auto value = request.substr(at + name.size(), request.find("\r\n", at + name.size()) - at - name.size());
    // 96 hex digits encode 48 bytes; upper-case digits are rejected, so an empty result means
    // absent or malformed, and callers assert against that.
    bool hex = value.size() == 96 && std::all_of(value.begin(), value.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    return hex ? value : "";
}

// makeTunnel records every tunnel so TearDown can disconnect it even when an assertion ends a test
// early. A test may change timing before calling makeTunnel, which copies it into the options.
class CSTPTunnelTest : public ::testing::Test {
protected:
    // With dtlsAllowed false, a DTLS offer in the reply is not kept, as the first test checks.
    std::shared_ptr<CSTPTunnel> makeTunnel(uint16_t port, bool dtlsAllowed = true) {
        CSTPTunnel::Options options;
        options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
        options.timing = timing;
        SharedTunnelConfig gateway;
        gateway.host = "127.0.0.1";
        gateway.port = port;
        gateway.dtlsEnabled = dtlsAllowed;
        // The token is what the CONNECT request carries as the webvpn cookie.
        auto tunnel = CSTPTunnel::create(loop.executor(), gateway, "session-token", options);
        tunnels.push_back(tunnel);
        return tunnel;
    }

    // Runs connect to completion on the loop; a failure propagates out of runAwait into the test.
    TunnelNetworkConfig connect(const std::shared_ptr<CSTPTunnel>& tunnel) {
        return runAwait(loop.executor(), tunnel->connect());
    }

    // The description of connect's failure, or "(connected)".
    std::string connectFailure(const std::shared_ptr<CSTPTunnel>& tunnel) {
        // settle maps success through the lambda and failure to "error: " plus the description, so
        // both outcomes come back as one string.
        auto text = runAwait(loop.executor(), settle(tunnel->connect(), [](const TunnelNetworkConfig&) {
                                 return std::string("(connected)");
                             }));
        // Drops the seven characters of "error: " so cases compare against the bare description.
        return text.starts_with("error: ") ? text.substr(7) : text;
    }

    // The next packet's text, or "error: " and the failure's description.
    std::string pop(const std::shared_ptr<CSTPTunnel>& tunnel) {
        // Unlike connectFailure, this keeps the "error: " prefix; the 20-second bound stops a
        // tunnel that never delivers from hanging the test.
        return runAwait(loop.executor(), settle(tunnel->inbound().pop(), [](const Bytes& packet) {
                            return bytes::toString(packet);
                        }),
                        std::chrono::seconds(20));
    }

    void write(const std::shared_ptr<CSTPTunnel>& tunnel, Bytes packet) {
        runAwait(loop.executor(), tunnel->writePacket(std::move(packet)));
    }

    // Tunnels that a test already disconnected are disconnected again here, so a repeated
    // disconnect must be harmless.
    void TearDown() override {
        for (auto& tunnel : tunnels) tunnel->disconnect();
    }

    // Copied into each tunnel's options at creation, so changes made after makeTunnel do not reach
    // that tunnel.
    AnyConnectTiming timing;
    runtime::EngineLoop loop;
    std::vector<std::shared_ptr<CSTPTunnel>> tunnels;
};

// DTLS offered and allowed keeps the offer and reports the offer's MTU of 1300. The same offer
// with DTLS disallowed, or a head without any offer, keeps nothing and reports 1400.
TEST_F(CSTPTunnelTest, ConnectExchangeAndTheDTLSOffer) {
    struct Case {
        std::string head;
        bool dtlsAllowed;
        int64_t mtu;
        bool offerKept;
    } cases[] = {
        {cstpOKHeadWithDTLS(), true, 1300, true},
        {cstpOKHeadWithDTLS(), false, 1400, false},
        {cstpOKHead(), true, 1400, false},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message.
        SCOPED_TRACE(c.head + (c.dtlsAllowed ? "allowed" : "not allowed"));
        // c is captured by reference; the gateway lives only inside this iteration, so the
        // reference stays valid for the script's whole run.
        FakeCSTPGateway gateway([&c](TLSTestSession& session, std::string) -> asio::awaitable<void> {
            co_await session.write(c.head);
            // Idling keeps the TLS session open so the tunnel is still running while it is
            // inspected.
            co_await session.idle(std::chrono::seconds(5));
        });
        auto tunnel = makeTunnel(gateway.port(), c.dtlsAllowed);
        auto config = connect(tunnel);
        EXPECT_TRUE(tunnel->running());
        EXPECT_EQ(config.ipAddress, "10.10.0.5");
        EXPECT_EQ(config.mtu, c.mtu);

        // The gateway records each request head it receives; exactly one CONNECT is expected per
        // connect.
        auto requests = gateway.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_THAT(request, StartsWith("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        EXPECT_THAT(request, HasSubstr("\r\nCookie: webvpn=session-token\r\n"));
        // Every case asserts the secret, so it is sent even when DTLS is not allowed or not
        // offered.
        auto secret = masterSecretOf(request);
        ASSERT_FALSE(secret.empty()) << request;

        // pendingDTLSParams holds the offer for the caller to start DTLS with; its presence must
        // match offerKept.
        auto params = tunnel->pendingDTLSParams();
        ASSERT_EQ(params.has_value(), c.offerKept);
        if (params) {
            EXPECT_EQ(params->host, "127.0.0.1");
            EXPECT_EQ(params->port, 4433);
            // The offer's master secret must be the very one the tunnel sent in its request,
            // compared in hex.
            EXPECT_EQ(hexOf(params->masterSecret), secret);
            EXPECT_EQ(hexOf(params->sessionID), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
            EXPECT_EQ(params->cipher, DTLSCipherSuite::rsaAes256GcmSha384);
            EXPECT_EQ(params->mtu, 1300);
            EXPECT_EQ(params->keepalive, 15.0);
            EXPECT_EQ(params->dpd, 25.0);
        }
        // Disconnects per case so the next case starts with no live session; TearDown would only
        // do this at the end.
        tunnel->disconnect();
    }
}

// Two tunnels connecting to one gateway must send different master secrets, so the secret is drawn
// anew for each connect.
TEST_F(CSTPTunnelTest, EveryConnectDrawsANewSecret) {
    FakeCSTPGateway gateway([](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        co_await session.idle(std::chrono::seconds(5));
    });
    connect(makeTunnel(gateway.port()));
    connect(makeTunnel(gateway.port()));
    auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = masterSecretOf(requests[0]), second = masterSecretOf(requests[1]);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

TEST_F(CSTPTunnelTest, ReplyHeadSizeLimit) {
    // The head is padded to an exact size with one long header line.
    auto headOfSize = [](size_t size) {
        std::string base = cstpOKHead();
        // Removing the final CRLF leaves the head ending after the last header's line, so X-Pad
        // becomes one more header line.
        std::string prefix = base.substr(0, base.size() - 2) + "X-Pad: ";
        std::string suffix = "\r\n\r\n";
        // The pad is the size minus the prefix and the four-byte suffix: with a 300-byte prefix
        // and size 65536, 65232 'p's give exactly 65536 bytes.
        return prefix + std::string(size - prefix.size() - suffix.size(), 'p') + suffix;
    };
    struct Case {
        size_t size;
        std::string outcome;
    } cases[] = {
        {65536, "(connected)"},
        {65537, "Protocol error: HTTP response too large"},
    };
    for (const auto& c : cases) {
        auto head = headOfSize(c.size);
        // Guards the helper itself, so the limit is tested at exactly the intended sizes; 65536
        // must connect and 65537 must fail.
        ASSERT_EQ(head.size(), c.size);
        FakeCSTPGateway gateway([head](TLSTestSession& session, std::string) -> asio::awaitable<void> {
            co_await session.write(head);
            co_await session.idle(std::chrono::seconds(5));
        });
        auto tunnel = makeTunnel(gateway.port());
        EXPECT_EQ(connectFailure(tunnel), c.outcome) << c.size;
        tunnel->disconnect();
    }
}

TEST_F(CSTPTunnelTest, ConnectFailures) {
    // A 401 status is quoted back in the rejection. A head cut inside a header name and then
    // closed reports the closed connection. A header value holding byte 0xff makes the head
    // unparsable, reported as a rejection with an empty status. A deflate content encoding is
    // refused as a protocol error with advice for the gateway's operator.
    struct Case {
        std::string reply;
        bool closeAfter;
        std::string failure;
    } cases[] = {
        {cstpReplyHead("HTTP/1.1 401 Cookie is not acceptable", {"Content-Length: 0"}), false,
         "Tunnel connect failed: Server rejected CONNECT: HTTP/1.1 401 Cookie is not acceptable"},
        {"HTTP/1.1 200 CONNECTED\r\nX-CSTP-Addr", true, "Tunnel connect failed: Connection closed"},
        {"HTTP/1.1 200 OK\r\nX-CSTP-Address: 10.1.2.3\r\nX: \xff\r\n\r\n", false,
         "Tunnel connect failed: Server rejected CONNECT: "},
        {cstpReplyHead("HTTP/1.1 200 OK", {"X-CSTP-Address: 10.1.2.3", "X-CSTP-Content-Encoding: deflate"}), false,
         "Protocol error: This VPN server insists on compressing the tunnel (deflate), which tirko doesn't support. "
         "Ask whoever runs the gateway to turn off AnyConnect SSL compression for it."},
    };
    for (const auto& c : cases) {
        FakeCSTPGateway gateway([&c](TLSTestSession& session, std::string) -> asio::awaitable<void> {
            co_await session.write(c.reply);
            // closeAfter ends the TLS session, so the tunnel sees end of stream before it has a
            // complete head.
            if (c.closeAfter)
                co_await session.shutdown();
            else
                co_await session.idle(std::chrono::seconds(5));
        });
        auto tunnel = makeTunnel(gateway.port());
        EXPECT_EQ(connectFailure(tunnel), c.failure) << c.reply;
        EXPECT_FALSE(tunnel->running()) << c.reply;
        tunnel->disconnect();
    }
}

TEST_F(CSTPTunnelTest, OpenFailuresCarryTheTransportText) {
    auto refused = makeTunnel(testing::unusedLoopbackPort());
    EXPECT_THAT(connectFailure(refused), StartsWith("Tunnel connect failed: "));

    // A certificate for another name is not accepted.
    testing::TLSTestServerOptions wrongName;
    wrongName.certificate = TestPKI::shared().wrongName;
    // The server script does nothing; the failure must come from the handshake before any script
    // would matter.
    testing::TLSTestServer server(wrongName, [](TLSTestSession&) -> asio::awaitable<void> { co_return; });
    auto tunnel = makeTunnel(server.port());
    auto failure = connectFailure(tunnel);
    EXPECT_THAT(failure, StartsWith("Tunnel connect failed: "));
    // The transport's own error must surface, not a generic cancellation.
    EXPECT_NE(failure, "Tunnel connect failed: Connection cancelled");
    // No completed handshake on the server's side shows the certificate was refused during the
    // handshake.
    EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(CSTPTunnelTest, FramesFromTheGateway) {
    // The promise carries the tunnel's DPD answer from the gateway's coroutine to the test thread.
    auto dpdAnswer = std::make_shared<std::promise<Bytes>>();
    FakeCSTPGateway gateway([dpdAnswer](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        // Frames right behind the head, in the same write: nothing past the blank line is lost.
        Bytes out = text(cstpOKHead());
        auto add = [&out](const Bytes& frame) { out.insert(out.end(), frame.begin(), frame.end()); };
        add(cstpGatewayFrame(0x00, text("first")));
        // A data frame with no payload still reaches inbound, as an empty string.
        add(cstpGatewayFrame(0x00));
        // A frame built with two extra arguments still delivers just its payload.
        add(cstpGatewayFrame(0x00, text("odd bytes"), 0x00, 0xFF));
        // Each of these types is skipped; none of their "skip me" payloads may show up in inbound,
        // as the pops below confirm.
        for (uint8_t type : {0x01, 0x02, 0x04, 0x06, 0x07, 0x0A, 0xFF}) add(cstpGatewayFrame(type, text("skip me")));
        // A DPD request carrying a payload; the tunnel's answer is read as exactly eight bytes and
        // compared with a fixed literal.
        add(cstpGatewayFrame(0x03, text("dpd with a payload")));
        co_await session.write(out);
        // The remaining frames are written only after the answer arrived, so the answer precedes
        // that data on the wire.
        auto answer = co_await session.read(8);
        dpdAnswer->set_value(answer);
        // A 1400-byte payload follows, larger than the small ones above, then "last" and a type 5
        // frame, all in one write.
        Bytes rest = cstpGatewayFrame(0x00, Bytes(1400, 0x42));
        auto tail = cstpGatewayFrame(0x00, text("last"));
        rest.insert(rest.end(), tail.begin(), tail.end());
        auto bye = cstpGatewayFrame(0x05);
        rest.insert(rest.end(), bye.begin(), bye.end());
        co_await session.write(rest);
        co_await session.idle(std::chrono::seconds(5));
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);

    EXPECT_EQ(pop(tunnel), "first");
    EXPECT_EQ(pop(tunnel), "");
    EXPECT_EQ(pop(tunnel), "odd bytes");
    auto answer = dpdAnswer->get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(hexOf(answer.get()), "5354460100000400");
    EXPECT_EQ(pop(tunnel), std::string(1400, 0x42));
    EXPECT_EQ(pop(tunnel), "last");
    // The failure is sticky: a second pop after the type 5 frame returns the same error instead of
    // waiting.
    EXPECT_EQ(pop(tunnel), "error: Tunnel connect failed: Server disconnected (type 5)");
    EXPECT_EQ(pop(tunnel), "error: Tunnel connect failed: Server disconnected (type 5)");
    // The gateway's failure stays recorded; disconnect does not replace it.
    tunnel->disconnect();
    EXPECT_EQ(pop(tunnel), "error: Tunnel connect failed: Server disconnected (type 5)");
}

TEST_F(CSTPTunnelTest, FramesCutAnywhereByTheRecordsArriveWhole) {
    // The same frames in pieces of several sizes, each piece its own TLS record: a piece may end
    // inside a header or a payload, or carry several frames.
    const std::vector<std::string> payloads = {"one", "", std::string(3000, 'x'), "four", std::string(70, 'y')};
    // The five payloads total 3077 bytes; with the eight bytes an empty frame takes here, the
    // stream is 3117 bytes. Piece 1 splits every header byte by byte, 8 matches a header's length,
    // 11 straddles header and payload, and 20000 sends the whole stream in one write.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{8}, size_t{11}, size_t{1000}, size_t{20000}}) {
        // payloads is captured by reference; it outlives every gateway built in this loop.
        FakeCSTPGateway gateway([&payloads, piece](TLSTestSession& session, std::string) -> asio::awaitable<void> {
            Bytes out = text(cstpOKHead());
            co_await session.write(out);
            Bytes frames;
            for (const auto& payload : payloads) {
                auto frame = cstpGatewayFrame(0x00, text(payload));
                frames.insert(frames.end(), frame.begin(), frame.end());
            }
            // Each piece is its own session write; the last piece is shorter when the stream
            // length is not a multiple of piece.
            for (size_t at = 0; at < frames.size(); at += piece) {
                const auto from = frames.begin() + static_cast<std::ptrdiff_t>(at);
                co_await session.write(Bytes(from, from + static_cast<std::ptrdiff_t>(std::min(piece, frames.size() - at))));
            }
            co_await session.idle(std::chrono::seconds(5));
        });
        auto tunnel = makeTunnel(gateway.port());
        connect(tunnel);
        // Payloads must pop whole and in order whatever the piece size.
        for (const auto& payload : payloads) EXPECT_EQ(pop(tunnel), payload) << "pieces of " << piece;
        tunnel->disconnect();
    }
}

TEST_F(CSTPTunnelTest, ReaderFailures) {
    // After a good data frame, each case sends bytes the reader must fail on. "before" must still
    // be delivered first, and the failure then surfaces through pop. Bytes that start like an HTTP
    // reply instead of a frame are reported with their first four bytes listed in hex.
    struct Case {
        std::string name;
        Bytes bytes;
        bool closeAfter;
        std::string failure;
    } cases[] = {
        {"compressed", cstpGatewayFrame(0x08, text("zz")), false,
         "Protocol error: Server sent a compressed packet, which tirko did not advertise support for. Turn off "
         "compression on the gateway."},
        {"terminate", cstpGatewayFrame(0x09), false, "Tunnel connect failed: Server disconnected (type 9)"},
        {"bad magic", text("HTTP/1.1 400 Bad Request\r\n\r\n"), false,
         R"(Protocol error: Bad CSTP magic: ["48", "54", "54", "50"])"},
        {"closed inside a payload", cstpGatewayFrame(0x00, Bytes(100, 1)), true,
         "Tunnel connect failed: Connection closed"},
        {"closed between frames", {}, true, "Tunnel connect failed: Connection closed"},
    };
    // Cuts the 108-byte frame, eight header bytes plus 100 payload bytes, to 50, so the close
    // lands inside the payload.
    cases[3].bytes.resize(50);
    for (const auto& c : cases) {
        FakeCSTPGateway gateway([&c](TLSTestSession& session, std::string) -> asio::awaitable<void> {
            Bytes out = text(cstpOKHead());
            auto before = cstpGatewayFrame(0x00, text("before"));
            out.insert(out.end(), before.begin(), before.end());
            // Head, "before" and the case's bytes share one write, so the failure follows "before"
            // in the same stream.
            out.insert(out.end(), c.bytes.begin(), c.bytes.end());
            co_await session.write(out);
            if (c.closeAfter)
                co_await session.shutdown();
            else
                co_await session.idle(std::chrono::seconds(5));
        });
        auto tunnel = makeTunnel(gateway.port());
        connect(tunnel);
        EXPECT_EQ(pop(tunnel), "before") << c.name;
        EXPECT_EQ(pop(tunnel), "error: " + c.failure) << c.name;
        tunnel->disconnect();
    }
}

// Six coroutines write 240 packets while DPD requests fire every 5 ms. The gateway parses every
// frame, so a DPD frame or another packet landing inside a data frame would tear it and show as a
// wrong size or a mixed marker.
TEST_F(CSTPTunnelTest, WritesAndDPDRequestsNeverInterleave) {
    timing.dpdInterval = std::chrono::milliseconds(5);
    // The largest marker is 5*40+39 = 239, so the uint8_t cast never wraps and each packet's
    // marker is unique.
    constexpr int writers = 6, perWriter = 40;  // markers stay below 256
    auto frames = std::make_shared<std::vector<testing::GatewayFrame>>();
    auto dpdSeen = std::make_shared<std::atomic<int>>(0);
    FakeCSTPGateway gateway([frames, dpdSeen](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        for (;;) {
            auto frame = co_await readGatewayFrame(session);
            frames->push_back(frame);
            // Atomic because the test thread polls it below while the gateway script increments
            // it.
            if (frame.type == 0x03) ++*dpdSeen;
            // Returning on the DISCONNECT frame ends the script without an error, so scriptErrors
            // can stay empty.
            if (frame.type == 0x05) co_return;
        }
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);

    // Each packet repeats its own marker byte so a torn frame shows.
    std::vector<std::future<void>> writes;
    for (int w = 0; w < writers; ++w) {
        // use_future lets the test thread wait on each writer. The tunnel and w are passed as
        // parameters, so the coroutine frame holds its own copies.
        writes.push_back(asio::co_spawn(
            loop.executor(),
            [](std::shared_ptr<CSTPTunnel> tunnel, int w) -> asio::awaitable<void> {
                // Short pauses spread the writes over several DPD periods.
                asio::steady_timer pause(co_await asio::this_coro::executor);
                for (int i = 0; i < perWriter; ++i) {
                    auto marker = static_cast<uint8_t>(w * perWriter + i);
                    // Packet i of every writer is 100 + 97*i bytes, from 100 up to 3883 for i =
                    // 39, so packets of many sizes interleave.
                    co_await tunnel->writePacket(Bytes(100 + 97 * i, marker));
                    // A 1 ms pause follows every fourth packet.
                    if (i % 4 == 3) {
                        pause.expires_after(std::chrono::milliseconds(1));
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                }
            }(tunnel, w),
            asio::use_future));
    }
    for (auto& write : writes) {
        ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // get rethrows any writer's failure into the test.
        write.get();
    }
    // A loaded machine can finish the writes inside one period; the timer still has to show up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to five seconds until at least one DPD request has reached the gateway.
    while (*dpdSeen == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tunnel->disconnect();
    // Waiting for the session to end means the gateway has stopped appending to frames before it
    // is read here.
    ASSERT_TRUE(gateway.waitForSessions(1));
    EXPECT_THAT(gateway.scriptErrors(), ::testing::IsEmpty());

    int data = 0, dpd = 0;
    for (const auto& frame : *frames) {
        if (frame.type == 0x00) {
            ++data;
            ASSERT_FALSE(frame.payload.empty());
            auto marker = frame.payload[0];
            // marker % perWriter recovers i, hence the expected size.
            EXPECT_EQ(frame.payload.size(), size_t(100 + 97 * (marker % perWriter)));
            EXPECT_TRUE(std::all_of(frame.payload.begin(), frame.payload.end(), [marker](uint8_t b) { return b == marker; }));
        } else if (frame.type == 0x03) {
            ++dpd;
            EXPECT_TRUE(frame.payload.empty());
        }
    }
    // Every one of the 240 packets arrived as a data frame.
    EXPECT_EQ(data, writers * perWriter);
    EXPECT_GT(dpd, 0);
    ASSERT_FALSE(frames->empty());
    // The DISCONNECT frame comes last; nothing, DPD requests included, follows it.
    EXPECT_EQ(frames->back().type, 0x05);
}

// A packet that needs no wait leaves at once, in order with awaited writes; one that can't (too
// large, a full backlog, a tunnel no longer connected) stays with the caller as it was.
TEST_F(CSTPTunnelTest, WritingWithoutAWaitTakesOnlyWhatNeedsNone) {
    auto frames = std::make_shared<std::vector<testing::GatewayFrame>>();
    // Set by the gateway when it reads "last"; after that it idles without reading, so the
    // tunnel's outgoing data backs up.
    auto stopReading = std::make_shared<std::atomic<bool>>(false);
    FakeCSTPGateway gateway([frames, stopReading](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        while (!*stopReading) {
            auto frame = co_await readGatewayFrame(session);
            if (frame.type == 0x00) frames->push_back(frame);
            if (frame.payload == text("last")) *stopReading = true;
        }
        co_await session.idle(std::chrono::seconds(30));
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);

    Bytes first = text("one");
    // tryWritePacket takes the Bytes by reference; a true return means the packet goes out in
    // order with the awaited write after it.
    EXPECT_TRUE(tunnel->tryWritePacket(first));
    write(tunnel, text("two"));
    // 65536 is one past the largest packet a frame takes, as PacketTooLargeForAFrame shows, so it
    // is refused and must come back unchanged.
    Bytes tooLarge(65536, 0x01);
    EXPECT_FALSE(tunnel->tryWritePacket(tooLarge));
    EXPECT_EQ(tooLarge, Bytes(65536, 0x01));
    Bytes last = text("last");
    EXPECT_TRUE(tunnel->tryWritePacket(last));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*stopReading && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only data frames are recorded, so DPD requests do not count toward the three.
    ASSERT_EQ(frames->size(), 3u);
    EXPECT_EQ(bytes::toString((*frames)[0].payload), "one");
    EXPECT_EQ(bytes::toString((*frames)[1].payload), "two");
    EXPECT_EQ(bytes::toString((*frames)[2].payload), "last");

    // The gateway reads no more: once the backlog is full, packets stay with the caller.
    bool refused = false;
    // 20000 packets of 1400 bytes, about 28 MB, bound the loop; the backlog must refuse one before
    // that, and the refused packet must be intact.
    for (int i = 0; i < 20000 && !refused; ++i) {
        Bytes packet(1400, 0x22);
        refused = !tunnel->tryWritePacket(packet);
        if (refused) {
            EXPECT_EQ(packet, Bytes(1400, 0x22));
        }
    }
    EXPECT_TRUE(refused);

    // After disconnect even a small packet is refused and left with the caller.
    tunnel->disconnect();
    Bytes late = text("late");
    EXPECT_FALSE(tunnel->tryWritePacket(late));
    EXPECT_EQ(bytes::toString(late), "late");
}

// A 65536-byte packet fails with protocolError and a description naming its size, while 65535
// bytes, the largest that fits, is written.
TEST_F(CSTPTunnelTest, PacketTooLargeForAFrame) {
    FakeCSTPGateway gateway([](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        co_await session.idle(std::chrono::seconds(5));
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);
    auto [kind, text] = runAwait(
        loop.executor(), [](std::shared_ptr<CSTPTunnel> tunnel) -> asio::awaitable<std::pair<int, std::string>> {
            try {
                co_await tunnel->writePacket(Bytes(65536, 0));
            } catch (const AnyConnectError& e) {
                co_return std::pair(static_cast<int>(e.kind()), e.description());
            }
            co_return std::pair(-1, std::string("a 65,536-byte packet was framed"));
        }(tunnel));
    EXPECT_EQ(kind, static_cast<int>(AnyConnectError::Kind::protocolError));
    EXPECT_EQ(text, "Protocol error: Packet of 65536 bytes is too large for a CSTP frame");
    // The refused packet does not stop the tunnel from writing the next one.
    EXPECT_NO_THROW(write(tunnel, Bytes(65535, 0)));
}

// Whether a CSTP line starting with `start` is logged within a few seconds (the end is logged once
// the connection is cut, after what the gateway sees).
bool logsWithin(const log::Capture& capture, const std::string& start) {
    // 100 checks 50 ms apart give about five seconds; rfind at position 0 tests each captured line
    // of the CSTP category for the prefix.
    for (int i = 0; i < 100; ++i) {
        for (const auto& line : capture.texts("com.quenbrook.tirko.PacketTunnel.CSTP"))
            if (line.rfind(start, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Disconnect must wake a pop that is already waiting, with the disconnected error. It must leave
// the tunnel not running. The wire must carry the data frame, one DISCONNECT frame, then end of
// stream.
TEST_F(CSTPTunnelTest, DisconnectSendsOneFrameAndWakesTheReader) {
    log::Capture capture;
    auto received = std::make_shared<std::promise<Bytes>>();
    // Reads until readSome returns an empty chunk, taken as end of stream, then hands everything
    // it got to the test.
    FakeCSTPGateway gateway([received](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        Bytes all;
        for (;;) {
            auto chunk = co_await session.readSome();
            if (chunk.empty()) break;
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        received->set_value(all);
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);
    write(tunnel, text("hello"));

    // A pop started before disconnect; the 50 ms timeout shows it is parked with no packet.
    auto parked = asio::co_spawn(loop.executor(), tunnel->inbound().pop(), asio::use_future);
    EXPECT_EQ(parked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    tunnel->disconnect();
    ASSERT_EQ(parked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    try {
        parked.get();
        ADD_FAILURE() << "the parked read got a packet";
    } catch (const AnyConnectError& e) {
        EXPECT_EQ(e.description(), "Tunnel connect failed: disconnected");
    }
    EXPECT_FALSE(tunnel->running());
    // A second disconnect must not fail, and the exact wire check below shows it sends no second
    // DISCONNECT frame.
    tunnel->disconnect();

    auto wire = received->get_future();
    ASSERT_EQ(wire.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The data frame, then exactly one DISCONNECT frame, then the end of the connection.
    EXPECT_EQ(hexOf(wire.get()), hexOf(cstpGatewayFrame(0x00, text("hello"))) + "5354460100000500");
    // inbound keeps returning the disconnected error after the wake-up.
    EXPECT_EQ(pop(tunnel), "error: Tunnel connect failed: disconnected");
    // Writes after disconnect are dropped.
    EXPECT_NO_THROW(write(tunnel, text("late")));
    // Logged only once the connection is cut, after what the gateway saw, hence the polling.
    EXPECT_TRUE(logsWithin(capture, "disconnect: DISCONNECT handed to the socket after "));
}

// The gateway reads nothing while the tunnel hands its last packets and the DISCONNECT to the
// socket, so they wait in the kernel on the tunnel's side; then it sends packets to the tunnel, and
// only then reads. A connection closed while the kernel still held bytes loses them as soon as such
// packets arrive (the kernel answers them with a reset): the tunnel keeps it until the gateway has
// read everything and ended it. The last packet stands for the reset the end of a run sends.
TEST_F(CSTPTunnelTest, DisconnectKeepsTheConnectionUntilTheGatewayHasReadEverything) {
    log::Capture capture;
    timing.disconnectSendLimit = std::chrono::seconds(60);  // a slow machine does not decide
    auto disconnected = std::make_shared<std::atomic<bool>>(false);
    auto received = std::make_shared<std::promise<std::pair<Bytes, std::string>>>();
    // Shrinks its receive buffer to 4096 bytes and waits for the test to report the handover. It
    // then writes 20 frames to the tunnel and reads to the end. A socket error on the way replaces
    // "end of stream" with its message.
    FakeCSTPGateway gateway([disconnected, received](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        const int small = 4096;
        ::setsockopt(session.stream().next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        co_await session.write(cstpOKHead());
        while (!*disconnected) co_await session.idle(std::chrono::milliseconds(10));
        Bytes all;
        std::string end = "end of stream";
        try {
            for (int i = 0; i < 20; ++i) {
                co_await session.write(cstpGatewayFrame(0x00, text("from the remote")));
                co_await session.idle(std::chrono::milliseconds(10));
            }
            for (;;) {
                auto chunk = co_await session.readSome();
                if (chunk.empty()) break;
                all.insert(all.end(), chunk.begin(), chunk.end());
            }
        } catch (const std::system_error& e) {
            end = e.code().message();
        }
        received->set_value({all, end});
    });
    // DTLS is off for this tunnel.
    auto tunnel = makeTunnel(gateway.port(), false);
    connect(tunnel);

    // Far more than the gateway's window: most of it stays with the tunnel's kernel.
    Bytes expected;
    // 12 packets of 60000 bytes, over 720000 bytes in all, against a 4096-byte receive buffer.
    for (int i = 0; i < 12; ++i) {
        Bytes packet(60000, static_cast<uint8_t>(i));
        auto frame = cstpGatewayFrame(0x00, packet);
        expected.insert(expected.end(), frame.begin(), frame.end());
        write(tunnel, std::move(packet));
    }
    auto last = cstpGatewayFrame(0x00, text("reset"));
    expected.insert(expected.end(), last.begin(), last.end());
    write(tunnel, text("reset"));
    // The eight bytes the gateway must read after the last data frame; the other disconnect tests
    // expect the same DISCONNECT bytes.
    for (uint8_t byte : {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x05, 0x00}) expected.push_back(byte);

    tunnel->disconnect();
    auto handedOver = [&] {
        return capture.contains("disconnect: DISCONNECT handed to the socket after ");
    };
    // Up to 600 polls 50 ms apart, 30 seconds in all, for the handover line before the gateway is
    // let go on.
    for (int i = 0; i < 600 && !handedOver(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(handedOver());
    *disconnected = true;

    auto wire = received->get_future();
    ASSERT_EQ(wire.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [all, end] = wire.get();
    // end still reading "end of stream" means the gateway's reads ended without a socket error
    // such as a reset.
    EXPECT_EQ(end, "end of stream");
    EXPECT_EQ(all.size(), expected.size());
    // Sizes are compared first so a length mismatch gives a readable failure before the full byte
    // comparison.
    EXPECT_TRUE(all == expected) << "the gateway read other bytes than the tunnel sent";
    EXPECT_TRUE(logsWithin(capture, "disconnect: the gateway ended the connection after "));
}

// The gateway never reads. 400 writes of 65535 bytes, about 26 MB, leave sends pending, yet
// disconnect must settle every write within three seconds by cutting the connection.
TEST_F(CSTPTunnelTest, DisconnectCutsOffAGatewayThatStopsReading) {
    log::Capture capture;
    auto sessionEnded = std::make_shared<std::promise<void>>();
    FakeCSTPGateway gateway([](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        co_await session.idle(std::chrono::seconds(30));
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);

    // Far more than the socket buffers hold, so sends stay pending and DISCONNECT queues behind.
    std::vector<std::future<void>> writes;
    for (int i = 0; i < 400; ++i)
        writes.push_back(asio::co_spawn(loop.executor(), tunnel->writePacket(Bytes(65535, 0x55)), asio::use_future));
    // The last write still pending after 500 ms shows the buffers are full.
    ASSERT_EQ(writes.back().wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    auto start = std::chrono::steady_clock::now();
    tunnel->disconnect();
    // Each write future must resolve, with or without an exception, within ten seconds.
    for (auto& write : writes) ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(testing::secondsSince(start), 3.0);
    // Sends still pending when the connection was cut fail (those not yet started are dropped).
    int failed = 0;
    for (auto& write : writes) {
        try {
            write.get();
        } catch (const std::exception&) {
            ++failed;
        }
    }
    // At least one pending send must fail; not all are required to.
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(logsWithin(capture, "disconnect: DISCONNECT not out within the limit; connection cut after "));
}

// The gateway and the tunnel share a namespace of their own; taking its loopback link down is
// the network going away under a running tunnel.
TEST(CSTPTunnelPath, ANetworkPathThatGoesAwayFailsTheReadsAtOnce) {
    std::string afterConnect, afterLinkDown;
    std::vector<std::string> lines;
    // Runs the body in a new network namespace and returns a non-empty reason when it cannot; that
    // reason becomes a skip for lack of root.
    auto why = testing::inFreshNetworkNamespace([&] {
        // A new namespace's loopback starts down, so it is brought up before the gateway listens.
        ASSERT_TRUE(testing::setLinkUp("lo", true));
        runtime::EngineLoop loop;
        // One data frame rides with the head; the gateway then idles, so only the link change can
        // end the next read.
        FakeCSTPGateway gateway([](TLSTestSession& session, std::string) -> asio::awaitable<void> {
            co_await session.write(cstpOKHead() + bytes::toString(cstpGatewayFrame(0x00, text("hello"))));
            co_await session.idle(std::chrono::seconds(30));
        });
        CSTPTunnel::Options options;
        options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
        SharedTunnelConfig gatewayConfig;
        gatewayConfig.host = "127.0.0.1";
        gatewayConfig.port = gateway.port();
        gatewayConfig.dtlsEnabled = false;
        auto tunnel = CSTPTunnel::create(loop.executor(), gatewayConfig, "session-token", options);
        // The capture starts before connect so the path change message is recorded.
        log::Capture capture;
        auto pop = [&] {
            return runAwait(loop.executor(), settle(tunnel->inbound().pop(), [](const Bytes& packet) {
                                return bytes::toString(packet);
                            }),
                            std::chrono::seconds(20));
        };
        runAwait(loop.executor(), tunnel->connect());
        afterConnect = pop();
        // With loopback down, the next pop must fail with Connection cancelled rather than wait
        // for the 20-second bound.
        ASSERT_TRUE(testing::setLinkUp("lo", false));
        afterLinkDown = pop();
        // Lines are copied inside the body because the capture lives only there.
        lines = capture.texts("com.quenbrook.tirko.PacketTunnel.CSTP");
        tunnel->disconnect();
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
    EXPECT_EQ(afterConnect, "hello");
    EXPECT_EQ(afterLinkDown, "error: Tunnel connect failed: Connection cancelled");
    EXPECT_THAT(lines, ::testing::Contains("network path to 127.0.0.1 is no longer viable — closing the connection"));
}

// A disconnect while connect awaits the reply must fail connect with disconnected and leave the
// tunnel not running. The DISCONNECT frame must still be sent, read by the gateway as the next
// eight bytes after the request.
TEST_F(CSTPTunnelTest, DisconnectDuringTheExchangeStartsNothing) {
    auto sawDisconnect = std::make_shared<std::promise<std::string>>();
    FakeCSTPGateway gateway([sawDisconnect](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        // The script never replies; it only reads the eight bytes that follow the request.
        auto frame = co_await session.read(8);
        sawDisconnect->set_value(hexOf(frame));
    });
    auto tunnel = makeTunnel(gateway.port());
    auto connecting = asio::co_spawn(loop.executor(), tunnel->connect(), asio::use_future);
    // Wait until the gateway has the request, then stop while the reply is awaited.
    for (int i = 0; i < 1000 && gateway.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(gateway.requests().size(), 1u);
    tunnel->disconnect();
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    try {
        connecting.get();
        ADD_FAILURE() << "connect succeeded after disconnect";
    } catch (const AnyConnectError& e) {
        EXPECT_EQ(e.description(), "Tunnel connect failed: disconnected");
    }
    EXPECT_FALSE(tunnel->running());
    auto frame = sawDisconnect->get_future();
    ASSERT_EQ(frame.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(frame.get(), "5354460100000500");
}

// With DPD every 20 ms and 200 ms of running, DPD requests reach the gateway before the
// DISCONNECT. Every frame before the last must be a DPD request and the last the DISCONNECT, so no
// DPD timer fires after it.
TEST_F(CSTPTunnelTest, NoDPDRequestAfterDisconnect) {
    timing.dpdInterval = std::chrono::milliseconds(20);
    auto frames = std::make_shared<std::vector<uint8_t>>();
    FakeCSTPGateway gateway([frames](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        try {
            // readGatewayFrame throws when the connection ends; catching it ends the script
            // normally.
            for (;;) frames->push_back((co_await readGatewayFrame(session)).type);
        } catch (const std::exception&) {
        }
    });
    auto tunnel = makeTunnel(gateway.port());
    connect(tunnel);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tunnel->disconnect();
    ASSERT_TRUE(gateway.waitForSessions(1));
    // At least one DPD request and the DISCONNECT.
    ASSERT_GE(frames->size(), 2u);
    EXPECT_EQ(frames->back(), 0x05);
    for (size_t i = 0; i + 1 < frames->size(); ++i) EXPECT_EQ((*frames)[i], 0x03);
}

}  // namespace
}  // namespace tirko
