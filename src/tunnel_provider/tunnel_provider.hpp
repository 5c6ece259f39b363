#pragma once

// The packet-tunnel facilities the tunnel controller drives, as interfaces: the VPN preferences
// with their one tunnel configuration, the tunnel session (status, start, stop, provider messages),
// the activation of the packet-tunnel program, and the few desktop services that go with them.
// The controller is written only against these; the product and the tests plug in their own.
//
// Threads: everything is called on the main thread, and every callback arrives there, except a
// provider message's reply handler, which may run on any thread (or never).

#include "support/bytes.hpp"
#include "support/error.hpp"

#include <QObject>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

inline constexpr std::string_view vpnErrorDomain = "NEVPNErrorDomain";
inline constexpr std::string_view extensionErrorDomain = "OSSystemExtensionErrorDomain";
// The packet-tunnel program's identifier.
inline constexpr std::string_view packetTunnelIdentifier = "com.quenbrook.tirko.PacketTunnel";

// A refusal of the platform: its domain, its code and a readable description.
class PlatformError : public Error {
public:
    PlatformError(std::string domain, int64_t code, std::string description, bool causeKnown = false)
        : Error(std::move(description)), domain_(std::move(domain)), code_(code), causeKnown_(causeKnown) {}
    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    // The description says what went wrong on this machine and why (a file that could not be
    // written, say): nothing else needs guessing at.
    bool causeKnown() const { return causeKnown_; }

    // NEVPNErrorDomain 4: the configuration changed since it was loaded.
    static constexpr int64_t staleConfigurationCode = 4;

private:
    std::string domain_;
    int64_t code_;
    bool causeKnown_;
};

// The status of the shared tunnel session, with the platform's numeric values.
enum class VPNStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

// The provider part of a tunnel configuration.
struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    nlohmann::json providerConfiguration = nlohmann::json::object();  // text keys to values
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;

    bool operator==(const TunnelProviderProtocol&) const = default;
};

// The running (or stopped) tunnel of one configuration. One object per configuration for its whole
// life, so it can be compared by identity.
class TunnelSession : public QObject {
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(std::optional<Bytes>)>;

    using QObject::QObject;

    // Read afresh on every call.
    virtual VPNStatus status() const = 0;
    // Asks the system to start the tunnel; a refusal comes back at once.
    virtual std::optional<PlatformError> startTunnel() = 0;
    virtual void stopTunnel() = 0;
    // Hands one message to the packet-tunnel program. A refusal comes back at once and the handler
    // is then never called; otherwise the handler is called at most once, with the reply bytes or
    // none, on any thread, possibly never.
    virtual std::optional<PlatformError> sendProviderMessage(const Bytes& message, ReplyHandler handler) = 0;
};

// One tunnel configuration in the VPN preferences. Its properties are local until saved; load
// refreshes them from the preferences.
class TunnelConfiguration {
public:
    virtual ~TunnelConfiguration() = default;

    // None when the configuration has no provider protocol (or one of another kind).
    virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
    virtual void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) = 0;
    virtual std::optional<std::string> localizedDescription() const = 0;
    virtual void setLocalizedDescription(std::optional<std::string> text) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;

    // Each throws PlatformError when refused.
    virtual QCoro::Task<> saveToPreferences() = 0;
    virtual QCoro::Task<> loadFromPreferences() = 0;
    virtual QCoro::Task<> removeFromPreferences() = 0;

    // The session of this configuration: the same object on every call.
    virtual TunnelSession* connection() = 0;
};

class VPNPreferences {
public:
    virtual ~VPNPreferences() = default;
    // Every tunnel configuration of this application, in the system's order; throws PlatformError.
    virtual QCoro::Task<std::vector<std::shared_ptr<TunnelConfiguration>>> loadAllFromPreferences() = 0;
    // A new configuration, not yet in the preferences.
    virtual std::shared_ptr<TunnelConfiguration> makeConfiguration() = 0;
    // Whether saving a configuration makes the system ask the user first (a prompt over every
    // window): the popover gets out of its way only then.
    virtual bool saveAsksTheUser() const = 0;
};

// Receives the outcome of one activation request, on the main thread, never inside the submit.
class ExtensionActivationDelegate {
public:
    // The replace action, as returned to the platform.
    static constexpr int replaceAction = 1;

    virtual ~ExtensionActivationDelegate() = default;
    virtual int actionForReplacing(const std::string& installedVersion, const std::string& newVersion) = 0;
    virtual void needsUserApproval() = 0;
    // 0 completed, 1 completes after a reboot.
    virtual void didFinish(int64_t result) = 0;
    virtual void didFail(const PlatformError& error) = 0;
};

class ExtensionActivator {
public:
    virtual ~ExtensionActivator() = default;
    // The delegate is held until the request has ended.
    virtual void submitActivation(const std::string& identifier,
                                  std::shared_ptr<ExtensionActivationDelegate> delegate) = 0;
};

// Everything above, for one process.
class TunnelPlatform : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual VPNPreferences& preferences() = 0;
    virtual ExtensionActivator& activator() = 0;
    // Where the running application is installed.
    virtual std::string bundlePath() const = 0;
    virtual void openURL(const std::string& url) = 0;

signals:
    // A tunnel session (any, not only ours) changed its status. Main thread.
    void statusDidChange(tirko::TunnelSession* session);
};

// The product's platform.
TunnelPlatform& systemTunnelPlatform();

}  // namespace tirko
