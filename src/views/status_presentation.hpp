#pragma once

// Rules about connection statuses that several views show: the popover header's summary line and
// the status dot of a profile card.

#include "model/tunnel_records.hpp"
#include "views/style.hpp"

#include <concepts>
#include <string>
#include <utility>

namespace tirko {

// "No active connections", "1 connection active", "3 connections active".
std::string connectionSummaryText(int connectedCount);

// How many of the statuses are connected; connecting, reconnecting, disconnecting and failed don't
// count. Takes statuses or (id, status) pairs, as a map of statuses by profile id gives them.
template <class Range>
int connectedCount(const Range& statuses) {
    int count = 0;
    for (const auto& entry : statuses) {
        const ConnectionStatus* status = nullptr;
        if constexpr (std::same_as<std::decay_t<decltype(entry)>, ConnectionStatus>)
            status = &entry;
        else
            status = &entry.second;
        if (status->kind() == ConnectionStatus::Case::connected)
            ++count;
    }
    return count;
}

// The dot beside a profile's name: green when connected, yellow while a change is under way, red
// when failed or disconnected with an error on record, orange when disconnected after a lost
// connection, the secondary colour otherwise. An error wins over a lost connection.
SemanticColor statusDotColor(const ConnectionStatus& status, bool hasError, bool connectionLost);

}  // namespace tirko
