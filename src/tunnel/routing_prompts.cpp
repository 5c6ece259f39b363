// Acting on one upstream that is already in the shared tunnel: a live switch between full and
// partial VPN, and the answers to the prompts the status poll raised.

#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

namespace {

template <class Record>
QCoro::Task<> sendIgnoringReply(UnifiedNEController& controller, Record record) {
    try {
        co_await controller.send(std::move(record), UnifiedNEController::messageTimeout);
    } catch (...) {
        // Nothing to report: a code or token that did not arrive shows in the later statuses.
    }
}

}  // namespace

QCoro::Task<> UnifiedNEController::setRouting(UUID id, PartialTunnelMode mode, std::string manualRoutes) {
    UnifiedIPC::SetRouting record;
    record.profileID = id.text();
    record.partialMode = std::string(rawValue(mode));
    record.manualRoutes = manualRoutes;
    auto reply = co_await send(std::move(record), messageTimeout);
    const auto text = UnifiedIPC::replyText(reply).value_or("no response");
    if (text != "ok") throw NEBackendError::noProfile("setRouting: " + text);
    liveRoutingMode.insert_or_assign(id, PartialRouting{mode, std::move(manualRoutes)});
    // The switch may have taken away the last full-VPN profile under a kill switch.
    clearStrandedKillSwitch();
}

void UnifiedNEController::submitMFA(const UUID& id, std::string code) {
    // The prompt goes at once; whether the code worked shows in the next polls.
    mfaSubject(id).send(std::nullopt);
    ++promptAnswers[id];
    UnifiedIPC::SubmitMFA record;
    record.profileID = id.text();
    record.code = std::move(code);
    spawn(this, [this, record = std::move(record)]() -> QCoro::Task<> {
        auto message = record;
        co_await sendIgnoringReply(*this, std::move(message));
    });
}

void UnifiedNEController::submitSSO(const UUID& id, std::optional<std::string> token) {
    ssoSubject(id).send(std::nullopt);
    ++promptAnswers[id];
    UnifiedIPC::SubmitSSO record;
    record.profileID = id.text();
    record.token = token.value_or("");  // empty: the sign-in was cancelled
    spawn(this, [this, record = std::move(record)]() -> QCoro::Task<> {
        auto message = record;
        co_await sendIgnoringReply(*this, std::move(message));
    });
}

}  // namespace tirko
