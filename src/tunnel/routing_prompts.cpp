// Acting on one upstream that is already in the shared tunnel: a live switch between full and
// partial VPN, and the answers to the prompts the status poll raised.

#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

namespace {

// Sends a prompt's answer in a task of its own, ignoring its outcome: a code or token that did not
// arrive shows in the later statuses. One that no message can carry (text that is not UTF-8) would
// never arrive while the program waited for it: instead the profile fails at once with
// `unsendable` and its upstream is taken out.
template <class Record>
void sendAnswer(UnifiedNEController& controller, const UUID& id, Record record, std::string_view unsendable) {
    try {
        json::encode(record);
    } catch (const json::EncodeError&) {
        controller.deactivate(id, std::string(unsendable));
        return;
    }
    spawn(&controller, [&controller, record = std::move(record)]() -> QCoro::Task<> {
        try {
            co_await controller.send(record, UnifiedNEController::messageTimeout);
        } catch (...) {
        }
    });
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
    sendAnswer(*this, id, std::move(record),
               "The verification code is not UTF-8 text and cannot be passed to the VPN tunnel.");
}

void UnifiedNEController::submitSSO(const UUID& id, std::optional<std::string> token) {
    ssoSubject(id).send(std::nullopt);
    ++promptAnswers[id];
    UnifiedIPC::SubmitSSO record;
    record.profileID = id.text();
    record.token = token.value_or("");  // empty: the sign-in was cancelled
    sendAnswer(*this, id, std::move(record),
               "The sign-in token is not UTF-8 text and cannot be passed to the VPN tunnel.");
}

}  // namespace tirko
