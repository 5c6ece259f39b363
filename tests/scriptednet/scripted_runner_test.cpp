// The runner over a scripted engine: its refusals and failures, the teardown, the command's
// environment, and what it makes of the command's output, exit and time limit. Forwards listen on
// 127.0.0.1 for real; nothing goes through them here.

#include "scriptednet/scripted_runner.hpp"

#include "anyconnect/cstp_tunnel_backend.hpp"
#include "fortinet/tunnel_backend.hpp"
#include "globalprotect/tunnel_backend.hpp"
#include "kit/gateway/fake_tunnel.hpp"
#include "kit/net/tls_test_server.hpp"
#include "model/address.hpp"
#include "runtime/timeout.hpp"
#include "support/log.hpp"

#include <asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;
using testing::listensOnLoopback;
using ::testing::HasSubstr;

// Builds an SSL-VPN family profile for the given provider. Tests that need WireGuard overwrite the
// config afterwards. The password "secret" is the word the logging test later searches the capture
// for.
VPNProfile gatewayProfile(ProviderType provider = ProviderType::anyConnect) {
    VPNProfile profile;
    profile.provider = provider;
    SSLVPNFamilyConfig config;
    config.host = "gw.example.test";
    config.port = 8443;
    config.username = "alice";
    config.password = "secret";
    profile.config = config;
    return profile;
}

// What a run ended with: its result, or the text of its failure.
struct Outcome {
    // Empty when the run failed, and then error holds the failure's text.
    std::optional<ScriptedRunner::Result> result;
    std::string error;
    // Wall time from the start of the run to its end, failures included. The slow test bounds it
    // at 20 seconds.
    double seconds = 0;
};

// Starts the run and blocks on its future. If the run hangs, the test records a failure and aborts
// the process instead of returning with the run still in flight. A thrown exception becomes text
// through describe, so tests can compare errors as plain strings.
Outcome runToEnd(const VPNProfile& profile, std::vector<ScriptedRunner::Forward> forwards,
                 std::vector<std::string> arguments, double timeout, ScriptedRunner::Options options) {
    const auto start = std::chrono::steady_clock::now();
    auto future = ScriptedRunner::runFuture(profile, std::move(forwards), std::move(arguments), timeout,
                                            std::move(options));
    Outcome outcome;
    // This wait bounds the whole run from start to end, not just the command's own time limit.
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        std::abort();
    }
    try {
        outcome.result = future.get();
    } catch (const std::exception& e) {
        outcome.error = describe(e);
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

// The factory ignores the provider and returns the same engine on every call. The test keeps its
// own pointer so it can read the engine's counters after the run.
ScriptedRunner::Options engineIs(std::shared_ptr<SSLVPNFamilyTunnel> engine) {
    ScriptedRunner::Options options;
    options.makeBackend = [engine](ProviderType) { return engine; };
    return options;
}

// Starts from the fake's default network and replaces only the inner address, for example an
// IPv6-only address or one with a leading zero.
std::shared_ptr<FakeTunnel> fakeWithAddress(const std::string& address) {
    auto fake = std::make_shared<FakeTunnel>();
    auto network = FakeTunnel::defaultNetwork();
    network.ipAddress = address;
    fake->setNetwork(network);
    return fake;
}

// An engine around a fake that lets a test look at the world when it is disconnected.
class WatchedTunnel : public SSLVPNFamilyTunnel {
public:
    // onDisconnect is called on each disconnect, before the fake is told.
    WatchedTunnel(std::shared_ptr<FakeTunnel> fake, std::function<void()> onDisconnect)
        : fake_(std::move(fake)), onDisconnect_(std::move(onDisconnect)) {}
    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) override {
        return fake_->connect(std::move(config));
    }
    // The hook runs first, so what it records is the state of the run at the moment a disconnect
    // begins.
    void disconnect() noexcept override {
        onDisconnect_();
        fake_->disconnect();
    }
    asio::awaitable<std::optional<Bytes>> readPacket() override { return fake_->readPacket(); }
    asio::awaitable<void> writePacket(Bytes packet) override { return fake_->writePacket(std::move(packet)); }

private:
    std::shared_ptr<FakeTunnel> fake_;
    std::function<void()> onDisconnect_;
};

// An engine whose connect never hears from its gateway: it ends only through disconnect.
class SilentGatewayTunnel : public SSLVPNFamilyTunnel {
public:
    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig) override {
        // Checking disconnected_ under the same lock that disconnect takes covers a disconnect
        // that lands before the waiter is stored. Such a connect throws at once instead of waiting
        // forever.
        auto wait = suspendOnce<void>([this](std::shared_ptr<ResumeOnce<void>> once) {
            std::lock_guard guard(lock_);
            if (disconnected_)
                once->resumeThrowing(Error("disconnected"));
            else
                waiter_ = std::move(once);
        });
        co_await std::move(wait);
        // Both resume paths use resumeThrowing, so connect only ever ends by throwing.
        co_return TunnelNetworkConfig{};
    }
    // The waiter is moved out under the lock and resumed after the lock is released, so lock_ is
    // not held while connect's continuation runs.
    void disconnect() noexcept override {
        std::shared_ptr<ResumeOnce<void>> waiter;
        {
            std::lock_guard guard(lock_);
            ++disconnects;
            disconnected_ = true;
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->resumeThrowing(Error("disconnected"));
    }
    // The packet methods are inert, because connect never succeeds on this engine.
    asio::awaitable<std::optional<Bytes>> readPacket() override { co_return std::nullopt; }
    asio::awaitable<void> writePacket(Bytes) override { co_return; }

    // Counts every call, including repeated ones. It is atomic so the test thread can read it
    // after the run's own threads have written it.
    std::atomic<int> disconnects{0};

private:
    std::mutex lock_;
    bool disconnected_ = false;
    std::shared_ptr<ResumeOnce<void>> waiter_;
};

// An engine whose disconnect leaves work on the run's own executor that no end waits for: a timer
// that runs long after the tunnel has closed.
class LingeringTunnel : public SSLVPNFamilyTunnel {
public:
    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) override {
        // Records the executor the run calls connect on, so that disconnect can leave work on that
        // same executor.
        executor_ = co_await asio::this_coro::executor;
        co_return co_await fake_->connect(std::move(config));
    }
    void disconnect() noexcept override {
        fake_->disconnect();
        // Tests in this file disconnect an engine twice (both forward teardown tests expect two
        // calls). The flag keeps it to a single timer, and nothing is armed if connect never ran.
        if (!executor_ || lingering_) return;
        lingering_ = true;
        // Only its own wait holds the timer: it goes with the run's executor, never after it (this
        // engine outlives the run in the test).
        auto timer = std::make_shared<asio::steady_timer>(*executor_, 30s);
        // The handler's copy of the shared pointer is the only owner. The 30 s wait is far past
        // the 200 ms drain limit the logging test sets, so the run must drop the timer rather than
        // wait for it.
        timer->async_wait([timer](const std::error_code&) {});
    }
    asio::awaitable<std::optional<Bytes>> readPacket() override { return fake_->readPacket(); }
    asio::awaitable<void> writePacket(Bytes packet) override { return fake_->writePacket(std::move(packet)); }

private:
    const std::shared_ptr<FakeTunnel> fake_ = std::make_shared<FakeTunnel>();
    std::optional<Executor> executor_;
    bool lingering_ = false;
};

// A loopback listener the test holds, so that a forward asking for its port cannot have it.
struct HeldPort {
    // Opened as a class member, so the constructor can bind it right away.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    // Binding port 0 lets the kernel pick a free loopback port, and getsockname reads back which
    // one it chose. Because the socket listens until destruction, any other bind to that port
    // fails with "Address already in use".
    HeldPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

std::map<std::string, std::string> environmentLines(const std::string& text) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) entries[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return entries;
}

TEST(ScriptedRunner, WireGuardIsRefusedBeforeAnyEngineExists) {
    ScriptedRunner::Options options;
    // Counting factory calls shows that the refusal comes before any engine is made.
    int engines = 0;
    options.makeBackend = [&engines](ProviderType) {
        ++engines;
        return std::make_shared<FakeTunnel>();
    };
    auto profile = gatewayProfile(ProviderType::wireguard);
    // The config is replaced too, so the profile is a WireGuard one through and through, not an
    // SSL-VPN config labelled as WireGuard.
    profile.config = WireGuardConfig{};
    auto outcome = runToEnd(profile, {}, {"/bin/true"}, 5, options);
    EXPECT_EQ(outcome.error, "WireGuard scripted runs aren't supported yet");
    EXPECT_EQ(engines, 0);
}

TEST(ScriptedRunner, EachGatewayFamilyGetsItsOwnEngine) {
    // The real factory is checked by dynamic type. The AnyConnect backend comes back with neither
    // a secondary-password provider nor an SSO token provider set, and WireGuard yields null.
    auto anyConnect = ScriptedRunner::makeBackend(ProviderType::anyConnect);
    auto cstp = std::dynamic_pointer_cast<CSTPTunnelBackend>(anyConnect);
    ASSERT_TRUE(cstp);
    EXPECT_FALSE(cstp->secondaryPasswordProvider);
    EXPECT_FALSE(cstp->ssoTokenProvider);
    EXPECT_TRUE(std::dynamic_pointer_cast<GPTunnelBackend>(ScriptedRunner::makeBackend(ProviderType::globalProtect)));
    EXPECT_TRUE(std::dynamic_pointer_cast<FortinetTunnelBackend>(ScriptedRunner::makeBackend(ProviderType::fortinet)));
    EXPECT_FALSE(ScriptedRunner::makeBackend(ProviderType::wireguard));
    // sharedTunnelConfig fills in the provider name and a user agent chosen by provider.
    auto config = sharedTunnelConfig(gatewayProfile(ProviderType::globalProtect));
    EXPECT_EQ(config.providerType, "globalprotect");
    EXPECT_EQ(config.userAgent, "PAN GlobalProtect");
    EXPECT_EQ(sharedTunnelConfig(gatewayProfile()).userAgent, "AnyConnect");
}

// Every failure before the command leaves the engine disconnected, the failed connect included.
TEST(ScriptedRunner, FailuresBeforeTheCommandDisconnectTheEngine) {
    {
        SCOPED_TRACE("refused sign-in");
        auto fake = std::make_shared<FakeTunnel>();
        // The fake's connect fails with this text, and the runner's error wraps it after "Tunnel
        // handshake failed: ".
        fake->failConnect("Authentication failed");
        auto outcome = runToEnd(gatewayProfile(), {}, {"/bin/true"}, 5, engineIs(fake));
        EXPECT_EQ(outcome.error, "Tunnel handshake failed: Authentication failed");
        EXPECT_GE(fake->disconnectCount(), 1);
    }
    {
        SCOPED_TRACE("IPv6 only");
        // The connect itself succeeds here. A connect count of exactly one shows the runner
        // rejects the address without retrying, and still disconnects.
        auto fake = fakeWithAddress("fd00::5");
        auto outcome = runToEnd(gatewayProfile(), {}, {"/bin/true"}, 5, engineIs(fake));
        EXPECT_EQ(outcome.error, "Server did not return an inner IPv4");
        EXPECT_EQ(fake->connectCount(), 1);
        EXPECT_GE(fake->disconnectCount(), 1);
    }
    {
        SCOPED_TRACE("gateway that never answers");
        auto silent = std::make_shared<SilentGatewayTunnel>();
        // The 0.3 s limit covers the handshake. The silent engine can only end through disconnect,
        // so a timed-out error plus a counted disconnect show that the runner disconnected it at
        // the limit.
        auto outcome = runToEnd(gatewayProfile(), {}, {"/bin/true"}, 0.3, engineIs(silent));
        EXPECT_EQ(outcome.error, "Tunnel handshake failed: timed out");
        EXPECT_GE(silent->disconnects.load(), 1);
    }
}

TEST(ScriptedRunner, EngineGetsTheProfilesGatewayWithFullRoutingAndDTLS) {
    auto fake = std::make_shared<FakeTunnel>();
    // The capture exists before the run starts, so it collects the run's log lines.
    log::Capture capture;
    auto profile = gatewayProfile(ProviderType::fortinet);
    // Split routes are set on the profile, yet the engine is expected to receive full routing with
    // no manual routes. The TOTP secret, by contrast, is passed through unchanged.
    profile.config.sslVPN()->splitRoutes = "10.0.0.0/8";
    profile.config.sslVPN()->totpSecret = "JBFHX9CSUMMI2IFV";
    auto outcome = runToEnd(profile, {}, {"/bin/true"}, 5, engineIs(fake));
    ASSERT_TRUE(outcome.result) << outcome.error;
    auto config = fake->lastConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->profileID, profile.id.text());
    EXPECT_EQ(config->providerType, "fortinet");
    EXPECT_EQ(config->userAgent, "Open Fortinet Client");
    EXPECT_EQ(config->host, "gw.example.test");
    EXPECT_EQ(config->port, 8443);
    EXPECT_EQ(config->username, "alice");
    EXPECT_EQ(config->password, "secret");
    EXPECT_EQ(config->totpSecret, "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(config->partialMode, PartialTunnelMode::full);
    EXPECT_EQ(config->manualRoutes, "");
    EXPECT_TRUE(config->dtlsEnabled);
    EXPECT_TRUE(capture.contains("scripted run: provider=fortinet host=gw.example.test"));
    EXPECT_FALSE(capture.contains("secret"));
}

// The second forward's port is taken: the first forward's listener is gone before the engine hears
// its first disconnect (from the router's close of the transport), and the engine hears a second.
TEST(ScriptedRunner, SecondForwardFailingTearsDownListenersThenRouterThenEngine) {
    // The probe binds a port and then releases it, so firstPort was free a moment ago and is
    // expected to bind for the first forward.
    uint16_t firstPort = 0;
    {
        HeldPort probe;
        firstPort = probe.port;
    }
    // Held for the whole run, so the second forward's bind on this port fails.
    HeldPort taken;
    auto fake = std::make_shared<FakeTunnel>();
    std::vector<bool> listeningAtDisconnect;
    auto engine = std::make_shared<WatchedTunnel>(
        fake, [&] { listeningAtDisconnect.push_back(listensOnLoopback(firstPort)); });
    std::vector<ScriptedRunner::Forward> forwards = {
        {*parseIPv4("198.18.7.1"), 5432, firstPort, "DB"},
        {*parseIPv4("198.18.7.2"), 443, taken.port, "API"},
    };
    auto outcome = runToEnd(gatewayProfile(), forwards, {"/bin/true"}, 5, engineIs(engine));
    EXPECT_EQ(outcome.error, "Could not start local forward: bind: Address already in use");
    // Two entries, both false: the first listener was already closed before either of the two
    // disconnects.
    EXPECT_EQ(listeningAtDisconnect, (std::vector<bool>{false, false}));
    EXPECT_EQ(fake->disconnectCount(), 2);
}

TEST(ScriptedRunner, LaunchFailureIsTheSystemsErrorAfterTheTeardown) {
    auto fake = std::make_shared<FakeTunnel>();
    // Port 0 lets the system pick the local port for the forward.
    auto outcome = runToEnd(gatewayProfile(), {{*parseIPv4("198.18.7.1"), 80, 0, "TARGET"}},
                            {"/nonexistent/tirko-command"}, 5, engineIs(fake));
    // The error is the command's path followed by the system's message.
    EXPECT_EQ(outcome.error, "/nonexistent/tirko-command: No such file or directory");
    // Two disconnects, the same count as the failed-forward teardown, so a launch failure gets the
    // full teardown.
    EXPECT_EQ(fake->disconnectCount(), 2);
}

TEST(ScriptedRunner, CommandSeesEveryForwardAndTheTunnelAddressAsTheGatewayWroteIt) {
    ::setenv("TIRKO_RUNNER_TEST_MARK", "kept", 1);
    ::setenv("PORT", "1", 1);
    // A leading zero parses, and the command gets the text unchanged.
    auto fake = fakeWithAddress("198.18.050.002");
    std::vector<ScriptedRunner::Forward> forwards = {
        {*parseIPv4("198.18.7.1"), 5432, 0, "DB"},
        {*parseIPv4("198.18.7.2"), 443, 0, "API"},
    };
    // env prints the environment it inherits, one NAME=value per line, and that output is what
    // gets parsed below.
    auto outcome = runToEnd(gatewayProfile(), forwards, {"/usr/bin/env"}, 5, engineIs(fake));
    ::unsetenv("TIRKO_RUNNER_TEST_MARK");
    ::unsetenv("PORT");
    ASSERT_TRUE(outcome.result) << outcome.error;
    auto env = environmentLines(outcome.result->standardOutput);
    const std::string db = env["DB_PORT"], api = env["API_PORT"];
    EXPECT_NE(db, "");
    EXPECT_NE(api, "");
    EXPECT_NE(db, api);
    EXPECT_EQ(env["DB"], "127.0.0.1:" + db);
    EXPECT_EQ(env["DB_HOST"], "127.0.0.1");
    EXPECT_EQ(env["API"], "127.0.0.1:" + api);
    EXPECT_EQ(env["API_HOST"], "127.0.0.1");
    EXPECT_EQ(env["HOST"], "127.0.0.1");
    // HOST, PORT and TARGET all follow the first forward, DB, even though no forward is named
    // TARGET.
    EXPECT_EQ(env["PORT"], db);
    EXPECT_EQ(env["TARGET"], "127.0.0.1:" + db);
    EXPECT_EQ(env["TIRKO_TUNNEL_IP"], "198.18.050.002");
    // Variables the command did not get from the runner are passed through unchanged.
    EXPECT_EQ(env["TIRKO_RUNNER_TEST_MARK"], "kept");
    // Nothing listens once the run is over.
    EXPECT_FALSE(listensOnLoopback(static_cast<uint16_t>(std::stoi(db))));
    EXPECT_FALSE(listensOnLoopback(static_cast<uint16_t>(std::stoi(api))));
}

TEST(ScriptedRunner, WithoutForwardsOnlyTheTunnelAddressIsAdded) {
    ::unsetenv("TARGET");
    auto outcome = runToEnd(gatewayProfile(), {}, {"/usr/bin/env"}, 5, engineIs(std::make_shared<FakeTunnel>()));
    ASSERT_TRUE(outcome.result) << outcome.error;
    auto env = environmentLines(outcome.result->standardOutput);
    EXPECT_EQ(env["TIRKO_TUNNEL_IP"], FakeTunnel::defaultNetwork().ipAddress);
    EXPECT_EQ(env.count("TARGET"), 0u);
}

// The end of a run says each of its steps, in order, with the milliseconds since the command
// exited: what a forward still owes the remote when it waits for it and when it gives up, and work
// an engine leaves behind, dropped at the run's limit for it.
TEST(ScriptedRunner, TheEndOfARunLogsEachStepWithItsTime) {
    const std::string exited = "end: the command exited with 3 and its output pipes closed";
    const std::vector<std::string> closing = {"the resets of the connections still open are with the engine",
                                              "router stopped, engine disconnecting",
                                              "torn down; waiting for the engine's last work"};
    const std::string unread =
        "a forward owes the remote bytes its client wrote, unread until the remote answers the handshake";
    // The fake gateway never answers the forward's handshake: what the client wrote stays unread.
    const std::string writesAndLeaves =
        "python3 -c \"import os, socket, time; s = socket.create_connection(('127.0.0.1', "
        "int(os.environ['TARGET_PORT']))); s.sendall(b'request'); time.sleep(1)\"; exit 3";
    struct Case {
        const char* name;
        std::shared_ptr<SSLVPNFamilyTunnel> engine;
        std::string script;
        std::vector<std::string> steps;
    } cases[] = {
        {"nothing owed, an engine that ends its work", std::make_shared<FakeTunnel>(), "exit 3",
         {exited, "the forwards owe the remote nothing more", closing[0], closing[1], closing[2],
          "the engine's last work ended"}},
        {"an engine that leaves work behind", std::make_shared<LingeringTunnel>(), "exit 3",
         {exited, "the forwards owe the remote nothing more", closing[0], closing[1], closing[2],
          "work still under way is dropped"}},
        {"a client's bytes the remote never took", std::make_shared<FakeTunnel>(), writesAndLeaves,
         {exited, unread, unread, "the forwards still owe the remote bytes or an end; giving up on them", closing[0],
          closing[1], closing[2], "the engine's last work ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        auto options = engineIs(c.engine);
        // Both limits are 200 ms. The lingering engine's 30 s timer is dropped at the first, and
        // the client's unread bytes are given up on at the second.
        options.drainLimit = 200ms;
        options.deliveryLimit = 200ms;
        auto outcome = runToEnd(gatewayProfile(), {{*parseIPv4("198.18.7.1"), 80, 0, "TARGET"}},
                                {"/bin/sh", "-c", c.script}, 30, options);
        ASSERT_TRUE(outcome.result) << outcome.error;
        std::vector<std::string> steps;
        std::vector<long> times;
        // Only the runner's lines that begin with "end" are counted.
        for (const auto& text : capture.texts("com.quenbrook.tirko.ScriptedNet.Runner")) {
            if (text.rfind("end", 0) != 0) continue;
            long milliseconds = 0;
            // A timed line such as "end +12 ms: router stopped, engine disconnecting" yields the
            // time 12 and the step after ": ". The untimed exit line is kept whole.
            if (std::sscanf(text.c_str(), "end +%ld ms: ", &milliseconds) == 1) {
                times.push_back(milliseconds);
                steps.push_back(text.substr(text.find(": ") + 2));
            } else {
                steps.push_back(text);
            }
        }
        EXPECT_EQ(steps, c.steps);
        // Times may repeat but never go backwards, so the steps are logged in the order they
        // happened.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << ::testing::PrintToString(times);
    }
}

// A limit longer than the clock can count is one that never comes, not a failed sign-in.
TEST(ScriptedRunner, LimitBeyondTheClockNeverComes) {
    // 1e12 seconds counted in nanoseconds is 1e21, beyond what a signed 64-bit count holds (about
    // 9.2e18).
    auto outcome = runToEnd(gatewayProfile(), {}, {"/bin/sh", "-c", "printf done"}, 1e12,
                            engineIs(std::make_shared<FakeTunnel>()));
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(outcome.result->exitCode, 0);
    EXPECT_EQ(outcome.result->standardOutput, "done");
}

TEST(ScriptedRunner, OutputArrivesWholeAndBadUTF8CostsOnlyItsBytes) {
    struct Case {
        const char* name;
        std::string script;
        int32_t exitCode;
        std::string standardOutput;
        std::string standardError;
    } cases[] = {
        {"exit status", "printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"1 MiB", "head -c 1048576 /dev/zero | tr '\\0' a", 0, std::string(1048576, 'a'), ""},
        {"bad byte", "printf 'a\\377b'; printf ok >&2", 0, "a\xEF\xBF\xBD" "b", "ok"},
        {"both streams large", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o", 0,
         std::string(300000, 'o'), std::string(300000, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = runToEnd(gatewayProfile(), {}, {"/bin/sh", "-c", c.script}, 30,
                                engineIs(std::make_shared<FakeTunnel>()));
        ASSERT_TRUE(outcome.result) << outcome.error;
        EXPECT_EQ(outcome.result->exitCode, c.exitCode);
        // Comparing with == means a mismatch reports only a size, not megabytes of text.
        EXPECT_TRUE(outcome.result->standardOutput == c.standardOutput)
            << outcome.result->standardOutput.size() << " bytes of output";
        EXPECT_TRUE(outcome.result->standardError == c.standardError)
            << outcome.result->standardError.size() << " bytes of error output";
    }
}

// A command that writes without measure is not held whole: each stream keeps its first and last
// MiB and says how much of it is not shown between them; the exit status is the command's.
TEST(ScriptedRunner, OutputPastTheBoundKeepsItsHeadAndTailAndSaysWhatIsNotShown) {
    // 1 << 20 is 1048576 bytes, the size of each kept head and tail.
    const std::string mebibyteOf[] = {std::string(1 << 20, 'y'), std::string(1 << 20, 'e')};
    auto outcome = runToEnd(gatewayProfile(), {},
                            {"/bin/sh", "-c",
                             "head -c 67108864 /dev/zero | tr '\\0' y; head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                             "exit 4"},
                            60, engineIs(std::make_shared<FakeTunnel>()));
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(outcome.result->exitCode, 4);
    // Stdout writes 67108864 bytes, and keeping 2 × 1048576 leaves 65011712 not shown.
    EXPECT_TRUE(outcome.result->standardOutput ==
                mebibyteOf[0] + "\n… 65011712 bytes not shown\n" + mebibyteOf[0])
        << outcome.result->standardOutput.size() << " bytes of output";
    // Stderr writes 3000000 bytes, and 3000000 − 2097152 leaves 902848 not shown.
    EXPECT_TRUE(outcome.result->standardError == mebibyteOf[1] + "\n… 902848 bytes not shown\n" + mebibyteOf[1])
        << outcome.result->standardError.size() << " bytes of error output";
}

// The limit terminates the command's whole process group; one that ignores it is killed after the
// grace; pipes held by a process that left the group are given up after the kill.
TEST(SlowScriptedRunner, TimeLimitEndsTheCommandAndItsGroup) {
    struct Case {
        const char* name;
        std::string script;
        double limit;
        int32_t exitCode;
        std::string standardOutput;
    } cases[] = {
        {"sleep past the limit", "printf started; sleep 100", 1.0, 15, "started"},
        {"ignores the terminate request", "trap '' TERM; printf started; sleep 100", 0.5, 9, "started"},
        {"background child keeps the pipes", "sleep 100 & printf started", 0.5, 0, "started"},
        {"pipes held outside the group", "setsid sleep 30 & printf started", 0.5, 0, "started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = engineIs(std::make_shared<FakeTunnel>());
        // The terminate-to-kill grace and the pipe grace are both 0.5 s, so each case ends well
        // within a few seconds.
        options.child.killGrace = 0.5s;
        options.child.pipeGrace = 0.5s;
        auto outcome = runToEnd(gatewayProfile(), {}, {"/bin/sh", "-c", c.script}, c.limit, options);
        ASSERT_TRUE(outcome.result) << outcome.error;
        EXPECT_EQ(outcome.result->exitCode, c.exitCode);
        EXPECT_EQ(outcome.result->standardOutput, c.standardOutput);
        // Far below the sleeps of 30 and 100 s, so passing shows the run did not wait for them.
        EXPECT_LT(outcome.seconds, 20) << "waited for the sleep";
    }
}

}  // namespace
}  // namespace tirko
