#pragma once

// What every engine behind SSLVPNFamilyTunnel must do, as a typed test suite. An engine's tests
// instantiate it with a harness type:
//
//   struct MyHarness {
//       explicit MyHarness(const tirko::Executor& ex);  // may GTEST_SKIP() when its peer is missing
//       tirko::testing::EngineAttempt good();            // a fresh engine and a config that connects
//       tirko::testing::EngineAttempt failing();         // a fresh engine and a config that fails
//       std::string notConnectedText();                  // description of the engine's "Not connected"
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Prefix, EngineConformance, MyHarness);
//
// The instantiation prefix picks the CTest label like a suite name does: "GatewayCSTP" runs with
// the gateway test bed, "FakeTunnel" as a unit test. The engine runs on its own loop thread; the
// suite calls disconnect from the test thread, which is another thread than the engine's.

#include "model/address.hpp"
#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "support/error.hpp"
#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <type_traits>
#include <variant>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tirko::testing {

struct EngineAttempt {
    std::shared_ptr<SSLVPNFamilyTunnel> engine;
    SharedTunnelConfig config;
};

namespace conformance_detail {

// Generous limits that only keep a broken engine from hanging the run.
inline constexpr std::chrono::seconds kGuard{30};

// The outcome of a started engine call. Guarded by a mutex rather than std::future so that
// ThreadSanitizer sees every hand-over between the loop thread and the test thread.
template <class T>
class Pending {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // True once the call has ended.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock g(box_->lock);
        return box_->changed.wait_for(g, limit, [&] { return box_->done; });
    }

    // The result, or the call's exception rethrown; waits up to kGuard first.
    T get() {
        if (!waitFor(kGuard)) throw std::runtime_error("engine call did not end");
        std::unique_lock g(box_->lock);
        if (box_->error) {
            auto error = std::move(box_->error);
            g.unlock();
            std::rethrow_exception(std::move(error));
        }
        if constexpr (!std::is_void_v<T>) return std::move(*box_->value);
    }

private:
    struct Box {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;

        void finish(std::optional<Value> v, std::exception_ptr e) {
            {
                std::lock_guard g(lock);
                value = std::move(v);
                error = std::move(e);
                done = true;
            }
            changed.notify_all();
        }
    };

    explicit Pending(std::shared_ptr<Box> box) : box_(std::move(box)) {}
    std::shared_ptr<Box> box_;

    template <class U>
    friend Pending<U> start(const Executor& ex, asio::awaitable<U> body);
};

// Starts body on ex.
template <class T>
Pending<T> start(const Executor& ex, asio::awaitable<T> body) {
    using Box = typename Pending<T>::Box;
    auto box = std::make_shared<Box>();
    asio::co_spawn(
        ex,
        [](asio::awaitable<T> body, std::shared_ptr<Box> box) -> asio::awaitable<void> {
            std::exception_ptr error;
            std::optional<typename Pending<T>::Value> value;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(body);
                    value.emplace();
                } else {
                    value.emplace(co_await std::move(body));
                }
            } catch (...) {
                error = std::current_exception();
            }
            box->finish(std::move(value), std::move(error));
        }(std::move(body), box),
        asio::detached);
    return Pending<T>(box);
}

template <class T>
T await(const Executor& ex, asio::awaitable<T> body) {
    return start(ex, std::move(body)).get();
}

// A minimal IPv4/UDP datagram from `source` to 198.18.1.1 port 9 (discard).
inline Bytes udpPacket(uint32_t source, uint8_t marker) {
    Bytes p = {0x45, 0, 0, 29, 0, marker, 0, 0, 64, 17, 0, 0};
    bytes::appendBE32(p, source);
    bytes::appendBE32(p, 0xC6120101);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    Bytes udp = {0x9C, 0x40, 0, 9, 0, 9, 0, 0, marker};
    p.insert(p.end(), udp.begin(), udp.end());
    return p;
}

}  // namespace conformance_detail

template <class Harness>
class EngineConformance : public ::testing::Test {
protected:
    void SetUp() override { harness_.emplace(loop_.executor()); }

    void TearDown() override {
        for (auto& engine : engines_) engine->disconnect();
    }

    EngineAttempt good() { return track(harness_->good()); }
    EngineAttempt failing() { return track(harness_->failing()); }

    Executor executor() { return loop_.executor(); }

    template <class T>
    T await(asio::awaitable<T> body) {
        return conformance_detail::await(loop_.executor(), std::move(body));
    }
    template <class T>
    conformance_detail::Pending<T> start(asio::awaitable<T> body) {
        return conformance_detail::start(loop_.executor(), std::move(body));
    }

    std::optional<Bytes> read(const std::shared_ptr<SSLVPNFamilyTunnel>& engine) {
        return await(engine->readPacket());
    }

    // The description of writePacket's failure, or none when it succeeded.
    std::optional<std::string> writeFailure(const std::shared_ptr<SSLVPNFamilyTunnel>& engine, Bytes packet) {
        try {
            await(engine->writePacket(std::move(packet)));
            return std::nullopt;
        } catch (const std::exception& e) {
            return describe(e);
        }
    }

    // Not connected: a read hands nothing over at once (an engine that never hands over nothing
    // fails it with its "Not connected" instead), a write fails with "Not connected".
    void expectNotConnected(const std::shared_ptr<SSLVPNFamilyTunnel>& engine) {
        try {
            EXPECT_EQ(read(engine), std::nullopt);
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), harness_->notConnectedText());
        }
        EXPECT_EQ(writeFailure(engine, conformance_detail::udpPacket(0xC6120002, 0)), harness_->notConnectedText());
    }

    TunnelNetworkConfig connect(const EngineAttempt& attempt) {
        auto network = await(attempt.engine->connect(attempt.config));
        EXPECT_TRUE(parseIPv4(network.ipAddress)) << "inner address '" << network.ipAddress << "'";
        return network;
    }

private:
    EngineAttempt track(EngineAttempt attempt) {
        engines_.push_back(attempt.engine);
        return attempt;
    }

    runtime::EngineLoop loop_;
    std::optional<Harness> harness_;
    std::vector<std::shared_ptr<SSLVPNFamilyTunnel>> engines_;
};

TYPED_TEST_SUITE_P(EngineConformance);

TYPED_TEST_P(EngineConformance, NeverConnectedEngineHandsNothingOverAndRefusesWrites) {
    auto engine = this->good().engine;
    this->expectNotConnected(engine);
    engine->disconnect();
    engine->disconnect();
    this->expectNotConnected(engine);
}

TYPED_TEST_P(EngineConformance, FailedConnectLeavesTheEngineNotConnected) {
    auto attempt = this->failing();
    try {
        this->await(attempt.engine->connect(attempt.config));
        ADD_FAILURE() << "connect succeeded";
    } catch (const std::exception& e) {
        EXPECT_FALSE(describe(e).empty());
    }
    this->expectNotConnected(attempt.engine);
    attempt.engine->disconnect();
    attempt.engine->disconnect();
    this->expectNotConnected(attempt.engine);
}

TYPED_TEST_P(EngineConformance, DisconnectFromAnotherThreadWakesAParkedRead) {
    auto attempt = this->good();
    this->connect(attempt);
    // Nothing is sent to the tunnel address, so the read can only wait; but a real gateway may
    // still pass on a late segment meant for an earlier session that had the same address, so a
    // packet that does come is read past (a few at most) until a read waits.
    auto parked = this->start(attempt.engine->readPacket());
    for (int stray = 0; parked.waitFor(std::chrono::milliseconds(100)); ++stray) {
        ASSERT_LT(stray, 3) << "packets keep coming to an address nothing was sent to";
        ASSERT_NE(parked.get(), std::nullopt) << "the read ended before the disconnect";
        parked = this->start(attempt.engine->readPacket());
    }

    attempt.engine->disconnect();
    ASSERT_TRUE(parked.waitFor(conformance_detail::kGuard)) << "read still waits";
    try {
        EXPECT_EQ(parked.get(), std::nullopt);
    } catch (const std::exception& e) {
        EXPECT_FALSE(describe(e).empty());  // ending with an error is allowed too
    }
    this->expectNotConnected(attempt.engine);
    attempt.engine->disconnect();
    this->expectNotConnected(attempt.engine);
}

TYPED_TEST_P(EngineConformance, ConcurrentWritesWhileAReadWaits) {
    auto attempt = this->good();
    auto network = this->connect(attempt);
    auto source = parseIPv4(network.ipAddress).value_or(0);
    auto parked = this->start(attempt.engine->readPacket());

    std::vector<conformance_detail::Pending<void>> writes;
    for (uint8_t i = 0; i < 16; ++i) {
        writes.push_back(this->start(attempt.engine->writePacket(conformance_detail::udpPacket(source, i))));
    }
    for (auto& write : writes) {
        ASSERT_TRUE(write.waitFor(conformance_detail::kGuard));
        EXPECT_NO_THROW(write.get());
    }

    attempt.engine->disconnect();
    ASSERT_TRUE(parked.waitFor(conformance_detail::kGuard)) << "read still waits";
    try {
        parked.get();
    } catch (const std::exception&) {
    }
    this->expectNotConnected(attempt.engine);
}

REGISTER_TYPED_TEST_SUITE_P(EngineConformance, NeverConnectedEngineHandsNothingOverAndRefusesWrites,
                            FailedConnectLeavesTheEngineNotConnected, DisconnectFromAnotherThreadWakesAParkedRead,
                            ConcurrentWritesWhileAReadWaits);

}  // namespace tirko::testing
