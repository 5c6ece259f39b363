/*
 * Runs the shared engine conformance suite against FakeTunnel through a harness, then checks
 * FakeTunnel's own scripting with the same fixture helpers (read, await, start, writeFailure).
 * Packets delivered before connect are held and handed out after it. A parked read wakes on
 * delivery or fails when the tunnel is lost. Cancelling the reading task ends the read with no
 * packet and leaves the fake connected. Writes, scripted connect and write failures, and connect
 * and disconnect counts are recorded.
 */
#include "kit/gateway/engine_conformance.hpp"
#include "kit/gateway/fake_tunnel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tirko::testing {
namespace {

// good() gives a fake that connects, failing() one whose connect throws the scripted text, and
// notConnectedText() the text a write gives before connecting (as the write at 462 shows).
struct FakeTunnelHarness {
    explicit FakeTunnelHarness(const Executor&) {}

    EngineAttempt good() { return {std::make_shared<FakeTunnel>(), config()}; }
    EngineAttempt failing() {
        auto engine = std::make_shared<FakeTunnel>();
        engine->failConnect("Auth failed: bad password");
        return {engine, config()};
    }
    std::string notConnectedText() { return "Not connected"; }

    // Built fresh on each call with the same values, so lastConfig() can be compared with another
    // call's result.
    static SharedTunnelConfig config() {
        SharedTunnelConfig c;
        c.profileID = "0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5";
        c.host = "gw.test";
        return c;
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(FakeTunnel, EngineConformance, FakeTunnelHarness);

class FakeTunnelScript : public EngineConformance<FakeTunnelHarness> {
protected:
    std::shared_ptr<FakeTunnel> fake = std::make_shared<FakeTunnel>();

    // One read turned into text: "packet", "none" for an empty result, or the failure's
    // description, so that failures compare as strings.
    std::string readFailure() {
        try {
            auto packet = read(fake);
            return packet ? "packet" : "none";
        } catch (const std::exception& e) {
            return describe(e);
        }
    }

    // Polls every millisecond until the fake reports a waiting read, and fails after kGuard. A
    // packet delivered before the read parks would only be queued, and the test would not show a
    // wake-up.
    void waitForParkedRead() {
        auto deadline = std::chrono::steady_clock::now() + conformance_detail::kGuard;
        while (!fake->readWaiting()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read never parked";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(FakeTunnelScript, HandsOverDeliveredPacketsInOrder) {
    fake->deliver(bytes::fromString("early"));
    // The read before connect gives nothing, yet "early" stays queued and is the first packet out
    // at 444.
    EXPECT_EQ(read(fake), std::nullopt);  // not connected yet
    auto network = await(fake->connect(FakeTunnelHarness::config()));
    EXPECT_EQ(network.ipAddress, "198.18.0.2");
    EXPECT_EQ(fake->lastConfig(), FakeTunnelHarness::config());
    fake->deliver(bytes::fromString("second"));
    EXPECT_EQ(read(fake), bytes::fromString("early"));
    EXPECT_EQ(read(fake), bytes::fromString("second"));

    auto parked = start(fake->readPacket());
    waitForParkedRead();
    fake->deliver(bytes::fromString("woken"));
    ASSERT_TRUE(parked.waitFor(conformance_detail::kGuard));
    EXPECT_EQ(parked.get(), bytes::fromString("woken"));
}

TEST_F(FakeTunnelScript, LostTunnelFailsReadsAfterTheQueuedPackets) {
    await(fake->connect({}));
    fake->deliver(bytes::fromString("last"));
    // The queued "last" is still handed out. After it, every read fails with this text and writes
    // fail as not connected, until disconnect makes reads return none.
    fake->loseTunnel("Tunnel connect failed: Connection closed");
    EXPECT_FALSE(fake->isConnected());
    EXPECT_EQ(read(fake), bytes::fromString("last"));
    EXPECT_EQ(readFailure(), "Tunnel connect failed: Connection closed");
    EXPECT_EQ(readFailure(), "Tunnel connect failed: Connection closed");
    EXPECT_EQ(writeFailure(fake, {1}), "Not connected");
    fake->disconnect();
    EXPECT_EQ(readFailure(), "none");
}

TEST_F(FakeTunnelScript, LosingTheTunnelFailsAParkedRead) {
    await(fake->connect({}));
    auto parked = start(fake->readPacket());
    waitForParkedRead();
    fake->loseTunnel("gone");
    ASSERT_TRUE(parked.waitFor(conformance_detail::kGuard));
    EXPECT_THROW(parked.get(), FakeTunnel::Failure);
}

TEST_F(FakeTunnelScript, CancellingTheReadingTaskEndsTheReadWithoutAPacket) {
    await(fake->connect({}));
    struct Outcome {
        // Starts non-empty, so the nullopt checked at 496 shows that the read returned an empty
        // result rather than never being assigned.
        std::optional<Bytes> packet = Bytes{0};
        std::atomic<bool> done{false};
    };
    auto outcome = std::make_shared<Outcome>();
    auto task = runtime::Task::spawn(
        executor(),
        [](std::shared_ptr<FakeTunnel> fake, std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
            outcome->packet = co_await fake->readPacket();
        }(fake, outcome),
        [outcome](std::exception_ptr) { outcome->done = true; });
    waitForParkedRead();
    task.cancel();
    auto deadline = std::chrono::steady_clock::now() + conformance_detail::kGuard;
    while (!outcome->done) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(outcome->packet, std::nullopt);
    // Cancelling the reading task does not disconnect the fake.
    EXPECT_TRUE(fake->isConnected());
}

TEST_F(FakeTunnelScript, RecordsWritesAndScriptedFailures) {
    std::vector<Bytes> seen;
    fake->onWrite([&](const Bytes& p) { seen.push_back(p); });
    // A scripted failure makes the next connect throw; nullopt clears it. Both attempts count, so
    // connectCount is 2.
    fake->failConnect("Protocol error: x");
    EXPECT_THROW(await(fake->connect({})), FakeTunnel::Failure);
    EXPECT_FALSE(fake->isConnected());
    fake->failConnect(std::nullopt);
    await(fake->connect({}));
    EXPECT_EQ(fake->connectCount(), 2);

    EXPECT_EQ(writeFailure(fake, {1, 2}), std::nullopt);
    fake->failWrites("Tunnel connect failed: send failed");
    EXPECT_EQ(writeFailure(fake, {3}), "Tunnel connect failed: send failed");
    fake->failWrites(std::nullopt);
    EXPECT_EQ(writeFailure(fake, {4}), std::nullopt);
    // The write that failed with {3} is not recorded, and onWrite saw exactly the recorded writes.
    EXPECT_EQ(fake->written(), (std::vector<Bytes>{{1, 2}, {4}}));
    EXPECT_EQ(seen, fake->written());

    fake->disconnect();
    // Each call counts, even when the fake is already disconnected, so the count is 2.
    fake->disconnect();
    EXPECT_EQ(fake->disconnectCount(), 2);
}

}  // namespace
}  // namespace tirko::testing
