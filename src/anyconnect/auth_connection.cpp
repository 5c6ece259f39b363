#include "anyconnect/auth_connection.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"

namespace tirko {

asio::awaitable<VPNAuthClient::Connection> VPNAuthClient::openAuthConnection() {
    if (options_.connector) co_return co_await options_.connector();
    throw AnyConnectError::tunnelConnectFailed("TLS channel not available yet");
}

asio::awaitable<VPNAuthClient::EnsuredConnection> VPNAuthClient::ensureConnection() {
    if (conn && reader && connAlive) co_return EnsuredConnection{conn, false};
    // Also discards a connection the last response marked as spent.
    closeConnection();
    Connection opened = co_await openAuthConnection();
    conn = opened;
    reader = std::make_unique<HTTPReader>([opened]() { return opened->recvChunk(); });
    connAlive = true;
    co_return EnsuredConnection{std::move(opened), true};
}

void VPNAuthClient::closeConnection() {
    if (conn) conn->cancel();
    conn.reset();
    reader.reset();
    connAlive = false;
}

}  // namespace tirko
