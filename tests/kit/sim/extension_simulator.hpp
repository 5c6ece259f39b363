#pragma once

// What the packet-tunnel extension answers, simulated: a table of upstreams keyed by profile id,
// answering every "u.*" action with the reply forms of the extension records. Per-host rules decide
// how an upstream gets on (a code, a sign-on, a failure); by default it is connecting, then
// connected after half a second. Time is whatever the caller passes in, so the in-process fake can
// drive it with its virtual clock and the simulated program with the real one.

#include "model/extension_messages.hpp"
#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

struct UpstreamRule {
    enum class Gate { none, mfa, sso, fail };
    Gate gate = Gate::none;
    std::chrono::milliseconds connectAfter{500};
    std::string failText = "Authentication failed";
    std::string mfaPrompt = "Enter your verification code";
    // The code the gate wants; none: the one-time code of the config's secret, or any non-empty
    // code when the config carries no secret.
    std::optional<std::string> mfaCode;
    SSOLoginRequest sso{"https://sso.test/login", "https://sso.test/done", "token", "error", "sso-token"};
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    std::string assignedIP = "10.8.0.2";
    std::vector<std::string> dnsSuffixes;
};

class ExtensionSimulator {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // With the built-in rules: "mfa.test" needs a code, "sso.test" a sign-on, "fail.test" fails.
    ExtensionSimulator();

    // Adds or replaces the rules of a scenario:
    //   {"hosts": {"<host>": {"needs": "mfa"|"sso", "fails": "<text>", "code": "<code>",
    //                         "connectAfterMs": n, "stats": [sent, received], "assignedIP": "…",
    //                         "dnsSuffixes": […], "sso": {<SSOLoginRequest in its JSON form>}}}}
    // Throws std::runtime_error on a scenario it cannot read.
    void addScenario(const nlohmann::json& scenario);
    void setRule(const std::string& host, UpstreamRule rule) { rules_[host] = std::move(rule); }

    // The reply to one message (none: the extension answers without data).
    std::optional<Bytes> handle(const Bytes& message, TimePoint now);
    std::optional<Bytes> handle(const nlohmann::json& request, TimePoint now);

    // The state word of an upstream now, or none when there is no such upstream.
    std::optional<std::string> stateOf(const std::string& profileID, TimePoint now);

    // The program ended: its upstreams went with it; the rules stay for the next run.
    void programEnded() { upstreams_.clear(); }

private:
    struct Upstream {
        SharedTunnelConfig config;
        UpstreamRule rule;
        bool gateOpen = false;  // the code or sign-on arrived
        std::optional<std::string> failure;
        TimePoint settlesAt;
        PartialTunnelMode mode = PartialTunnelMode::full;
        std::string manualRoutes;
        std::vector<std::string> cidrs;
    };

    UnifiedIPC::StateWord state(const Upstream& upstream, TimePoint now) const;
    std::optional<Bytes> act(const nlohmann::json& request, TimePoint now);

    std::map<std::string, UpstreamRule> rules_;
    std::map<std::string, Upstream> upstreams_;
};

}  // namespace tirko::testing
