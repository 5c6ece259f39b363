#pragma once

// The AnyConnect sign-in over the scripted gateway: its request kinds, its connection, the
// profile the sign-in tests start from, and a reader of auth-reply documents.

#include "anyconnect/auth_connection.hpp"
#include "kit/gateway/scripted_gateway.hpp"
#include "model/tunnel_records.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tirko::testing {

// "init" and "auth-reply" for aggregate-auth posts (X-Aggregate-Auth: 1, told apart by the
// document's type), "METHOD target" for anything else.
std::string anyconnectRequestKind(const RecordedRequest& request);

// For AuthConnectionOptions::connector: the sign-in's connections, in memory.
std::function<asio::awaitable<std::shared_ptr<AuthConnection>>()> authConnector(ScriptedGateway& gateway);

// The profile the sign-in tests start from: alice at vpn.example.com.
SharedTunnelConfig gatewayConfig(int64_t port = 443);

// The <auth> children of an auth-reply document, in order, as (name, raw content).
std::vector<std::pair<std::string, std::string>> authReplyFields(const std::string& document);

}  // namespace tirko::testing
