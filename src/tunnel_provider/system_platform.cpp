#include "tunnel_provider/tunnel_provider.hpp"

#include "appcore/task.hpp"
#include "support/log.hpp"

#include <QCoreApplication>

namespace tirko {

namespace {

// No packet-tunnel program is installed with this build: activation reports it missing (so the
// user sees why nothing connects), and nothing is ever stored in the preferences.
class AbsentActivator final : public ExtensionActivator {
public:
    void submitActivation(const std::string&, std::shared_ptr<ExtensionActivationDelegate> delegate) override {
        postToMain([delegate] {
            delegate->didFail(PlatformError(std::string(extensionErrorDomain), 4, "The packet tunnel is not installed."));
        });
    }
};

PlatformError notInstalled() {
    return PlatformError(std::string(vpnErrorDomain), 1, "The packet tunnel is not installed.");
}

class AbsentSession final : public TunnelSession {
public:
    VPNStatus status() const override { return VPNStatus::invalid; }
    std::optional<PlatformError> startTunnel() override { return notInstalled(); }
    void stopTunnel() override {}
    std::optional<PlatformError> sendProviderMessage(const Bytes&, ReplyHandler) override { return notInstalled(); }
};

class UnsavableConfiguration final : public TunnelConfiguration {
public:
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return protocol_; }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> p) override { protocol_ = std::move(p); }
    std::optional<std::string> localizedDescription() const override { return description_; }
    void setLocalizedDescription(std::optional<std::string> text) override { description_ = std::move(text); }
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    QCoro::Task<> saveToPreferences() override { throw notInstalled(); co_return; }
    QCoro::Task<> loadFromPreferences() override { throw notInstalled(); co_return; }
    QCoro::Task<> removeFromPreferences() override { co_return; }
    TunnelSession* connection() override { return &session_; }

private:
    std::optional<TunnelProviderProtocol> protocol_;
    std::optional<std::string> description_;
    bool enabled_ = false;
    AbsentSession session_;
};

class EmptyPreferences final : public VPNPreferences {
public:
    QCoro::Task<std::vector<std::shared_ptr<TunnelConfiguration>>> loadAllFromPreferences() override { co_return {}; }
    std::shared_ptr<TunnelConfiguration> makeConfiguration() override {
        return std::make_shared<UnsavableConfiguration>();
    }
};

class AbsentPlatform final : public TunnelPlatform {
public:
    VPNPreferences& preferences() override { return preferences_; }
    ExtensionActivator& activator() override { return activator_; }
    std::string bundlePath() const override { return QCoreApplication::applicationDirPath().toStdString(); }
    void openURL(const std::string& url) override { log::app("Workspace")->info("open {}", url); }

private:
    EmptyPreferences preferences_;
    AbsentActivator activator_;
};

}  // namespace

TunnelPlatform& systemTunnelPlatform() {
    static auto* platform = new AbsentPlatform;  // lives as long as the process
    return *platform;
}

}  // namespace tirko
