/*
 * Implements the fake tunnel control. Each backend handle it makes for a profile id shares that
 * id's subjects, call records and live settings in the control, so a test steers every handle of
 * an id through the control alone. Handle calls record what they were asked, then answer on a
 * later turn through nextTurn(). They fail with an Error when the matching failure field was set
 * at the moment of the call. Activations are kept as shared records the test can finish or fail by
 * index, and held activations and held stats fetches sleep on the FakeClock until a stop source is
 * signalled.
 */
#include "kit/manager/fake_tunnel_control.hpp"

#include "support/error.hpp"

namespace tirko::testing {

// A handle holds only its id and a plain reference to the control, so two handles for the same id
// see and record the same things, and the control has to outlive every handle and every task they
// start.
class FakeBackendHandle final : public BackendHandle {
public:
    FakeBackendHandle(const UUID& id, FakeTunnelControl& control) : id_(id), control_(control) {}

    const UUID& profileID() const override { return id_; }

    Publisher<ConnectionStatus> statusPublisher() const override {
        // The subject is fetched through status() once, when the publisher is built, and captured
        // by reference. Unlike the MFA and SSO publishers, receivers are wrapped in
        // removeDuplicates before subscribing.
        return Publisher<ConnectionStatus>([&subject = control_.status(id_)](Publisher<ConnectionStatus>::Receiver r) {
            return subject.subscribe(removeDuplicates<ConnectionStatus>(std::move(r)));
        });
    }
    Publisher<std::optional<MFAChallenge>> mfaPublisher() const override {
        return Publisher<std::optional<MFAChallenge>>(
            [&subject = control_.mfa(id_)](auto r) { return subject.subscribe(std::move(r)); });
    }
    Publisher<std::optional<SSOLoginRequest>> ssoPublisher() const override {
        return Publisher<std::optional<SSOLoginRequest>>(
            [&subject = control_.sso(id_)](auto r) { return subject.subscribe(std::move(r)); });
    }

    // Every connect goes through the control's activate, so it is recorded as an Activation and
    // obeys holdActivations, nextFailure and onActivate.
    QCoro::Task<> connect(VPNProfile profile) override { return control_.activate(std::move(profile)); }
    void disconnect() override {
        // Counted before onDisconnect runs, so the hook already sees the new count.
        ++control_.calls(id_).disconnects;
        if (control_.onDisconnect) control_.onDisconnect(id_);
    }
    void submitMFA(std::string code) override { control_.calls(id_).mfaCodes.push_back(std::move(code)); }
    void submitSSO(std::optional<std::string> token) override {
        control_.calls(id_).ssoTokens.push_back(std::move(token));
    }
    QCoro::Task<> applyProfile(VPNProfile profile) override {
        control_.calls(id_).appliedProfiles.push_back(std::move(profile));
        // The failure is copied before suspending, so setting or clearing applyProfileFailure
        // after the call does not change this answer. The profile is recorded even when the call
        // then fails.
        auto failure = control_.applyProfileFailure;
        co_await nextTurn();
        if (failure) throw Error(*failure);
    }

    bool isConnected() const override {
        auto it = control_.lastStatus().find(id_);
        // An id that was never published is not connected.
        return it != control_.lastStatus().end() && it->second == ConnectionStatus::connected();
    }
    bool isDisconnected() const override {
        auto it = control_.lastStatus().find(id_);
        // An id that was never published counts as disconnected, matching the disconnected
        // starting value given to its status subject.
        return it == control_.lastStatus().end() || it->second == ConnectionStatus::disconnected();
    }
    QCoro::Task<> setRouting(PartialTunnelMode mode, std::string routes) override {
        control_.calls(id_).routings.emplace_back(mode, std::move(routes));
        // As in applyProfile, the routing is recorded first and the failure is fixed when the call
        // is made.
        auto failure = control_.routingFailure;
        co_await nextTurn();
        if (failure) throw Error(*failure);
    }
    // Each answers on a later turn, as a reply from the extension does.
    QCoro::Task<> setDomainRoutes(std::vector<std::string> cidrs) override {
        // The live record is per id and shared by every handle for it. The list is recorded even
        // when the push then fails.
        auto& live = control_.live(id_);
        live.domainPushes.push_back(std::move(cidrs));
        auto failure = live.domainRoutesFailure;
        co_await nextTurn();
        if (failure) throw Error(*failure);
    }
    QCoro::Task<std::optional<AppliedRoutesReport>> fetchAppliedRoutes() override {
        auto& live = control_.live(id_);
        // Recorded before the answer is chosen, so failed fetches are timed too.
        live.reportFetchTimes.push_back(control_.clock_.elapsed());
        std::optional<AppliedRoutesReport> report;
        // Example: with failReports = 2, the first two fetches answer nullopt and the third
        // answers report. The report is copied now, not after the turn.
        if (live.failReports > 0) {
            --live.failReports;
        } else {
            report = live.report;
        }
        co_await nextTurn();
        co_return report;
    }
    QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> fetchStats() override {
        ++control_.live(id_).statsFetches;
        // A held fetch sleeps toward an instant the clock never reaches, until releaseStats()
        // signals the token. stats is read only after waking, so a value the test sets while the
        // fetch is held is the one answered.
        if (control_.live(id_).holdStats) {
            co_await control_.clock_.sleepUntil(Clock::Instant::max(), control_.statsRelease_.get_token());
        } else {
            co_await nextTurn();
        }
        co_return control_.live(id_).stats;
    }

private:
    UUID id_;
    FakeTunnelControl& control_;
};

// The subject for id, with disconnected given as its starting value; the handle publishers and
// publish() reach the same one.
ValueSubject<ConnectionStatus>& FakeTunnelControl::status(const UUID& id) {
    return subjectIn<ConnectionStatus>(statuses_, id, ConnectionStatus::disconnected());
}

ValueSubject<std::optional<MFAChallenge>>& FakeTunnelControl::mfa(const UUID& id) {
    return subjectIn<std::optional<MFAChallenge>>(mfa_, id, std::nullopt);
}

ValueSubject<std::optional<SSOLoginRequest>>& FakeTunnelControl::sso(const UUID& id) {
    return subjectIn<std::optional<SSOLoginRequest>>(sso_, id, std::nullopt);
}

void FakeTunnelControl::publish(const UUID& id, const ConnectionStatus& s) {
    // lastStatus_ is updated before sending, so a subscriber that calls isConnected() while
    // handling the value already sees the new status.
    lastStatus_.insert_or_assign(id, s);
    status(id).send(s);
}

std::shared_ptr<BackendHandle> FakeTunnelControl::makeBackend(const UUID& id) {
    // Every handle shares this control; the count lets a test check how many handles the manager
    // asked for.
    ++backendsMade;
    return std::make_shared<FakeBackendHandle>(id, *this);
}

QCoro::Task<> FakeTunnelControl::activate(VPNProfile profile) {
    // Shared between activations_ and this coroutine, so finish() and fail() can reach the record
    // while it waits and the record survives its end.
    auto activation = std::make_shared<Activation>();
    activation->profile = std::move(profile);
    activations_.push_back(activation);
    // Runs before any wait, so statuses a test publishes from the hook arrive while the activation
    // is still in progress.
    if (onActivate) onActivate(activation->profile);
    if (holdActivations) {
        // Wakes when the test releases it; the clock never reaches this deadline on its own.
        co_await clock_.sleepUntil(Clock::Instant::max(), activation->release.get_token());
    } else {
        // The exchange clears nextFailure, so one unheld activation consumes it and the next one
        // succeeds unless the test sets it again. Held activations leave it alone and take their
        // failure from fail().
        activation->failure = std::exchange(nextFailure, std::nullopt);
        co_await nextTurn();
    }
    // Set on both paths before any throw, so a failed activation is also seen as ended.
    activation->ended = true;
    if (activation->failure) throw Error(*activation->failure);
}

// A fresh source replaces the old one before the old one is signalled. Fetches waiting now wake,
// and fetches that start later wait on the new source until the next release.
void FakeTunnelControl::releaseStats() { std::exchange(statsRelease_, std::stop_source()).request_stop(); }

// at() throws std::out_of_range for an index with no activation. An unheld activation never waits
// on the token, so signalling it changes nothing.
void FakeTunnelControl::finish(size_t index) { activations_.at(index)->release.request_stop(); }

void FakeTunnelControl::fail(size_t index, std::string text) {
    // The text is stored before the wake-up, so the woken activation throws it. On an activation
    // that has already ended, only the record changes.
    activations_.at(index)->failure = std::move(text);
    activations_.at(index)->release.request_stop();
}

void FakeTunnelControl::releaseAll() {
    // Signals ended and failed activations too; an activation that is not waiting ignores the
    // signal.
    for (auto& activation : activations_) activation->release.request_stop();
}

QCoro::Task<> FakeTunnelControl::applyKillSwitchRegime() {
    ++applyCalls;
    co_await nextTurn();
    // Applied after the turn but before any failure is thrown, so even a failed apply leaves the
    // predicates at afterApply's values. The call was counted before the wait.
    if (afterApply) std::tie(active, pending) = *afterApply;
    if (applyFailure) throw Error(*applyFailure);
}

}  // namespace tirko::testing
