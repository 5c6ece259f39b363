/*
 * Holds the controller's core plumbing: construction and the shared instance, the per-profile
 * subjects with deduplicated status publishing, and the request-and-reply wait behind every
 * message to the packet-tunnel program. sendRaw registers each wait in repliesAwaited_ and races
 * the program's reply, an immediate refusal and a deadline on the injected clock. The first of
 * these resumes the caller, and the wait then removes itself from the list. failRepliesAwaited
 * fails every wait still listed when the session ends.
 */
#include "tunnel/unified_ne_controller.hpp"

#include "appcore/resume_on_main.hpp"

#include <cassert>

namespace tirko {

namespace {

// Timeouts and a lost session give the same text, so callers cannot tell the two apart.
NEBackendError noAnswer() { return NEBackendError::noProfile("The VPN extension did not respond."); }

// The time-out half of one message: fails the waiter at the deadline unless stopped first.
QCoro::Task<> expireAt(Clock& clock, Clock::Instant deadline, std::stop_token stop,
                       std::shared_ptr<ResumeOnce<UnifiedIPC::Reply>> once) {
    const bool elapsed = co_await clock.sleepUntil(deadline, stop);
    // Only a sleep that reached the deadline fails the wait; a stop requested by sendRaw ends this
    // task quietly.
    if (elapsed) once->resumeThrowing(noAnswer());
}

}  // namespace

std::shared_ptr<spdlog::logger> UnifiedNEController::logger() { return log::app("UnifiedNEController"); }

UnifiedNEController::UnifiedNEController(Environment env, QObject* parent) : QObject(parent), env_(env) {}

UnifiedNEController::~UnifiedNEController() {
    // A running poll is cancelled; the shared instance is never deleted, so it never gets here.
    if (pollTask) pollTask->cancel();
}

UnifiedNEController& UnifiedNEController::shared() {
    assert(isMainThread());
    // Never deleted, so the references that proxies and their publishers hold into it stay valid
    // for the life of the process.
    static auto* instance = new UnifiedNEController(Environment{systemTunnelPlatform(), Clock::system(),
                                                                SettingsStore::standard(), NotificationBus::shared()});
    return *instance;
}

ValueSubject<ConnectionStatus>& UnifiedNEController::statusSubject(const UUID& id) {
    return subjectIn<ConnectionStatus>(subjects, id, ConnectionStatus::disconnected());
}

ValueSubject<std::optional<MFAChallenge>>& UnifiedNEController::mfaSubject(const UUID& id) {
    return subjectIn<std::optional<MFAChallenge>>(mfaSubjects, id, std::nullopt);
}

ValueSubject<std::optional<SSOLoginRequest>>& UnifiedNEController::ssoSubject(const UUID& id) {
    return subjectIn<std::optional<SSOLoginRequest>>(ssoSubjects, id, std::nullopt);
}

void UnifiedNEController::publishStatus(const UUID& id, const ConnectionStatus& status) {
    // An equal status is neither recorded again nor sent again; the first status for an id is
    // always sent.
    if (auto it = lastStatus.find(id); it != lastStatus.end() && it->second == status) return;
    lastStatus.insert_or_assign(id, status);
    statusSubject(id).send(status);
}

TunnelSession* UnifiedNEController::currentSession() const { return manager ? manager->connection() : nullptr; }

VPNStatus UnifiedNEController::sessionStatus() const {
    auto* session = currentSession();
    return session ? session->status() : VPNStatus::invalid;
}

QCoro::Task<UnifiedIPC::Reply> UnifiedNEController::sendRaw(TunnelSession& session, Bytes message,
                                                            double timeoutSeconds) {
    // The time-out is stopped once the wait is over; by then it could only have found the wait done.
    std::stop_source timeout;
    // The deadline is fixed before the message goes out: at now 100 s with a 10 s timeout, the
    // wait fails at 110 s.
    auto deadline = env_.clock.now() + seconds(timeoutSeconds);
    std::shared_ptr<ResumeOnce<UnifiedIPC::Reply>> awaited;
    auto setup = [&](std::shared_ptr<ResumeOnce<UnifiedIPC::Reply>> once) {
        // Kept so that the cleanup below removes exactly this wait from repliesAwaited_.
        awaited = once;
        repliesAwaited_.push_back(once);
        // Started without being awaited, so the timer runs beside the reply and holds its own
        // reference to the wait.
        expireAt(env_.clock, deadline, timeout.get_token(), once);
        auto onReply = [once](std::optional<Bytes> reply) { once->resume(std::move(reply)); };
        // A refusal at send time fails the wait at once; a later reply or timer firing finds the
        // wait already resumed.
        if (auto refusal = session.sendProviderMessage(message, std::move(onReply))) once->resumeThrowing(*refusal);
    };
    auto wait = resumeOnMain<UnifiedIPC::Reply>(std::move(setup));
    std::exception_ptr failure;
    UnifiedIPC::Reply reply;
    try {
        reply = co_await wait;
    } catch (...) {
        failure = std::current_exception();
    }
    // Stopping on every path ends the timer task instead of leaving it asleep until the deadline.
    timeout.request_stop();
    std::erase(repliesAwaited_, awaited);
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

void UnifiedNEController::failRepliesAwaited() {
    // Each wait takes itself off the list when it resumes, on a later turn.
    for (const auto& once : repliesAwaited_) once->resumeThrowing(noAnswer());
}

}  // namespace tirko
