/*
 * Turns connection statuses into what the header and cards show: a count sentence built with the
 * locale-free decimal formatter, and a dot colour chosen by the status's case.
 */
#include "views/status_presentation.hpp"

namespace tirko {

std::string connectionSummaryText(int connectedCount) {
    if (connectedCount <= 0)
        return "No active connections";
    // The plural is used for every count but one: 2 gives "2 connections active".
    return formatDecimal(connectedCount) + " connection" + (connectedCount == 1 ? "" : "s") + " active";
}

SemanticColor statusDotColor(const ConnectionStatus& status, bool hasError, bool connectionLost) {
    switch (status.kind()) {
    case ConnectionStatus::Case::connected: return SemanticColor::green;
    case ConnectionStatus::Case::connecting:
    case ConnectionStatus::Case::disconnecting:
    case ConnectionStatus::Case::reconnecting: return SemanticColor::yellow;
    case ConnectionStatus::Case::failed: return SemanticColor::red;
    case ConnectionStatus::Case::disconnected:
        if (hasError)
            return SemanticColor::red;
        // Only reached without an error, so an error on record takes the red branch first.
        if (connectionLost)
            return SemanticColor::orange;
        return SemanticColor::secondary;
    }
    return SemanticColor::secondary;
}

}  // namespace tirko
