#pragma once

// Runs one command line through a one-shot, in-process tunnel of a profile's engine: signs in,
// routes the engine's packets through a userspace TCP router, opens one loopback listener per
// forward, runs the command with the forwards' addresses in its environment and tears it all down.
// Nothing of the system's routing changes.
//
// Every run has an engine thread of its own with its own io_context, on which the engine, the
// router, the forwarders and the child process live; the outcome crosses to the caller once, from
// that thread, after everything the run started has ended.

#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"
#include "scriptednet/child_process.hpp"
#include "scriptednet/ip_router.hpp"
#include "support/error.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tirko {

class PortForwarder;

// The router's view of an engine: its packets, and its disconnect as the close.
class SSLVPNFamilyPacketTransport : public PacketTransport {
public:
    explicit SSLVPNFamilyPacketTransport(std::shared_ptr<SSLVPNFamilyTunnel> tunnel) : tunnel(std::move(tunnel)) {}
    asio::awaitable<std::optional<Bytes>> readPacket() override;
    std::optional<Bytes> tryReadPacket() override { return tunnel->tryReadPacket(); }
    asio::awaitable<void> writePacket(Bytes packet) override;
    bool tryWritePacket(Bytes& packet) override { return tunnel->tryWritePacket(packet); }
    void close() override;

    const std::shared_ptr<SSLVPNFamilyTunnel> tunnel;
};

using BackendFactory = std::function<std::shared_ptr<SSLVPNFamilyTunnel>(ProviderType)>;

struct ScriptedRunnerOptions {
    // Empty: ScriptedRunner::makeBackend. Tests hand in engines that trust their CA, or fakes.
    BackendFactory makeBackend;
    ChildTiming child;
    ChildOutputBound output;
    // How long the run's thread lets work still under way end (a DISCONNECT frame on its way out)
    // before it drops the rest.
    std::chrono::duration<double> drainLimit{3.0};
    // Once the command has exited, the bridges hand the remote what their clients wrote, and the FIN
    // of a client that has ended, before the router resets them: for as long as the remote goes on
    // acknowledging bytes, with at most `deliveryLimit` between two of its acknowledgements, and
    // `longestDelivery` in all.
    std::chrono::duration<double> deliveryLimit{5.0};
    std::chrono::duration<double> longestDelivery{60.0};
    // How long the resets of the connections still open at the end get to leave through the engine
    // before it is disconnected.
    std::chrono::duration<double> resetLimit{2.0};
};

class ScriptedRunner {
public:
    struct Forward {
        uint32_t remoteIP = 0;
        uint16_t remotePort = 0;
        uint16_t localPort = 0;  // 0: the system picks one
        std::string envName;
    };

    // (stdout and stderr are names of the C library's own.)
    struct Result {
        int32_t exitCode = 0;
        std::string standardOutput;
        std::string standardError;
    };

    class RunnerError : public Error {
    public:
        enum class Kind { tunnelHandshakeFailed, forwardFailed, unsupportedProvider, noAssignedIP };
        static RunnerError tunnelHandshakeFailed(const std::string& text) {
            return RunnerError(Kind::tunnelHandshakeFailed, "Tunnel handshake failed: " + text);
        }
        static RunnerError forwardFailed(const std::string& text) {
            return RunnerError(Kind::forwardFailed, "Could not start local forward: " + text);
        }
        static RunnerError unsupportedProvider() {
            return RunnerError(Kind::unsupportedProvider, "WireGuard scripted runs aren't supported yet");
        }
        static RunnerError noAssignedIP() {
            return RunnerError(Kind::noAssignedIP, "Server did not return an inner IPv4");
        }
        Kind kind() const { return kind_; }

    private:
        RunnerError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    using Options = ScriptedRunnerOptions;

    // The error, or null and the result.
    using Completion = std::function<void(std::exception_ptr error, Result result)>;

    // Starts the run on a thread of its own and returns at once; `done` is called once, on that
    // thread. The failures: RunnerError, std::system_error when the command cannot be launched,
    // std::invalid_argument for empty arguments or a limit that is negative or not finite.
    // `timeout` (seconds) counts from the command's start; it also bounds the sign-in.
    static void run(VPNProfile profile, std::vector<Forward> forwards, std::vector<std::string> arguments,
                    double timeout, Completion done, Options options = {});
    // The same, as a future.
    static std::future<Result> runFuture(VPNProfile profile, std::vector<Forward> forwards,
                                         std::vector<std::string> arguments, double timeout, Options options = {});

    // A new engine for the provider: CSTPTunnelBackend (without second-factor or sign-on providers),
    // GPTunnelBackend or FortinetTunnelBackend; null for WireGuard, which has no engine here.
    static std::shared_ptr<SSLVPNFamilyTunnel> makeBackend(ProviderType provider);
    // Stops taking new clients on each forwarder's listener; on the router's queue.
    static void cancelListeners(const std::vector<std::shared_ptr<PortForwarder>>& forwarders);
    // `base` ("NAME=value" entries) with the forwards' variables and TIRKO_TUNNEL_IP set over it.
    // `ports` holds each forward's actual local port, in order.
    static std::vector<std::string> commandEnvironment(std::vector<std::string> base,
                                                       const std::vector<Forward>& forwards,
                                                       const std::vector<uint16_t>& ports,
                                                       const std::string& tunnelIP);

private:
    static asio::awaitable<void> runSteps(VPNProfile profile, std::vector<Forward> forwards,
                                          std::vector<std::string> arguments, double timeout, Options options,
                                          std::shared_ptr<Result> result,
                                          std::shared_ptr<std::chrono::steady_clock::time_point> ended);
};

}  // namespace tirko
