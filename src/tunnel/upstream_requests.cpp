// Requests about one running upstream: its host routes, the routes in force and its byte counters.

#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

// Tells the extension the host routes for this profile and mirrors them locally only after an "ok"
// reply. A missing reply text counts as "no response" and throws before the local copy changes.
QCoro::Task<> UnifiedNEController::setDomainRoutes(UUID id, std::vector<std::string> cidrs) {
    UnifiedIPC::SetDomainRoutes record;
    record.profileID = id.text();
    // Copied, not moved: the list is still needed after the reply to update domainRoutes.
    record.cidrs = cidrs;
    auto reply = co_await send(std::move(record), messageTimeout);
    const auto text = UnifiedIPC::replyText(reply).value_or("no response");
    if (text != "ok") throw NEBackendError::noProfile("setDomainRoutes: " + text);
    // An empty list removes the entry, so domainRoutes only holds profiles that have host routes.
    if (cidrs.empty()) {
        domainRoutes.erase(id);
    } else {
        domainRoutes.insert_or_assign(id, std::move(cidrs));
    }
}

// Any failure of send, including a timeout, gives no report instead of an exception.
QCoro::Task<std::optional<AppliedRoutesReport>> UnifiedNEController::fetchAppliedRoutes(UUID id) {
    UnifiedIPC::ByProfile record{std::string(UnifiedIPC::Action::appliedRoutes), id.text()};
    UnifiedIPC::Reply reply;
    try {
        reply = co_await send(std::move(record), messageTimeout);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    co_return UnifiedIPC::appliedRoutesReport(reply);
}

// The request carries no profile id; the counters for this profile are picked out of the reply by
// its id text.
QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> UnifiedNEController::fetchStats(UUID id) {
    UnifiedIPC::StatsRequest record;
    UnifiedIPC::Reply reply;
    try {
        reply = co_await send(std::move(record), messageTimeout);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    co_return UnifiedIPC::trafficCounters(reply, id.text());
}

}  // namespace tirko
