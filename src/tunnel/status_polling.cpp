// Learning each upstream's progress by asking: the packet-tunnel program pushes nothing, so while
// the shared tunnel runs the controller asks once a second for every upstream's state word and
// fetches the prompt or failure message that goes with it.

#include "tunnel/unified_ne_controller.hpp"

#include <QPointer>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tirko {

namespace {

using namespace std::chrono_literals;
using StateWord = UnifiedIPC::StateWord;

constexpr auto pollInterval = 1s;
// One-time codes change at every multiple of this since the epoch.
constexpr std::chrono::nanoseconds codePeriod = 30s;
// Past the boundary, so the new code is surely in force.
constexpr std::chrono::nanoseconds rotationMargin = 500ms;

template <class Subjects>
bool promptPending(const Subjects& subjects, const UUID& id) {
    auto it = subjects.find(id);
    return it != subjects.end() && it->second->value().has_value();
}

}  // namespace

void UnifiedNEController::startPolling() {
    if (pollTask) return;
    // The loop holds the controller weakly; the clock outlives it.
    pollTask = spawn(this, [self = QPointer<UnifiedNEController>(this),
                            &clock = env_.clock](std::stop_token stop) -> QCoro::Task<> {
        while (!stop.stop_requested()) {
            co_await clock.sleep(pollInterval, stop);
            if (stop.stop_requested() || !self) co_return;
            co_await self->pollOnce();
        }
    });
}

QCoro::Task<> UnifiedNEController::pollOnce() {
    if (activeProfiles.empty()) {
        stopPolling();
        co_return;
    }
    if (restartingForRegime) co_return;
    if (!manager || sessionStatus() != VPNStatus::connected) co_return;

    const auto answersBefore = promptAnswers;
    UnifiedIPC::Reply reply;
    bool answered = true;
    try {
        UnifiedIPC::StatusRequest request;
        reply = co_await send(std::move(request), messageTimeout);
    } catch (const std::exception&) {
        answered = false;  // the next pass asks again
    }
    if (!answered) co_return;
    auto statuses = UnifiedIPC::statusReply(reply);
    if (!statuses) co_return;

    // Profiles that come or go while this pass waits for the program are left to the next pass.
    const auto snapshot = activeProfiles;
    for (const auto& entry : snapshot) {
        if (!activeProfiles.contains(entry.first)) continue;
        const auto key = statuses->statuses.find(entry.first.text());
        std::optional<std::string> word;
        if (key != statuses->statuses.end()) word = key->second;
        const auto answers = answersBefore.find(entry.first);
        co_await applyStateWord(entry.first, std::move(word), answers == answersBefore.end() ? 0 : answers->second);
    }
}

QCoro::Task<> UnifiedNEController::applyStateWord(UUID id, std::optional<std::string> word, uint64_t answersBefore) {
    const auto state = word ? UnifiedIPC::stateWordFromRawValue(*word) : std::nullopt;
    if (state != StateWord::needsMFA && promptPending(mfaSubjects, id)) mfaSubject(id).send(std::nullopt);
    if (state != StateWord::needsSSO && promptPending(ssoSubjects, id)) ssoSubject(id).send(std::nullopt);

    if (!state) {
        // An activation that has not yet added its upstream is not known to the program: its
        // absence is not a drop.
        const bool adding = !word && pendingActivations.contains(id);
        publishStatus(id, adding ? ConnectionStatus::connecting() : ConnectionStatus::disconnected());
        co_return;
    }

    UnifiedIPC::ByProfile request;
    request.profileID = id.text();
    UnifiedIPC::Reply reply;
    bool answered = true;
    switch (*state) {
        case StateWord::connecting: publishStatus(id, ConnectionStatus::connecting()); co_return;
        case StateWord::connected: publishStatus(id, ConnectionStatus::connected()); co_return;
        case StateWord::reconnecting: publishStatus(id, ConnectionStatus::reconnecting()); co_return;
        case StateWord::disconnected: publishStatus(id, ConnectionStatus::disconnected()); co_return;
        case StateWord::failed: request.action = std::string(UnifiedIPC::Action::lastError); break;
        case StateWord::needsMFA:
            publishStatus(id, ConnectionStatus::connecting());
            if (promptPending(mfaSubjects, id)) co_return;
            request.action = std::string(UnifiedIPC::Action::mfaPrompt);
            break;
        case StateWord::needsSSO:
            publishStatus(id, ConnectionStatus::connecting());
            if (promptPending(ssoSubjects, id)) co_return;
            request.action = std::string(UnifiedIPC::Action::ssoRequest);
            break;
    }

    try {
        reply = co_await send(request, messageTimeout);
    } catch (const std::exception&) {
        answered = false;
    }
    // Taken out meanwhile: its end has been published.
    if (!activeProfiles.contains(id)) co_return;
    // The readers give the fallback texts for a reply that is missing or not text.
    if (!answered) reply.reset();
    // The user answered while this pass looked: its word, and the prompt read with it, are older
    // than the answer.
    const auto answers = promptAnswers.find(id);
    const bool answeredSince = (answers == promptAnswers.end() ? 0 : answers->second) != answersBefore;
    switch (*state) {
        case StateWord::failed:
            publishStatus(id, ConnectionStatus::failed(UnifiedIPC::lastErrorMessage(reply)));
            break;
        case StateWord::needsMFA:
            if (!answeredSince) mfaSubject(id).send(UnifiedIPC::mfaChallenge(reply));
            break;
        case StateWord::needsSSO:
            // Nothing to show yet; the next pass that still sees the word asks again.
            if (auto sso = UnifiedIPC::ssoLoginRequest(reply); sso && !answeredSince) ssoSubject(id).send(*sso);
            break;
        default: break;
    }
}

QCoro::Task<bool> UnifiedNEController::waitForCodeRotation(std::map<UUID, VPNProfile> profiles) {
    using std::chrono::nanoseconds;
    std::optional<nanoseconds> longest;
    for (const auto& [id, profile] : profiles) {
        const auto* ssl = profile.config.sslVPN();
        if (!ssl || ssl->totpSecret.empty()) continue;
        const auto sent = lastAuthAt.find(id);
        if (sent == lastAuthAt.end()) continue;
        const auto now = std::chrono::duration_cast<nanoseconds>(env_.clock.wallNow().time_since_epoch());
        const auto last = std::chrono::duration_cast<nanoseconds>(sent->second.time_since_epoch());
        const auto window = now / codePeriod;
        if (last / codePeriod != window) continue;
        const auto wait = (window + 1) * codePeriod - now + rotationMargin;
        if (wait > nanoseconds::zero()) longest = std::max(longest.value_or(nanoseconds::zero()), wait);
    }
    if (!longest) co_return true;
    // fmt formats without the locale: always a decimal point.
    const auto shown = fmt::format("{:.1f}", std::chrono::duration<double>(*longest).count());
    logger()->info("waiting {}s for the one-time code to rotate before re-auth", shown);
    co_return co_await env_.clock.sleep(*longest);
}

}  // namespace tirko
