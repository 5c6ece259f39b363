/*
 * Drives UnifiedNEController's two setup steps: activating the packet-tunnel system extension, and
 * finding or creating its single VPN configuration. These run against a fake platform, a fake
 * clock and a folder of policy files. Each test starts a call and lets the clock run the queued
 * work. It then fires the fake activator's callbacks or scripts the fake preferences. Finally it
 * checks the caller's outcome, the platform journal, the captured log lines and the user-facing
 * text. The shared strings are pieces of the policy-block explanation, assembled differently
 * depending on what the policy folder shows about device management.
 */
#include "tunnel/unified_ne_controller.hpp"

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_tunnel_platform.hpp"
#include "kit/qt/task_probe.hpp"
#include "support/log.hpp"
#include "tunnel/policy_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tirko {
namespace {

using testing::BusRecorder;
using testing::FakeClock;
using testing::FakeTunnelConfiguration;
using testing::FakeTunnelPlatform;
using testing::PolicyFolder;
using testing::track;
using testing::xmlPlist;

// Errors in this domain get code-specific wording; errors from other domains fall back to the
// platform's own description.
const std::string extensionDomain(extensionErrorDomain);
const std::string settingsURL = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
// Added when nothing about device management could be found, as in the first policy-block case and
// the refused save.
const std::string cannotTell = "tirko couldn't determine whether this Mac is centrally managed.";
// Together with blockedTail this frames each policy-block message; what goes between depends on
// the policy folder's contents.
const std::string blockedHead =
    "This Mac blocks network extensions.\n\nmacOS refused to install tirko's extension outright, which is why no "
    "approval prompt appeared and nothing shows up to allow in System Settings.\n\n";
const std::string blockedTail =
    "If nobody manages this Mac, an earlier \"Don't Allow\" may be cached: run `systemextensionsctl reset` in "
    "Terminal, then click Connect again.";
// Inserted only once managed profiles have been found.
const std::string allowParagraph =
    "To allow tirko, whoever manages this Mac has to permit the extension in the System Extensions payload of your "
    "configuration profile:\n\n    Team ID:    W7KX2RN5QT\n    Extension:  com.quenbrook.tirko.PacketTunnel\n    "
    "Type:       Network Extension (packet tunnel provider)\n\nSome profiles also block VPN configurations entirely "
    "(allowVPNCreation), which has to be allowed as well.\n\n";

// The protocol the controller is expected to store. Passing false gives an older configuration of
// ours, which the controller removes as stale.
TunnelProviderProtocol ourProtocol(bool unified) {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = std::string(packetTunnelIdentifier);
    p.serverAddress = "tirko";
    if (unified) p.providerConfiguration = {{"unified", "1"}};
    return p;
}

// Members are built in declaration order. The platform needs the clock. The controller needs
// platform, clock, settings and bus. The recorder listens on the bus and writes into the
// platform's journal, which is how "post ..." entries show up there.
class ActivationTest : public ::testing::Test {
protected:
    ActivationTest() {
        // Points the controller at the temporary policy folder, so management checks read the
        // files the tests write.
        controller.policySources = folder.sources();
    }

    // Runs the controller's work until the task ends, also work done on threads of its own.
    template <class T>
    void finish(const std::shared_ptr<testing::Outcome<T>>& out) {
        // settle runs the clock's queued work; waitFor then also blocks for work the controller
        // runs on its own threads.
        clock.settle();
        testing::waitFor(out);
    }

    std::vector<std::string>& journal() { return platform.journal(); }

    // Scripts every configuration the controller makes, at the moment it is about to be saved (the
    // popover is dismissed just before).
    void refuseNewConfigurations(std::function<void(FakeTunnelConfiguration&)> script) {
        // The controller posts its dismiss notification just before saving a new configuration, so
        // the newest made configuration is the one about to be saved. The script runs on every
        // post.
        QObject::connect(&bus, &NotificationBus::posted, [this, script](const QString&) {
            script(*platform.fakePreferences().made.back());
        });
    }
    testing::FakeExtensionActivator& activator() { return platform.fakeActivator(); }

    PolicyFolder folder;
    FakeClock clock;
    FakeTunnelPlatform platform{clock};
    MemorySettingsStore settings;
    NotificationBus bus;
    UnifiedNEController controller{{platform, clock, settings, bus}};
    BusRecorder recorder{bus, platform.journal()};
    log::Capture capture;
};

// --- activation of the packet-tunnel program ---------------------------------------------------

TEST_F(ActivationTest, OverlappingCallersShareOneRequestAndASuccessIsKept) {
    // Both calls arrive before the first request is answered. Only one submission happens, and the
    // second caller is logged as queued, with two callers waiting.
    auto first = track(controller.ensureSysext());
    auto second = track(controller.ensureSysext());
    clock.settle();
    EXPECT_EQ(activator().submissions().size(), 1u);
    EXPECT_EQ(activator().submissions()[0].identifier, "com.quenbrook.tirko.PacketTunnel");
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.SystemExtension"),
              (std::vector<std::string>{"Submitted activation request for com.quenbrook.tirko.PacketTunnel",
                                        "activate: queueing on in-flight request (callers=2)"}));
    // Asked to replace version 1.0 with 1.1, the controller answers with the replace action and
    // logs both versions.
    EXPECT_EQ(activator().fireReplace("1.0", "1.1"), ExtensionActivationDelegate::replaceAction);
    EXPECT_TRUE(capture.contains("Replacing existing extension v1.0 with v1.1"));

    activator().fireFinish(0);
    EXPECT_FALSE(first->done);  // never inside the platform's callback
    // Only after settling do the waiting callers complete, both successfully.
    clock.settle();
    ASSERT_TRUE(first->done && second->done);
    EXPECT_FALSE(first->failed());
    EXPECT_FALSE(second->failed());
    EXPECT_TRUE(controller.sysextActivated);

    // With sysextActivated set, a later call succeeds without submitting again, so the count stays
    // at one.
    auto later = track(controller.ensureSysext());
    clock.settle();
    EXPECT_TRUE(later->done && !later->failed());
    EXPECT_EQ(activator().submissions().size(), 1u);
}

TEST_F(ActivationTest, TheInstallLocationCheck) {
    const std::string moved =
        "tirko must be installed in /Applications to load its VPN system extension. It's currently running "
        "from:\n\n/Users/me/Applications/tirko.app\n\nQuit tirko, drag tirko.app into your /Applications folder, "
        "and launch it from there.";
    // Setting a prefix turns the check on. A bundle outside it is refused before anything is
    // submitted, and the message quotes the running path.
    controller.requiredInstallPrefix = "/Applications/";
    platform.setBundlePath("/Users/me/Applications/tirko.app");
    auto refused = track(controller.ensureSysext());
    clock.settle();
    EXPECT_EQ(refused->errorText(), moved);
    EXPECT_TRUE(activator().submissions().empty());

    // Any path starting with the prefix passes, a subfolder included.
    platform.setBundlePath("/Applications/Utilities/tirko.app");
    auto passed = track(controller.ensureSysext());
    clock.settle();
    EXPECT_EQ(activator().submissions().size(), 1u);
    activator().fireFinish(0);
    clock.settle();
    EXPECT_TRUE(passed->done && !passed->failed());

    // This build checks nothing: it runs from wherever it is installed.
    UnifiedNEController product{{platform, clock, settings, bus}};
    EXPECT_TRUE(product.requiredInstallPrefix.empty());
    platform.setBundlePath("/home/me/.local/lib/tirko");
    auto anywhere = track(product.ensureSysext());
    clock.settle();
    // Still pending because this time the request really was submitted (the count is now two) and
    // waits for its finish callback.
    EXPECT_FALSE(anywhere->done);
    EXPECT_EQ(activator().submissions().size(), 2u);
    activator().fireFinish(0);
    clock.settle();
}

TEST_F(ActivationTest, FailuresAreExplainedAndEveryCallTriesAgain) {
    struct Case {
        std::function<void(testing::FakeExtensionActivator&)> fire;
        std::string text;
    };
    // Known codes in this domain get a fixed phrase followed by the code in parentheses, and
    // unknown codes get "unrecognized". Another domain uses the platform's description. A finish
    // result other than 0 is a failure too, and 1 means a reboot is needed.
    const Case cases[] = {
        {[](auto& a) { a.fireFail(PlatformError(extensionDomain, 2, "x")); },
         "System extension install failed: missing entitlement (2)"},
        {[](auto& a) { a.fireFail(PlatformError(extensionDomain, 4, "x")); },
         "System extension install failed: extension not found in the app bundle (4)"},
        // The platform said what is wrong on this machine: its words stand alone.
        {[](auto& a) {
             a.fireFail(PlatformError(extensionDomain, 4, "The packet-tunnel program /opt/t/tunnel is missing.", true));
         },
         "The packet-tunnel program /opt/t/tunnel is missing."},
        {[](auto& a) { a.fireFail(PlatformError(extensionDomain, 14, "x")); },
         "System extension install failed: unrecognized error 14 (14)"},
        {[](auto& a) { a.fireFail(PlatformError("NSCocoaErrorDomain", 3, "The operation couldn't be completed.")); },
         "System extension install failed: The operation couldn't be completed."},
        {[](auto& a) { a.fireFinish(1); }, "System extension install failed: Activation will finish after a reboot."},
        {[](auto& a) { a.fireFinish(7); }, "System extension install failed: Activation finished with unknown result."},
    };
    size_t submitted = 0;
    for (const auto& c : cases) {
        auto out = track(controller.ensureSysext());
        clock.settle();
        // Failures are not remembered: each row submits a fresh request, so the count climbs by
        // one per row, up to seven.
        ASSERT_EQ(activator().submissions().size(), ++submitted);
        c.fire(activator());
        clock.settle();
        EXPECT_EQ(out->errorText(), c.text);
    }
    EXPECT_TRUE(capture.contains("Activation failed: OSSystemExtensionErrorDomain 2 (missing entitlement)"));
    // The log keeps the domain and code even when the machine-specific text replaces the phrase.
    EXPECT_TRUE(capture.contains(
        "Activation failed: OSSystemExtensionErrorDomain 4 (The packet-tunnel program /opt/t/tunnel is missing.)"));
    EXPECT_TRUE(capture.contains("Activation finished with unknown result: 7"));
    // None of these failures counts as a policy denial, and none opens the settings page.
    EXPECT_FALSE(controller.sysextActivated);
    EXPECT_FALSE(controller.sysextInstaller().sawPolicyDenial());
    EXPECT_TRUE(platform.openedURLs().empty());
}

TEST_F(ActivationTest, ApprovalClosesThePopoverAndOpensTheSettings) {
    auto out = track(controller.ensureSysext());
    clock.settle();
    // A late callback of the same request, after it ended, serves nobody.
    auto request = activator().submissions()[0].delegate;
    // The delegate kept above delivers a finish after the request has already ended with
    // needs-approval, and it must change nothing.
    activator().fireNeedsApproval();
    request->didFinish(0);
    clock.settle();
    EXPECT_EQ(out->errorText(),
              "tirko needs your approval to install its network extension.\n\nOpen System Settings → General → Login "
              "Items & Extensions. Scroll down to the \"Extensions\" section, click the ⓘ next to \"Network "
              "Extensions\" (the category, not the apps list above), turn on tirko, then click Done.\n\nThen click "
              "Connect again here. If you dismissed the macOS prompt, clicking Connect simply re-requests it.\n\nIf "
              "tirko never appears in that list, a previous denial may be cached: run `systemextensionsctl reset` in "
              "Terminal and retry.");
    // The popover is dismissed before the settings page opens.
    EXPECT_EQ(journal(), (std::vector<std::string>{"submit com.quenbrook.tirko.PacketTunnel",
                                                   "post tirko.dismissPopover", "open " + settingsURL}));
    EXPECT_FALSE(controller.sysextActivated);
    // Not busy any more, so the next call starts its own submission.
    EXPECT_FALSE(controller.sysextInstaller().busy());

    // The user approved: the next attempt asks again and gets its own answer.
    auto again = track(controller.ensureSysext());
    clock.settle();
    request->didFinish(0);  // the old request's late word does not end the new one
    clock.settle();
    EXPECT_FALSE(again->done);
    activator().fireFinish(0);
    clock.settle();
    EXPECT_TRUE(again->done && !again->failed());
}

TEST_F(ActivationTest, APolicyBlockIsExplainedAndOutlastsALaterApprovalRequest) {
    auto blocked = track(controller.ensureSysext());
    clock.settle();
    // The controller treats this code as a policy block. The explanation reads the policy folder,
    // which is why finish is used instead of a bare settle.
    activator().fireFail(PlatformError(extensionDomain, 10, "x"));
    finish(blocked);
    // Not enrolled as far as anyone can tell, and no managed domain: no paragraph for an administrator.
    EXPECT_EQ(blocked->errorText(), blockedHead + cannotTell + "\n\n" + blockedTail);
    EXPECT_TRUE(controller.sysextInstaller().sawPolicyDenial());

    // Any profile file in the computer folder makes the Mac count as managed. The message then
    // lists the profile's domain, and the allow paragraph takes the place of cannotTell.
    folder.write(folder.computerFolder() / "com.example.security.plist", xmlPlist("<key>allowCamera</key><true/>"));
    auto approval = track(controller.ensureSysext());
    clock.settle();
    activator().fireNeedsApproval();
    // Once a policy denial has been seen, a later needs-approval answer still gets the block
    // explanation, and the settings page is not opened.
    finish(approval);
    EXPECT_EQ(approval->errorText(),
              blockedHead + "This Mac has managed configuration profiles installed (com.example.security).\n\n" +
                  allowParagraph + blockedTail);
    EXPECT_TRUE(platform.openedURLs().empty());
}

TEST_F(ActivationTest, AdministratorAuthorization) {
    // A tool stub that reports enrollment makes the administrator message end with the
    // device-management paragraph.
    folder.tool("echo 'MDM enrollment: Yes'");
    auto out = track(controller.ensureSysext());
    clock.settle();
    activator().fireFail(PlatformError(extensionDomain, 13, "x"));
    finish(out);
    EXPECT_EQ(out->errorText(),
              "Installing tirko's network extension needs an administrator.\n\nmacOS is asking for administrator "
              "authorization before it will load the extension. Log in to an admin account (or have an admin approve "
              "tirko in System Settings → General → Login Items & Extensions → Network Extensions), then click "
              "Connect again.\n\nThis Mac is enrolled in device management (MDM). The exact restriction is in a "
              "configuration profile tirko can't read without admin rights, so it can't name it here.");
    // An authorization failure is not a policy denial.
    EXPECT_FALSE(controller.sysextInstaller().sawPolicyDenial());
}

// --- the one tunnel configuration ---------------------------------------------------------------

TEST_F(ActivationTest, WithNoConfigurationOneIsMadeAndOverlappingCallersShareIt) {
    auto first = track(controller.ensureManager());
    auto second = track(controller.ensureManager());
    clock.settle();
    ASSERT_TRUE(first->done && second->done);
    EXPECT_FALSE(first->failed());
    EXPECT_FALSE(second->failed());
    auto& made = platform.fakePreferences().made;
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(controller.manager, made[0]);
    EXPECT_EQ(made[0]->saveCalls, 1);
    ASSERT_TRUE(made[0]->stored.has_value());
    EXPECT_EQ(made[0]->stored->protocol, ourProtocol(true));
    EXPECT_EQ(made[0]->stored->description, "tirko");
    EXPECT_TRUE(made[0]->stored->enabled);
    // Listing, dismissing the popover, saving and reloading each happen once for both callers.
    EXPECT_EQ(journal(), (std::vector<std::string>{"loadAll", "post tirko.dismissPopover", "save", "load"}));

    // Once manager is set, later calls never reach the platform, so the journal is unchanged.
    const auto before = journal();
    auto again = track(controller.ensureManager());
    clock.settle();
    EXPECT_TRUE(again->done && !again->failed());
    EXPECT_EQ(journal(), before);
}

TEST_F(ActivationTest, ANewConfigurationAsksThePopoverAwayOnlyWhereSavingAsksTheUser) {
    // When saving prompts nobody, the dismiss step is skipped.
    platform.fakePreferences().savePrompts = false;
    auto made = track(controller.ensureManager());
    clock.settle();
    ASSERT_TRUE(made->done && !made->failed());
    EXPECT_EQ(journal(), (std::vector<std::string>{"loadAll", "save", "load"}))
        << "nobody is asked, so the popover stays";
}

// A configuration is ours by its bundle identifier; the unified flag on another identifier doesn't
// make it ours. The first unified one of ours is kept untouched, with no save. The flagless older
// one and the later duplicate are removed, and the duplicate's remove error is ignored. A
// configuration with no description is logged as "?".
TEST_F(ActivationTest, TheFirstUnifiedConfigurationIsKeptAndOtherOnesOfOursRemoved) {
    auto& prefs = platform.fakePreferences();
    TunnelProviderProtocol foreign;
    foreign.providerBundleIdentifier = "com.example.OtherTunnel";
    foreign.providerConfiguration = {{"unified", "1"}};
    auto other = prefs.addStored(foreign, "Other VPN");
    auto old = prefs.addStored(ourProtocol(false), std::nullopt);
    auto kept = prefs.addStored(ourProtocol(true), "tirko");
    auto duplicate = prefs.addStored(ourProtocol(true), "tirko");
    duplicate->removeError = PlatformError(std::string(vpnErrorDomain), 5, "busy");  // ignored
    auto unrelated = prefs.addStored(std::nullopt, "not a tunnel provider");

    auto out = track(controller.ensureManager());
    clock.settle();
    EXPECT_TRUE(out->done && !out->failed()) << out->errorText();
    EXPECT_EQ(controller.manager, kept);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.UnifiedNEController"),
              (std::vector<std::string>{"removing stale tirko VPN config: ?",
                                        "removing stale tirko VPN config: tirko"}));
    EXPECT_EQ(old->removeCalls, 1);
    EXPECT_EQ(duplicate->removeCalls, 1);
    EXPECT_EQ(other->removeCalls + kept->removeCalls + unrelated->removeCalls, 0);
    EXPECT_TRUE(prefs.made.empty());
    EXPECT_EQ(kept->saveCalls, 0);
}

// Removing the only configuration of ours leaves none, so one is made.
TEST_F(ActivationTest, AStaleOneAloneIsReplacedAndAnUnreadableListCountsAsEmpty) {
    auto& prefs = platform.fakePreferences();
    auto old = prefs.addStored(ourProtocol(false), "tirko (old)");
    auto out = track(controller.ensureManager());
    clock.settle();
    EXPECT_TRUE(out->done && !out->failed());
    EXPECT_EQ(old->removeCalls, 1);
    ASSERT_EQ(prefs.made.size(), 1u);
    EXPECT_EQ(controller.manager, prefs.made[0]);

    // A new controller is needed because the first one has manager set and would not list again. A
    // failing list counts as no configurations, so a second one is made.
    UnifiedNEController fresh{{platform, clock, settings, bus}};
    prefs.loadAllError = PlatformError(std::string(vpnErrorDomain), 1, "unreadable");
    auto second = track(fresh.ensureManager());
    clock.settle();
    EXPECT_TRUE(second->done && !second->failed());
    EXPECT_EQ(prefs.made.size(), 2u);
    EXPECT_EQ(fresh.manager, prefs.made[1]);
}

TEST_F(ActivationTest, ARefusedSaveIsExplainedToEveryWaitingCaller) {
    // Every configuration made gets the error just before its save. Both waiting callers receive
    // the same text, which ends with cannotTell because no profiles exist.
    refuseNewConfigurations([](FakeTunnelConfiguration& c) {
        c.saveError = PlatformError("NEConfigurationErrorDomain", 5, "permission denied");
    });
    auto first = track(controller.ensureManager());
    auto second = track(controller.ensureManager());
    finish(first);
    finish(second);
    const std::string text = "Failed to register tirko's VPN configuration (NEConfigurationErrorDomain 5).\n\n" + cannotTell;
    EXPECT_EQ(first->errorText(), text);
    EXPECT_EQ(second->errorText(), text);
    EXPECT_EQ(controller.manager, nullptr);
    EXPECT_EQ(platform.fakePreferences().made.size(), 1u);
    EXPECT_TRUE(capture.contains("saveToPreferences failed: NEConfigurationErrorDomain 5"));

    // Nothing is remembered: the next call walks again.
    auto third = track(controller.ensureManager());
    finish(third);
    // The second walk lists again and makes another configuration.
    EXPECT_EQ(platform.fakePreferences().made.size(), 2u);
    EXPECT_EQ(platform.fakePreferences().loadAllCalls, 2);
}

TEST_F(ActivationTest, ARefusalUnderAVPNCreationBanNamesTheSetting) {
    // With allowVPNCreation false in a computer profile, the refused save is explained by naming
    // that setting instead of with the generic registration text.
    folder.write(folder.computerFolder() / "com.apple.applicationaccess.plist",
                 xmlPlist("<key>allowVPNCreation</key><false/>"));
    refuseNewConfigurations([](FakeTunnelConfiguration& c) {
        c.saveError = PlatformError("NEConfigurationErrorDomain", 5, "permission denied");
    });
    auto out = track(controller.ensureManager());
    finish(out);
    EXPECT_EQ(out->errorText(),
              "This Mac doesn't allow adding VPN configurations, so tirko can't register its tunnel.\n\nThis Mac is "
              "under device management (MDM) and its profiles restrict: com.apple.applicationaccess allowVPNCreation "
              "= false.\n\nThe restriction is allowVPNCreation in com.apple.applicationaccess. Whoever manages this "
              "Mac has to allow VPN configurations before tirko (or any VPN app) can connect.");
}

TEST_F(ActivationTest, AFailedReloadIsPassedOnUnchanged) {
    refuseNewConfigurations([](FakeTunnelConfiguration& c) {
        c.loadError = PlatformError(std::string(vpnErrorDomain), 1, "The configuration could not be read.");
    });
    auto out = track(controller.ensureManager());
    finish(out);
    // The reload error's own description is shown without the registration prefix, after exactly
    // one save.
    EXPECT_EQ(out->errorText(), "The configuration could not be read.");
    EXPECT_EQ(controller.manager, nullptr);
    EXPECT_EQ(platform.fakePreferences().made.size(), 1u);
    EXPECT_EQ(platform.fakePreferences().made[0]->saveCalls, 1);
}

}  // namespace
}  // namespace tirko
