// Command runs through the real gateway of the test bed (ocserv in a network namespace): the
// product's AnyConnect engine, the userspace stack and the forwards carry curl and nc to the
// services behind the gateway, which nothing but the tunnel reaches.

#include "scriptednet/scripted_runner.hpp"

#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/core/async_test.hpp"
#include "kit/net/tls_test_server.hpp"
#include "model/address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::GatewayBed;
using testing::listensOnLoopback;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SHA-256 of a stream, in lower-case hex.
class StreamHash {
public:
    StreamHash() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~StreamHash() { EVP_MD_CTX_free(context_); }
    StreamHash(const StreamHash&) = delete;
    StreamHash& operator=(const StreamHash&) = delete;
    void add(std::span<const uint8_t> bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_, digest, &size);
        return bytes::toHex(Bytes(digest, digest + size));
    }

private:
    EVP_MD_CTX* context_;
};

// The first line of `text`.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class GatewayScriptedRunner : public testing::GatewayBedTest {
protected:
    void SetUp() override {
        GatewayBedTest::SetUp();
        if (IsSkipped()) return;
        tunnelsBefore = GatewayBed::tunnelsOf(bed().client.user);
    }

    // Every run leaves no tunnel of its own connected to the gateway.
    void TearDown() override {
        if (IsSkipped()) return;
        std::vector<std::string> left;
        for (int i = 0; i < 50; ++i) {
            left.clear();
            for (const auto& id : GatewayBed::tunnelsOf(bed().client.user))
                if (std::find(tunnelsBefore.begin(), tunnelsBefore.end(), id) == tunnelsBefore.end())
                    left.push_back(id);
            if (left.empty()) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_THAT(left, ::testing::IsEmpty()) << "tunnels the runs left on the gateway";
    }

    ScriptedRunner::Forward forwardTo(const std::string& address, uint16_t port, std::string name = "TARGET") {
        return {*parseIPv4(address), port, 0, std::move(name)};
    }

    ScriptedRunner::Result run(std::vector<ScriptedRunner::Forward> forwards, const std::string& script,
                               bool dtls = true, ScriptedRunnerOptions options = {}) {
        auto params = bed();
        options.makeBackend = [params, dtls](ProviderType) { return testing::bedEngine(params, dtls); };
        auto future = ScriptedRunner::runFuture(testing::bedCertificateProfile(bed()), std::move(forwards),
                                                {"/bin/sh", "-c", script}, 120, options);
        if (future.wait_for(180s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end";
            std::abort();
        }
        return future.get();
    }

    std::vector<std::string> tunnelsBefore;
};

// The bed's 64 MiB file through a forward, over DTLS and over the TLS tunnel alone; the forward's
// port no longer listens after the run.
TEST_F(GatewayScriptedRunner, CurlFetchesTheBigFileWhole) {
    for (bool dtls : {true, false}) {
        SCOPED_TRACE(dtls ? "DTLS" : "TLS only");
        auto result = run({forwardTo(bed().httpAddress, bed().httpPort)},
                          "echo $TARGET_PORT; curl -sS --max-time 100 http://$TARGET" + bed().bigFile.path +
                              " | sha256sum",
                          dtls);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        auto newline = result.standardOutput.find('\n');
        ASSERT_NE(newline, std::string::npos) << result.standardOutput;
        auto port = static_cast<uint16_t>(std::stoi(result.standardOutput.substr(0, newline)));
        EXPECT_THAT(result.standardOutput.substr(newline + 1), StartsWith(bed().bigFile.sha256 + " "));
        EXPECT_FALSE(listensOnLoopback(port));
    }
}

// nc ends its side after the request (-N); the echo service answers, then ends its own.
TEST_F(GatewayScriptedRunner, EchoAnswersThroughNcWithHalfClose) {
    auto result = run({forwardTo(bed().echoAddress, bed().echoPort, "ECHO"), forwardTo(bed().httpAddress, bed().httpPort, "WEB")},
                      "printf 'ping\\n' | nc -N $ECHO_HOST $ECHO_PORT && "
                      "curl -sS --max-time 20 http://$WEB" + bed().smallFile.path + " | sha256sum");
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(firstLine(result.standardOutput), "ping");
    EXPECT_THAT(result.standardOutput, HasSubstr("\n" + bed().smallFile.sha256 + " "));
}

TEST_F(GatewayScriptedRunner, TunnelAddressLiesInTheGatewaysPool) {
    auto result = run({}, "printf %s \"$TIRKO_TUNNEL_IP\"");
    EXPECT_EQ(result.exitCode, 0);
    auto address = parseIPv4(result.standardOutput);
    ASSERT_TRUE(address) << result.standardOutput;
    const auto& pool = bed().vpnNetwork;
    auto slash = pool.find('/');
    auto network = *parseIPv4(pool.substr(0, slash));
    int bits = std::stoi(pool.substr(slash + 1));
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    EXPECT_EQ(*address & mask, network) << result.standardOutput << " not in " << pool;
}

// The sign-in's own failure, after the runner's prefix; the connection it opened is released.
TEST_F(GatewayScriptedRunner, RefusedSignInIsTheEnginesText) {
    auto profile = testing::bedCertificateProfile(bed());
    profile.config.sslVPN()->clientCertP12.clear();
    profile.config.sslVPN()->clientCertPassword.clear();
    std::string engineText;
    {
        runtime::EngineLoop loop;
        auto engine = testing::bedEngine(bed());
        try {
            testing::runAwait(loop.executor(), engine->connect(sharedTunnelConfig(profile)));
        } catch (const std::exception& e) {
            engineText = describe(e);
        }
        engine->disconnect();
    }
    ASSERT_NE(engineText, "");

    ScriptedRunnerOptions options;
    auto params = bed();
    options.makeBackend = [params](ProviderType) { return testing::bedEngine(params); };
    auto future = ScriptedRunner::runFuture(profile, {forwardTo(bed().echoAddress, bed().echoPort)}, {"/bin/true"},
                                            60, options);
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
    try {
        future.get();
        ADD_FAILURE() << "the run succeeded";
    } catch (const ScriptedRunner::RunnerError& e) {
        EXPECT_EQ(e.description(), "Tunnel handshake failed: " + engineText);
    }
}

// A listening socket on the gateway's inner network, with a small receive buffer that accepted
// connections inherit; the test plays the service behind the gateway itself.
struct InnerListener {
    int fd = -1;
    uint16_t port = 0;
    explicit InnerListener(const std::string& address) {
        GatewayBed::inGatewayNamespace([&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 16384;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(*parseIPv4(address));
            socklen_t size = sizeof at;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(fd, 8) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
                port = ntohs(at.sin_port);
        });
    }
    ~InnerListener() {
        if (fd >= 0) ::close(fd);
    }
    // The next connection, or -1 after `limit`.
    int accept(std::chrono::milliseconds limit) const {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// The command writes 2 MiB into a forward and exits while the remote reads slowly, so the run ends
// with most of it undelivered. The remote must then learn that the connection is gone, from the
// reset the run's end sends, and not wait on it for ever: over DTLS the reset leaves in the
// engine's last batch of datagrams, over TLS behind its send backlog, and either must be on the
// wire before the tunnel closes. Twenty runs each way, for a race that lost it in half of them.
TEST_F(GatewayScriptedRunner, TheRemoteOfAnUnfinishedTransferIsResetEveryTime) {
    InnerListener sink(bed().echoAddress);
    ASSERT_NE(sink.port, 0) << "no listener on the inner network";
    constexpr size_t written = 2 << 20;
    ScriptedRunnerOptions options;
    options.deliveryLimit = 1s;
    options.longestDelivery = 1s;  // the remote takes bytes all along
    for (bool dtls : {true, false}) {
        for (int attempt = 1; attempt <= 20; ++attempt) {
            SCOPED_TRACE((dtls ? "DTLS, run " : "TLS only, run ") + std::to_string(attempt));
            std::atomic<bool> runEnded{false};
            size_t got = 0;
            auto remote = std::async(std::launch::async, [&]() -> std::string {
                const int fd = sink.accept(60s);
                if (fd < 0) return "no connection";
                char buffer[65536];
                auto outcome = [&](ssize_t n) -> std::optional<std::string> {
                    if (n > 0) {
                        got += static_cast<size_t>(n);
                        return std::nullopt;
                    }
                    if (n == 0) return "end of stream";
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
                    return errno == ECONNRESET ? "reset" : std::strerror(errno);
                };
                // 4 KiB every 20 ms while the run lasts.
                std::optional<std::string> ended;
                while (!ended && !runEnded) {
                    ended = outcome(::recv(fd, buffer, 4096, MSG_DONTWAIT));
                    std::this_thread::sleep_for(20ms);
                }
                // Then whatever is left, and the end, within ten seconds.
                timeval wait{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                for (int reads = 0; !ended; ++reads) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ended = "still connected 10 s after the run";
                    else ended = outcome(n);
                }
                ::close(fd);
                return *ended;
            });
            auto result = run({forwardTo(bed().echoAddress, sink.port, "SINK")},
                              "exec bash -c 'head -c " + std::to_string(written) +
                                  " /dev/zero > /dev/tcp/$SINK_HOST/$SINK_PORT'",
                              dtls, options);
            runEnded = true;
            EXPECT_EQ(result.exitCode, 0) << result.standardError;
            ASSERT_EQ(remote.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(remote.get(), "reset") << got << " bytes of " << written << " arrived";
            EXPECT_LT(got, written);
        }
    }
}

// Five uploads at once, each in a run of its own, across a 25 s outage of the whole path to the
// gateway. The gateway may end a session it has not heard from over TLS for three of the dead-peer
// intervals it announced (with 10 s ones it ended some after 40 s), and after the outage the first
// probe sent in it reaches the gateway only with the kernel's next retransmission, about 25 s after
// it left. The patient gateway announces 30 s: a tunnel that probes at that pace is heard again
// within some 56 s, against 90 s, so a loaded machine's delays do not decide. (That the tunnel keeps to the
// pace a gateway announces is counted against the brisk gateway.)
// Every upload must arrive whole.
TEST_F(GatewayScriptedRunner, UploadsSurviveAnOutageTheGatewaysDeadPeerLimitAllows) {
    InnerListener sink(bed().echoAddress);
    ASSERT_NE(sink.port, 0) << "no listener on the inner network";
    constexpr int uploads = 5;
    Bytes body(6 << 20);
    ASSERT_EQ(RAND_bytes(body.data(), static_cast<int>(body.size())), 1);
    const auto file = std::filesystem::temp_directory_path() / ("tirko-upload-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                 static_cast<std::streamsize>(body.size()));
    StreamHash whole;
    whole.add(body);
    const std::string expected = whole.hex();

    // Each upload is read at about 400 kB/s, so it lasts past the outage's start, hashed, and
    // answered with its hash once it has ended.
    std::atomic<int> accepted{0};
    std::vector<std::thread> servers;
    std::thread acceptor([&] {
        for (int i = 0; i < uploads; ++i) {
            const int fd = sink.accept(60s);
            if (fd < 0) return;
            ++accepted;
            servers.emplace_back([fd] {
                // A session the gateway ended leaves this side of the upload waiting for ever.
                timeval wait{90, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                StreamHash hash;
                std::vector<uint8_t> buffer(16384);
                ssize_t n;
                while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
                    hash.add(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
                    std::this_thread::sleep_for(40ms);
                }
                if (n == 0) {
                    const std::string hex = hash.hex() + "\n";
                    (void)!::send(fd, hex.data(), hex.size(), MSG_NOSIGNAL);
                }
                ::close(fd);
            });
        }
    });

    std::vector<std::future<ScriptedRunner::Result>> runs;
    for (int i = 0; i < uploads; ++i) {
        ScriptedRunnerOptions options;
        auto params = bed();
        params.port = params.patientPort;
        options.makeBackend = [params](ProviderType) { return testing::bedEngine(params); };
        runs.push_back(ScriptedRunner::runFuture(testing::bedCertificateProfile(params),
                                                 {forwardTo(bed().echoAddress, sink.port, "SINK")},
                                                 {"/bin/sh", "-c", "nc -N $SINK_HOST $SINK_PORT < " + file.string()},
                                                 150, options));
    }
    for (int i = 0; i < 600 && accepted < uploads; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(accepted, uploads) << "not every upload began";
    std::this_thread::sleep_for(12s);
    {
        struct Outage {
            Outage() { GatewayBed::dropAll(true); }
            ~Outage() { GatewayBed::dropAll(false); }
        } outage;
        std::this_thread::sleep_for(25s);
    }
    for (int i = 0; i < uploads; ++i) {
        SCOPED_TRACE("upload " + std::to_string(i + 1));
        ASSERT_EQ(runs[size_t(i)].wait_for(200s), std::future_status::ready);
        auto result = runs[size_t(i)].get();
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, expected + "\n");
    }
    acceptor.join();
    for (auto& server : servers) server.join();
    std::filesystem::remove(file);
}

// The test tool runs a profile with its secrets from a private file, never from its arguments.
TEST_F(GatewayScriptedRunner, TestToolRunsAProfileFromItsFiles) {
    auto folder = std::filesystem::temp_directory_path() / ("tirko-scripted-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto profile = testing::bedCertificateProfile(bed());
    {
        std::ofstream(folder / "profile.json") << nlohmann::json(profile).dump();
        std::ofstream secrets(folder / "secrets.json");
        secrets << nlohmann::json{{"clientCertP12", bed().client.pkcs12Base64},
                                  {"clientCertPassword", bed().client.passphrase}}
                       .dump();
    }
    auto runTool = [&](const std::string& script) {
        std::string command = "TIRKO_LOG_LEVEL=off " + std::string(TIRKO_SCRIPTED_RUN) + " --profile " + (folder / "profile.json").string() +
                              " --secrets " + (folder / "secrets.json").string() + " --ca " + bed().caFile +
                              " --forward ECHO=" + bed().echoAddress + ":" + std::to_string(bed().echoPort) +
                              " --timeout 30 -- /bin/sh -c '" + script + "' 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        std::array<char, 4096> chunk{};
        for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
        int status = ::pclose(pipe);
        return std::make_pair(WEXITSTATUS(status), output);
    };

    std::filesystem::permissions(folder / "secrets.json", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write |
                                                              std::filesystem::perms::group_read);
    auto [refusedCode, refused] = runTool("true");
    EXPECT_EQ(refusedCode, 125);
    EXPECT_THAT(refused, HasSubstr("must be readable by its owner only"));

    std::filesystem::permissions(folder / "secrets.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto [code, output] = runTool("printf \"ping\\n\" | nc -N $ECHO_HOST $ECHO_PORT; exit 4");
    EXPECT_EQ(code, 4);
    EXPECT_EQ(output, "ping\nExit code: 4\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tirko
