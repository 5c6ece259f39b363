// Command runs through a TUN link in a network namespace of the test's own: the kernel on the far
// side of the link plays the gateway and serves HTTP and echo, real curl and nc reach them through
// the forwards, the router and the userspace TCP.

#include "scriptednet/scripted_runner.hpp"

#include "scriptednet/tun_device.hpp"
#include "support/bytes.hpp"
#include "kit/core/privileged.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::KernelSocket;
using testing::kernelAddress;
using testing::withTunLink;

std::string sha256Hex(const Bytes& data) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// One HTTP/1.0 exchange: reads the request's head, answers with `body` and closes.
void serveOnce(KernelSocket& listener, const Bytes& body) {
    auto client = listener.accept();
    ASSERT_GE(client.fd(), 0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client.fd(), &c, 1, 0) == 1) head += c;
    client.writeAll("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    client.writeAll(body);
}

// Reads to the end of the client's stream, sends it all back and ends its own side.
void echoOnce(KernelSocket& listener) {
    auto client = listener.accept();
    ASSERT_GE(client.fd(), 0);
    Bytes got;
    EXPECT_TRUE(client.readToEnd(got));
    client.writeAll(got);
    client.shutdownWrite();
}

// curl and nc through two forwards; the gateway's address keeps its leading zero for the command
// while the router works with the parsed one.
TEST(NetnsScriptedRunner, CurlAndNcReachKernelServicesThroughTheForwards) {
    auto why = withTunLink([](int tun) {
        Bytes body(1 << 20);
        RAND_bytes(body.data(), static_cast<int>(body.size()));
        auto web = KernelSocket::listenOn(8080);
        auto echo = KernelSocket::listenOn(7100);
        std::thread webServer([&] { serveOnce(web, body); });
        std::thread echoServer([&] { echoOnce(echo); });

        ScriptedRunnerOptions options;
        options.makeBackend = [tun](ProviderType) {
            return std::make_shared<testing::TunEngine>(tun, "198.18.050.002");
        };
        VPNProfile profile;
        std::vector<ScriptedRunner::Forward> forwards = {{kernelAddress, 7100, 0, "ECHO"},
                                                         {kernelAddress, 8080, 0, "WEB"}};
        auto future = ScriptedRunner::runFuture(
            profile, forwards,
            {"/bin/sh", "-c",
             "printf 'ping\\n' | nc -N $ECHO_HOST $ECHO_PORT && curl -sS --max-time 30 http://$WEB/blob | sha256sum "
             "&& printf %s \"$TIRKO_TUNNEL_IP\""},
            60, options);
        ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
        auto result = future.get();
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "ping\n" + sha256Hex(body) + "  -\n198.18.050.002");
        EXPECT_EQ(result.standardError, "");
        webServer.join();
        echoServer.join();
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// Both directions through a relay that loses, repeats and reorders a share of the packets each
// way: every byte arrives, checked by its SHA-256, and nothing hangs. The download's reader starts
// late, after the server has closed, so the forwarder still holds much of it then.
TEST(NetnsScriptedRunner, TransfersStayWholeOverALossyDuplicatingReorderingLink) {
    auto why = withTunLink([](int tun) {
        Bytes download(4 << 20), upload(4 << 20);
        RAND_bytes(download.data(), static_cast<int>(download.size()));
        RAND_bytes(upload.data(), static_cast<int>(upload.size()));
        char path[] = "/tmp/tirko-upload-XXXXXX";
        const int file = ::mkstemp(path);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
        ::close(file);

        auto source = KernelSocket::listenOn(7200);
        auto sink = KernelSocket::listenOn(7201);
        std::thread sourceServer([&] {
            auto c = source.accept();
            ASSERT_GE(c.fd(), 0);
            Bytes request;
            EXPECT_TRUE(c.readToEnd(request));
            c.writeAll(download);
        });
        std::thread sinkServer([&] {
            auto c = sink.accept();
            ASSERT_GE(c.fd(), 0);
            Bytes got;
            EXPECT_TRUE(c.readToEnd(got));
            c.writeAll(sha256Hex(got));
        });

        auto link = std::make_shared<testing::LinkImpairment>(0.01, 0.01, 0.01, 7);
        ScriptedRunnerOptions options;
        options.makeBackend = [tun, link](ProviderType) {
            return std::make_shared<testing::TunEngine>(tun, "198.18.50.2", link);
        };
        std::vector<ScriptedRunner::Forward> forwards = {{kernelAddress, 7200, 0, "DOWN"},
                                                         {kernelAddress, 7201, 0, "UP"}};
        auto future = ScriptedRunner::runFuture(
            VPNProfile{}, forwards,
            {"/bin/sh", "-c",
             std::string("printf get | nc -N $DOWN_HOST $DOWN_PORT | (sleep 1; sha256sum) && "
                         "nc -N $UP_HOST $UP_PORT < ") + path},
            90, options);
        ASSERT_EQ(future.wait_for(100s), std::future_status::ready);
        auto result = future.get();
        ::unlink(path);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, sha256Hex(download) + "  -\n" + sha256Hex(upload));
        sourceServer.join();
        sinkServer.join();
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A hop behind the gateway changes a byte in one inbound packet of fifty and leaves the checksums
// as they were: those packets count as lost, the kernel sends them again, and the download the
// command reports as whole is whole.
TEST(NetnsScriptedRunner, PacketsDamagedOnTheWayInNeverReachTheCommand) {
    auto why = withTunLink([](int tun) {
        Bytes body(2 << 20);
        RAND_bytes(body.data(), static_cast<int>(body.size()));
        auto web = KernelSocket::listenOn(7500);
        std::thread webServer([&] { serveOnce(web, body); });

        auto link = std::make_shared<testing::LinkImpairment>(0, 0, 0, 11);
        link->damage = 0.02;
        ScriptedRunnerOptions options;
        options.makeBackend = [tun, link](ProviderType) {
            return std::make_shared<testing::TunEngine>(tun, "198.18.50.2", link);
        };
        auto future = ScriptedRunner::runFuture(VPNProfile{}, {{kernelAddress, 7500, 0, "WEB"}},
                                                {"/bin/sh", "-c", "curl -sS --max-time 60 http://$WEB/blob | sha256sum"},
                                                80, options);
        ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
        auto result = future.get();
        webServer.join();
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, sha256Hex(body) + "  -\n");
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A body in a file of its own, removed with its owner.
struct BodyFile {
    explicit BodyFile(size_t size) : body(size) {
        RAND_bytes(body.data(), static_cast<int>(body.size()));
        const int fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::close(fd);
    }
    ~BodyFile() { ::unlink(path); }

    Bytes body;
    char path[32] = "/tmp/tirko-body-XXXXXX";
};

// A command that writes a body into the forward and exits at once, waiting for no answer (bash's
// /dev/tcp): the kernel would still deliver what it wrote after it is gone, and so does the run.
// The server gets every byte and then the end of the stream, not a reset.
TEST(NetnsScriptedRunner, WhatTheCommandWroteJustBeforeItExitedReachesTheServerWithItsEnd) {
    auto why = withTunLink([&](int tun) {
        BodyFile file(8 << 20);
        auto sink = KernelSocket::listenOn(7400);
        Bytes got;
        bool ended = false;
        std::thread server([&] {
            auto client = sink.accept();
            if (client.fd() >= 0) ended = client.readToEnd(got);
        });
        ScriptedRunnerOptions options;
        options.makeBackend = [tun](ProviderType) { return std::make_shared<testing::TunEngine>(tun, "198.18.50.2"); };
        auto future = ScriptedRunner::runFuture(
            VPNProfile{}, {{kernelAddress, 7400, 0, "SINK"}},
            {"/bin/sh", "-c", std::string("exec bash -c 'cat \"$0\" > /dev/tcp/$SINK_HOST/$SINK_PORT' ") + file.path},
            60, options);
        ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
        auto result = future.get();
        server.join();
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_TRUE(ended) << "the server's read ended in an error";
        EXPECT_EQ(got.size(), file.body.size());
        EXPECT_TRUE(got == file.body) << "the bytes differ";
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// A remote that takes what the command wrote more slowly than the bound allows, a few KiB at a
// time, still gets all of it: the bound counts from the last byte it acknowledged, not from the
// command's exit. A remote that goes on taking bytes forever holds the run only until the longest
// wait, and learns by a reset that the rest is lost.
TEST(NetnsScriptedRunner, ASlowRemoteGetsWhatTheCommandWroteWhileItTakesBytes) {
    struct Case {
        const char* name;
        std::chrono::duration<double> longest;
        bool whole;
    };
    for (const Case& c : {Case{"within the longest wait", 60s, true}, Case{"past it", 2s, false}}) {
        SCOPED_TRACE(c.name);
        auto why = withTunLink([&](int tun) {
            BodyFile file(512 << 10);
            auto sink = KernelSocket::listenOn(7403, 8192);
            Bytes got;
            bool ended = false;
            std::thread server([&] {
                auto client = sink.accept();
                std::array<uint8_t, 4096> chunk{};
                for (;;) {
                    const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
                    if (n <= 0) {
                        ended = n == 0;
                        return;
                    }
                    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
                    std::this_thread::sleep_for(25ms);  // about 160 KiB/s
                }
            });
            ScriptedRunnerOptions options;
            options.deliveryLimit = 1s;
            options.longestDelivery = c.longest;
            options.makeBackend = [tun](ProviderType) { return std::make_shared<testing::TunEngine>(tun, "198.18.50.2"); };
            auto future = ScriptedRunner::runFuture(
                VPNProfile{}, {{kernelAddress, 7403, 0, "SINK"}},
                {"/bin/sh", "-c", std::string("exec bash -c 'cat \"$0\" > /dev/tcp/$SINK_HOST/$SINK_PORT' ") + file.path},
                60, options);
            ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
            EXPECT_EQ(future.get().exitCode, 0);
            server.join();
            if (c.whole) {
                EXPECT_TRUE(ended) << "the server's read ended in an error after " << got.size() << " bytes";
                EXPECT_TRUE(got == file.body) << got.size() << " of " << file.body.size() << " bytes";
            } else {
                EXPECT_FALSE(ended) << "the remote was not reset";
                EXPECT_LT(got.size(), file.body.size());
            }
        });
        if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
    }
}

// A remote that stops answering once the command has written holds the run only for the bound,
// not for the connection's own nine seconds of retransmissions.
TEST(NetnsScriptedRunner, ADeadRemoteHoldsTheEndOfTheRunOnlyForTheBound) {
    auto why = withTunLink([](int tun) {
        auto link = std::make_shared<testing::LinkImpairment>();
        link->blackHole = true;
        ScriptedRunnerOptions options;
        options.deliveryLimit = 1s;
        options.makeBackend = [tun, link](ProviderType) {
            return std::make_shared<testing::TunEngine>(tun, "198.18.50.2", link);
        };
        const auto started = std::chrono::steady_clock::now();
        auto future = ScriptedRunner::runFuture(
            VPNProfile{}, {{kernelAddress, 7401, 0, "SINK"}},
            {"/bin/sh", "-c", "exec bash -c 'printf lost > /dev/tcp/$SINK_HOST/$SINK_PORT'"}, 60, options);
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(future.get().exitCode, 0);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 1s) << "the run did not wait for the bridge";
        EXPECT_LT(took, 6s);
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The run ends while the remote, which reads nothing, is still owed most of what the command wrote.
// The engine's writes wait before they leave, as behind a full backlog: the resets of the run's end
// still reach the remote before the tunnel closes, and it learns that the connection is gone
// instead of waiting on it for ever.
TEST(NetnsScriptedRunner, TheResetsOfTheRunsEndReachTheRemoteBeforeTheTunnelCloses) {
    auto why = withTunLink([](int tun) {
        auto sink = KernelSocket::listenOn(7402, 4096);
        auto accepted = std::async(std::launch::async, [&] { return sink.accept(30s); });
        auto link = std::make_shared<testing::LinkImpairment>();
        link->outboundWait = 50ms;
        ScriptedRunnerOptions options;
        options.deliveryLimit = 1s;
        options.makeBackend = [tun, link](ProviderType) {
            return std::make_shared<testing::TunEngine>(tun, "198.18.50.2", link);
        };
        auto future = ScriptedRunner::runFuture(
            VPNProfile{}, {{kernelAddress, 7402, 0, "SINK"}},
            {"/bin/sh", "-c", "exec bash -c 'head -c 524288 /dev/zero > /dev/tcp/$SINK_HOST/$SINK_PORT'"}, 60, options);
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(future.get().exitCode, 0);
        ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
        auto remote = accepted.get();
        ASSERT_GE(remote.fd(), 0);

        // What arrived can still be read; then the reset, well within the wait.
        timeval wait{10, 0};
        ::setsockopt(remote.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        Bytes got;
        EXPECT_FALSE(remote.readToEnd(got)) << "the remote saw an end of stream";
        EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
        EXPECT_LT(got.size(), size_t{524288});
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

// The kernel's connections to the stack's address from `port` that wait in TIME_WAIT.
int timeWaitsFrom(uint16_t port) {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        unsigned localAddress, localPort, remoteAddress, remotePort, state;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %X", &localAddress, &localPort, &remoteAddress,
                        &remotePort, &state) == 5 &&
            localPort == port && ntohl(remoteAddress) == testing::stackAddress && state == 6)
            ++count;
    }
    return count;
}

// Many downloads at once through one forward, in two runs one right after the other: the second
// run hands out the same tunnel-side ports as the first, which the kernel still holds in
// TIME_WAIT; every download of both arrives whole.
TEST(NetnsScriptedRunner, ParallelDownloadsInRunsThatReuseThePortsTheKernelStillHolds) {
    constexpr int clients = 8;
    auto why = withTunLink([&](int tun) {
        Bytes body(1 << 20);
        RAND_bytes(body.data(), static_cast<int>(body.size()));
        auto listener = KernelSocket::listenOn(7300);
        for (int run = 0; run < 2; ++run) {
            if (run == 1) {
                ASSERT_GE(timeWaitsFrom(7300), clients);
            }
            std::vector<std::thread> servers;
            std::thread acceptor([&] {
                for (int i = 0; i < clients; ++i) {
                    auto client = std::make_shared<KernelSocket>(listener.accept(30s));
                    if (client->fd() < 0) return;
                    servers.emplace_back([client, &body] {
                        char c;
                        while (::recv(client->fd(), &c, 1, 0) == 1 && c != '\n') {
                        }
                        client->writeAll(body);
                        client->shutdownWrite();
                    });
                }
            });
            ScriptedRunnerOptions options;
            options.makeBackend = [tun](ProviderType) {
                return std::make_shared<testing::TunEngine>(tun, "198.18.50.2");
            };
            auto future = ScriptedRunner::runFuture(
                VPNProfile{}, {{kernelAddress, 7300, 0, "FILE"}},
                {"/bin/sh", "-c",
                 "for i in $(seq " + std::to_string(clients) +
                     "); do printf 'get\\n' | nc $FILE_HOST $FILE_PORT | sha256sum & done; wait"},
                60, options);
            acceptor.join();
            for (auto& server : servers) server.join();
            ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
            auto result = future.get();
            EXPECT_EQ(result.exitCode, 0) << result.standardError;
            std::string whole;
            for (int i = 0; i < clients; ++i) whole += sha256Hex(body) + "  -\n";
            EXPECT_EQ(result.standardOutput, whole) << "run " << run;
            EXPECT_EQ(result.standardError, "") << "run " << run;
        }
    });
    if (!why.empty()) TIRKO_SKIP_WITHOUT_ROOT(why);
}

}  // namespace
}  // namespace tirko
