/*
 * Implements the tunnel fakes around one shared platform: each call appends to the platform
 * journal, configurations own their session, and sessions drive their status through coroutines
 * that sleep on the FakeClock. A run counter, bumped when the session goes down, ties each delayed
 * reply to the run that received its message. Preference calls await nextTurn before applying
 * their scripted error or change.
 */
#include "kit/qt/fake_tunnel_platform.hpp"

#include "appcore/task.hpp"

#include <QPointer>

#include <stdexcept>

namespace tirko::testing {

using namespace std::chrono_literals;

// --- session -----------------------------------------------------------------------------------

FakeTunnelSession::FakeTunnelSession(FakeTunnelPlatform& platform)
    : platform_(platform),
      startSteps_{{0s, VPNStatus::connecting}, {500ms, VPNStatus::connected}},
      stopSteps_{{0s, VPNStatus::disconnecting}, {100ms, VPNStatus::disconnected}} {}

// Stopping the timeline makes its pending sleep return false, so its coroutine, which captures
// this, ends without setting a status.
FakeTunnelSession::~FakeTunnelSession() {
    if (timeline_) timeline_->request_stop();
    joinReplyThreads();
}

namespace {

bool isDown(VPNStatus status) { return status == VPNStatus::invalid || status == VPNStatus::disconnected; }

// As the product's session refuses a message while it is not connected.
PlatformError notConnected() { return PlatformError(std::string(vpnErrorDomain), 1, "The tunnel is not connected."); }

}  // namespace

void FakeTunnelSession::setStatus(VPNStatus status) {
    // Only a change from a status other than disconnected or invalid to one of those two ends the
    // program; disconnected to invalid does not.
    const bool programEnds = isDown(status) && !isDown(status_);
    status_ = status;
    if (programEnds) {
        // Bumping run_ makes each delayed reply captured in the earlier run fail its run check,
        // and clearing heldHandlers_ drops the never-answered ones.
        ++run_;
        heldHandlers_.clear();
        if (onProgramEnd) onProgramEnd();
    }
    // Listeners are notified on every call, even when the status did not change.
    platform_.notifyStatus(this);
}

void FakeTunnelSession::runTimeline(std::vector<Step> steps) {
    // Stopping the old source makes its pending sleep return false, so the replaced timeline ends
    // without setting more statuses.
    if (timeline_) timeline_->request_stop();
    timeline_ = std::make_shared<std::stop_source>();
    // Each step's time counts from this begin, not from the previous step: with the default start
    // steps, connecting comes at begin and connected at begin + 500 ms.
    auto begin = platform_.clock().now();
    spawn(this, [this, steps = std::move(steps), begin, stop = timeline_->get_token()]() -> QCoro::Task<> {
        for (const auto& step : steps) {
            const bool due = co_await platform_.clock().sleepUntil(begin + step.at, stop);
            if (!due) co_return;
            setStatus(step.status);
        }
    });
}

void FakeTunnelSession::refuseStarts(std::vector<PlatformError> errors) {
    startRefusals_.assign(errors.begin(), errors.end());
}

std::optional<PlatformError> FakeTunnelSession::startTunnel() {
    ++startCalls_;
    platform_.journal().push_back("start");
    // A refused start is still counted and journaled, but records no protocol and runs no
    // timeline.
    if (!startRefusals_.empty()) {
        auto error = startRefusals_.front();
        startRefusals_.pop_front();
        return error;
    }
    protocolAtStart_ = currentProtocol ? currentProtocol() : std::nullopt;
    runTimeline(startSteps_);
    return std::nullopt;
}

void FakeTunnelSession::stopTunnel() {
    ++stopCalls_;
    platform_.journal().push_back("stop");
    runTimeline(stopSteps_);
}

std::optional<PlatformError> FakeTunnelSession::sendProviderMessage(const Bytes& message, ReplyHandler handler) {
    // Parsing without exceptions marks invalid JSON as discarded; such a message is kept as a JSON
    // string holding its raw text.
    auto request = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
    if (request.is_discarded()) request = std::string(message.begin(), message.end());
    // The journal names the action "?" when the request is not an object with a string "action".
    std::string action = request.is_object() && request.contains("action") && request["action"].is_string()
                             ? request["action"].get<std::string>()
                             : "?";
    // This refusal comes before the message is recorded, so messages() and rawMessages() never
    // hold it.
    if (status_ != VPNStatus::connected) {
        platform_.journal().push_back("refused " + action);
        return notConnected();
    }
    rawMessages_.push_back(message);
    messages_.push_back(request);
    platform_.journal().push_back("message " + action);

    // With no responder, every message gets a reply with no data after a zero delay.
    auto response = responder_ ? responder_(request) : MessageResponse::later(0s);
    switch (response.kind) {
        // A scripted refusal still leaves the message recorded and journaled as received; the
        // handler is not called.
        case MessageResponse::Kind::refused: return response.refusal;
        case MessageResponse::Kind::now: handler(std::move(response.data)); break;
        case MessageResponse::Kind::never: heldHandlers_.push_back(std::move(handler)); break;
        case MessageResponse::Kind::fromThread:
            // The thread owns the handler and data; joinReplyThreads, also run by the destructor,
            // waits for it.
            replyThreads_.emplace_back([handler = std::move(handler), data = std::move(response.data)] { handler(data); });
            break;
        case MessageResponse::Kind::later:
            // The session may go before the clock, which then ends the sleep early: a reply whose
            // delay never passed is not delivered, and nothing of the session is read.
            spawn(this, [self = QPointer<FakeTunnelSession>(this), clock = &platform_.clock(), run = run_,
                         delay = response.delay, handler = std::move(handler),
                         data = std::move(response.data)]() -> QCoro::Task<> {
                // elapsed is false when the sleep was ended early, and a null QPointer means the
                // session is gone. Example: a message in run 0 with a 200 ms delay, the session
                // goes disconnected at 100 ms making run 1, so at 200 ms the run check fails and
                // the reply is dropped.
                const bool elapsed = co_await clock->sleep(delay);
                if (elapsed && self && run == self->run_) handler(data);
            });
            break;
    }
    return std::nullopt;
}

void FakeTunnelSession::joinReplyThreads() {
    for (auto& t : replyThreads_) {
        if (t.joinable()) t.join();
    }
    replyThreads_.clear();
}

// --- configuration -----------------------------------------------------------------------------

FakeTunnelConfiguration::FakeTunnelConfiguration(FakeTunnelPlatform& platform)
    : platform_(platform), session_(std::make_unique<FakeTunnelSession>(platform)) {
    // The session reads this configuration's unsaved protocol at each accepted start; the session
    // is owned here, so the captured this outlives it.
    session_->currentProtocol = [this] { return local_.protocol; };
}

QCoro::Task<> FakeTunnelConfiguration::saveToPreferences() {
    ++saveCalls;
    platform_.journal().push_back("save");
    // Awaiting nextTurn first makes the save finish asynchronously; the scripted error is checked
    // only after it.
    co_await nextTurn();
    if (saveError) throw *saveError;
    stored = local_;
    auto& list = platform_.fakePreferences().stored;
    bool listed = false;
    // The configuration joins the preferences list once, and only when it is found in made; one
    // from addStored is already listed.
    for (const auto& c : list) listed = listed || c.get() == this;
    if (!listed) {
        for (const auto& c : platform_.fakePreferences().made) {
            if (c.get() == this) list.push_back(c);
        }
    }
}

QCoro::Task<> FakeTunnelConfiguration::loadFromPreferences() {
    ++loadCalls;
    platform_.journal().push_back("load");
    co_await nextTurn();
    if (loadError) throw *loadError;
    // Loading fails when the configuration was never saved or has been removed.
    if (!stored) throw PlatformError(std::string(vpnErrorDomain), 1, "The configuration is not in the preferences.");
    // Overwrites unsaved local edits with the stored snapshot.
    local_ = *stored;
}

QCoro::Task<> FakeTunnelConfiguration::removeFromPreferences() {
    ++removeCalls;
    platform_.journal().push_back("remove");
    co_await nextTurn();
    if (removeError) throw *removeError;
    // Removing forgets the stored snapshot and the list entry but keeps the local properties.
    stored.reset();
    std::erase_if(platform_.fakePreferences().stored, [this](const auto& c) { return c.get() == this; });
}

// --- preferences -------------------------------------------------------------------------------

QCoro::Task<std::vector<std::shared_ptr<TunnelConfiguration>>> FakeVPNPreferences::loadAllFromPreferences() {
    ++loadAllCalls;
    platform_.journal().push_back("loadAll");
    co_await nextTurn();
    if (loadAllError) throw *loadAllError;
    co_return std::vector<std::shared_ptr<TunnelConfiguration>>(stored.begin(), stored.end());
}

std::shared_ptr<TunnelConfiguration> FakeVPNPreferences::makeConfiguration() {
    auto config = std::make_shared<FakeTunnelConfiguration>(platform_);
    // made keeps every created configuration alive so a later save can find its shared_ptr and
    // list it.
    made.push_back(config);
    return config;
}

std::shared_ptr<FakeTunnelConfiguration> FakeVPNPreferences::addStored(std::optional<TunnelProviderProtocol> protocol,
                                                                       std::optional<std::string> description) {
    auto config = std::make_shared<FakeTunnelConfiguration>(platform_);
    config->setProtocolConfiguration(std::move(protocol));
    config->setLocalizedDescription(std::move(description));
    config->setEnabled(true);
    // stored mirrors the local properties, so loading this configuration reproduces them.
    config->stored = FakeTunnelConfiguration::Properties{config->protocolConfiguration(),
                                                         config->localizedDescription(), true};
    stored.push_back(config);
    return config;
}

// --- activator ---------------------------------------------------------------------------------

void FakeExtensionActivator::submitActivation(const std::string& identifier,
                                              std::shared_ptr<ExtensionActivationDelegate> delegate) {
    platform_.journal().push_back("submit " + identifier);
    submissions_.push_back({identifier, std::move(delegate)});
}

ExtensionActivationDelegate& FakeExtensionActivator::latest() {
    // Ending callbacks reset the delegate, so firing again after one throws until a new activation
    // is submitted.
    if (submissions_.empty() || !submissions_.back().delegate) {
        throw std::logic_error("no activation request is waiting for a callback");
    }
    return *submissions_.back().delegate;
}

int FakeExtensionActivator::fireReplace(const std::string& installedVersion, const std::string& newVersion) {
    // Not an ending callback: the delegate stays for later fires.
    return latest().actionForReplacing(installedVersion, newVersion);
}

void FakeExtensionActivator::fireNeedsApproval() {
    auto& delegate = latest();
    delegate.needsUserApproval();
    submissions_.back().delegate.reset();
}

void FakeExtensionActivator::fireFinish(int64_t result) {
    auto& delegate = latest();
    delegate.didFinish(result);
    submissions_.back().delegate.reset();
}

void FakeExtensionActivator::fireFail(const PlatformError& error) {
    auto& delegate = latest();
    delegate.didFail(error);
    submissions_.back().delegate.reset();
}

// --- platform ----------------------------------------------------------------------------------

FakeTunnelPlatform::FakeTunnelPlatform(FakeClock& clock) : clock_(clock), preferences_(*this), activator_(*this) {}

FakeTunnelPlatform::~FakeTunnelPlatform() = default;

void FakeTunnelPlatform::openURL(const std::string& url) {
    journal_.push_back("open " + url);
    openedURLs_.push_back(url);
}

BusRecorder::BusRecorder(NotificationBus& bus, std::vector<std::string>& journal)
    : connection_(QObject::connect(
          &bus, &NotificationBus::posted, [&journal](const QString& name) { journal.push_back("post " + name.toStdString()); })) {}

BusRecorder::~BusRecorder() { QObject::disconnect(connection_); }

}  // namespace tirko::testing
