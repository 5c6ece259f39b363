#pragma once

// Messages between the application and the packet-tunnel extension: one compact JSON object per
// request, at most one reply (a byte string that may be absent) per request.

#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::UnifiedIPC {

namespace Action {
inline constexpr std::string_view addUpstream = "u.addUpstream";
inline constexpr std::string_view removeUpstream = "u.removeUpstream";
inline constexpr std::string_view lastError = "u.lastError";
inline constexpr std::string_view mfaPrompt = "u.mfaPrompt";
inline constexpr std::string_view ssoRequest = "u.ssoRequest";
inline constexpr std::string_view appliedRoutes = "u.appliedRoutes";
inline constexpr std::string_view submitMFA = "u.submitMFA";
inline constexpr std::string_view submitSSO = "u.submitSSO";
inline constexpr std::string_view setRouting = "u.setRouting";
inline constexpr std::string_view setDomainRoutes = "u.setDomainRoutes";
inline constexpr std::string_view stats = "u.stats";
inline constexpr std::string_view status = "u.status";
}  // namespace Action

// --- requests (the extension dispatches on "action"; decoding does not check it) ----------------

struct AddUpstream {
    std::string action{Action::addUpstream};
    SharedTunnelConfig config;
    bool operator==(const AddUpstream&) const = default;
};

// removeUpstream, lastError, mfaPrompt, ssoRequest and appliedRoutes.
struct ByProfile {
    std::string action;
    std::string profileID;
    bool operator==(const ByProfile&) const = default;
};

struct SubmitMFA {
    std::string action{Action::submitMFA};
    std::string profileID;
    std::string code;
    bool operator==(const SubmitMFA&) const = default;
};

struct SubmitSSO {
    std::string action{Action::submitSSO};
    std::string profileID;
    std::string token;  // empty: the user cancelled the sign-on
    bool operator==(const SubmitSSO&) const = default;
};

struct SetRouting {
    std::string action{Action::setRouting};
    std::string profileID;
    std::string partialMode;  // a raw value of PartialTunnelMode, carried as plain text
    std::string manualRoutes;
    bool operator==(const SetRouting&) const = default;
};

struct SetDomainRoutes {
    std::string action{Action::setDomainRoutes};
    std::string profileID;
    std::vector<std::string> cidrs;
    bool operator==(const SetDomainRoutes&) const = default;
};

struct StatsRequest {
    std::string action{Action::stats};
    bool operator==(const StatsRequest&) const = default;
};

struct StatusRequest {
    std::string action{Action::status};
    bool operator==(const StatusRequest&) const = default;
};

// --- reply records -----------------------------------------------------------------------------

struct StatsReply {
    std::map<std::string, std::vector<uint64_t>> stats;  // profile id text -> counters
    bool operator==(const StatsReply&) const = default;
};

struct StatusReply {
    std::map<std::string, std::string> statuses;  // profile id text -> state word
    bool operator==(const StatusReply&) const = default;
};

// The state words of a StatusReply, in the order they are matched.
enum class StateWord { connecting, connected, reconnecting, disconnected, failed, needsMFA, needsSSO };

std::string_view rawValue(StateWord word);
// Exact, case-sensitive; any other word is no state.
std::optional<StateWord> stateWordFromRawValue(std::string_view word);

// --- reading replies ---------------------------------------------------------------------------

using Reply = std::optional<Bytes>;

// The reply as text; none when there was no reply or its bytes are not UTF-8.
std::optional<std::string> replyText(const Reply& reply);

// "u.addUpstream": the failure message when the text begins with "err:" (the rest of the text);
// none (accepted) for any other text, bytes that are not UTF-8 and no reply.
std::optional<std::string> addUpstreamRefusal(const Reply& reply);

// "u.setRouting" and "u.setDomainRoutes": done only on exactly "ok".
bool commandApplied(const Reply& reply);

// "u.lastError": the message, or "Connection failed" for no reply, non-UTF-8 or empty text.
std::string lastErrorMessage(const Reply& reply);

// "u.mfaPrompt": the prompt, or "Enter your verification code" for no reply, non-UTF-8 or empty text.
MFAChallenge mfaChallenge(const Reply& reply);

// JSON replies ("u.appliedRoutes", "u.ssoRequest", "u.stats", "u.status"): none when the reply is
// missing or does not decode.
std::optional<AppliedRoutesReport> appliedRoutesReport(const Reply& reply);
std::optional<SSOLoginRequest> ssoLoginRequest(const Reply& reply);
std::optional<StatsReply> statsReply(const Reply& reply);
std::optional<StatusReply> statusReply(const Reply& reply);

struct TrafficCounters {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    bool operator==(const TrafficCounters&) const = default;
};

// "u.stats": the counters of one profile, only when its entry holds exactly two values.
std::optional<TrafficCounters> trafficCounters(const Reply& reply, std::string_view profileID);

// --- JSON forms --------------------------------------------------------------------------------

void to_json(nlohmann::json& j, const AddUpstream& r);
void from_json(const nlohmann::json& j, AddUpstream& r);
void to_json(nlohmann::json& j, const ByProfile& r);
void from_json(const nlohmann::json& j, ByProfile& r);
void to_json(nlohmann::json& j, const SubmitMFA& r);
void from_json(const nlohmann::json& j, SubmitMFA& r);
void to_json(nlohmann::json& j, const SubmitSSO& r);
void from_json(const nlohmann::json& j, SubmitSSO& r);
void to_json(nlohmann::json& j, const SetRouting& r);
void from_json(const nlohmann::json& j, SetRouting& r);
void to_json(nlohmann::json& j, const SetDomainRoutes& r);
void from_json(const nlohmann::json& j, SetDomainRoutes& r);
void to_json(nlohmann::json& j, const StatsRequest& r);
void from_json(const nlohmann::json& j, StatsRequest& r);
void to_json(nlohmann::json& j, const StatusRequest& r);
void from_json(const nlohmann::json& j, StatusRequest& r);
void to_json(nlohmann::json& j, const StatsReply& r);
void from_json(const nlohmann::json& j, StatsReply& r);
void to_json(nlohmann::json& j, const StatusReply& r);
void from_json(const nlohmann::json& j, StatusReply& r);

}  // namespace tirko::UnifiedIPC
