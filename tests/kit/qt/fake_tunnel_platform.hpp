#pragma once

// An in-process fake of the whole packet-tunnel seam (tunnel_provider/tunnel_provider.hpp), driven
// by a FakeClock: VPN preferences with scripted refusals, sessions whose status follows scripted
// timelines, provider messages answered by a per-test responder (now, later, never, from another
// thread, or refused), an activator whose callbacks the test fires, and one journal of every call
// in order, which a BusRecorder can share to place notification posts among them.
//
// A session behaves as the product's does around its program: a message reaches the program only
// while the session is connected (otherwise it is refused at once), and when the session goes down
// the program ends, so replies still on their way are never delivered.

#include "appcore/notification_bus.hpp"
#include "kit/qt/fake_clock.hpp"
#include "support/bytes.hpp"
#include "tunnel_provider/tunnel_provider.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tirko::testing {

// What the fake does with one provider message.
struct MessageResponse {
    enum class Kind { now, later, fromThread, never, refused };
    Kind kind = Kind::later;
    std::optional<Bytes> data;  // none: the extension answers without data
    Clock::Duration delay{};    // later: virtual time until the reply
    std::optional<PlatformError> refusal;

    // The handler runs inside sendProviderMessage itself (without an argument: no data).
    static MessageResponse now() { return make(Kind::now); }
    static MessageResponse now(const Bytes& data) { return withData(make(Kind::now), data); }
    // The handler runs on the main thread once the fake clock has moved by `delay` (0: next turn),
    // unless the session went down meanwhile.
    static MessageResponse later(Clock::Duration delay) {
        auto r = make(Kind::later);
        r.delay = delay;
        return r;
    }
    static MessageResponse later(Clock::Duration delay, const Bytes& data) { return withData(later(delay), data); }
    // The handler runs on a new thread at once.
    static MessageResponse fromThread() { return make(Kind::fromThread); }
    static MessageResponse fromThread(const Bytes& data) { return withData(make(Kind::fromThread), data); }
    // The handler is kept and never called.
    static MessageResponse never() { return make(Kind::never); }
    static MessageResponse refused(const PlatformError& error) {
        auto r = make(Kind::refused);
        r.refusal = error;
        return r;
    }

private:
    static MessageResponse make(Kind kind) {
        MessageResponse r;
        r.kind = kind;
        return r;
    }
    static MessageResponse withData(MessageResponse r, const Bytes& data) {
        r.data.emplace(data);
        return r;
    }
};

inline Bytes textBytes(std::string_view text) { return bytes::fromString(text); }

// The provider protocol of the application's own shared-tunnel configuration.
inline TunnelProviderProtocol unifiedProtocol(bool includeAllNetworks = false) {
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(packetTunnelIdentifier);
    protocol.serverAddress = "tirko";
    protocol.providerConfiguration = {{"unified", "1"}};
    protocol.includeAllNetworks = includeAllNetworks;
    return protocol;
}

class FakeTunnelPlatform;

class FakeTunnelSession final : public TunnelSession {
public:
    // The request as decoded JSON (a JSON text when it was not JSON).
    using Responder = std::function<MessageResponse(const nlohmann::json& request)>;
    struct Step {
        Clock::Duration at;  // after the start of the timeline
        VPNStatus status;
    };

    explicit FakeTunnelSession(FakeTunnelPlatform& platform);
    ~FakeTunnelSession() override;

    VPNStatus status() const override { return status_; }
    std::optional<PlatformError> startTunnel() override;
    void stopTunnel() override;
    std::optional<PlatformError> sendProviderMessage(const Bytes& message, ReplyHandler handler) override;

    // Sets the status now and notifies. Going down (to disconnected or invalid from any other
    // status) ends the program: its replies still on their way are dropped and onProgramEnd runs.
    void setStatus(VPNStatus status);
    // Runs a status timeline from now, replacing the one still running; a step at 0 comes on the
    // next turn.
    void runTimeline(std::vector<Step> steps);
    // The timelines that follow each accepted start and each stop. Defaults: connecting at 0 and
    // connected at 0.5 s; disconnecting at 0 and disconnected at 0.1 s.
    void scriptStart(std::vector<Step> steps) { startSteps_ = std::move(steps); }
    void scriptStop(std::vector<Step> steps) { stopSteps_ = std::move(steps); }
    // The next starts are refused with these errors, in order.
    void refuseStarts(std::vector<PlatformError> errors);
    void setResponder(Responder responder) { responder_ = std::move(responder); }

    int startCalls() const { return startCalls_; }
    int stopCalls() const { return stopCalls_; }
    // The messages that reached the program (a refused one did not).
    const std::vector<nlohmann::json>& messages() const { return messages_; }
    const std::vector<Bytes>& rawMessages() const { return rawMessages_; }
    // The provider protocol in force since the last accepted start.
    const std::optional<TunnelProviderProtocol>& protocolAtStart() const { return protocolAtStart_; }
    // Waits for the replies sent from other threads.
    void joinReplyThreads();

    // Set by the configuration that owns the session.
    std::function<std::optional<TunnelProviderProtocol>()> currentProtocol;
    // Runs when the program ends with the session (see setStatus).
    std::function<void()> onProgramEnd;

private:
    FakeTunnelPlatform& platform_;
    VPNStatus status_ = VPNStatus::disconnected;
    std::vector<Step> startSteps_;
    std::vector<Step> stopSteps_;
    std::deque<PlatformError> startRefusals_;
    Responder responder_;
    int startCalls_ = 0;
    int stopCalls_ = 0;
    std::vector<nlohmann::json> messages_;
    std::vector<Bytes> rawMessages_;
    std::optional<TunnelProviderProtocol> protocolAtStart_;
    std::vector<ReplyHandler> heldHandlers_;
    // Counts the program's runs: a reply is delivered only within the run that received its message.
    uint64_t run_ = 0;
    std::vector<std::thread> replyThreads_;
    std::shared_ptr<std::stop_source> timeline_;
};

class FakeTunnelConfiguration final : public TunnelConfiguration {
public:
    explicit FakeTunnelConfiguration(FakeTunnelPlatform& platform);

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return local_.protocol; }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) override {
        local_.protocol = std::move(protocol);
    }
    std::optional<std::string> localizedDescription() const override { return local_.description; }
    void setLocalizedDescription(std::optional<std::string> text) override { local_.description = std::move(text); }
    bool isEnabled() const override { return local_.enabled; }
    void setEnabled(bool enabled) override { local_.enabled = enabled; }

    QCoro::Task<> saveToPreferences() override;
    QCoro::Task<> loadFromPreferences() override;
    QCoro::Task<> removeFromPreferences() override;
    TunnelSession* connection() override { return session_.get(); }
    FakeTunnelSession& session() { return *session_; }

    // Refusals that stay until cleared.
    std::optional<PlatformError> saveError;
    std::optional<PlatformError> loadError;
    std::optional<PlatformError> removeError;
    int saveCalls = 0;
    int loadCalls = 0;
    int removeCalls = 0;

    struct Properties {
        std::optional<TunnelProviderProtocol> protocol;
        std::optional<std::string> description;
        bool enabled = false;
    };
    // What the preferences hold for it (none until saved).
    std::optional<Properties> stored;

private:
    FakeTunnelPlatform& platform_;
    Properties local_;
    std::unique_ptr<FakeTunnelSession> session_;
};

class FakeVPNPreferences final : public VPNPreferences {
public:
    explicit FakeVPNPreferences(FakeTunnelPlatform& platform) : platform_(platform) {}
    QCoro::Task<std::vector<std::shared_ptr<TunnelConfiguration>>> loadAllFromPreferences() override;
    std::shared_ptr<TunnelConfiguration> makeConfiguration() override;
    bool saveAsksTheUser() const override { return savePrompts; }

    // Whether saving asks the user, as on a system that prompts before it adds a configuration.
    bool savePrompts = true;
    // A configuration already in the preferences, as if saved earlier.
    std::shared_ptr<FakeTunnelConfiguration> addStored(std::optional<TunnelProviderProtocol> protocol,
                                                       std::optional<std::string> description = "tirko");
    // The configurations in the preferences, in order.
    std::vector<std::shared_ptr<FakeTunnelConfiguration>> stored;
    std::vector<std::shared_ptr<FakeTunnelConfiguration>> made;
    std::optional<PlatformError> loadAllError;
    int loadAllCalls = 0;

private:
    FakeTunnelPlatform& platform_;
};

class FakeExtensionActivator final : public ExtensionActivator {
public:
    explicit FakeExtensionActivator(FakeTunnelPlatform& platform) : platform_(platform) {}
    void submitActivation(const std::string& identifier, std::shared_ptr<ExtensionActivationDelegate> delegate) override;

    struct Submission {
        std::string identifier;
        std::shared_ptr<ExtensionActivationDelegate> delegate;
    };
    const std::vector<Submission>& submissions() const { return submissions_; }

    // Callbacks of the latest request, called by the test on the main thread. The ending ones let
    // go of the delegate.
    int fireReplace(const std::string& installedVersion, const std::string& newVersion);
    void fireNeedsApproval();
    void fireFinish(int64_t result);
    void fireFail(const PlatformError& error);

private:
    ExtensionActivationDelegate& latest();
    FakeTunnelPlatform& platform_;
    std::vector<Submission> submissions_;
};

class FakeTunnelPlatform final : public TunnelPlatform {
public:
    explicit FakeTunnelPlatform(FakeClock& clock);
    ~FakeTunnelPlatform() override;

    VPNPreferences& preferences() override { return preferences_; }
    ExtensionActivator& activator() override { return activator_; }
    std::string bundlePath() const override { return bundlePath_; }
    void openURL(const std::string& url) override;

    FakeVPNPreferences& fakePreferences() { return preferences_; }
    FakeExtensionActivator& fakeActivator() { return activator_; }
    void setBundlePath(std::string path) { bundlePath_ = std::move(path); }
    const std::vector<std::string>& openedURLs() const { return openedURLs_; }

    // Every call into the fake, in order: "loadAll", "save", "load", "remove", "start", "stop",
    // "message <action>" (or "refused <action>" for one sent while the session was not connected),
    // "open <url>", "submit <identifier>".
    std::vector<std::string>& journal() { return journal_; }
    FakeClock& clock() { return clock_; }
    void notifyStatus(TunnelSession* session) { emit statusDidChange(session); }

private:
    FakeClock& clock_;
    FakeVPNPreferences preferences_;
    FakeExtensionActivator activator_;
    std::string bundlePath_ = "/Applications/tirko.app";
    std::vector<std::string> openedURLs_;
    std::vector<std::string> journal_;
};

// Appends "post <name>" to a journal at the moment of each post on the bus.
class BusRecorder {
public:
    BusRecorder(NotificationBus& bus, std::vector<std::string>& journal);
    ~BusRecorder();
    BusRecorder(const BusRecorder&) = delete;
    BusRecorder& operator=(const BusRecorder&) = delete;

private:
    QMetaObject::Connection connection_;
};

}  // namespace tirko::testing
