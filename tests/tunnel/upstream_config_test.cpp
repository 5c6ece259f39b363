/*
 * Checks how the controller turns a stored profile into the shared configuration record sent to
 * the tunnel, and how a profile edit is applied. The provider words and user agent come from the
 * profile's provider type, while the fields come from whichever settings variant the profile
 * holds. Routing mode comes from the partial flag and split routes unless a live switch overrides
 * it, and DTLS comes from a stored setting. The last tests drive refreshProfile through a fake
 * system-extension activation and check how activeProfiles changes on success and on failure.
 */
#include "controller_fixture.hpp"

#include <vector>

namespace tirko::testing {
namespace {

class UpstreamConfigTest : public ControllerFixture {};

// Every SSL-family field is filled in and partial routing is off, so one expected record can be
// compared whole for each SSL provider.
VPNProfile fullSSLProfile(ProviderType provider) {
    VPNProfile profile;
    profile.id = profileA;
    profile.provider = provider;
    SSLVPNFamilyConfig c;
    c.host = "gw.example.com";
    c.port = 8443;
    c.username = "alice";
    c.password = "s3cret";
    c.group = "staff";
    c.totpSecret = "base32:JBSWY3DPEHPK3PXP";
    c.splitRoutes = "10.0.0.0/8";
    c.tunnelDomains = "corp.example";
    c.clientCertName = "alice.p12";
    c.clientCertP12 = "MIIB";
    c.clientCertPassword = "pin";
    c.partialEnabled = false;
    profile.config = c;
    return profile;
}

TEST_F(UpstreamConfigTest, ProviderWordsFollowTheTypeAndFieldsFollowTheSettingsCase) {
    // With partial routing off, the mode is full and the split routes do not reach the record.
    // DTLS is on because the setting is absent.
    SharedTunnelConfig ssl;
    ssl.profileID = std::string(profileAText);
    ssl.host = "gw.example.com";
    ssl.port = 8443;
    ssl.username = "alice";
    ssl.password = "s3cret";
    ssl.group = "staff";
    ssl.totpSecret = "base32:JBSWY3DPEHPK3PXP";
    ssl.clientCertP12 = "MIIB";
    ssl.clientCertPassword = "pin";
    ssl.partialMode = PartialTunnelMode::full;
    ssl.dtlsEnabled = true;

    // The WireGuard record sets no host, user or DTLS flag, so those must stay as in a
    // default-built record.
    SharedTunnelConfig wg;
    wg.profileID = std::string(profileAText);
    wg.providerType = "wireguard";
    wg.userAgent = "tirko-WireGuard";
    wg.port = 443;
    wg.wgConf = "[Interface]\nPrivateKey = abc\n";
    wg.partialMode = PartialTunnelMode::full;

    VPNProfile wgProfile;
    wgProfile.id = profileA;
    wgProfile.provider = ProviderType::wireguard;
    wgProfile.config = WireGuardConfig{"[Interface]\nPrivateKey = abc\n", "", false};

    struct Case {
        const char* name;
        VPNProfile profile;
        SharedTunnelConfig expected;
    };
    // Copies the shared expectation and replaces only the provider words.
    auto with = [](SharedTunnelConfig c, std::string type, std::string agent) {
        c.providerType = std::move(type);
        c.userAgent = std::move(agent);
        return c;
    };
    VPNProfile mismatched = wgProfile;  // the two are chosen independently
    mismatched.provider = ProviderType::fortinet;
    const std::vector<Case> cases = {
        {"AnyConnect", fullSSLProfile(ProviderType::anyConnect), with(ssl, "anyconnect", "AnyConnect")},
        {"GlobalProtect", fullSSLProfile(ProviderType::globalProtect), with(ssl, "globalprotect", "PAN GlobalProtect")},
        {"Fortinet", fullSSLProfile(ProviderType::fortinet), with(ssl, "fortinet", "Open Fortinet Client")},
        {"WireGuard", wgProfile, wg},
        {"WireGuard settings under a Fortinet type", mismatched, with(wg, "fortinet", "Open Fortinet Client")},
    };
    // The whole record is compared, so any extra field filled in, or one left out, fails the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controller.makeSharedConfig(c.profile), c.expected);
    }
}

TEST_F(UpstreamConfigTest, RoutingModeFromThePartialFlagAndTrimmedSplitRoutes) {
    struct Case {
        bool partialEnabled;
        std::string splitRoutes;
        PartialRouting expected;
    };
    const std::vector<Case> cases = {
        {false, "10.0.0.0/8", {PartialTunnelMode::full, ""}},
        {true, "", {PartialTunnelMode::partialAuto, ""}},
        {true, " \n\t\r\n ", {PartialTunnelMode::partialAuto, ""}},
        {true, " 10.0.0.0/8\n", {PartialTunnelMode::partialManual, "10.0.0.0/8"}},
        {true, "10.0.0.0/8\n 192.168.1.0/24", {PartialTunnelMode::partialManual, "10.0.0.0/8\n 192.168.1.0/24"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.splitRoutes);
        auto ssl = sslProfile(profileA, c.partialEnabled, c.splitRoutes);
        VPNProfile wg = ssl;
        // The WireGuard variant stores the same routes and flag, so both config types must resolve
        // identically.
        wg.config = WireGuardConfig{"conf", c.splitRoutes, c.partialEnabled};
        EXPECT_EQ(UnifiedNEController::resolveProfileRoutingMode(ssl), c.expected);
        EXPECT_EQ(UnifiedNEController::resolveProfileRoutingMode(wg), c.expected);
        auto record = controller.makeSharedConfig(ssl);
        EXPECT_EQ(record.partialMode, c.expected.mode);
        EXPECT_EQ(record.manualRoutes, c.expected.manualRoutes);
    }
}

TEST_F(UpstreamConfigTest, ALiveRoutingSwitchWinsUntilItIsRemoved) {
    auto profile = sslProfile(profileA, true, "10.1.0.0/16");
    // The live entry overrides the profile's partial flag and routes until it is erased.
    controller.liveRoutingMode[profileA] = {PartialTunnelMode::full, ""};
    EXPECT_EQ(controller.makeSharedConfig(profile).partialMode, PartialTunnelMode::full);
    controller.liveRoutingMode[profileA] = {PartialTunnelMode::partialManual, " 10.9.0.0/16 \n"};
    auto record = controller.makeSharedConfig(profile);
    EXPECT_EQ(record.partialMode, PartialTunnelMode::partialManual);
    EXPECT_EQ(record.manualRoutes, " 10.9.0.0/16 \n");  // as it was switched, untouched
    controller.liveRoutingMode.erase(profileA);
    record = controller.makeSharedConfig(profile);
    EXPECT_EQ(record.partialMode, PartialTunnelMode::partialManual);
    // Once the live entry is erased, the profile's own routes are used again, and those are
    // trimmed.
    EXPECT_EQ(record.manualRoutes, "10.1.0.0/16");
}

TEST_F(UpstreamConfigTest, DTLSIsOnUnlessStoredAsTheBooleanFalse) {
    struct Case {
        const char* name;
        std::optional<SettingValue> stored;
        bool expected;
    };
    // Only a stored boolean false turns DTLS off. The text "false" and the integer zero both leave
    // it on, as does an absent value.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, true},
        {"false", SettingValue(false), false},
        {"true", SettingValue(true), true},
        {"the text \"false\"", SettingValue(std::string("false")), true},
        {"zero", SettingValue(int64_t{0}), true},
    };
    const auto profile = sslProfile(profileA, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is cleared each round so an earlier case's value cannot carry into the next.
        settings.remove("tirko.dtlsEnabled");
        if (c.stored) settings.set("tirko.dtlsEnabled", *c.stored);
        EXPECT_EQ(controller.makeSharedConfig(profile).dtlsEnabled, c.expected);
    }
}

TEST_F(UpstreamConfigTest, AnEditReplacesOnlyAnActiveProfileAndSendsNothing) {
    auto active = sslProfile(profileA, true, "10.1.0.0/16");
    controller.activeProfiles.emplace(profileA, active);
    auto editedActive = active;
    editedActive.name = "Edited";
    auto inactive = sslProfile(profileB, false);

    // profileB is not active, so refreshProfile only activates the extension and makes the
    // configuration. It does not add the profile to activeProfiles.
    auto first = track(controller.refreshProfile(inactive), &clock);
    clock.settle();
    ASSERT_EQ(platform.fakeActivator().submissions().size(), 1u);  // the program is activated first
    // Finish result 0 lets the activation succeed. The second's advance lets the refresh
    // continuation run.
    platform.fakeActivator().fireFinish(0);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(first->done);
    EXPECT_FALSE(first->failed()) << first->errorText();
    EXPECT_TRUE(controller.manager);  // and the configuration made
    EXPECT_EQ(controller.activeProfiles.size(), 1u);
    EXPECT_FALSE(controller.activeProfiles.contains(profileB));

    auto second = track(controller.refreshProfile(editedActive), &clock);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(second->done);
    EXPECT_FALSE(second->failed()) << second->errorText();
    EXPECT_EQ(controller.activeProfiles.at(profileA).name, "Edited");
    // The edit of an active profile replaces its stored copy without sending any message to the
    // running session.
    EXPECT_TRUE(static_cast<FakeTunnelSession*>(controller.manager->connection())->messages().empty());
}

TEST_F(UpstreamConfigTest, AnEditFailsWithTheActivationsError) {
    controller.activeProfiles.emplace(profileA, sslProfile(profileA, true));
    auto edited = sslProfile(profileA, false);
    auto outcome = track(controller.refreshProfile(edited), &clock);
    clock.settle();
    // Finish result 1 makes the activation fail with the text below. The active profile keeps its
    // old settings, so its partial flag stays on.
    platform.fakeActivator().fireFinish(1);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorText(), "System extension install failed: Activation will finish after a reboot.");
    EXPECT_TRUE(controller.activeProfiles.at(profileA).config.sslVPN()->partialEnabled);
}

}  // namespace
}  // namespace tirko::testing
