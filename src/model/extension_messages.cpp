/*
 * Translates between the application's message types and the bytes exchanged with the tunnel
 * extension. Outgoing requests become JSON through the to_json functions; an incoming Reply is
 * either decoded as UTF-8 by replyText, on which the plain-text readers build, or passed through
 * decodeReply to json::decode, which reaches the matching from_json. Each from_json builds a
 * complete value before assigning it, so a throw partway leaves the target unchanged. StateWord
 * text is matched through rawValue in both directions.
 */
#include "model/extension_messages.hpp"

#include "model/strict_json.hpp"
#include "support/text.hpp"

namespace tirko::UnifiedIPC {

std::string_view rawValue(StateWord word) {
    switch (word) {
        case StateWord::connecting: return "connecting";
        case StateWord::connected: return "connected";
        case StateWord::reconnecting: return "reconnecting";
        case StateWord::disconnected: return "disconnected";
        case StateWord::failed: return "failed";
        case StateWord::needsMFA: return "needsMFA";
        case StateWord::needsSSO: return "needsSSO";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "disconnected";
}

std::optional<StateWord> stateWordFromRawValue(std::string_view word) {
    // Matching goes through rawValue, so both directions use the same words; "Connected" with a
    // capital gives none.
    for (auto w : {StateWord::connecting, StateWord::connected, StateWord::reconnecting, StateWord::disconnected,
                   StateWord::failed, StateWord::needsMFA, StateWord::needsSSO}) {
        if (rawValue(w) == word) return w;
    }
    return std::nullopt;
}

// --- reading replies ---------------------------------------------------------------------------

namespace {

// A view over the bytes without copying, valid only while b lives.
std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

template <class T>
std::optional<T> decodeReply(const Reply& reply) {
    if (!reply) return std::nullopt;
    return json::decode<T>(view(*reply));
}

}  // namespace

std::optional<std::string> replyText(const Reply& reply) {
    if (!reply) return std::nullopt;
    return text::decodeUTF8(view(*reply));
}

std::optional<std::string> addUpstreamRefusal(const Reply& reply) {
    auto text = replyText(reply);
    if (!text || !text->starts_with("err:")) return std::nullopt;
    // "err:bad config" gives "bad config"; a bare "err:" gives an empty message that still counts
    // as a refusal.
    return text->substr(4);
}

// An absent optional never equals "ok", so no reply or non-UTF-8 bytes count as not applied, and
// "ok\n" fails too.
bool commandApplied(const Reply& reply) { return replyText(reply) == "ok"; }

std::string lastErrorMessage(const Reply& reply) {
    auto text = replyText(reply);
    if (!text || text->empty()) return "Connection failed";
    return *text;
}

MFAChallenge mfaChallenge(const Reply& reply) {
    auto text = replyText(reply);
    if (!text || text->empty()) return {"Enter your verification code"};
    return {*text};
}

std::optional<AppliedRoutesReport> appliedRoutesReport(const Reply& reply) {
    return decodeReply<AppliedRoutesReport>(reply);
}
std::optional<SSOLoginRequest> ssoLoginRequest(const Reply& reply) { return decodeReply<SSOLoginRequest>(reply); }
std::optional<StatsReply> statsReply(const Reply& reply) { return decodeReply<StatsReply>(reply); }
std::optional<StatusReply> statusReply(const Reply& reply) { return decodeReply<StatusReply>(reply); }

std::optional<TrafficCounters> trafficCounters(const Reply& reply, std::string_view profileID) {
    auto decoded = statsReply(reply);
    if (!decoded) return std::nullopt;
    auto it = decoded->stats.find(std::string(profileID));
    // The entry must hold exactly two counters, sent then received: {"p1":[10,20]} gives 10 sent
    // and 20 received for "p1", while a missing profile, [] or [1,2,3] gives none.
    if (it == decoded->stats.end() || it->second.size() != 2) return std::nullopt;
    return TrafficCounters{it->second[0], it->second[1]};
}

// --- JSON forms --------------------------------------------------------------------------------

void to_json(nlohmann::json& j, const AddUpstream& r) { j = {{"action", r.action}, {"config", r.config}}; }

// config is required and decoded through its own from_json; action is read but not compared with
// Action::addUpstream.
void from_json(const nlohmann::json& j, AddUpstream& r) {
    AddUpstream out;
    out.action = json::requireString(j, "action");
    from_json(json::requireMember(j, "config"), out.config);
    r = std::move(out);
}

void to_json(nlohmann::json& j, const ByProfile& r) { j = {{"action", r.action}, {"profileID", r.profileID}}; }

void from_json(const nlohmann::json& j, ByProfile& r) {
    // The braced temporary is fully built before assignment, so if reading a field throws, r keeps
    // its old value; the other request readers work the same way.
    r = {json::requireString(j, "action"), json::requireString(j, "profileID")};
}

void to_json(nlohmann::json& j, const SubmitMFA& r) {
    j = {{"action", r.action}, {"profileID", r.profileID}, {"code", r.code}};
}

void from_json(const nlohmann::json& j, SubmitMFA& r) {
    r = {json::requireString(j, "action"), json::requireString(j, "profileID"), json::requireString(j, "code")};
}

void to_json(nlohmann::json& j, const SubmitSSO& r) {
    j = {{"action", r.action}, {"profileID", r.profileID}, {"token", r.token}};
}

void from_json(const nlohmann::json& j, SubmitSSO& r) {
    r = {json::requireString(j, "action"), json::requireString(j, "profileID"), json::requireString(j, "token")};
}

void to_json(nlohmann::json& j, const SetRouting& r) {
    j = {{"action", r.action},
         {"profileID", r.profileID},
         {"partialMode", r.partialMode},
         {"manualRoutes", r.manualRoutes}};
}

void from_json(const nlohmann::json& j, SetRouting& r) {
    // partialMode is accepted as any string and not checked against PartialTunnelMode here.
    r = {json::requireString(j, "action"), json::requireString(j, "profileID"),
         json::requireString(j, "partialMode"), json::requireString(j, "manualRoutes")};
}

void to_json(nlohmann::json& j, const SetDomainRoutes& r) {
    j = {{"action", r.action}, {"profileID", r.profileID}, {"cidrs", r.cidrs}};
}

void from_json(const nlohmann::json& j, SetDomainRoutes& r) {
    r = {json::requireString(j, "action"), json::requireString(j, "profileID"),
         json::requireStringArray(j, "cidrs")};
}

void to_json(nlohmann::json& j, const StatsRequest& r) { j = {{"action", r.action}}; }
void from_json(const nlohmann::json& j, StatsRequest& r) { r = {json::requireString(j, "action")}; }
void to_json(nlohmann::json& j, const StatusRequest& r) { j = {{"action", r.action}}; }
void from_json(const nlohmann::json& j, StatusRequest& r) { r = {json::requireString(j, "action")}; }

void to_json(nlohmann::json& j, const StatsReply& r) {
    // An explicit empty object makes an empty map serialise as {} rather than null, so it reads
    // back as an object.
    auto stats = nlohmann::json::object();
    for (const auto& [id, counters] : r.stats) stats[id] = counters;
    j = {{"stats", std::move(stats)}};
}

void from_json(const nlohmann::json& j, StatsReply& r) {
    const auto& stats = json::requireMember(j, "stats");
    json::requireObject(stats);
    StatsReply out;
    for (const auto& [id, value] : stats.items()) {
        // One entry that is not an array rejects the whole reply rather than being skipped.
        if (!value.is_array()) throw json::DecodeError("stats entry is not an array");
        std::vector<uint64_t> counters;
        counters.reserve(value.size());
        for (const auto& n : value) {
            // Non-negative integers that fit in 64 bits keep their exact value (no trip through double).
            if (!n.is_number_unsigned()) throw json::DecodeError("stats counter is not an unsigned integer");
            counters.push_back(n.get<uint64_t>());
        }
        out.stats.emplace(id, std::move(counters));
    }
    r = std::move(out);
}

void to_json(nlohmann::json& j, const StatusReply& r) {
    auto statuses = nlohmann::json::object();
    // Words are written as stored, so a word no StateWord matches is still sent.
    for (const auto& [id, word] : r.statuses) statuses[id] = word;
    j = {{"statuses", std::move(statuses)}};
}

void from_json(const nlohmann::json& j, StatusReply& r) {
    const auto& statuses = json::requireMember(j, "statuses");
    json::requireObject(statuses);
    StatusReply out;
    for (const auto& [id, value] : statuses.items()) {
        // Words stay as text rather than StateWord values, so an unknown word survives decoding;
        // stateWordFromRawValue turns each into a state or none.
        if (!value.is_string()) throw json::DecodeError("status entry is not a string");
        out.statuses.emplace(id, value.get<std::string>());
    }
    r = std::move(out);
}

}  // namespace tirko::UnifiedIPC
