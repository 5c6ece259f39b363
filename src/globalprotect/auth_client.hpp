#pragma once

// The GlobalProtect sign-in: a form POST to /ssl-vpn/login.esp (the password followed by the
// current one-time code when a TOTP secret is set) read into a GPSession, then the tunnel's
// settings from a form POST to /ssl-vpn/getconfig.esp with that session. Both requests go through
// one HTTP session, so cookies the login set go along with getconfig. One client serves one connect
// attempt; its session and cookies end with it. It logs nothing.

#include "gateway/http_session.hpp"
#include "model/tunnel_records.hpp"
#include "runtime/runtime.hpp"
#include "support/ordered_string_map.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tirko {

// What the login hands to the configuration fetch and the tunnel.
struct GPSession {
    std::string user;  // the reply's user name, or the configured one when it gave none
    std::string authcookie;
    std::string portal;
    std::string domain;
    std::string preloginCookie;
    std::string portalUserAuthCookie;
};

class GPAuthClient {
public:
    struct Options {
        HTTPSessionOptions http;
        // Seconds since 1970 for the one-time code; absent: now.
        std::function<double()> clock;
    };

    GPAuthClient(const Executor& ex, std::string host, int64_t port, std::string username, std::string password,
                 std::string totpSecret, std::string userAgent, Options options = {});

    // Throws GPError::authFailed for a refused login (the reply's error text, or "Login XML had no
    // authcookie") and the HTTP session's errors as they are.
    asio::awaitable<GPSession> login();
    // The tunnel's network settings; GPError::protocolError when the reply gives no address.
    asio::awaitable<TunnelNetworkConfig> getConfig(GPSession session);
    // POSTs the form to `path` (beginning with "/"); the reply body ("" when it is not UTF-8). A
    // status of 400 or more throws GPError::authFailed with the start of the body.
    asio::awaitable<std::string> post(std::string path, OrderedStringMap form);

    // Ends the request under way and every later one with HTTPSessionError::cancelled. Any thread.
    void cancel();

private:
    const std::string host_;
    const int64_t port_;
    const std::string username_;
    const std::string password_;
    const std::string totpSecret_;
    const std::string userAgent_;
    Options options_;
    SignInSession session_;  // after options_, which it is made from
};

// This machine's host name, or "Mac" when the system gives none.
std::string gpComputerName();

}  // namespace tirko
