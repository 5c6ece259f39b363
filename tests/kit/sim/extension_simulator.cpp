/*
 * Simulates the extension's answers. rules_ holds per-host behaviour, seeded by the constructor
 * and extended by addScenario or setRule; upstreams_ holds one entry per added profile. handle
 * parses a message and passes a well-formed request to act, which dispatches on the action string.
 * An upstream copies its host's rule when added, so later rule changes reach only later adds.
 * Nothing advances by itself: state derives each word from the failure, settle time and gate,
 * measured against the now each call passes in.
 */
#include "kit/sim/extension_simulator.hpp"

#include "model/extension_messages.hpp"
#include "model/totp.hpp"

#include <sstream>
#include <stdexcept>

namespace tirko::testing {

namespace {

using json = nlohmann::json;
namespace Action = UnifiedIPC::Action;
using UnifiedIPC::StateWord;

std::optional<Bytes> text(std::string_view s) { return bytes::fromString(s); }
std::optional<Bytes> jsonReply(const json& j) { return text(j.dump()); }

std::vector<std::string> splitRoutes(const std::string& routes) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(routes);
    while (in >> item) {
        std::istringstream parts(item);
        std::string part;
        while (std::getline(parts, part, ',')) {
            if (!part.empty()) out.push_back(part);
        }
    }
    return out;
}

}  // namespace

ExtensionSimulator::ExtensionSimulator() {
    UpstreamRule mfa;
    mfa.gate = UpstreamRule::Gate::mfa;
    rules_["mfa.test"] = mfa;
    UpstreamRule sso;
    sso.gate = UpstreamRule::Gate::sso;
    rules_["sso.test"] = sso;
    UpstreamRule fail;
    fail.gate = UpstreamRule::Gate::fail;
    rules_["fail.test"] = fail;
}

void ExtensionSimulator::addScenario(const json& scenario) {
    try {
        for (const auto& [host, r] : scenario.at("hosts").items()) {
            // Each host starts from a default rule, so a scenario entry replaces that host's
            // earlier rule instead of merging with it.
            UpstreamRule rule;
            if (r.contains("needs")) {
                const auto needs = r["needs"].get<std::string>();
                if (needs == "mfa") {
                    rule.gate = UpstreamRule::Gate::mfa;
                } else if (needs == "sso") {
                    rule.gate = UpstreamRule::Gate::sso;
                } else {
                    throw std::runtime_error("host " + host + ": unknown need \"" + needs + "\"");
                }
            }
            // Checked after "needs", so "fails" wins when both are given.
            if (r.contains("fails")) {
                rule.gate = UpstreamRule::Gate::fail;
                rule.failText = r["fails"].get<std::string>();
            }
            if (r.contains("code")) rule.mfaCode = r["code"].get<std::string>();
            if (r.contains("connectAfterMs")) rule.connectAfter = std::chrono::milliseconds(r["connectAfterMs"].get<uint32_t>());
            if (r.contains("stats")) {
                const auto stats = r["stats"].get<std::vector<uint64_t>>();
                // This runtime_error is not a json::exception, so it passes the catch below
                // unchanged.
                if (stats.size() != 2) throw std::runtime_error("host " + host + ": stats needs two counters");
                rule.bytesSent = stats[0];
                rule.bytesReceived = stats[1];
            }
            if (r.contains("assignedIP")) rule.assignedIP = r["assignedIP"].get<std::string>();
            if (r.contains("dnsSuffixes")) rule.dnsSuffixes = r["dnsSuffixes"].get<std::vector<std::string>>();
            if (r.contains("sso")) rule.sso = r["sso"].get<SSOLoginRequest>();
            rules_[host] = std::move(rule);
        }
    } catch (const json::exception& e) {
        // Missing keys and wrongly typed values surface as json::exception; rules stored for
        // earlier hosts of the same scenario stay in place.
        throw std::runtime_error(std::string("unreadable scenario: ") + e.what());
    }
}

// Order matters: failure first, then the settle time, then a closed gate. For example, an mfa host
// added at t reads connecting until t+500 ms and then needsMFA; after a right code it reads
// connecting for another 500 ms and then connected.
StateWord ExtensionSimulator::state(const Upstream& u, TimePoint now) const {
    if (u.failure) return StateWord::failed;
    if (now < u.settlesAt) return StateWord::connecting;
    if (!u.gateOpen) {
        switch (u.rule.gate) {
            case UpstreamRule::Gate::mfa: return StateWord::needsMFA;
            case UpstreamRule::Gate::sso: return StateWord::needsSSO;
            case UpstreamRule::Gate::fail: return StateWord::failed;
            case UpstreamRule::Gate::none: break;
        }
    }
    return StateWord::connected;
}

std::optional<std::string> ExtensionSimulator::stateOf(const std::string& profileID, TimePoint now) {
    auto it = upstreams_.find(profileID);
    if (it == upstreams_.end()) return std::nullopt;
    return std::string(rawValue(state(it->second, now)));
}

std::optional<Bytes> ExtensionSimulator::handle(const Bytes& message, TimePoint now) {
    // The non-throwing parse returns a discarded value on bad JSON, which gets no data.
    auto request = json::parse(message.begin(), message.end(), nullptr, false);
    if (request.is_discarded()) return std::nullopt;
    return handle(request, now);
}

std::optional<Bytes> ExtensionSimulator::handle(const json& request, TimePoint now) {
    if (!request.is_object() || !request.contains("action") || !request["action"].is_string()) return std::nullopt;
    try {
        return act(request, now);
    } catch (const json::exception&) {
        return std::nullopt;  // a request missing its keys gets no data, as an unknown one
    }
}

std::optional<Bytes> ExtensionSimulator::act(const json& request, TimePoint now) {
    const auto action = request["action"].get<std::string>();

    if (action == Action::addUpstream) {
        UnifiedIPC::AddUpstream add;
        try {
            // A decode failure still gets a reply, an "err:" text with the reason, rather than no
            // data.
            add = request.get<UnifiedIPC::AddUpstream>();
        } catch (const std::exception& e) {
            return text(std::string("err:cannot decode the configuration: ") + e.what());
        }
        Upstream u;
        auto rule = rules_.find(add.config.host);
        // An unknown host gets the default rule: connected 500 ms after the add.
        u.rule = rule == rules_.end() ? UpstreamRule{} : rule->second;
        // A repeated add with the same profile id replaces the upstream and restarts its wait.
        u.settlesAt = now + u.rule.connectAfter;
        u.mode = add.config.partialMode;
        u.manualRoutes = add.config.manualRoutes;
        u.config = std::move(add.config);
        const auto id = u.config.profileID;
        upstreams_[id] = std::move(u);
        return text("ok");
    }
    if (action == Action::status) {
        UnifiedIPC::StatusReply reply;
        for (const auto& [id, u] : upstreams_) reply.statuses[id] = std::string(rawValue(state(u, now)));
        return jsonReply(reply);
    }
    if (action == Action::stats) {
        UnifiedIPC::StatsReply reply;
        for (const auto& [id, u] : upstreams_) reply.stats[id] = {u.rule.bytesSent, u.rule.bytesReceived};
        return jsonReply(reply);
    }

    // Every remaining action needs profileID; a missing one throws json::exception, and handle
    // then answers with no data.
    const auto profileID = request.at("profileID").get<std::string>();
    auto found = upstreams_.find(profileID);
    Upstream* u = found == upstreams_.end() ? nullptr : &found->second;

    if (action == Action::removeUpstream) {
        upstreams_.erase(profileID);
        return text("ok");
    }
    if (action == Action::lastError) {
        // Empty text, not no data, when there is no such upstream.
        if (!u) return text("");
        if (u->failure) return text(*u->failure);
        // failure, set by a bad code or a cancelled sign-on, comes before the rule's failText.
        return text(state(*u, now) == StateWord::failed ? u->rule.failText : "");
    }
    if (action == Action::mfaPrompt) {
        return text(u && state(*u, now) == StateWord::needsMFA ? u->rule.mfaPrompt : "");
    }
    if (action == Action::ssoRequest) {
        // Unlike mfaPrompt, this answers with no data when no sign-on is awaited.
        if (!u || state(*u, now) != StateWord::needsSSO) return std::nullopt;
        return jsonReply(u->rule.sso);
    }
    if (action == Action::submitMFA) {
        // Read before the state check, so a request without a code gets no data even when nothing
        // is awaited.
        const auto code = request.at("code").get<std::string>();
        if (!u || state(*u, now) != StateWord::needsMFA) return text("not waiting for a code");
        // wanted stays empty with neither a rule code nor a secret, and then any non-empty code
        // opens the gate.
        std::string wanted;
        if (u->rule.mfaCode) {
            wanted = *u->rule.mfaCode;
        } else if (!u->config.totpSecret.empty()) {
            wanted = generateTOTP(u->config.totpSecret);
        }
        // A wrong or empty code sets failure, so the upstream reads failed from then on; the reply
        // is "ok" either way.
        if (code.empty() || (!wanted.empty() && code != wanted)) {
            u->failure = "Invalid verification code";
        } else {
            u->gateOpen = true;
            // Opening the gate restarts the settle wait, so connected follows only after
            // connectAfter more.
            u->settlesAt = now + u->rule.connectAfter;
        }
        return text("ok");
    }
    if (action == Action::submitSSO) {
        const auto token = request.at("token").get<std::string>();
        if (!u || state(*u, now) != StateWord::needsSSO) return text("not waiting for a sign-on");
        if (token.empty()) {
            u->failure = "Sign-on cancelled";
        } else {
            u->gateOpen = true;
            u->settlesAt = now + u->rule.connectAfter;
        }
        return text("ok");
    }
    if (action == Action::setRouting) {
        if (!u) return text("unknown profile " + profileID);
        // An unknown mode string answers with an error text before the upstream is touched.
        const auto mode = partialTunnelModeFromRawValue(request.at("partialMode").get<std::string>());
        if (!mode) return text("unknown routing mode");
        u->mode = *mode;
        u->manualRoutes = request.at("manualRoutes").get<std::string>();
        return text("ok");
    }
    if (action == Action::setDomainRoutes) {
        if (!u) return text("unknown profile " + profileID);
        u->cidrs = request.at("cidrs").get<std::vector<std::string>>();
        return text("ok");
    }
    if (action == Action::appliedRoutes) {
        // partialAuto lists no routes of its own; hosts resolved through setDomainRoutes appear in
        // resolvedHostRoutes in every mode.
        if (!u) return std::nullopt;
        AppliedRoutesReport report;
        switch (u->mode) {
            case PartialTunnelMode::full:
                report.source = AppliedRoutesReport::Source::full;
                report.routes = {"0.0.0.0/0"};
                report.explanation = "All traffic goes through the tunnel.";
                break;
            case PartialTunnelMode::partialAuto:
                report.source = AppliedRoutesReport::Source::auto_;
                report.explanation = "Routes learned from the gateway and DNS.";
                break;
            case PartialTunnelMode::partialManual:
                report.source = AppliedRoutesReport::Source::manual;
                report.routes = splitRoutes(u->manualRoutes);
                report.explanation = "Only the routes you listed go through the tunnel.";
                break;
        }
        report.assignedIP = u->rule.assignedIP;
        report.dnsSuffixes = u->rule.dnsSuffixes;
        report.resolvedHostRoutes = u->cidrs;
        return jsonReply(report);
    }
    return std::nullopt;
}

}  // namespace tirko::testing
