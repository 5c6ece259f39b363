// The forwarder with real local clients: a router over a TUN link in a network namespace of the
// test's own, kernel services on the link's far side (198.18.50.1) and clients on 127.0.0.1.

#include "scriptednet/port_forwarder.hpp"

#include "kit/net/net_namespace.hpp"
#include "runtime/async_queue.hpp"
#include "scriptednet/ip_router.hpp"
#include "scriptednet/scripted_runner.hpp"
#include "scriptednet/tcp_peer.hpp"
#include "scriptednet/tun_device.hpp"
#include "kit/core/virtual_timers.hpp"
#include "support/log.hpp"
#include "kit/core/privileged.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <future>
#include <string>
#include <thread>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Present when the undefined-behaviour sanitizer checks virtual calls (it stops at the first fault).
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));

namespace tirko {
namespace {

using namespace std::chrono_literals;

using testing::kernelAddress;
using testing::KernelSocket;
using testing::stackAddress;
using testing::withTunLink;

// --- the gate on its own ------------------------------------------------------------------------

TEST(ContinuationGate, LetsWaitersThroughBeforeAndAfterItOpensAndOpeningTwiceIsHarmless) {
    asio::io_context io;
    ContinuationGate gate;
    int through = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await gate.wait();
        ++through;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();
    EXPECT_EQ(through, 0);
    gate.open();
    io.restart();
    io.poll();
    EXPECT_EQ(through, 2);
    gate.open();
    asio::co_spawn(io, waiter(), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(through, 3);
    EXPECT_TRUE(gate.isOpen());
}

class NullTransport : public PacketTransport {
public:
    asio::awaitable<std::optional<Bytes>> readPacket() override { co_return std::nullopt; }
    asio::awaitable<void> writePacket(Bytes) override { co_return; }
    void close() override {}
};

TEST(PortForwarder, StartWithoutAListenerFails) {
    asio::io_context io;
    auto router = IPRouter::create(io.get_executor(), std::make_shared<NullTransport>(), stackAddress);
    auto forwarder = std::make_shared<PortForwarder>(kernelAddress, 80, router);
    auto result = asio::co_spawn(io, forwarder->start(), asio::use_future);
    io.run();
    try {
        result.get();
        ADD_FAILURE() << "start() succeeded";
    } catch (const PortForwardError& e) {
        EXPECT_EQ(e.description(), "Port forwarder not initialised");
    }
}

// The tunnel as a queue of inbound packets and a list of written ones; the test plays the peer.
class ScriptedTransport : public PacketTransport {
public:
    asio::awaitable<std::optional<Bytes>> readPacket() override {
        auto pop = inbound->pop();
        co_return co_await std::move(pop);
    }
    asio::awaitable<void> writePacket(Bytes packet) override {
        written.push_back(std::move(packet));
        co_return;
    }
    void close() override {}

    std::shared_ptr<runtime::AsyncQueue<std::optional<Bytes>>> inbound =
        std::make_shared<runtime::AsyncQueue<std::optional<Bytes>>>(
            std::make_exception_ptr(std::runtime_error("read cancelled")));
    std::vector<Bytes> written;
};

// A forwarder to kernelAddress:80 over a ScriptedTransport, the remote played by the test: our side
// starts its sequence at ourISS, and nothing is ever resent.
struct HandPlayedRemote {
    static constexpr uint32_t ourISS = 1000, peerISS = 90000;

    explicit HandPlayedRemote(size_t sendQueueLimit) {
        IPRouterOptions options;
        options.timers = std::make_shared<testing::VirtualTimers>();
        options.initialSequenceNumber = [] { return ourISS; };
        options.sendQueueLimit = sendQueueLimit;
        router = IPRouter::create(io.get_executor(), transport, stackAddress, options);
        router->start();
        forwarder = std::make_shared<PortForwarder>(kernelAddress, 80, router);
        forwarder->listener = PortForwarder::makeListener(router, 0);
        auto started = asio::co_spawn(router->queue(), forwarder->start(), asio::use_future);
        io.poll();
        started.get();
    }

    // Stops everything as a run's end does; true once no task of it is left waiting.
    bool endsWithNothingLeft() {
        asio::post(router->queue(), [forwarder = forwarder, router = router] {
            forwarder->cancelListener();
            router->stop();
        });
        forwarder.reset();
        router.reset();
        io.run_for(10s);
        return io.stopped();
    }

    asio::io_context io;
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<IPRouter> router;
    std::shared_ptr<PortForwarder> forwarder;
};

// A peer that takes a little and then acknowledges nothing: the bridge stops reading the client
// once the connection's send queue is full, so the client's writes block. A reset while the
// bridge waits for room ends it, and with it every task of the connection: the context runs out
// of work.
TEST(PortForwarder, AResetWhileTheSendQueueIsFullEndsTheBridge) {
    constexpr size_t clientBytes = 16 << 20;
    HandPlayedRemote remote(64 << 10);
    constexpr uint32_t ourISS = HandPlayedRemote::ourISS, peerISS = HandPlayedRemote::peerISS;
    auto& io = remote.io;
    auto& transport = remote.transport;
    auto& router = remote.router;
    auto& forwarder = remote.forwarder;

    auto client = KernelSocket::connectTo(0x7F000001, forwarder->localPort());
    ASSERT_EQ(::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK), 0);
    // Written sent segments since the last call, parsed.
    auto sent = [&] {
        std::vector<testing::SentSegment> segments;
        for (const auto& packet : std::exchange(transport->written, {}))
            if (auto parsed = testing::parseSent(packet)) segments.push_back(std::move(*parsed));
        return segments;
    };
    auto deliver = [&](uint16_t port, uint32_t sequence, uint32_t ack, TCPFlags flags, uint16_t window) {
        transport->inbound->push(buildTCPPacket(kernelAddress, stackAddress, 80, port, sequence, ack, flags, window,
                                                {}, std::nullopt, 0));
        io.poll();
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<testing::SentSegment> syn;
    while (syn.empty() && std::chrono::steady_clock::now() < until) {
        io.poll();
        syn = sent();
    }
    ASSERT_EQ(syn.size(), 1u);
    const uint16_t port = syn[0].segment.sourcePort;
    deliver(port, peerISS, ourISS + 1, TCPFlags::SYN | TCPFlags::ACK, 2760);

    // The client writes until its socket takes no more and the bridge has nothing left to do.
    Bytes chunk(64 << 10, 0x42);
    size_t written = 0;
    bool blocked = false;
    while (written < clientBytes && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) written += static_cast<size_t>(n);
        const bool full = n < 0 && errno == EAGAIN;
        if (io.poll() == 0 && full) {
            blocked = true;
            break;
        }
    }
    EXPECT_TRUE(blocked) << "the client wrote " << written << " bytes unhindered";
    size_t payload = 0;
    for (const auto& segment : sent()) payload += segment.segment.payload.size();
    EXPECT_EQ(payload, 2760u) << "the peer's window";

    deliver(port, peerISS + 1, ourISS + 1, TCPFlags::RST, 0);
    EXPECT_EQ(router->connectionCount(), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);

    EXPECT_TRUE(remote.endsWithNothingLeft()) << "a task still waits";
}

// At the end of a run the forwarder waits only while a bridge owes the remote something its client
// wrote. The test plays the remote, acknowledging by hand; nothing is ever resent.
TEST(PortForwarder, AtTheEndOfARunBridgesAreWaitedForOnlyWhileTheyOweTheRemote) {
    constexpr size_t limit = 2000;
    HandPlayedRemote remote(limit);
    constexpr uint32_t ourISS = HandPlayedRemote::ourISS, peerISS = HandPlayedRemote::peerISS;
    auto& io = remote.io;
    auto& transport = remote.transport;
    auto& forwarder = remote.forwarder;
    auto& router = remote.router;

    // What our side sent, by local port: the ports in order of their SYNs, and the payload bytes.
    std::vector<uint16_t> ports;
    std::map<uint16_t, size_t> payload;
    std::map<uint16_t, bool> fin;
    auto runUntil = [&](const std::function<bool()>& what, std::chrono::milliseconds patience = 10s) {
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            io.poll();
            for (const auto& packet : std::exchange(transport->written, {})) {
                auto sent = testing::parseSent(packet);
                if (!sent) continue;
                const uint16_t port = sent->segment.sourcePort;
                if (sent->segment.flags.contains(TCPFlags::SYN)) ports.push_back(port);
                payload[port] += sent->segment.payload.size();
                if (sent->segment.flags.contains(TCPFlags::FIN)) fin[port] = true;
            }
            if (what() || std::chrono::steady_clock::now() >= until) return what();
            std::this_thread::sleep_for(1ms);
        }
    };
    auto deliver = [&](uint16_t port, uint32_t ack, TCPFlags flags = TCPFlags::ACK) {
        transport->inbound->push(buildTCPPacket(kernelAddress, stackAddress, 80, port,
                                                flags.contains(TCPFlags::SYN) ? peerISS : peerISS + 1, ack, flags,
                                                65535, {}, std::nullopt, 0));
        io.poll();
    };
    // A client through an established bridge; its tunnel-side port.
    auto connect = [&](KernelSocket& client) {
        const size_t before = ports.size();
        client = KernelSocket::connectTo(0x7F000001, forwarder->localPort());
        EXPECT_TRUE(runUntil([&] { return ports.size() > before; }));
        if (ports.size() == before) return uint16_t{0};
        deliver(ports.back(), ourISS + 1, TCPFlags::SYN | TCPFlags::ACK);
        return ports.back();
    };
    auto settle = [&] {
        auto settled = std::make_shared<bool>(false);
        asio::post(router->queue(), [forwarder, settled] {
            PortForwarder::whenBridgesSettled({forwarder}, [settled] { *settled = true; });
        });
        return settled;
    };
    auto brief = 200ms;

    auto settled = settle();
    EXPECT_TRUE(runUntil([&] { return *settled; })) << "no bridge";

    KernelSocket idle;
    const uint16_t idlePort = connect(idle);
    idle.writeAll("idle");
    ASSERT_TRUE(runUntil([&] { return payload[idlePort] == 4; }));
    deliver(idlePort, ourISS + 5);
    settled = settle();
    EXPECT_TRUE(runUntil([&] { return *settled; })) << "an open client whose bytes were all acknowledged";

    // More than the send queue takes: the rest waits in the client's socket while it stays open.
    KernelSocket busy;
    const uint16_t busyPort = connect(busy);
    Bytes bulk(3 * limit, 0x5A);
    busy.writeAll(bulk);
    ASSERT_TRUE(runUntil([&] { return payload[busyPort] == limit; }));
    settled = settle();
    EXPECT_FALSE(runUntil([&] { return *settled; }, brief)) << "bytes still in the client's socket";
    while (payload[busyPort] < bulk.size() && !*settled) {
        const size_t sent = payload[busyPort];
        deliver(busyPort, ourISS + 1 + static_cast<uint32_t>(sent));
        EXPECT_FALSE(*settled) << sent << " bytes acknowledged";
        runUntil([&] { return payload[busyPort] > sent; }, brief);
    }
    deliver(busyPort, ourISS + 1 + static_cast<uint32_t>(bulk.size()));
    EXPECT_TRUE(runUntil([&] { return *settled; })) << "the open client's bytes all acknowledged";

    KernelSocket ending;
    const uint16_t endingPort = connect(ending);
    ending.writeAll("tail");
    ending.shutdownWrite();
    ASSERT_TRUE(runUntil([&] { return fin[endingPort]; }));
    settled = settle();
    EXPECT_FALSE(runUntil([&] { return *settled; }, brief)) << "nothing acknowledged";
    deliver(endingPort, ourISS + 5);
    EXPECT_FALSE(runUntil([&] { return *settled; }, brief)) << "the bytes acknowledged, not the FIN";
    deliver(endingPort, ourISS + 6);
    EXPECT_TRUE(runUntil([&] { return *settled; })) << "the FIN acknowledged";

    EXPECT_TRUE(remote.endsWithNothingLeft()) << "a task still waits";
}

// --- through a TUN link ---------------------------------------------------------------------------

// Everything up to the end of the stream as text, or "<error>" after what came.
std::string readToEnd(KernelSocket& socket) {
    Bytes got;
    bool ended = socket.readToEnd(got);
    return bytes::toString(got) + (ended ? "" : "<error>");
}

KernelSocket connectLocal(uint16_t port) { return KernelSocket::connectTo(0x7F000001, port); }

// A router and one forwarder to 198.18.50.1:`remotePort`, on an asio thread in the namespace.
class ForwardRun {
public:
    ForwardRun(int tunFd, uint16_t remotePort, std::shared_ptr<testing::LinkImpairment> impairment = nullptr,
               IPRouterOptions options = {}) {
        auto link = std::make_shared<SSLVPNFamilyPacketTransport>(
            std::make_shared<testing::TunEngine>(tunFd, "", std::move(impairment)));
        router_ = IPRouter::create(io_.get_executor(), std::move(link), stackAddress, std::move(options));
        router_->start();
        forwarder_ = std::make_shared<PortForwarder>(kernelAddress, remotePort, router_);
        forwarder_->listener = PortForwarder::makeListener(router_, 0);
        thread_ = std::thread([this] { io_.run(); });
        auto started = asio::co_spawn(router_->queue(), forwarder_->start(), asio::use_future);
        started.get();
    }
    ~ForwardRun() { stop(); }

    uint16_t localPort() const { return forwarder_->localPort(); }

    void stop() {
        if (!thread_.joinable()) return;
        asio::post(router_->queue(), [this] { forwarder_->cancelListener(); });
        router_->stop();
        // Let the resets go out and the loops end on their own; stop the context only if they don't.
        work_.reset();
        auto joined = std::async(std::launch::async, [this] { thread_.join(); });
        if (joined.wait_for(10s) != std::future_status::ready) io_.stop();
        joined.wait();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<IPRouter> router_;
    std::shared_ptr<PortForwarder> forwarder_;
    std::thread thread_;
};

TEST(NetnsPortForwarder, EchoesThroughTheTunnelWithHalfCloseFromTheClient) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7100);
        std::thread echo([&listener] {
            auto c = listener.accept();
            ASSERT_GE(c.fd(), 0);
            std::string got = readToEnd(c);
            EXPECT_TRUE(c.writeAll(got));
            c.shutdownWrite();
            c.close();
        });
        log::Capture capture;
        ForwardRun run(tun, 7100);
        EXPECT_NE(run.localPort(), 0);
        EXPECT_TRUE(capture.contains("port-forward 127.0.0.1:" + std::to_string(run.localPort()) +
                                     " → 198.18.50.1:7100"));
        // Written at once, before the tunnel side is up: the bytes wait and arrive in order.
        auto client = connectLocal(run.localPort());
        EXPECT_TRUE(client.writeAll("ping\n"));
        client.shutdownWrite();
        EXPECT_EQ(readToEnd(client), "ping\n");
        client.close();
        echo.join();
        listener.close();
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

TEST(NetnsPortForwarder, TheServerClosesFirstAndTheClientCanStillSend) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7101);
        std::string serverGot;
        std::thread server([&] {
            auto c = listener.accept();
            ASSERT_GE(c.fd(), 0);
            EXPECT_TRUE(c.writeAll("hello\n"));
            c.shutdownWrite();
            serverGot = readToEnd(c);
            c.close();
        });
        ForwardRun run(tun, 7101);
        auto client = connectLocal(run.localPort());
        EXPECT_EQ(readToEnd(client), "hello\n");
        EXPECT_TRUE(client.writeAll("bye\n"));
        client.close();
        server.join();
        EXPECT_EQ(serverGot, "bye\n");
        listener.close();
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

TEST(NetnsPortForwarder, TwoClientsGetTwoTunnelConnectionsAndStopDropsThem) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7102);
        ForwardRun run(tun, 7102);
        auto first = connectLocal(run.localPort());
        uint16_t firstPort = 0, secondPort = 0;
        auto a = listener.accept(30s, &firstPort);
        auto second = connectLocal(run.localPort());
        auto b = listener.accept(30s, &secondPort);
        ASSERT_GE(a.fd(), 0);
        ASSERT_GE(b.fd(), 0);
        EXPECT_GE(firstPort, IPRouter::firstEphemeralPort);
        EXPECT_EQ(secondPort, firstPort == 65535 ? IPRouter::firstEphemeralPort : firstPort + 1);

        EXPECT_TRUE(a.writeAll("one"));
        EXPECT_TRUE(b.writeAll("two"));
        std::array<char, 8> buffer{};
        EXPECT_EQ(::recv(first.fd(), buffer.data(), buffer.size(), 0), 3);
        EXPECT_EQ(std::string(buffer.data(), 3), "one");
        EXPECT_EQ(::recv(second.fd(), buffer.data(), buffer.size(), 0), 3);
        EXPECT_EQ(std::string(buffer.data(), 3), "two");

        // The router's stop resets the tunnel side and both clients.
        run.stop();
        EXPECT_EQ(readToEnd(first), "<error>");
        EXPECT_EQ(readToEnd(second), "<error>");
        EXPECT_EQ(readToEnd(a), "<error>") << "the kernel's side sees the reset";
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A tunnel-side connection that ends with an error drops the local client with a reset: it reads
// an error after what came, never an end of stream it would take for a complete reply.
TEST(NetnsPortForwarder, TunnelSideFailureResetsTheLocalClient) {
    auto why = withTunLink([](int tun) {
        struct Case {
            const char* what;
            uint16_t port;
            std::function<void(KernelSocket& server, KernelSocket& client, testing::LinkImpairment& link)> fail;
        } cases[] = {
            {"the peer resets", 7103,
             [](KernelSocket& server, KernelSocket&, testing::LinkImpairment&) {
                 linger abortive{1, 0};
                 ::setsockopt(server.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                 server.close();
             }},
            {"the tunnel fails", 7104,
             [](KernelSocket& server, KernelSocket&, testing::LinkImpairment& link) {
                 link.failReads = true;
                 server.writeAll("lost");  // the read that brings it fails
             }},
            {"the peer falls silent", 7105,
             [](KernelSocket&, KernelSocket& client, testing::LinkImpairment& link) {
                 link.blackHole = true;
                 client.writeAll("never acknowledged");
             }},
        };
        for (const auto& c : cases) {
            auto listener = KernelSocket::listenOn(c.port);
            auto link = std::make_shared<testing::LinkImpairment>();
            // A silent peer is given up on after a few seconds here, not after the production 100.
            IPRouterOptions options;
            options.timing.giveUpAfter = 3s;
            ForwardRun run(tun, c.port, link, options);
            auto client = connectLocal(run.localPort());
            auto server = listener.accept();
            ASSERT_GE(server.fd(), 0) << c.what;
            EXPECT_TRUE(server.writeAll("partial")) << c.what;
            std::array<char, 7> first{};
            EXPECT_EQ(::recv(client.fd(), first.data(), first.size(), MSG_WAITALL), 7) << c.what;
            c.fail(server, client, *link);
            EXPECT_EQ(readToEnd(client), "<error>") << c.what;
            EXPECT_EQ(errno, ECONNRESET) << c.what;
        }
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The server answers a half-closed request with a few MiB and closes at once, while the client
// has a small receive buffer and starts reading late: what the forwarder still holds for it must
// all reach it before its end of stream.
TEST(NetnsPortForwarder, EveryQueuedByteReachesALateReaderBeforeTheEnd) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7106);
        Bytes reply(4 << 20);
        RAND_bytes(reply.data(), static_cast<int>(reply.size()));
        std::thread server([&] {
            auto c = listener.accept();
            ASSERT_GE(c.fd(), 0);
            EXPECT_EQ(readToEnd(c), "get");
            EXPECT_TRUE(c.writeAll(reply));
        });
        ForwardRun run(tun, 7106);
        KernelSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = 16384;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        auto to = testing::socketAddress(0x7F000001, run.localPort());
        ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_TRUE(client.writeAll("get"));
        client.shutdownWrite();
        server.join();  // the server has written everything and closed
        std::this_thread::sleep_for(1s);
        Bytes got;
        EXPECT_TRUE(client.readToEnd(got));
        EXPECT_EQ(got.size(), reply.size());
        EXPECT_TRUE(got == reply);
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A "Vm..." figure of /proc/self/status, in bytes.
size_t processMemory(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) << 10;
    return 0;
}

// The address sanitizer keeps freed blocks in quarantine (hundreds of MiB) and the thread
// sanitizer keeps shadow memory and its own allocator's caches, so there the process's peak says
// nothing about the forwarder's queues.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool peakMemoryShowsTheQueues = false;
#else
constexpr bool peakMemoryShowsTheQueues = true;
#endif

// The kernel sends 64 MiB as fast as it can to a local client that reads a little and then pauses:
// the forwarder's queue towards the client stays bounded (the sender is held back, and the
// process's peak memory grows by little more than that bound), and every byte arrives once the
// client reads on.
TEST(NetnsPortForwarder, ASlowReaderHoldsTheSenderBackAndLosesNothing) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7107);
        Bytes reply(64 << 20);
        RAND_bytes(reply.data(), static_cast<int>(reply.size()));
        std::array<uint8_t, 32> expected{};
        SHA256(reply.data(), reply.size(), expected.data());
        std::atomic<bool> sent{false};
        std::thread server([&] {
            auto c = listener.accept();
            ASSERT_GE(c.fd(), 0);
            EXPECT_TRUE(c.writeAll(reply));
            sent = true;
        });
        ForwardRun run(tun, 7107);
        const size_t before = processMemory("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        auto client = connectLocal(run.localPort());

        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
        size_t got = 0;
        std::vector<uint8_t> buffer(1 << 16);
        auto readUpTo = [&](size_t total) {
            while (got < total) {
                const ssize_t n = ::recv(client.fd(), buffer.data(), std::min(buffer.size(), total - got), 0);
                if (n <= 0) return;
                EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<size_t>(n));
                got += static_cast<size_t>(n);
            }
        };
        readUpTo(1 << 20);
        std::this_thread::sleep_for(3s);  // the pause
        EXPECT_FALSE(sent) << "the sender was not held back";
        readUpTo(reply.size());
        const size_t growth = processMemory("VmHWM") - before;
        std::array<uint8_t, 32> digest{};
        EVP_DigestFinal_ex(hash.get(), digest.data(), nullptr);
        uint8_t extra = 0;
        EXPECT_EQ(::recv(client.fd(), &extra, 1, 0), 0) << "the end of the stream follows the last byte";
        server.join();
        EXPECT_EQ(got, reply.size());
        EXPECT_EQ(digest, expected);
        if (peakMemoryShowsTheQueues) {
            EXPECT_LT(growth, size_t{4} << 20) << "the queue's bound is " << UserspaceTCPConnection::defaultReceiveQueueLimit;
        }
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The other way: a local client writes 32 MiB as fast as it can to a kernel receiver that reads a
// little and then pauses. The forwarder stops reading the client while the connection's send queue
// is full, so the client is held back and the process's peak memory grows by a few times the
// queue's bound, not with the upload; every byte arrives once the receiver reads on, and then the end of the stream.
TEST(NetnsPortForwarder, ASlowReceiverHoldsTheWriterBackAndLosesNothing) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7109);
        Bytes upload(32 << 20);
        RAND_bytes(upload.data(), static_cast<int>(upload.size()));
        std::array<uint8_t, 32> expected{};
        SHA256(upload.data(), upload.size(), expected.data());
        std::promise<void> pausing;
        size_t got = 0;
        bool ended = false;
        std::array<uint8_t, 32> digest{};
        std::thread receiver([&] {
            auto c = listener.accept();
            if (c.fd() < 0) {
                ADD_FAILURE() << "no connection";
                return pausing.set_value();
            }
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
            std::vector<uint8_t> buffer(1 << 16);
            bool paused = false;
            for (;;) {
                const ssize_t n = ::recv(c.fd(), buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    ended = n == 0;
                    break;
                }
                EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<size_t>(n));
                got += static_cast<size_t>(n);
                if (!paused && got >= (1 << 20)) {
                    paused = true;
                    pausing.set_value();
                    std::this_thread::sleep_for(3s);
                }
            }
            EVP_DigestFinal_ex(hash.get(), digest.data(), nullptr);
        });
        ForwardRun run(tun, 7109);
        const size_t before = processMemory("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        auto client = connectLocal(run.localPort());
        std::atomic<bool> written{false};
        std::thread writer([&] {
            EXPECT_TRUE(client.writeAll(upload));
            client.shutdownWrite();
            written = true;
        });
        pausing.get_future().wait();
        std::this_thread::sleep_for(2s);
        EXPECT_FALSE(written) << "the writer was not held back";
        writer.join();
        receiver.join();
        const size_t growth = processMemory("VmHWM") - before;
        EXPECT_EQ(got, upload.size());
        EXPECT_EQ(digest, expected);
        EXPECT_TRUE(ended) << "the end of the stream follows the last byte";
        // The send buffer keeps acknowledged bytes in front until they are half of it, so it takes up
        // to twice the bound, and more for a moment while it grows.
        if (peakMemoryShowsTheQueues) {
            EXPECT_LT(growth, size_t{8} << 20) << "the send queue's bound is " << UserspaceTCPConnection::defaultSendQueueLimit;
        }
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A client that leaves after the first bytes: what the tunnel side still brings is dropped, yet
// counts as passed on, so the server is never held back by a queue nobody will read and both
// directions end cleanly.
TEST(NetnsPortForwarder, WhatAClientThatLeftCannotTakeIsDroppedWithoutHoldingTheServer) {
    auto why = withTunLink([](int tun) {
        auto listener = KernelSocket::listenOn(7108);
        Bytes reply(8 << 20, 0x5A);
        std::promise<std::string> served;
        auto outcome = served.get_future();
        std::thread server([&] {
            auto c = listener.accept();
            if (c.fd() < 0) return served.set_value("no connection");
            if (!c.writeAll(reply)) return served.set_value("the write failed");
            Bytes rest;
            served.set_value(c.readToEnd(rest) ? "" : "no clean end");
        });
        ForwardRun run(tun, 7108);
        {
            auto client = connectLocal(run.localPort());
            std::array<uint8_t, 100> first{};
            EXPECT_EQ(::recv(client.fd(), first.data(), first.size(), MSG_WAITALL), 100);
        }  // gone, with most of the reply unread
        const bool ended = outcome.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the server was held back";
        if (!ended) run.stop();  // its reset frees the server's write
        server.join();
        if (ended) {
            EXPECT_EQ(outcome.get(), "");
        }
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

bool sanitizerChecksVirtualCalls() { return &__ubsan_handle_dynamic_type_cache_miss_abort != nullptr; }

// Out of descriptors, an accept fails; the listener logs it once, rests and then takes the client
// that waited.
TEST(PortForwarder, AcceptFailureIsLoggedAndTheListenerGoesOn) {
    if (sanitizerChecksVirtualCalls())
        GTEST_SKIP() << "the undefined-behaviour sanitizer reads an object's vtable only after opening a pipe, "
                        "which the full descriptor table refuses: it reports every such call as an invalid vptr";
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto router = IPRouter::create(io.get_executor(), std::make_shared<NullTransport>(), stackAddress);
    auto forwarder = std::make_shared<PortForwarder>(kernelAddress, 80, router);
    forwarder->listener = PortForwarder::makeListener(router, 0);
    auto started = asio::co_spawn(router->queue(), forwarder->start(), asio::use_future);
    std::thread thread([&] { io.run(); });
    started.get();
    log::Capture capture;

    KernelSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // every lower descriptor is taken
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto to = testing::socketAddress(0x7F000001, forwarder->localPort());
    const int connected = ::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!capture.contains("accept failed") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.ScriptedNet.PortForward").size(), 1u);
    EXPECT_TRUE(capture.contains("accept failed: Too many open files"));

    auto opened = [&] {
        std::promise<size_t> count;
        asio::post(router->queue(), [&] { count.set_value(router->connectionCount()); });
        return count.get_future().get();
    };
    while (opened() == 0 && std::chrono::steady_clock::now() < until + 10s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(opened(), 1u);
    asio::post(router->queue(), [&] { forwarder->cancelListener(); });
    router->stop();
    work.reset();
    thread.join();
}

}  // namespace
}  // namespace tirko

#pragma GCC diagnostic pop
