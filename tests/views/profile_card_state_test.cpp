/*
 * Tests the profile card's pure rules and the ProfileCardState that drives one card over a real
 * VPNManager. The rule tests feed small tables of profiles and flags to free functions and compare
 * every output: completeness, missing fields, hints, button and status forms, the sticky offset
 * and the merge of a stored change into a draft. The CardState fixture adds a profile to the
 * manager, settles the event loop and builds the state from the stored copy. Timing is driven by a
 * fake clock: the Saved flash, the delayed focus requests and the keyring answer are all checked
 * at exact millisecond edges.
 */
#include "views/card_rules.hpp"
#include "views/card_summary.hpp"
#include "views/problem_banner.hpp"
#include "views/profile_card_state.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/ui_world.hpp"
#include "manager/vpn_manager.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <type_traits>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using Field = ProfileCardState::Field;
using testing::ui::UiWorld;

// Builds an SSL VPN family profile by writing host, username and password through sslVPN(); the
// provider is left at its default, and the name defaults to "Office".
VPNProfile profileOf(std::string host, std::string user, std::string password, std::string name = "Office") {
    VPNProfile profile;
    profile.name = std::move(name);
    auto* ssl = profile.config.sslVPN();
    ssl->host = std::move(host);
    ssl->username = std::move(user);
    ssl->password = std::move(password);
    return profile;
}

// An SSL profile with an empty password but a client certificate name and non-empty certificate
// data, so the rules can be checked with a certificate attached in place of a password.
VPNProfile certificateProfile(std::string host, std::string user) {
    VPNProfile profile = profileOf(std::move(host), std::move(user), "");
    profile.config.sslVPN()->clientCertName = "carol.p12";
    profile.config.sslVPN()->clientCertP12 = "MIIK";
    return profile;
}

// A WireGuard profile whose configuration holds only the pasted .conf text; the tests treat empty
// text as the one thing missing.
VPNProfile wgProfile(std::string conf) {
    VPNProfile profile;
    profile.provider = ProviderType::wireguard;
    profile.config = WireGuardConfig{std::move(conf), "", false};
    return profile;
}

// --- rules ---------------------------------------------------------------------------------------------

TEST(CardRules, CompletenessMissingFieldsAndHints) {
    // Stands in for the secret store's failure text: when a case sets keychainFailure, the hint
    // must be exactly this string instead of the list of fields.
    const std::string keychain = "The keyring hasn't unlocked yet";
    // Each row gives a profile and what every rule must return for it. The rows show that canSave
    // needs only a server (or WireGuard text): "only the password" and "username and password" can
    // save, while "everything" and "server only" cannot. Hints list fields in the order server,
    // username, password, and first is the first of that order.
    const struct {
        const char* name;
        VPNProfile profile;
        bool keychainFailure;
        bool complete;
        std::optional<Field> first;
        std::set<Field> missing;
        bool canSave;
        std::optional<std::string> hint;
    } cases[] = {
        {"complete", profileOf("vpn.example.com", "ann", "pw"), false, true, std::nullopt, {}, true, std::nullopt},
        {"blanks count as filled", profileOf(" ", " ", " "), false, true, std::nullopt, {}, true, std::nullopt},
        {"only the password", profileOf("vpn.example.com", "ann", ""), false, false, Field::password,
         {Field::password}, true, "Expand this profile and fill in: password."},
        {"everything", profileOf("", "", ""), false, false, Field::host,
         {Field::host, Field::username, Field::password}, false,
         "Expand this profile and fill in: server, username, password."},
        {"username and password", profileOf("vpn", "", ""), false, false, Field::username,
         {Field::username, Field::password}, true, "Expand this profile and fill in: username, password."},
        {"server only", profileOf("", "ann", "pw"), false, false, Field::host, {Field::host}, false,
         "Expand this profile and fill in: server."},
        {"unreadable secrets: the Keychain text", profileOf("vpn", "ann", ""), true, false, Field::password,
         {Field::password}, true, keychain},
        {"a client certificate instead of a password", certificateProfile("vpn", "carol"), false, true,
         std::nullopt, {}, true, std::nullopt},
        {"a client certificate does not stand for the username", certificateProfile("", ""), false, false,
         Field::host, {Field::host, Field::username}, false, "Expand this profile and fill in: server, username."},
        {"WireGuard without text", wgProfile(""), false, false, Field::wgConf, {}, false,
         "Expand this profile and paste a WireGuard .conf to enable Connect."},
        {"WireGuard with text", wgProfile("[Interface]"), false, true, std::nullopt, {}, true, std::nullopt},
    };
    // All five rules run on the same profile, so a row disagreeing anywhere names its case through
    // SCOPED_TRACE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isComplete(c.profile), c.complete);
        EXPECT_EQ(firstMissingField(c.profile), c.first);
        EXPECT_EQ(missingFields(c.profile), c.missing);
        EXPECT_EQ(canSave(c.profile), c.canSave);
        // The keychain text is passed only for the rows that set the flag; elsewhere nullopt lets
        // the hint fall back to the field list.
        EXPECT_EQ(missingFieldsHint(c.profile, c.keychainFailure ? std::optional(keychain) : std::nullopt), c.hint);
    }
}

// Only an engine that presents the certificate at the TLS handshake can sign in without a password;
// the others post the password field as it stands, so an empty one is missing whatever is attached.
TEST(CardRules, ACertificateStandsInForThePasswordOnlyWhereTheEngineShowsIt) {
    // The same certificate profile, with an empty password, is judged under three engines; only
    // anyConnect counts it as complete.
    const struct {
        ProviderType provider;
        bool complete;
    } cases[] = {
        {ProviderType::anyConnect, true},
        {ProviderType::fortinet, false},
        {ProviderType::globalProtect, false},
    };
    // For the incomplete engines, password is both the first and the only missing field, and the
    // hint names just it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.provider)));
        VPNProfile profile = certificateProfile("vpn", "carol");
        profile.provider = c.provider;
        EXPECT_EQ(isComplete(profile), c.complete);
        EXPECT_EQ(firstMissingField(profile), c.complete ? std::nullopt : std::optional(Field::password));
        EXPECT_EQ(missingFields(profile), c.complete ? std::set<Field>{} : std::set<Field>{Field::password});
        EXPECT_EQ(missingFieldsHint(profile, std::nullopt),
                  c.complete ? std::nullopt : std::optional<std::string>("Expand this profile and fill in: password."));
        // With a password filled in, every engine in the table accepts the profile, so the
        // certificate only ever matters when the password is empty.
        profile.config.sslVPN()->password = "pw";
        EXPECT_TRUE(isComplete(profile));
    }
}

// The rows bear out offset = min(max(overshoot, 0), card − row) when expanded and row > 0,
// otherwise 0. For example, overshoot 500 with card 300 and row 40 stops at 300 − 40 = 260, while
// overshoot 30 passes through as 30.
TEST(CardRules, StickyOffsetFollowsTheOvershootButStopsAtTheCardsBottom) {
    const struct {
        bool expanded;
        double row, overshoot, card, offset;
    } cases[] = {
        {false, 40, 100, 300, 0},   // collapsed
        {true, 0, 100, 300, 0},     // no row height yet
        {true, 40, 0, 300, 0},      // top in view
        {true, 40, -30, 300, 0},    // top below the visible top
        {true, 40, 30, 300, 30},
        {true, 40, 260, 300, 260},
        {true, 40, 500, 300, 260},  // never below the card's bottom
    };
    // The overshoot is printed on failure because it is the column that varies most between rows.
    for (const auto& c : cases)
        EXPECT_EQ(stickyOffset(c.expanded, c.row, c.overshoot, c.card), c.offset) << c.overshoot;
}

// Checks the pieces of the collapsed summary row: the connect button, the status area, the routing
// menu, titles and the commands menu.
TEST(CardRules, SummaryRowForms) {
    using Case = ConnectionStatus::Case;
    // Only the disconnected status gives "Connect"; failed and connecting give "Disconnect". A
    // disconnected, complete profile is prominent unless it is both expanded and differs from the
    // stored one; an incomplete one is bordered and faded.
    const struct {
        ConnectionStatus status;
        bool complete, expanded, differs;
        const char* title;
        ButtonStyle style;
        bool faded;
    } buttons[] = {
        {ConnectionStatus::disconnected(), true, false, false, "Connect", ButtonStyle::borderedProminent, false},
        {ConnectionStatus::disconnected(), true, true, false, "Connect", ButtonStyle::borderedProminent, false},
        {ConnectionStatus::disconnected(), true, false, true, "Connect", ButtonStyle::borderedProminent, false},
        {ConnectionStatus::disconnected(), true, true, true, "Connect", ButtonStyle::bordered, false},
        {ConnectionStatus::disconnected(), false, false, false, "Connect", ButtonStyle::bordered, true},
        {ConnectionStatus::failed("refused"), true, false, false, "Disconnect", ButtonStyle::bordered, false},
        {ConnectionStatus::connecting(), false, false, false, "Disconnect", ButtonStyle::bordered, false},
        {ConnectionStatus::connected(), true, true, true, "Disconnect", ButtonStyle::bordered, false},
    };
    for (const auto& b : buttons) {
        const ConnectButtonForm form = connectButtonForm(b.status, b.complete, b.expanded, b.differs);
        SCOPED_TRACE(b.status.displayText());
        EXPECT_EQ(form.title, b.title);
        EXPECT_EQ(form.style, b.style);
        EXPECT_EQ(form.faded, b.faded);
        // The destructive role follows directly from disconnects, which is true for every status
        // other than disconnected.
        EXPECT_EQ(form.disconnects, b.status.kind() != Case::disconnected);
        EXPECT_EQ(form.role, form.disconnects ? ButtonRole::destructive : ButtonRole::normal);
    }

    // The rows fix the precedence: saved wins even over unsaved changes, unsaved changes win over
    // a connected partial row, and connected plus partial plus attention gives the routing menu
    // with empty text. Otherwise the text comes from the status, and a disconnected status shows
    // nothing.
    const struct {
        bool saved;
        ConnectionStatus status;
        bool partial, attention, unsaved;
        StatusArea::Kind kind;
        const char* text;
    } areas[] = {
        {true, ConnectionStatus::connected(), true, false, false, StatusArea::Kind::saved, "Saved"},
        {false, ConnectionStatus::connected(), true, true, false, StatusArea::Kind::routingMenu, ""},
        {false, ConnectionStatus::connected(), false, false, false, StatusArea::Kind::text, "Connected"},
        {false, ConnectionStatus::connecting(), true, false, false, StatusArea::Kind::text, "Connecting…"},
        {false, ConnectionStatus::disconnected(), false, true, false, StatusArea::Kind::text, ""},
        {false, ConnectionStatus::failed("refused"), false, false, false, StatusArea::Kind::text, "Failed: refused"},
        {false, ConnectionStatus::disconnected(), false, true, true, StatusArea::Kind::unsaved, "Unsaved changes"},
        {false, ConnectionStatus::connected(), true, false, true, StatusArea::Kind::unsaved, "Unsaved changes"},
        {true, ConnectionStatus::disconnected(), false, false, true, StatusArea::Kind::saved, "Saved"},
    };
    // The expected text is printed with a kind mismatch because the kind enum alone would not say
    // which row failed.
    for (const auto& a : areas) {
        const StatusArea area = statusArea(a.saved, a.status, a.partial, a.attention, a.unsaved);
        EXPECT_EQ(area.kind, a.kind) << a.text;
        EXPECT_EQ(area.text, a.text);
    }

    // The argument says whether full VPN is on; each mode labels itself and offers the other, with
    // orange for partial and blue for full.
    EXPECT_EQ(routingModeMenu(false).label, "Partial VPN");
    EXPECT_EQ(routingModeMenu(false).color, SemanticColor::orange);
    EXPECT_EQ(routingModeMenu(false).item, "Switch to full VPN");
    EXPECT_EQ(routingModeMenu(true).label, "Full VPN");
    EXPECT_EQ(routingModeMenu(true).color, SemanticColor::blue);
    EXPECT_EQ(routingModeMenu(true).item, "Back to partial VPN");

    // Only an empty name becomes "Unnamed"; a name of blanks is kept as typed. Likewise, a command
    // with an empty name is titled "Untitled".
    EXPECT_EQ(cardTitle(""), "Unnamed");
    EXPECT_EQ(cardTitle("  "), "  ");
    EXPECT_EQ(commandMenuTitle(ScriptedCommand{UUID::random(), "", "h", 22, "ssh"}), "Untitled");
    // The commands menu needs at least one scripted command, even an empty one, and never appears
    // for WireGuard, whatever commands the profile holds.
    VPNProfile withCommands = profileOf("vpn", "a", "b");
    EXPECT_FALSE(showsCommandsMenu(withCommands));
    withCommands.scriptedCommands.push_back({});
    EXPECT_TRUE(showsCommandsMenu(withCommands));
    withCommands.provider = ProviderType::wireguard;
    EXPECT_FALSE(showsCommandsMenu(withCommands)) << "never for WireGuard";
}

// The draft edits name and host names. The store, meanwhile, changes name, networks, host names
// and commands. The merge keeps each draft edit and takes each stored change to a field the draft
// left alone.
TEST(CardRules, AStoredChangeReachesTheDraftExceptWhereTheUserEdited) {
    VPNProfile before = profileOf("vpn.example.com", "ann", "pw");
    before.config.sslVPN()->splitRoutes = "10.0.0.0/8";
    VPNProfile draft = before;
    draft.name = "Typed name";
    draft.config.sslVPN()->tunnelDomains = "wiki.corp";
    VPNProfile after = before;
    after.name = "Renamed elsewhere";
    after.config.sslVPN()->splitRoutes = "10.0.0.0/8, 10.1.2.3/32";  // learned by the connection
    after.config.sslVPN()->tunnelDomains = "git.corp";
    after.scriptedCommands = {ScriptedCommand{UUID::random(), "ssh", "10.0.0.1", 22, "ssh host"}};

    // Arguments are draft, the profile the draft started from, and the newly stored profile; a
    // field counts as edited when the draft differs from the starting profile.
    const VPNProfile merged = mergeStoredChange(draft, before, after);
    EXPECT_EQ(merged.name, "Typed name");
    EXPECT_EQ(merged.config.sslVPN()->tunnelDomains, "wiki.corp");
    EXPECT_EQ(merged.config.sslVPN()->splitRoutes, "10.0.0.0/8, 10.1.2.3/32");
    EXPECT_EQ(merged.scriptedCommands, after.scriptedCommands);

    // Commands are the stored ones even when deleted there.
    EXPECT_TRUE(mergeStoredChange(merged, after, before).scriptedCommands.empty());

    // The configuration changed kind on one side: unedited, it goes as a whole.
    const VPNProfile wg = wgProfile("[Interface]");
    // When the configuration's kind changes on the stored side, an unedited config takes the
    // stored one whole, even if other draft fields, such as draft's name, were edited.
    EXPECT_EQ(mergeStoredChange(before, before, wg).config, wg.config);
    EXPECT_EQ(mergeStoredChange(draft, draft, wg).config, wg.config);
    VPNProfile switched = before;
    switched.config = WireGuardConfig{"typed", "", false};
    // A draft that switched kind itself keeps its own configuration against a stored SSL change.
    EXPECT_EQ(mergeStoredChange(switched, before, after).config, switched.config);
}

// Every field the merge knows, one at a time: a field the user left takes the stored change, a
// field the user edited keeps the edit. Each case writes three values into its field: 0 as it
// was, 1 as stored elsewhere, 2 as typed (a flag has only two, so its stored value is the old one
// and its case shows that an unchanged stored value does not undo the edit).
TEST(CardRules, TheMergeTakesEachStoredFieldTheUserLeftAndKeepsEachEdit) {
    using Set = std::function<void(VPNProfile&, int)>;
    // Turns a member pointer into a setter writing value v. A bool becomes true only for 2, so 0
    // and 1 both write false; an int64 becomes 1000 + v; anything else becomes "value v".
    const auto ssl = [](auto member) -> Set {
        return [member](VPNProfile& p, int v) {
            auto& field = p.config.sslVPN()->*member;
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>)
                field = v == 2;
            else if constexpr (std::is_same_v<std::decay_t<decltype(field)>, int64_t>)
                field = 1000 + v;
            else
                field = "value " + std::to_string(v);
        };
    };
    // The WireGuard counterpart of the setter above; its config has no int64 member, so only the
    // bool and string forms are needed.
    const auto wg = [](auto member) -> Set {
        return [member](VPNProfile& p, int v) {
            auto& field = p.config.wireguard()->*member;
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>)
                field = v == 2;
            else
                field = "value " + std::to_string(v);
        };
    };
    const Set name = [](VPNProfile& p, int v) { p.name = "value " + std::to_string(v); };
    // Indexes the three engines by v, so before, stored and typed each hold a different SSL
    // provider.
    const Set provider = [](VPNProfile& p, int v) {
        p.provider = std::array{ProviderType::anyConnect, ProviderType::globalProtect, ProviderType::fortinet}[v];
    };
    // One row per field the merge is expected to know; wireGuard picks which base profile the row
    // starts from.
    const struct {
        const char* field;
        bool wireGuard;
        Set set;
    } cases[] = {
        {"name", false, name},
        {"provider", false, provider},
        {"host", false, ssl(&SSLVPNFamilyConfig::host)},
        {"port", false, ssl(&SSLVPNFamilyConfig::port)},
        {"username", false, ssl(&SSLVPNFamilyConfig::username)},
        {"password", false, ssl(&SSLVPNFamilyConfig::password)},
        {"group", false, ssl(&SSLVPNFamilyConfig::group)},
        {"TOTP secret", false, ssl(&SSLVPNFamilyConfig::totpSecret)},
        {"networks", false, ssl(&SSLVPNFamilyConfig::splitRoutes)},
        {"host names", false, ssl(&SSLVPNFamilyConfig::tunnelDomains)},
        {"certificate name", false, ssl(&SSLVPNFamilyConfig::clientCertName)},
        {"certificate", false, ssl(&SSLVPNFamilyConfig::clientCertP12)},
        {"certificate password", false, ssl(&SSLVPNFamilyConfig::clientCertPassword)},
        {"partial", false, ssl(&SSLVPNFamilyConfig::partialEnabled)},
        {"WireGuard name", true, name},
        {"WireGuard text", true, wg(&WireGuardConfig::confText)},
        {"WireGuard networks", true, wg(&WireGuardConfig::splitRoutes)},
        {"WireGuard partial", true, wg(&WireGuardConfig::partialEnabled)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Each row starts from a fresh base profile so earlier rows leave nothing behind.
        VPNProfile before = c.wireGuard ? wgProfile("[Interface]") : profileOf("vpn.example.com", "ann", "pw");
        if (!c.wireGuard) {
            // These give the TOTP and certificate-name fields values before the row's own field is
            // set, so the SSL base has no empty fields besides the password-free certificate ones.
            before.config.sslVPN()->totpSecret = "JBSWY3DP";
            before.config.sslVPN()->clientCertName = "a.p12";
        }
        // Sets the field three ways: 0 on the base, 1 on the stored side, 2 on the typed draft, so
        // the three profiles differ only in the field under test.
        c.set(before, 0);
        VPNProfile stored = before;
        c.set(stored, 1);
        VPNProfile typed = before;
        c.set(typed, 2);
        // Equal only for the bool rows, where 0 and 1 both write false.
        const bool flag = stored == before;  // a flag: the stored side keeps its value

        // With no edit the merge must equal the stored profile exactly, which shows the field is
        // copied from the stored side.
        EXPECT_EQ(mergeStoredChange(before, before, stored), stored) << "untouched: the stored value";
        // With an edit the draft wins, even though the stored side also changed that field.
        EXPECT_EQ(mergeStoredChange(typed, before, stored), typed) << "edited: the typed value";
        // For a flag, stored equals before, so typed is also used as a stored change to show a
        // flag turned on elsewhere is taken.
        if (flag) {
            // The stored side turned the flag on while the user left it: it is taken.
            EXPECT_EQ(mergeStoredChange(before, before, typed), typed);
        }
        // A stored change of another field reaches the edited draft and leaves the edit alone.
        if (typed.name == before.name) {
            // Skipped for the name rows; otherwise a stored rename must land in the edited draft
            // while the edit of the row's own field stays.
            VPNProfile renamed = stored;
            renamed.name = "renamed elsewhere";
            VPNProfile expected = typed;
            expected.name = renamed.name;
            EXPECT_EQ(mergeStoredChange(typed, before, renamed), expected);
        }
    }
}

// --- the state over the real manager ----------------------------------------------------------------

class CardState : public ::testing::Test {
protected:
    // Builds the state from the manager's stored copy, not the argument, so the state starts from
    // exactly what the store holds after settling.
    ProfileCardState& make(VPNProfile profile) {
        vpn().addProfiles({profile});
        UiWorld::settle();
        state = std::make_unique<ProfileCardState>(vpn(), vpn().profiles().back());
        return *state;
    }
    VPNManager& vpn() { return world.manager(); }
    testing::ManagerWorld& managers() { return world.managerWorld(); }
    // The last stored profile, which is the one make added, since each make appends.
    const VPNProfile& stored() { return vpn().profiles().back(); }
    // Settling before moving the clock delivers pending events so their timers start first;
    // settling after processes what the clock move fired.
    void advance(Clock::Duration d) {
        UiWorld::settle();
        managers().clock.advance(d);
        UiWorld::settle();
    }
    // The connection ends with the current state object, so tests that replace state must call
    // this again and clear moves first.
    void recordFocus() {
        QObject::connect(state.get(), &ProfileCardState::focusRequested,
                         [this](std::optional<Field> field) { moves.push_back(field); });
    }

    UiWorld world;
    // Replaced by each make, which drops the previous state together with its focus connection.
    std::unique_ptr<ProfileCardState> state;
    // Every focus request in arrival order, including nullopt, so a test can tell no request from
    // a request for no field.
    std::vector<std::optional<Field>> moves;
};

// Save writes only when the draft differs from the stored profile after normalising and is
// savable; the flash lasts exactly two seconds.
TEST_F(CardState, SaveWritesOnlyAChangedSavableDraftAndFlashesSavedForTwoSeconds) {
    auto& s = make(profileOf("vpn.example.com", "ann", "pw"));
    s.toggleExpanded();
    ASSERT_TRUE(s.isExpanded());

    // Nothing differs, so no write and no flash.
    s.save();  // unchanged
    UiWorld::settle();
    EXPECT_FALSE(s.flashSaved());

    // An empty host fails canSave, so the store keeps the old host.
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->host = ""; });
    s.save();  // nothing to connect to
    UiWorld::settle();
    EXPECT_FALSE(s.flashSaved());
    EXPECT_EQ(stored().config.sslVPN()->host, "vpn.example.com");

    // A written form that normalises to what is stored is no change.
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->host = "https://vpn.example.com/"; });
    // The URL form normalises to the stored host, so the save is no change, yet the draft is
    // rewritten to the normalised form.
    s.save();
    UiWorld::settle();
    EXPECT_FALSE(s.flashSaved());
    EXPECT_EQ(s.draft().config.sslVPN()->host, "vpn.example.com") << "the draft holds the normalised form";

    // The URL carries a port and a path, which normalising splits into port 8443 and group "grp"
    // while the host keeps only the name.
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->host = "https://vpn.example.com:8443/grp"; });
    s.save();
    UiWorld::settle();
    EXPECT_TRUE(s.flashSaved()) << "once the store took the edit";
    const auto* saved = stored().config.sslVPN();
    EXPECT_EQ(saved->host, "vpn.example.com");
    EXPECT_EQ(saved->port, 8443);
    EXPECT_EQ(saved->group, "grp");

    // Still lit at 1999 ms and off at 2000 ms.
    advance(1999ms);
    EXPECT_TRUE(s.flashSaved());
    advance(1ms);
    EXPECT_FALSE(s.flashSaved());
}

// A secret the store refuses is no "Saved": the card's banner says what was not saved and why,
// and the session keeps the secret (the stored profile holds it) until the store takes it.
TEST_F(CardState, ASecretTheStoreRefusesShowsNoSavedFlashButTheBannerWithTheStoresReason) {
    using Op = testing::FakeSecretStore::Operation;
    // Both update and add fail, so whichever path the secret write takes is refused as locked.
    auto& s = make(profileOf("vpn.example.com", "ann", "pw"));
    managers().secrets->setFailure(Op::update, SecretStatus::locked());
    managers().secrets->setFailure(Op::add, SecretStatus::locked());
    s.toggleExpanded();
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->password = "typed"; });
    s.save();
    UiWorld::settle();
    EXPECT_FALSE(s.flashSaved());
    // The stored profile still holds the typed password even though the keyring refused it.
    EXPECT_EQ(stored().config.sslVPN()->password, "typed");
    EXPECT_TRUE(needsAttention(vpn(), s.profile().id));
    // The banner is built from the manager's facts for this profile, the same path the card's
    // banner uses.
    const BannerContent banner = problemBanner(bannerFacts(vpn(), s.profile().id));
    EXPECT_EQ(banner.title, "Not saved in the keyring");
    EXPECT_EQ(banner.message, "The keyring is locked and did not save this profile's password. tirko keeps it until "
                              "you quit and saves it once the keyring unlocks.");
    EXPECT_EQ(banner.tint, SemanticColor::red);

    // The store takes it with the next save, which flashes again.
    managers().secrets->setFailure(Op::update, std::nullopt);
    managers().secrets->setFailure(Op::add, std::nullopt);
    s.updateDraft([](VPNProfile& d) { d.name = "Renamed"; });
    s.save();
    UiWorld::settle();
    EXPECT_TRUE(s.flashSaved());
    EXPECT_FALSE(vpn().errors().contains(s.profile().id));
}

// A keyring that takes the write and does not answer (its daemon stopped): no "Saved" while the
// write is out, then the banner says the password is not saved yet; once the keyring answers it is
// stored and the banner goes.
TEST_F(CardState, ASecretTheKeyringHasNotAnsweredForShowsAsNotSavedYetUntilItHas) {
    // Secret work is queued instead of run, so the keyring seems to have taken the write and not
    // answered.
    auto& s = make(profileOf("vpn.example.com", "ann", "pw"));
    std::vector<std::function<void()>> held;
    managers().runSecretWork = [&](std::function<void()> work) { held.push_back(std::move(work)); };
    s.toggleExpanded();
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->password = "typed"; });
    s.save();
    UiWorld::settle();
    EXPECT_FALSE(s.flashSaved()) << "not answered yet";
    EXPECT_EQ(stored().config.sslVPN()->password, "typed") << "kept for the session";

    // One second on, the banner reports the keyring as not answering rather than locked.
    advance(1s);
    EXPECT_FALSE(s.flashSaved());
    ASSERT_TRUE(needsAttention(vpn(), s.profile().id));
    const BannerContent banner = problemBanner(bannerFacts(vpn(), s.profile().id));
    EXPECT_EQ(banner.title, "Not saved in the keyring");
    EXPECT_EQ(banner.message, "The keyring is not answering, so this profile's password is not saved yet. tirko "
                              "keeps it until you quit and saves it as soon as the keyring answers.");

    // The keyring answers.
    managers().runSecretWork = [](std::function<void()> work) { work(); };
    ASSERT_FALSE(held.empty());
    for (auto& work : held) work();
    UiWorld::settle();
    // The password lands under the keyring key "pwd-" plus the profile id.
    EXPECT_EQ(managers().secrets->item(KeychainHelper::baseQuery("pwd-" + s.profile().id.text())), "typed");
    EXPECT_FALSE(vpn().errors().contains(s.profile().id));
}

// Collapsing saves the draft; expanding starts a fresh draft from the profile and hides both
// revealed secrets.
TEST_F(CardState, ExpandingResetsTheDraftAndCollapsingSavesIt) {
    auto& s = make(profileOf("vpn.example.com", "ann", "pw"));
    s.toggleExpanded();
    s.setPasswordRevealed(true);
    s.setTotpRevealed(true);
    s.updateDraft([](VPNProfile& d) { d.name = "Renamed"; });
    s.toggleExpanded();  // collapse: saves
    UiWorld::settle();
    EXPECT_EQ(stored().name, "Renamed");
    // The list hands each card the saved profile; the test does the same by hand.
    s.setProfile(stored());  // the list passes the saved profile in

    // Changed in the manager while collapsed; a collapsed card with no kept draft takes it whole.
    vpn().updateProfile([&] {
        VPNProfile p = stored();
        p.name = "Changed while collapsed";
        return p;
    }());
    s.setProfile(stored());
    EXPECT_EQ(s.draft().name, "Changed while collapsed") << "a collapsed card follows the stored profile";

    s.toggleExpanded();
    EXPECT_EQ(s.draft(), s.profile());
    EXPECT_FALSE(s.passwordRevealed());
    EXPECT_FALSE(s.totpRevealed());
}

TEST_F(CardState, AppearingFocusesThePromptTheNewNameOrTheFirstMissingImportedField) {
    struct Case {
        const char* name;
        std::function<VPNProfile()> arrange;
        bool expanded;
        std::optional<Field> focus;
    };
    // The first three cases come back expanded, focusing the name, the first empty imported field,
    // or nothing; a pending code prompt keeps the card collapsed and focuses the code field.
    const Case cases[] = {
        {"newly added: the name", [&] { return vpn().addProfile(); }, true, Field::name},
        {"imported: the first empty field",
         [&] { return vpn().addProfiles({profileOf("vpn.example.com", "", "")}).front(); }, true, Field::username},
        {"imported complete: no focus", [&] { return vpn().addProfiles({profileOf("vpn", "a", "b")}).front(); },
         true, std::nullopt},
        {"a pending prompt: collapsed, the code field",
         [&] {
             // Two profiles are added and the first is kept, so the card is not the newest; a
             // backend is started so it can receive the code challenge.
             VPNProfile p = vpn().addProfiles({profileOf("vpn", "a", "b"), profileOf("vpn", "c", "d")}).front();
             vpn().ensureBackend(p.id);
             managers().control.mfa(p.id).send(MFAChallenge{"Code?"});
             return p;
         },
         false, Field::mfaCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VPNProfile profile = c.arrange();
        UiWorld::settle();
        state = std::make_unique<ProfileCardState>(vpn(), profile);
        moves.clear();
        recordFocus();
        // Appearing consumes the manager's newly added and newly imported ids, so a second card
        // would not act on them.
        state->handleAppear();
        EXPECT_EQ(state->isExpanded(), c.expanded);
        EXPECT_FALSE(vpn().newlyAddedProfileID().has_value());
        EXPECT_FALSE(vpn().newlyImportedProfileID().has_value());
        // The focus request fires exactly 50 ms after appearing, not earlier.
        advance(49ms);
        EXPECT_TRUE(moves.empty());
        advance(1ms);
        EXPECT_EQ(moves, c.focus ? std::vector<std::optional<Field>>{c.focus} : std::vector<std::optional<Field>>{});
        EXPECT_EQ(state->focusedField(), c.focus);
    }
}

TEST_F(CardState, ConnectJudgesTheDraftWhileExpandedAndOtherwiseLeadsToTheMissingField) {
    // The collapsed profile lacks a password, so Connect opens the card and focuses that field
    // after 100 ms instead of connecting.
    auto& s = make(profileOf("vpn.example.com", "ann", ""));
    recordFocus();
    s.connect();
    EXPECT_TRUE(s.isExpanded());
    advance(99ms);
    EXPECT_TRUE(moves.empty());
    advance(1ms);
    EXPECT_EQ(s.focusedField(), Field::password);
    EXPECT_TRUE(managers().control.activations().empty()) << "an incomplete profile never reaches the manager";
    EXPECT_TRUE(vpn().connectsInFlight().empty());

    // Filled in the draft: Connect saves, collapses and connects with the edited profile.
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->password = "typed"; });
    // The draft is complete now: Connect saves it, collapses, and the activation carries the typed
    // password.
    s.connect();
    EXPECT_FALSE(s.isExpanded());
    UiWorld::settle();
    ASSERT_EQ(managers().control.activations().size(), 1u);
    EXPECT_EQ(managers().control.activations().back()->profile.config.sslVPN()->password, "typed");
    EXPECT_EQ(stored().config.sslVPN()->password, "typed");
}

// Connect judges the draft as a save would store it: a server of blanks is no server.
TEST_F(CardState, ConnectNormalisesTheDraftBeforeJudgingIt) {
    // Each blank form is checked on its own new profile; stored() is always the one this iteration
    // added.
    for (const char* blankHost : {"   ", "\t", " \t "}) {
        SCOPED_TRACE(::testing::PrintToString(blankHost));
        auto& s = make(profileOf("vpn.example.com", "ann", "pw"));
        moves.clear();
        recordFocus();
        s.toggleExpanded();
        s.updateDraft([&](VPNProfile& d) { d.config.sslVPN()->host = blankHost; });
        s.connect();
        UiWorld::settle();
        EXPECT_TRUE(managers().control.activations().empty()) << "a profile without a host reached the manager";
        EXPECT_TRUE(vpn().connectsInFlight().empty());
        EXPECT_TRUE(s.isExpanded());
        advance(100ms);
        EXPECT_EQ(s.focusedField(), Field::host);
        EXPECT_EQ(stored().config.sslVPN()->host, "vpn.example.com") << "nothing saved";
    }
}

// A card that collapses before it can be saved keeps what was typed, tells so on its row, and shows
// it again when expanded; a stored change meanwhile reaches the fields the user left alone.
TEST_F(CardState, ACollapseThatCannotSaveKeepsTheDraft) {
    // A newly added profile opens expanded with an empty host, so no collapse can save it.
    const VPNProfile added = vpn().addProfile();
    UiWorld::settle();
    state = std::make_unique<ProfileCardState>(vpn(), added);
    auto& s = *state;
    s.handleAppear();
    ASSERT_TRUE(s.isExpanded());
    ASSERT_TRUE(s.draft().config.sslVPN()->host.empty());
    s.updateDraft([](VPNProfile& d) {
        d.name = "Work";
        d.config.sslVPN()->username = "ann";
    });
    // While expanded the draft never counts as unsaved, because the Save button shows that.
    EXPECT_FALSE(s.hasUnsavedDraft()) << "expanded: the Save button tells";

    // Collapsing cannot save without a server, so the stored name stays while the draft keeps
    // "Work".
    s.toggleExpanded();
    UiWorld::settle();
    EXPECT_FALSE(s.isExpanded());
    EXPECT_EQ(stored().name, added.name) << "no server: nothing saved";
    EXPECT_TRUE(s.hasUnsavedDraft());
    EXPECT_EQ(s.draft().name, "Work");

    // A stored password change merges into the kept draft, leaving the typed name.
    VPNProfile elsewhere = stored();
    elsewhere.config.sslVPN()->password = "from elsewhere";
    vpn().updateProfile(elsewhere);
    UiWorld::settle();
    s.setProfile(stored());
    EXPECT_TRUE(s.hasUnsavedDraft());
    EXPECT_EQ(s.draft().name, "Work");
    EXPECT_EQ(s.draft().config.sslVPN()->password, "from elsewhere");

    // Re-expanding keeps the kept draft instead of resetting it from the profile.
    s.toggleExpanded();
    EXPECT_EQ(s.draft().name, "Work");
    EXPECT_EQ(s.draft().config.sslVPN()->username, "ann");
    s.toggleExpanded();
    ASSERT_TRUE(s.hasUnsavedDraft());

    // Connect on the collapsed card opens the kept draft at its missing server.
    moves.clear();
    // Connect on a collapsed card with a kept draft expands it and focuses its missing server
    // after 100 ms.
    recordFocus();
    s.connect();
    EXPECT_TRUE(s.isExpanded());
    EXPECT_EQ(s.draft().name, "Work");
    advance(100ms);
    EXPECT_EQ(s.focusedField(), Field::host);

    // With a server filled, collapsing saves every kept edit and clears the unsaved flag.
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->host = "vpn.example.com"; });
    s.toggleExpanded();
    UiWorld::settle();
    EXPECT_FALSE(s.hasUnsavedDraft());
    EXPECT_EQ(stored().name, "Work");
    EXPECT_EQ(stored().config.sslVPN()->username, "ann");

    // Cancel drops a kept draft.
    s.setProfile(stored());
    // This sequence builds a kept draft by collapsing with an emptied host.
    s.toggleExpanded();
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->host = ""; });
    s.toggleExpanded();
    ASSERT_TRUE(s.hasUnsavedDraft());
    s.toggleExpanded();
    // Cancelling drops the kept draft and returns the draft to the profile.
    s.cancelEditing();
    EXPECT_FALSE(s.hasUnsavedDraft());
    EXPECT_EQ(s.draft(), s.profile());

    // Connect on a collapsed card over an unsaved draft connects the stored profile, never the
    // draft whose server was emptied.
    s.toggleExpanded();
    // Again a kept draft with an emptied host, then Connect while collapsed.
    s.updateDraft([](VPNProfile& d) { d.config.sslVPN()->host = ""; });
    s.toggleExpanded();
    ASSERT_TRUE(s.hasUnsavedDraft());
    // The state gets a profile with a password so the stored side is complete; the activation must
    // carry its host, not the draft's empty one.
    s.setProfile([&] {
        VPNProfile p = stored();
        p.config.sslVPN()->password = "pw";
        return p;
    }());
    s.connect();
    UiWorld::settle();
    ASSERT_EQ(managers().control.activations().size(), 1u);
    EXPECT_EQ(managers().control.activations().back()->profile.config.sslVPN()->host, "vpn.example.com");
}

// Route and domain lists are tidied only when focus leaves their field.
TEST_F(CardState, TheRouteListsAreTidiedWhenFocusLeavesThemNeverWhileTyped) {
    auto& s = make(profileOf("vpn", "ann", "pw"));
    s.toggleExpanded();
    // An empty entry and extra spaces; tidying drops the empty entry and joins with ", ".
    const std::string routes = "10.0.0.0/8,,  192.168.1.0/24";
    // Upper case and a trailing dot; tidying lowers the case and drops the dot.
    const std::string domains = "Wiki.Corp.,  git.corp";
    s.setFocusedField(Field::splitRoutes);
    s.updateDraft([&](VPNProfile& d) {
        d.config.sslVPN()->splitRoutes = routes;
        d.config.sslVPN()->tunnelDomains = domains;
    });
    // Moving focus from the routes to the domains tidies routes only.
    s.setFocusedField(Field::tunnelDomains);
    EXPECT_EQ(s.draft().config.sslVPN()->tunnelDomains, domains) << "the field being typed in stays";
    EXPECT_EQ(s.draft().config.sslVPN()->splitRoutes, "10.0.0.0/8, 192.168.1.0/24");
    // Clearing focus tidies the domains too.
    s.setFocusedField(std::nullopt);
    EXPECT_EQ(s.draft().config.sslVPN()->tunnelDomains, "wiki.corp, git.corp");
}

// Moves of half a point or less neither change the stored geometry nor emit changed, so only the
// first height and the first scroll count: two changes.
TEST_F(CardState, SmallGeometryMovesAreIgnored) {
    auto& s = make(profileOf("vpn", "ann", "pw"));
    int changes = 0;
    QObject::connect(&s, &ProfileCardState::changed, [&] { ++changes; });
    s.updateSummaryRowHeight(40);
    s.updateSummaryRowHeight(40.5);
    s.updateCardScroll(10, 300);
    s.updateCardScroll(10.4, 300.5);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(s.summaryRowHeight(), 40);
    EXPECT_EQ(s.cardOvershoot(), 10);
    EXPECT_EQ(s.cardHeight(), 300);
    // Collapsed, an overshoot of 500 gives 0; expanded, it stops at 300 − 40 = 260.
    s.updateCardScroll(500, 300);
    EXPECT_EQ(s.stickyOffset(), 0) << "collapsed";
    s.toggleExpanded();
    EXPECT_EQ(s.stickyOffset(), 260);
}

}  // namespace
}  // namespace tirko
