// Command runs through a TUN link in a network namespace of the test's own: the kernel on the far
// side of the link plays the gateway and serves HTTP and echo, real curl and nc reach them through
// the forwards, the router and the userspace TCP.

#include "scriptednet/scripted_runner.hpp"

#include "scriptednet/tun_device.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <future>
#include <thread>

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
    if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace tirko
