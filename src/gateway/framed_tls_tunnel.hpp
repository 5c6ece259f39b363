#pragma once

// What the engines that carry their frames over one TLS stream of their own (Fortinet,
// GlobalProtect) do alike. Under one lock it holds the sign-in under way, the tunnel's channel, the
// channel's path monitor, the keepalive and the stopped/running state. connect runs the family's
// steps; once they return it marks the engine running and starts the keepalive, and when they fail
// it closes what they opened. disconnect stops all of it for good: nothing opens again.
//
// A family brings what is its own: sign-in and configuration (connectSteps), the tunnel request,
// the framing of reads and writes, and its keepalive frame. Its errors stay its own: the shared
// failures ("Not connected", "Connection cancelled", a channel that did not open) are the family's
// retriable tunnel error.

#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "gateway/tls_channel.hpp"
#include "platform/path_monitor.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

class FramedTLSTunnel : public SSLVPNFamilyTunnel, public std::enable_shared_from_this<FramedTLSTunnel> {
public:
    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) final;
    void disconnect() noexcept final;

protected:
    struct Setup {
        // The family's retriable tunnel error with this message.
        std::exception_ptr (*tunnelFailed)(std::string message) = nullptr;
        // What the path monitor logs under.
        std::string_view logTag;
        // CA certificates (PEM) trusted besides the system's.
        std::vector<std::string> additionalTrustedCAs;
        // Between keepalive frames, the first one after connect returned.
        std::chrono::duration<double> keepaliveInterval{30.0};
    };

    explicit FramedTLSTunnel(Setup setup);

    // Setup::tunnelFailed of a family whose error class has tunnelConnectFailed(message).
    template <class FamilyError>
    static std::exception_ptr tunnelFailedAs(std::string message) {
        return std::make_exception_ptr(FamilyError::tunnelConnectFailed(std::move(message)));
    }

    // The family's connect up to a working tunnel: sign-in, configuration, channel, tunnel request.
    virtual asio::awaitable<TunnelNetworkConfig> connectSteps(SharedTunnelConfig config) = 0;
    // Sends one keepalive frame.
    virtual asio::awaitable<void> sendKeepalive() = 0;
    // Called under lock_ when the session closes (failed connect, disconnect): the family lets go of
    // what it keeps of the session under that lock.
    virtual void dropSession() noexcept {}

    // The sign-in under way, which disconnect cancels; once disconnected it throws "Connection
    // cancelled" instead.
    template <class Client>
    void holdSignIn(const std::shared_ptr<Client>& client) {
        holdSignIn(std::function<void()>([client] { client->cancel(); }));
    }
    void holdSignIn(std::function<void()> cancel);
    void releaseSignIn();

    // Opens the tunnel's channel and watches its path. A path that is not there now is not waited
    // for; a channel that does not open fails with the family's tunnel error and the channel's text.
    asio::awaitable<std::shared_ptr<TLSChannel>> openChannel(const std::string& host, std::int64_t port);

    // The channel, null before connect opened it and after the session closed.
    std::shared_ptr<TLSChannel> connection() const;
    // The channel, or the family's "Not connected".
    std::shared_ptr<TLSChannel> connectedChannel() const;
    asio::awaitable<void> sendRaw(Bytes data);
    // Connected: connect returned and the engine is not disconnected since.
    bool running() const { return running_; }
    // Throws the family's tunnel error with `message`.
    [[noreturn]] void fail(std::string message) const;

    // Set by connect, before anything runs on it.
    const Executor& executor() const { return executor_; }

    // Guards the session state here, and what a family keeps of the session beside it.
    mutable std::mutex lock_;

private:
    void watchPath(const std::shared_ptr<TLSChannel>& conn);
    void startKeepalive();
    void closeAfterFailedConnect() noexcept;

    const Setup setup_;
    Executor executor_;

    std::shared_ptr<TLSChannel> connection_;
    std::function<void()> cancelSignIn_;
    std::shared_ptr<PathMonitor> pathMonitor_;
    runtime::Task keepalive_;
    std::atomic<bool> running_{false};
    bool stopped_ = false;  // disconnected: nothing opens again
};

}  // namespace tirko
