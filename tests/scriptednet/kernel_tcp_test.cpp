// The userspace TCP against the Linux kernel's TCP, over a TUN link inside a network namespace of
// the test's own. The kernel's peers are ordinary blocking sockets on 198.18.50.1; the stack sits
// at 198.18.50.2 and exchanges raw packets with the link on an asio thread.

#include "scriptednet/tcp_packet.hpp"
#include "runtime/timer_source.hpp"
#include "scriptednet/tun_device.hpp"
#include "scriptednet/userspace_tcp_connection.hpp"
#include "kit/core/privileged.hpp"

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;

using testing::kernelAddress;
using testing::KernelSocket;
using testing::stackAddress;
using testing::withTunLink;

constexpr uint16_t stackPort = 49152;

std::string sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return bytes::toHex(digest.data(), length);
}

Bytes randomBytes(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(length);
    for (auto& byte : b) byte = static_cast<uint8_t>(random());
    return b;
}

// --- our side: one connection, driven from an asio thread ---------------------------------------

struct StackOptions {
    uint16_t remotePort = 7000;
    std::function<uint32_t()> initialSequenceNumber = randomInitialSequenceNumber;
    UserspaceTCPTiming timing = {};
    double loss = 0;  // share of packets dropped in each direction
    uint32_t lossSeed = 1;
    // Our segments to leave out, on the asio thread.
    std::function<bool(const TCPSegment&)> dropSent = nullptr;
    size_t receiveQueueLimit = UserspaceTCPConnection::defaultReceiveQueueLimit;
    // Off: what arrives stays in the receive queue until onData (or a step) consumes it.
    bool consumeAtOnce = true;
};

// Lives on the test's thread; its destructor stops the asio thread before anything is freed.
class StackSide {
public:
    StackSide(int tunFd, StackOptions options)
        : options_(std::move(options)), tun_(io_, ::dup(tunFd)), timers_(io_.get_executor()), random_(options_.lossSeed) {}
    StackSide(const StackSide&) = delete;
    StackSide& operator=(const StackSide&) = delete;

    ~StackSide() {
        asio::post(io_, [this] {
            std::error_code ignored;
            tun_.close(ignored);
            connection_.reset();
            io_.stop();
        });
        if (thread_.joinable()) thread_.join();
    }

    // Called on the asio thread.
    std::function<void(UserspaceTCPConnection&)> onEstablished;
    std::function<void(UserspaceTCPConnection&, std::span<const uint8_t>)> onData;  // empty: end of stream

    void start() {
        connection_ = std::make_shared<UserspaceTCPConnection>(stackAddress, stackPort, kernelAddress,
                                                               options_.remotePort, delegate_, timers_,
                                                               options_.initialSequenceNumber, options_.timing,
                                                               options_.receiveQueueLimit);
        readNext();
        asio::post(io_, [this] { connection_->connect(); });
        thread_ = std::thread([this] { io_.run(); });
    }

    // "" for a clean close, the error's text, or "no close" when none came within `limit`.
    std::string waitForClose(std::chrono::seconds limit = 120s) {
        if (closed_.wait_for(limit) != std::future_status::ready) return "no close";
        return closed_.get();
    }

    // Runs `step` on the asio thread and waits for it.
    void run(const std::function<void(UserspaceTCPConnection&)>& step) {
        std::promise<void> done;
        asio::post(io_, [&] {
            step(*connection_);
            done.set_value();
        });
        done.get_future().wait();
    }

    // Read after the close, or from the asio thread.
    Bytes received;
    int endsOfStream = 0;
    std::vector<TCPState> statesAtEndOfStream;
    std::atomic<int> zeroWindows{0};
    std::promise<void> sawZeroWindow;
    // Empty segments from before rcvNxt: the kernel's probes of our closed window.
    std::atomic<int> probes{0};
    // Every packet lost, both ways, while set.
    std::atomic<bool> outage{false};

private:
    class Delegate : public UserspaceTCPDelegate {
    public:
        explicit Delegate(StackSide& side) : side_(side) {}
        void send(Bytes packet) override {
            if (side_.dropNow() || side_.outage) return;
            if (side_.options_.dropSent) {
                auto ip = parseIPv4Packet(packet);
                auto body = ip ? ipv4Payload(packet, *ip) : std::nullopt;
                auto segment = body ? TCPSegment::parse(*body) : std::nullopt;
                if (segment && side_.options_.dropSent(*segment)) return;
            }
            [[maybe_unused]] auto n = ::write(side_.tun_.native_handle(), packet.data(), packet.size());
        }
        void didEstablish(UserspaceTCPConnection& c) override {
            if (side_.onEstablished) side_.onEstablished(c);
        }
        void didReceive(UserspaceTCPConnection& c, std::span<const uint8_t> bytes) override {
            if (bytes.empty()) {
                ++side_.endsOfStream;
                side_.statesAtEndOfStream.push_back(c.state());
            }
            side_.received.insert(side_.received.end(), bytes.begin(), bytes.end());
            if (side_.options_.consumeAtOnce) c.consumed(bytes.size());
            if (side_.onData) side_.onData(c, bytes);
        }
        void didClose(UserspaceTCPConnection&, const std::optional<TCPError>& error) override {
            side_.closedPromise_.set_value(error ? error->description() : "");
        }

    private:
        StackSide& side_;
    };

    bool dropNow() { return options_.loss > 0 && std::uniform_real_distribution<>(0, 1)(random_) < options_.loss; }

    void readNext() {
        tun_.async_read_some(asio::buffer(packet_), [this](const std::error_code& error, size_t length) {
            if (error) return;
            deliver(std::span(packet_).first(length));
            readNext();
        });
    }

    // What the router will do: only TCP for our address, cut to the packet's total length.
    void deliver(std::span<const uint8_t> packet) {
        auto ip = parseIPv4Packet(packet);
        if (!ip || ip->protocol != ipProtocolTCP || ip->destination != stackAddress) return;
        auto body = ipv4Payload(packet, *ip);
        if (!body) return;
        auto segment = TCPSegment::parse(*body);
        if (!segment || segment->destinationPort != stackPort || !connection_ || dropNow() || outage) return;
        if (segment->window == 0 && !segment->flags.contains(TCPFlags::RST) && zeroWindows++ == 0)
            sawZeroWindow.set_value();
        if (segment->payload.empty() && !segment->flags.contains(TCPFlags::FIN) &&
            static_cast<int32_t>(segment->sequenceNumber - connection_->rcvNxt()) < 0)
            ++probes;
        connection_->handle(*segment);
    }

    StackOptions options_;
    asio::io_context io_;
    asio::posix::stream_descriptor tun_;
    AsioTimerSource timers_;
    std::mt19937 random_;
    std::array<uint8_t, 65536> packet_{};
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>(*this);
    std::shared_ptr<UserspaceTCPConnection> connection_;
    std::promise<std::string> closedPromise_;
    std::future<std::string> closed_ = closedPromise_.get_future();
    std::thread thread_;
};

// An echo peer: everything read goes back; the end of our stream ends its own. `accepted` sees the
// connection's socket before the echo starts.
std::thread echoServer(KernelSocket& listener, std::string& problem, std::function<void(int)> accepted = {}) {
    return std::thread([&problem, &listener, accepted = std::move(accepted)] {
        auto c = listener.accept();
        if (c.fd() < 0) {
            problem = "no connection";
            return;
        }
        if (accepted) accepted(c.fd());
        std::array<uint8_t, 16384> chunk{};
        for (;;) {
            ssize_t n = ::recv(c.fd(), chunk.data(), chunk.size(), 0);
            if (n == 0) break;
            if (n < 0 || !c.writeAll(std::span(chunk).first(static_cast<size_t>(n)))) {
                problem = std::string("echo failed: ") + std::strerror(errno);
                return;
            }
        }
        c.shutdownWrite();
    });
}

// Sends `data` through an echo peer and checks it comes back whole, with a clean close.
void expectEcho(int tunFd, const Bytes& data, StackOptions options) {
    auto listener = KernelSocket::listenOn(options.remotePort);
    std::string problem;
    auto server = echoServer(listener, problem);
    StackSide stack(tunFd, std::move(options));
    stack.onEstablished = [&data](UserspaceTCPConnection& c) {
        c.send(data);
        c.close();
    };
    stack.start();
    EXPECT_EQ(stack.waitForClose(), "");
    server.join();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(stack.received.size(), data.size());
    EXPECT_EQ(sha256(stack.received), sha256(data));
    EXPECT_EQ(stack.endsOfStream, 1);
}

TEST(NetnsUserspaceTCP, EchoOfOneMebibyteAndACleanClose) {
    auto why = withTunLink([](int tun) { expectEcho(tun, randomBytes(1 << 20, 11), {.remotePort = 7001}); });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

TEST(NetnsUserspaceTCP, TransferCrossesTheSequenceWrap) {
    auto why = withTunLink([](int tun) {
        expectEcho(tun, randomBytes(256 << 10, 12),
                   {.remotePort = 7002, .initialSequenceNumber = [] { return uint32_t{0xFFFFFC18}; }});  // 2^32 - 1000
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A peer that reads our whole stream and answers with its SHA-256 in hex.
std::thread digestServer(KernelSocket& listener, Bytes& heard) {
    return std::thread([&] {
        auto c = listener.accept();
        if (c.fd() < 0) return;
        if (c.readToEnd(heard)) c.writeAll(bytes::fromString(sha256(heard)));
    });
}

// Two percent of the packets in each direction are lost, our data and the kernel's ACKs alike.
TEST(NetnsUserspaceTCP, LossyLinkStillDeliversFourMebibytesIntact) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7003);
        Bytes heard;
        auto server = digestServer(listener, heard);
        auto data = randomBytes(4 << 20, 13);
        StackSide stack(tun, StackOptions{.remotePort = 7003, .loss = 0.02, .lossSeed = 5});
        stack.onEstablished = [&data](UserspaceTCPConnection& c) {
            c.send(data);
            c.close();
        };
        stack.start();
        EXPECT_EQ(stack.waitForClose(), "");
        server.join();
        EXPECT_EQ(heard.size(), data.size());
        EXPECT_EQ(bytes::toString(stack.received), sha256(data));
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// Behind a router that clamps the MSS for a narrower path, the kernel's SYN-ACK announces 1200 and
// the path drops any larger packet: every segment we send keeps to the MSS, or nothing arrives.
TEST(NetnsUserspaceTCP, UploadKeepsToTheKernelsClampedMSS) {
    auto why = withTunLink([](int tun) {
        constexpr uint16_t port = 7011;
        constexpr size_t clamp = 1200;
        auto listener = KernelSocket::listenOn(port, 0, clamp);
        Bytes heard;
        auto server = digestServer(listener, heard);
        auto data = randomBytes(4 << 20, 18);
        size_t largest = 0;  // on the asio thread
        StackSide stack(tun, StackOptions{.remotePort = port, .dropSent = [&](const TCPSegment& s) {
                                              largest = std::max(largest, s.payload.size());
                                              return s.payload.size() > clamp;
                                          }});
        stack.onEstablished = [&data](UserspaceTCPConnection& c) {
            c.send(data);
            c.close();
        };
        stack.start();
        EXPECT_EQ(stack.waitForClose(30s), "");
        server.join();
        EXPECT_EQ(heard.size(), data.size());
        EXPECT_EQ(bytes::toString(stack.received), sha256(data));
        EXPECT_EQ(largest, clamp);
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The link goes dark for 12 s in the middle of an echo, longer than the kernel's first few
// timeouts: both sides back off, the first resends after it get through, and every byte arrives
// both ways with a clean close.
TEST(NetnsUserspaceTCP, EchoRidesOutATwelveSecondOutage) {
    auto why = withTunLink([](int tun) {
        constexpr uint16_t port = 7009;
        auto listener = KernelSocket::listenOn(port);
        std::string problem;
        auto server = echoServer(listener, problem);
        auto data = randomBytes(2 << 20, 16);
        StackSide stack(tun, StackOptions{.remotePort = port});
        std::promise<void> dark;
        stack.onEstablished = [&](UserspaceTCPConnection& c) {
            c.send(std::span(data).first(1 << 20));
        };
        bool sentRest = false;
        stack.onData = [&](UserspaceTCPConnection& c, std::span<const uint8_t>) {
            // Half of it has come back: the rest goes, and the link fails under it.
            if (sentRest || stack.received.size() < (1u << 20)) return;
            sentRest = true;
            c.send(std::span(data).subspan(1 << 20));
            c.close();
            stack.outage = true;
            dark.set_value();
        };
        stack.start();
        ASSERT_EQ(dark.get_future().wait_for(60s), std::future_status::ready);
        std::this_thread::sleep_for(12s);  // the outage itself, not a wait for something
        stack.outage = false;
        EXPECT_EQ(stack.waitForClose(), "");
        server.join();
        EXPECT_EQ(problem, "");
        EXPECT_EQ(stack.received.size(), data.size());
        EXPECT_EQ(sha256(stack.received), sha256(data));
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// Window scaling against the kernel: it takes our shift (5, for the 1 MiB receive queue) from our
// SYN, and each side's window passes 64 KiB during a 4 MiB echo, the kernel's as its receive
// buffer grows and ours as we advertise it.
TEST(NetnsUserspaceTCP, WindowScaleIsInUseBothWays) {
    auto why = withTunLink([](int tun) {
        constexpr uint16_t port = 7010;
        auto listener = KernelSocket::listenOn(port);
        std::string problem;
        tcp_info info{};
        auto server = echoServer(listener, problem, [&info](int fd) {
            socklen_t length = sizeof info;
            ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
        });
        auto data = randomBytes(4 << 20, 17);
        std::atomic<uint32_t> largestAdvertised{0};
        StackSide stack(tun, StackOptions{.remotePort = port, .dropSent = [&](const TCPSegment& s) {
                                              if (!s.flags.contains(TCPFlags::SYN))
                                                  largestAdvertised = std::max<uint32_t>(largestAdvertised,
                                                                                         uint32_t{s.window} << 5);
                                              return false;
                                          }});
        uint32_t largestOffered = 0;
        stack.onEstablished = [&](UserspaceTCPConnection& c) {
            c.send(data);
            c.close();
        };
        stack.onData = [&](UserspaceTCPConnection& c, std::span<const uint8_t>) {
            largestOffered = std::max(largestOffered, c.sndWnd());
        };
        stack.start();
        EXPECT_EQ(stack.waitForClose(), "");
        server.join();
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(info.tcpi_options & TCPI_OPT_WSCALE);
        EXPECT_EQ(info.tcpi_snd_wscale, 5);
        EXPECT_GT(largestOffered, 65535u) << "the kernel's window";
        EXPECT_GT(largestAdvertised, 65535u) << "our window";
        EXPECT_EQ(sha256(stack.received), sha256(data));
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

TEST(NetnsUserspaceTCP, KernelHalfClosesFirst) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7004);
        Bytes heard;
        bool heardEnd = false;
        std::thread server([&] {
            auto c = listener.accept();
            if (c.fd() < 0) return;
            c.writeAll(bytes::fromString("greeting"));
            c.shutdownWrite();
            heardEnd = c.readToEnd(heard);
        });
        StackSide stack(tun, StackOptions{.remotePort = 7004});
        stack.onData = [](UserspaceTCPConnection& c, std::span<const uint8_t> bytes) {
            if (!bytes.empty()) return;
            // Our direction is still open after the kernel's end of stream.
            c.send(bytes::fromString("reply after your end"));
            c.close();
        };
        stack.start();
        EXPECT_EQ(stack.waitForClose(), "");
        server.join();
        EXPECT_EQ(bytes::toString(stack.received), "greeting");
        EXPECT_EQ(stack.statesAtEndOfStream, std::vector<TCPState>{TCPState::closeWait});
        EXPECT_TRUE(heardEnd);
        EXPECT_EQ(bytes::toString(heard), "reply after your end");
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The kernel ends its side as soon as it has accepted, while part of what we sent, or only our
// FIN, is still lost on the way: its FIN reaches us before our data and FIN are acknowledged. The
// segments stay lost until we have seen that FIN, then the resends must bring everything over.
TEST(NetnsUserspaceTCP, KernelsFinBeforeOurDataIsAcknowledged) {
    auto why = withTunLink([](int tun) {
        struct Case {
            const char* what;
            bool dropData;  // else only the FIN is held back
            uint16_t port;
        } cases[] = {{"front data segment lost", true, 7007}, {"our FIN lost", false, 7008}};
        for (const auto& c : cases) {
            auto listener = KernelSocket::listenOn(c.port);
            Bytes heard;
            bool heardEnd = false;
            std::thread server([&] {
                auto k = listener.accept();
                if (k.fd() < 0) return;
                k.shutdownWrite();
                heardEnd = k.readToEnd(heard);
            });
            // Within the first congestion window, so that our FIN is out with the data.
            auto data = randomBytes(12000, 15);
            std::atomic<bool> peerFinished{false};
            uint32_t front = 0;
            StackOptions options{.remotePort = c.port};
            options.dropSent = [&, dropData = c.dropData](const TCPSegment& s) {
                if (peerFinished) return false;
                return dropData ? s.sequenceNumber == front && !s.payload.empty() : s.flags.contains(TCPFlags::FIN);
            };
            StackSide stack(tun, options);
            stack.onEstablished = [&](UserspaceTCPConnection& conn) {
                front = conn.sndNxt();
                conn.send(data);
                conn.close();
            };
            stack.onData = [&](UserspaceTCPConnection&, std::span<const uint8_t> bytes) {
                if (bytes.empty()) peerFinished = true;
            };
            stack.start();
            EXPECT_EQ(stack.waitForClose(30s), "") << c.what;
            server.join();
            EXPECT_TRUE(heardEnd) << c.what;
            EXPECT_EQ(sha256(heard), sha256(data)) << c.what;
            EXPECT_EQ(stack.statesAtEndOfStream, std::vector<TCPState>{TCPState::closing}) << c.what;
        }
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

TEST(NetnsUserspaceTCP, ClosedPortResets) {
    auto why = withTunLink([](int tun) {
        StackSide stack(tun, StackOptions{.remotePort = 7005});
        stack.start();
        EXPECT_EQ(stack.waitForClose(), "Peer reset the connection");
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A peer that does not read fills its small receive buffer and closes the window; when it reads
// again the transfer resumes.
TEST(NetnsUserspaceTCP, ZeroWindowThenTheTransferResumes) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7006, 4096);
        auto data = randomBytes(512 << 10, 14);
        StackSide stack(tun, StackOptions{.remotePort = 7006});
        auto zeroWindow = stack.sawZeroWindow.get_future();
        Bytes heard;
        bool heardEnd = false, windowClosed = false;
        std::thread server([&] {
            auto c = listener.accept();
            if (c.fd() < 0) return;
            windowClosed = zeroWindow.wait_for(60s) == std::future_status::ready;
            std::this_thread::sleep_for(1500ms);  // let the stack wait a while on the closed window
            heardEnd = c.readToEnd(heard);
            if (heardEnd) c.writeAll(bytes::fromString(sha256(heard)));
        });
        stack.onEstablished = [&data](UserspaceTCPConnection& c) {
            c.send(data);
            c.close();
        };
        stack.start();
        EXPECT_EQ(stack.waitForClose(), "");
        server.join();
        EXPECT_TRUE(windowClosed);
        EXPECT_TRUE(heardEnd);
        EXPECT_EQ(heard.size(), data.size());
        EXPECT_EQ(bytes::toString(stack.received), sha256(data));
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The kernel sends into our receive queue while nobody drains it: our window closes, and the
// kernel's probes of it are answered. When the queue drains, our window update is lost on the
// way; the answer to the kernel's next probe opens the window instead, and every byte arrives.
TEST(NetnsUserspaceTCP, TheKernelProbesOurClosedWindowAndTheAnswerReopensIt) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7007);
        auto data = randomBytes(1 << 20, 15);
        std::thread server([&] {
            auto c = listener.accept();
            if (c.fd() >= 0) c.writeAll(data);
        });
        constexpr size_t limit = 256 << 10;
        bool dropOpening = false, draining = false;  // on the asio thread
        StackSide stack(tun, StackOptions{.remotePort = 7007,
                                          .dropSent = [&](const TCPSegment& s) {
                                              return dropOpening && s.payload.empty() && s.window > 0;
                                          },
                                          .receiveQueueLimit = limit,
                                          .consumeAtOnce = false});
        stack.onData = [&](UserspaceTCPConnection& c, std::span<const uint8_t> bytes) {
            if (bytes.empty()) c.close();
            if (draining) c.consumed(bytes.size());
        };
        stack.start();
        size_t queued = 0;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             queued < limit && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
            stack.run([&](UserspaceTCPConnection& c) { queued = c.receiveQueued(); });
        // A little past the limit: the window's steps of the scale are rounded up, never back.
        ASSERT_GE(queued, limit) << "the queue did not fill";
        EXPECT_LT(queued - limit, limit / 64);
        std::this_thread::sleep_for(1s);
        const int probesWhileClosed = stack.probes;
        EXPECT_GE(probesWhileClosed, 1) << "the kernel did not probe our closed window";
        stack.run([&](UserspaceTCPConnection& c) {
            EXPECT_EQ(c.receiveWindow(), 0);
            dropOpening = true;
            c.consumed(c.receiveQueued());  // its window update goes nowhere
            dropOpening = false;
            draining = true;
        });
        EXPECT_EQ(stack.waitForClose(60s), "");
        server.join();
        EXPECT_GT(stack.probes, probesWhileClosed) << "the window opened without a probe";
        EXPECT_EQ(stack.received.size(), data.size());
        EXPECT_EQ(sha256(stack.received), sha256(data));
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

}  // namespace
}  // namespace tirko
