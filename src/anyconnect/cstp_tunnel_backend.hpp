#pragma once

// The AnyConnect engine behind SSLVPNFamilyTunnel: for every connect it signs in, then opens a
// CSTP tunnel with the session token, and from then on moves packets through that tunnel.

#include "anyconnect/auth_client.hpp"
#include "anyconnect/cstp_tunnel.hpp"
#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "model/tunnel_records.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tirko {

class CSTPTunnelBackend : public SSLVPNFamilyTunnel {
public:
    using SecondaryPasswordProvider = VPNAuthClient::SecondaryPasswordProvider;
    using SSOTokenProvider = VPNAuthClient::SSOTokenProvider;

    // The sign-in: the session token for the configuration, or the sign-in's failure.
    using SignIn = std::function<asio::awaitable<std::string>(
        const SharedTunnelConfig& config, SecondaryPasswordProvider secondaryPasswordProvider,
        SSOTokenProvider ssoTokenProvider)>;

    struct Options {
        // Absent: a new VPNAuthClient's authenticate, trusting the tunnel's extra CAs.
        SignIn signIn;
        CSTPTunnel::Options tunnel;
    };

    explicit CSTPTunnelBackend(Options options = {});

    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) override;
    void disconnect() noexcept override;
    asio::awaitable<std::optional<Bytes>> readPacket() override;
    std::optional<Bytes> tryReadPacket() override;
    asio::awaitable<void> writePacket(Bytes packet) override;
    bool tryWritePacket(Bytes& packet) override;

    // Handed to the sign-in; absent unless set before connect.
    SecondaryPasswordProvider secondaryPasswordProvider;
    SSOTokenProvider ssoTokenProvider;

    // The tunnel of the current connection, from its creation (before its own connect) until
    // disconnect.
    std::shared_ptr<CSTPTunnel> inner() const;

private:
    struct SignInAttempt;
    static asio::awaitable<std::string> awaitSignIn(Executor ex, std::shared_ptr<SignInAttempt> attempt,
                                                    asio::awaitable<std::string> signingIn);

    const Options options_;
    mutable std::mutex innerLock_;
    std::shared_ptr<CSTPTunnel> inner_;
    std::shared_ptr<SignInAttempt> attempt_;  // the sign-in of a connect under way
};

}  // namespace tirko
