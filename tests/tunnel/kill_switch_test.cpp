/*
 * Tests how the controller decides on the kill switch: whether the stored setting is on, whether
 * the active profiles want it, whether the tunnel has it in force, and whether a change is
 * pending. The table test builds a fresh controller for each row, with its own settings store, on
 * the fixture's fake platform and clock, and gives it the manager that the fixture's configure()
 * just stored. The profiles, live routing modes and published statuses are then set directly on
 * that controller before the four questions are asked. A second test checks that a WireGuard
 * profile's own partial flag decides whether it wants the switch.
 */
#include "controller_fixture.hpp"

#include <vector>

namespace tirko::testing {
namespace {

// One active profile in a row: the partial flag stored in its SSL config, an optional live routing
// mode that overrides that flag, and an optional status published for it.
struct Active {
    bool storedPartial;
    std::optional<PartialTunnelMode> live;
    std::optional<ConnectionStatus> status;  // none: nothing published yet
};

// One row of the truth table: its inputs, then the three expected answers; withManager false
// leaves the controller with no configuration at all.
struct KillSwitchCase {
    const char* name;
    std::optional<SettingValue> setting;  // "tirko.killSwitch"
    std::vector<Active> profiles;
    std::optional<bool> includeAll;  // none: no tunnel-provider protocol
    VPNStatus session;
    // In the rows, a tunnel with the flag and a connected full profile reads active even with the
    // setting absent, and that mismatch with wants reads pending; with no active profile nothing
    // is pending.
    bool wants, active, pending;
    bool withManager = true;
};

// Short names so that each row of the table fits on a line or two.
const auto connected = ConnectionStatus::connected();
const auto connecting = ConnectionStatus::connecting();
constexpr auto full = PartialTunnelMode::full;
constexpr auto partialAuto = PartialTunnelMode::partialAuto;

class KillSwitchTest : public ControllerFixture {};

TEST_F(KillSwitchTest, TruthTableOfTheSettingAndTheThreeTests) {
    using S = VPNStatus;
    // Each row reads {name, setting, profiles, includeAll, session status, wants, active,
    // pending}, with an optional ninth field for withManager.
    const std::vector<KillSwitchCase> cases = {
        {"setting absent", std::nullopt, {{false, {}, connected}}, true, S::connected, false, true, true},
        {"setting stored as text", SettingValue(std::string("yes")), {{false, {}, connected}}, false, S::connected,
         false, false, false},
        {"setting stored as a number", SettingValue(int64_t{1}), {{false, {}, connected}}, false, S::connected, false,
         false, false},
        {"setting off", SettingValue(false), {{false, {}, connected}}, false, S::connected, false, false, false},
        {"in force", SettingValue(true), {{false, {}, connected}}, true, S::connected, true, true, false},
        {"full profile still connecting, tunnel without the flag", SettingValue(true), {{false, {}, connecting}}, false,
         S::connected, true, false, true},
        {"full profile still connecting, tunnel with the flag", SettingValue(true), {{false, {}, connecting}}, true,
         S::connected, true, false, false},
        {"full profile with no status yet", SettingValue(true), {{false, {}, std::nullopt}}, true, S::connected, true,
         false, false},
        {"tunnel coming up", SettingValue(true), {{false, {}, connected}}, true, S::connecting, true, true, false},
        {"tunnel reasserting", SettingValue(true), {{false, {}, connected}}, true, S::reasserting, true, true, false},
        {"tunnel stopping", SettingValue(true), {{false, {}, connected}}, false, S::disconnecting, true, false, false},
        {"tunnel down", SettingValue(true), {{false, {}, connected}}, false, S::disconnected, true, false, false},
        {"tunnel invalid", SettingValue(true), {{false, {}, connected}}, true, S::invalid, true, false, false},
        {"only a partial profile under the flag", SettingValue(true), {{true, {}, connected}}, true, S::connected, false,
         false, true},
        {"live full beats stored partial", SettingValue(true), {{true, full, connected}}, true, S::connected, true,
         true, false},
        {"live partial beats stored full", SettingValue(true), {{false, partialAuto, connected}}, true, S::connected,
         false, false, true},
        {"a connected partial profile does not put a connecting full one in force", SettingValue(true),
         {{true, {}, connected}, {false, {}, connecting}}, true, S::connected, true, false, false},
        {"no active profile", SettingValue(true), {}, true, S::connected, false, false, false},
        {"no tunnel-provider protocol counts as off", SettingValue(true), {{false, {}, connected}}, std::nullopt,
         S::connected, true, false, true},
        {"no configuration", SettingValue(true), {{false, {}, connected}}, true, S::connected, true, false, false,
         false},
    };
    // Every row calls configure() again, so each one adds another stored configuration to the
    // shared fake preferences; the subject takes the manager that call just set on the fixture's
    // controller.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySettingsStore store;
        if (c.setting) store.set("tirko.killSwitch", *c.setting);
        UnifiedNEController subject({platform, clock, store, bus});
        if (c.withManager) {
            configure(c.includeAll, c.session);
            subject.manager = controller.manager;
        }
        // A row holds at most two profiles: the first gets profileA and the second profileB.
        const UUID ids[] = {profileA, profileB};
        for (size_t i = 0; i < c.profiles.size(); ++i) {
            const auto& p = c.profiles[i];
            subject.activeProfiles.emplace(ids[i], sslProfile(ids[i], p.storedPartial));
            // A live mode, when the row gives one, overrides the stored partial flag, as in the
            // rows "live full beats stored partial" and "live partial beats stored full".
            if (p.live) subject.liveRoutingMode[ids[i]] = {*p.live, ""};
            // Publishing only when the row gives a status keeps "full profile with no status yet"
            // free of any published status.
            if (p.status) subject.publishStatus(ids[i], *p.status);
        }
        // The setting counts only as a stored boolean true; the text "yes" and the number 1 both
        // read as off.
        EXPECT_EQ(subject.killSwitchSetting(), c.setting == SettingValue(true));
        EXPECT_EQ(subject.wantsKillSwitch(), c.wants);
        EXPECT_EQ(subject.isKillSwitchActive(), c.active);
        EXPECT_EQ(subject.isKillSwitchPending(), c.pending);
    }
}

// Unlike the SSL rows, this profile is WireGuard: with partial routing off it runs full and so
// wants the switch, and turning partialEnabled on in the stored profile withdraws that want.
TEST_F(KillSwitchTest, AWireGuardProfileWithoutPartialRoutingRunsFull) {
    settings.set("tirko.killSwitch", true);
    VPNProfile wg;
    wg.id = profileA;
    wg.provider = ProviderType::wireguard;
    wg.config = WireGuardConfig{"[Interface]", "", false};
    controller.activeProfiles.emplace(profileA, wg);
    EXPECT_TRUE(controller.wantsKillSwitch());
    controller.activeProfiles.at(profileA).config.wireguard()->partialEnabled = true;
    EXPECT_FALSE(controller.wantsKillSwitch());
}

}  // namespace
}  // namespace tirko::testing
