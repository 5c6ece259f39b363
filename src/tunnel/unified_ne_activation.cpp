// The controller's gate to the packet-tunnel program and its one tunnel configuration.

#include "appcore/config_folder.hpp"
#include "appcore/resume_on_main.hpp"
#include "tunnel/unified_ne_controller.hpp"

#include <exception>
#include <vector>

namespace tirko {

namespace {

// The settings pane that ensureSysext opens through the platform just before it throws
// approvalText, so the user starts on the page where the extension is switched on.
constexpr std::string_view approvalSettingsURL = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

// Built on each call because the text embeds the bundle path the platform reports; ensureSysext
// throws it only when requiredInstallPrefix is non-empty and that path does not begin with it.
std::string movedAppText(const std::string& bundlePath) {
    return "tirko must be installed in /Applications to load its VPN system extension. It's currently running "
           "from:\n\n" +
           bundlePath + "\n\nQuit tirko, drag tirko.app into your /Applications folder, and launch it from there.";
}

const std::string approvalText =
    "tirko needs your approval to install its network extension.\n\n"
    "Open System Settings → General → Login Items & Extensions. Scroll down to the \"Extensions\" section, click "
    "the ⓘ next to \"Network Extensions\" (the category, not the apps list above), turn on tirko, then click "
    "Done.\n\n"
    "Then click Connect again here. If you dismissed the macOS prompt, clicking Connect simply re-requests it.\n\n"
    "If tirko never appears in that list, a previous denial may be cached: run `systemextensionsctl reset` in "
    "Terminal and retry.";

// The shared tail of the blocked, administrator and registration-failure texts: ManagedPolicy
// turns the probe's enrollment, restrictions and policy domains into prose.
std::string explanation(const ManagedPolicy::ProbeResult& probe) {
    return ManagedPolicy::explainRestrictions(probe.mdmEnrolled, probe.restrictions, probe.domains);
}

std::string blockedText(const ManagedPolicy::ProbeResult& probe) {
    std::string text =
        "This Mac blocks network extensions.\n\nmacOS refused to install tirko's extension outright, which is why no "
        "approval prompt appeared and nothing shows up to allow in System Settings.\n\n";
    text += explanation(probe);
    text += "\n\n";
    // The configuration-profile instructions are added only when the probe found the Mac enrolled
    // or found policy domains; otherwise the text goes straight to the cached-denial hint that
    // ends every blocked message.
    if (probe.mdmEnrolled == ManagedPolicy::Enrollment::yes || !probe.domains.empty()) {
        text +=
            "To allow tirko, whoever manages this Mac has to permit the extension in the System Extensions payload "
            "of your configuration profile:\n\n"
            "    Team ID:    W7KX2RN5QT\n"
            "    Extension:  com.quenbrook.tirko.PacketTunnel\n"
            "    Type:       Network Extension (packet tunnel provider)\n\n"
            "Some profiles also block VPN configurations entirely (allowVPNCreation), which has to be allowed as "
            "well.\n\n";
    }
    text +=
        "If nobody manages this Mac, an earlier \"Don't Allow\" may be cached: run `systemextensionsctl reset` in "
        "Terminal, then click Connect again.";
    return text;
}

std::string administratorText(const ManagedPolicy::ProbeResult& probe) {
    return "Installing tirko's network extension needs an administrator.\n\nmacOS is asking for administrator "
           "authorization before it will load the extension. Log in to an admin account (or have an admin approve "
           "tirko in System Settings → General → Login Items & Extensions → Network Extensions), then click Connect "
           "again.\n\n" +
           explanation(probe);
}

// A configuration is ours when its protocol names the packet-tunnel provider; one without a
// protocol configuration never counts as ours.
bool isOurs(const TunnelConfiguration& configuration) {
    auto protocol = configuration.protocolConfiguration();
    return protocol && protocol->providerBundleIdentifier == packetTunnelIdentifier;
}

// The marker walkForManager writes: providerConfiguration must be a JSON object whose "unified"
// entry is the string "1", so a numeric 1, a missing key or a non-object configuration all count
// as not unified, and such a configuration of ours is removed as stale.
bool isUnified(const TunnelConfiguration& configuration) {
    auto protocol = configuration.protocolConfiguration();
    if (!protocol || !protocol->providerConfiguration.is_object()) return false;
    auto it = protocol->providerConfiguration.find("unified");
    return it != protocol->providerConfiguration.end() && it->is_string() && it->get<std::string>() == "1";
}

}  // namespace

// The callers waiting for the walk in progress.
struct UnifiedNEController::ManagerWalk {
    // Each entry resumes one ensureManager caller that arrived while the walk ran; the caller that
    // started the walk wakes them all with its own outcome.
    std::vector<std::shared_ptr<ResumeOnce<void>>> waiters;
};

SystemExtensionInstaller& UnifiedNEController::sysextInstaller() {
    // Made on first use and then reused, so sawPolicyDenial is asked of the same installer whose
    // activation produced the result.
    if (!installer_) installer_ = std::make_unique<SystemExtensionInstaller>(env_.platform.activator(), env_.bus);
    return *installer_;
}

QCoro::Task<> UnifiedNEController::ensureSysext() {
    // Only a completed activation sets the flag; every failure leaves it false, so the next
    // Connect runs the whole activation again.
    if (sysextActivated) co_return;
    // The location check runs before any activation is attempted, so an app run from the wrong
    // place gets the move instructions rather than an install result.
    if (!requiredInstallPrefix.empty()) {
        const std::string path = env_.platform.bundlePath();
        if (!path.starts_with(requiredInstallPrefix)) throw NEBackendError::noProfile(movedAppText(path));
    }
    using Kind = SystemExtensionInstaller::Result::Kind;
    const auto result = co_await sysextInstaller().activation();
    if (result.kind == Kind::completed) {
        sysextActivated = true;
        co_return;
    }
    if (result.kind == Kind::failed) {
        // When the installer knows the cause its message is shown unchanged; otherwise it gets a
        // generic prefix.
        if (result.causeKnown) throw NEBackendError::noProfile(result.message);
        throw NEBackendError::noProfile("System extension install failed: " + result.message);
    }
    // After a policy refusal an approval request cannot be granted; it is the same block.
    if (result.kind == Kind::needsApproval && !sysextInstaller().sawPolicyDenial()) {
        env_.platform.openURL(std::string(approvalSettingsURL));
        throw NEBackendError::noProfile(approvalText);
    }
    // Probes policy only on paths that explain a refusal: needsAdminAuthorization gets the
    // administrator text, and every remaining kind, needsApproval after a denial included, gets
    // blockedText.
    const auto probe = co_await ManagedPolicy(policySources).probe();
    if (result.kind == Kind::needsAdminAuthorization) throw NEBackendError::noProfile(administratorText(probe));
    throw NEBackendError::noProfile(blockedText(probe));
}

QCoro::Task<> UnifiedNEController::ensureManager() {
    // Once a configuration is kept, later calls return without touching preferences.
    if (manager) co_return;
    // A walk is already running: this caller registers a ResumeOnce with it and suspends, then
    // returns or rethrows exactly as that walk ends. Example: two quick Connect clicks give one
    // walk, and the second click waits on it.
    if (managerWalk_) {
        auto walk = managerWalk_;
        auto join = [walk](std::shared_ptr<ResumeOnce<void>> once) { walk->waiters.push_back(std::move(once)); };
        co_await resumeOnMain<void>(std::move(join));
        co_return;
    }
    auto walk = std::make_shared<ManagerWalk>();
    // Published before the first suspension, so any call that arrives while walkForManager awaits
    // joins this walk instead of starting another.
    managerWalk_ = walk;
    std::exception_ptr failure;
    try {
        co_await walkForManager();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the waiters wake, so a call after a failed walk starts a fresh walk rather
    // than joining a finished one.
    managerWalk_.reset();
    for (auto& waiter : walk->waiters) {
        if (failure) {
            waiter->resumeThrowing(failure);
        } else {
            waiter->resume();
        }
    }
    // The starting caller sees the same failure its waiters were given.
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> UnifiedNEController::walkForManager() {
    auto& preferences = env_.platform.preferences();
    std::vector<std::shared_ptr<TunnelConfiguration>> all;
    try {
        all = co_await preferences.loadAllFromPreferences();
    } catch (const std::exception&) {
        // A failed load is treated as an empty list, so a fresh configuration is created and
        // saved.
        all.clear();  // as if there were none: a new one is made
    }
    std::shared_ptr<TunnelConfiguration> chosen;
    std::vector<std::shared_ptr<TunnelConfiguration>> stale;
    // The first configuration of ours that is unified is kept; every other one of ours, later
    // unified duplicates included, is removed. Example: unified A, unified B, unmarked C gives
    // chosen A and stale B and C.
    for (auto& configuration : all) {
        if (!configuration || !isOurs(*configuration)) continue;
        if (!chosen && isUnified(*configuration)) {
            chosen = configuration;
        } else {
            stale.push_back(configuration);
        }
    }
    // Stale ones are removed before the chosen one is adopted or a new one is created; a failed
    // removal only leaves that configuration in place.
    for (auto& configuration : stale) {
        logger()->info("removing stale tirko VPN config: {}", configuration->localizedDescription().value_or("?"));
        try {
            co_await configuration->removeFromPreferences();
        } catch (const std::exception&) {
            // Left behind; the next start of the application tries again.
        }
    }
    if (chosen) {
        manager = chosen;
        installStatusObserver();
        co_return;
    }

    // The new configuration carries the "unified" marker, so the next walk picks it up through
    // isUnified instead of removing it.
    auto fresh = preferences.makeConfiguration();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(packetTunnelIdentifier);
    protocol.serverAddress = "tirko";
    protocol.providerConfiguration = nlohmann::json::object({{"unified", "1"}});
    fresh->setProtocolConfiguration(protocol);
    fresh->setLocalizedDescription("tirko");
    fresh->setEnabled(true);
    // The popover closes before the system asks the user about the new configuration (where it
    // asks).
    if (preferences.saveAsksTheUser()) env_.bus.post(dismissPopoverNotification);
    // Every save failure is turned into a PlatformError; any other exception becomes one with an
    // empty domain, code 0 and its description.
    std::optional<PlatformError> refusal;
    try {
        co_await fresh->saveToPreferences();
    } catch (const PlatformError& error) {
        refusal = error;
    } catch (const std::exception& error) {
        refusal = PlatformError("", 0, describe(error));
    }
    if (refusal) {
        auto error = co_await describeRegistrationFailure(*refusal);
        throw error;
    }
    // If this reload throws, manager stays unset, so the next ensureManager walks again and finds
    // the saved configuration.
    co_await fresh->loadFromPreferences();
    manager = fresh;
    installStatusObserver();
}

QCoro::Task<NEBackendError> UnifiedNEController::describeRegistrationFailure(PlatformError error) {
    const std::string domain = error.domain();
    const int64_t code = error.code();
    // The platform said what went wrong here (a full or read-only folder, say): no policy to guess at.
    // The card shows the first line, cut short if long: the reason leads it and the path comes once.
    if (error.causeKnown()) {
        logger()->error("saveToPreferences failed: {} {}", domain, code);
        std::string what = error.description();
        // The trailing period is dropped because the appended sentence begins with ". ", so "Disk
        // full." does not end up followed by a second period.
        if (what.ends_with('.'))
            what.pop_back();
        co_return NEBackendError::noProfile(reasonFirst(what) + ". tirko couldn't register its VPN configuration.");
    }
    // With no known cause the policy is probed: a ban on VPN creation gets its own text, and
    // anything else falls back to the domain and code, for example "(D 5)" for domain D and code
    // 5.
    const auto probe = co_await ManagedPolicy(policySources).probe();
    logger()->error("saveToPreferences failed: {} {}", domain, code);
    if (probe.vpnCreationForbidden) {
        co_return NEBackendError::noProfile(
            "This Mac doesn't allow adding VPN configurations, so tirko can't register its tunnel.\n\n" +
            explanation(probe) +
            "\n\nThe restriction is allowVPNCreation in com.apple.applicationaccess. Whoever manages this Mac has to "
            "allow VPN configurations before tirko (or any VPN app) can connect.");
    }
    co_return NEBackendError::noProfile("Failed to register tirko's VPN configuration (" + domain + " " +
                                        std::to_string(code) + ").\n\n" + explanation(probe));
}

}  // namespace tirko
