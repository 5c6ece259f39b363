#pragma once

// The Fortinet sign-in: a form POST to /remote/logincheck (and a second one with a one-time code
// when the gateway asks for it and a TOTP secret is configured), the session cookie "SVPNCOOKIE"
// from the client's own cookie store, then the tunnel's settings from /remote/fortisslvpn_xml.
// One client serves one connect attempt; its session and cookies end with it. It logs nothing.

#include "gateway/http_session.hpp"
#include "model/tunnel_records.hpp"
#include "support/ordered_string_map.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tirko {

class FortinetAuthClient {
public:
    struct Options {
        HTTPSessionOptions http;
        // Seconds since 1970 for the one-time code; absent: now.
        std::function<double()> clock;
    };

    FortinetAuthClient(const Executor& ex, std::string host, int64_t port, std::string username, std::string password,
                       std::string group, std::string totpSecret, std::string userAgent, Options options = {});

    // The session cookie's value. Throws FortinetError::authFailed when the gateway set none, and
    // the HTTP session's errors as they are.
    asio::awaitable<std::string> login();
    // The tunnel's network settings, fetched after login on the same client: its cookie store
    // carries the session cookie login found there.
    asio::awaitable<TunnelNetworkConfig> fetchConfig();
    // POSTs the form to `path` (beginning with "/"); the reply body, whatever the status ("" when it
    // is not UTF-8).
    asio::awaitable<std::string> post(std::string path, OrderedStringMap form);
    // The non-empty "SVPNCOOKIE" in this client's store for "https://host/", if any.
    asio::awaitable<std::optional<std::string>> svpnCookie();

    // Ends the request under way and every later one with HTTPSessionError::cancelled. Any thread.
    void cancel();

private:
    std::string baseURL() const;
    bool validPort() const;

    const std::string host_;
    const int64_t port_;
    const std::string username_;
    const std::string password_;
    const std::string group_;
    const std::string totpSecret_;
    const std::string userAgent_;
    Options options_;
    SignInSession session_;  // after options_, which it is made from
};

}  // namespace tirko
