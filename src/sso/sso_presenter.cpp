#include "sso/sso_presenter.hpp"

#include "appcore/task.hpp"
#include "manager/vpn_manager.hpp"
#include "sso/sign_on_program.hpp"
#include "support/log.hpp"

namespace tirko {

namespace {

// The window's outcome, to the manager.
void answer(VPNManager& vpn, const UUID& id, SSOPresenter::Result result) {
    vpn.setSignInWindowOpening(id, false);
    if (!result.failure.empty()) {
        vpn.signInWindowFailed(id, std::move(result.failure));
    } else {
        vpn.submitSSO(id, std::move(result.token));
    }
}

}  // namespace

SSOPresenter::SSOPresenter(WindowFactory makeWindow, Preparer prepare, QObject* parent)
    : QObject(parent), makeWindow_(std::move(makeWindow)), prepare_(std::move(prepare)) {}

SSOPresenter::~SSOPresenter() = default;

SSOPresenter& SSOPresenter::shared() {
    static SSOPresenter& presenter = *new SSOPresenter(
        [](const SSOLoginRequest& request, Events events) {
            return SignOnProgram::shared().makeWindow(request, std::move(events));
        },
        [] { SignOnProgram::shared().prepare(); });
    return presenter;
}

void SSOPresenter::attach(VPNManager& vpn) {
    vpn_ = &vpn;
    QObject::disconnect(cancellable_);
    const uint64_t attachment = ++attachment_;
    auto deliver = [this, attachment] {
        if (attachment == attachment_ && vpn_)
            reconcile(vpn_->ssoChallenges());
    };
    cancellable_ = connect(&vpn, &VPNManager::ssoChallengesChanged, this, deliver, Qt::QueuedConnection);
    QObject::disconnect(likely_);
    likely_ = connect(&vpn, &VPNManager::signInLikely, this, [this] {
        if (prepare_)
            prepare_();
    });
    // The requests already pending open their windows too.
    QMetaObject::invokeMethod(this, deliver, Qt::QueuedConnection);
}

// By value: a window that ends inside show() changes the manager's map while this walks it.
void SSOPresenter::reconcile(std::map<UUID, SSOLoginRequest> pending) {
    QPointer<VPNManager> vpn = vpn_;
    if (!vpn)
        return;
    for (const auto& [id, request] : pending) {
        // A changed request for an open window neither opens a second one nor reloads the first.
        if (controllers_.contains(id))
            continue;
        log::app("SSO")->info("opening SSO window for {}", id.text());
        QPointer<SSOPresenter> self = this;
        Events events;
        events.shown = [vpn, id] {
            if (vpn)
                vpn->setSignInWindowOpening(id, false);
        };
        events.result = [vpn, self, id](Result result) {
            if (!vpn)
                return;
            if (self) {
                self->handleResult(id, std::move(result));
            } else {
                answer(*vpn, id, std::move(result));
            }
        };
        auto window = makeWindow_(request, std::move(events));
        std::shared_ptr<Window> shown(std::move(window));
        vpn->setSignInWindowOpening(id, true);
        shown->show();
        // A login URL that does not parse has finished it already; it goes with the next delivery.
        controllers_[id] = std::move(shown);
    }
    for (auto it = controllers_.begin(); it != controllers_.end();) {
        if (pending.contains(it->first)) {
            ++it;
            continue;
        }
        // Withdrawn without an answer from its window: nothing is sent.
        if (!it->second->finished())
            it->second->withdraw();
        if (vpn)
            vpn->setSignInWindowOpening(it->first, false);
        release(std::move(it->second));
        it = controllers_.erase(it);
    }
    updateActivationPolicy();
}

void SSOPresenter::handleResult(const UUID& id, Result result) {
    if (vpn_)
        answer(*vpn_, id, std::move(result));
    if (auto it = controllers_.find(id); it != controllers_.end()) {
        release(std::move(it->second));
        controllers_.erase(it);
    }
    updateActivationPolicy();
}

void SSOPresenter::updateActivationPolicy() {
    activationPolicy_ = controllers_.empty() ? ActivationPolicy::accessory : ActivationPolicy::regular;
}

void SSOPresenter::release(std::shared_ptr<Window> window) {
    postToMain([window = std::move(window)] {});
}

}  // namespace tirko
