/*
 * Tests the profile editor at two levels: first the pure rules it is built on (port text,
 * SSL-family bindings, provider change, line breaks in typed or pasted text, second-factor secret
 * checks, routing notes and the Commands title), then the widget itself. The widget tests mount a
 * ProfileEditor whose Host callbacks come from CardDouble, so every edit lands synchronously in
 * card.draft and can be checked right after a key press or click. The in-card tests instead mount
 * a real ProfileCard over VPNManager, where collapsing the card saves the draft and the keyring
 * can be held off the main thread. Certificate import runs against PKCS#12 files made by the
 * openssl tool or by the test PKI, with file and password answers queued on the world's choosers
 * before each click. The last test renders several editor states under Xvfb and writes
 * screenshots.
 */
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/profile_editor_rules.hpp"

#include "manager/vpn_manager.hpp"
#include "model/keychain_helper.hpp"
#include "model/tunnel_export.hpp"
#include "gateway/client_identity.hpp"
#include "views/anchored_popup.hpp"
#include "views/card_rules.hpp"
#include "views/elided_label.hpp"
#include "views/transfer_sheets.hpp"
#include "views/views.hpp"

#include "kit/net/test_pki.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tirko {
namespace {

using testing::ui::UiWorld;

// A fully filled SSL-family profile: every optional field is non-empty, so a test can tell whether
// a change kept or cleared it, and the port is 8443 rather than 443 so that the port field shows
// text instead of its placeholder. The provider parameter puts the same configuration under any
// SSL-family type.
VPNProfile sslProfile(ProviderType provider = ProviderType::anyConnect) {
    VPNProfile p;
    p.name = "Office";
    p.provider = provider;
    SSLVPNFamilyConfig c;
    c.host = "vpn.example.com";
    c.port = 8443;
    c.username = "alice";
    c.password = "pw";
    c.group = "staff";
    c.totpSecret = "JBFHX9CSUMMI2IFV";
    c.splitRoutes = "10.0.0.0/8";
    c.tunnelDomains = "intranet.example.com";
    c.clientCertName = "alice.p12";
    c.clientCertP12 = "AAAA";
    c.clientCertPassword = "certpw";
    p.config = c;
    return p;
}

// The WireGuardConfig fields are given in order: configuration text, split routes, then
// partialEnabled (compare the brace form checked after setConfText below). The profile is partial,
// with routes equal to the AllowedIPs in its text.
VPNProfile wireGuardProfile() {
    VPNProfile p;
    p.name = "Home";
    p.provider = ProviderType::wireguard;
    p.config = WireGuardConfig{"[Interface]\nPrivateKey = x\n\n[Peer]\nAllowedIPs = 10.9.0.0/16\n", "10.9.0.0/16", true};
    return p;
}

// --- bindings and the port rule ----------------------------------------------------------------------

TEST(ProfileEditorPort, TypedTextBecomesAValidPort) {
    // Each row is the text typed, the port stored and the text shown afterwards. By these rows the
    // rule drops every ASCII non-digit (the minus sign too, so "-80" gives 80), clamps to 1…65535
    // ("0" gives 1, "70000" gives 65535), stores 443 for empty or unparsable text and shows 443 as
    // empty. Any non-ASCII character, or a number too large for 64 bits, makes the whole text
    // unparsable, so the port falls back to 443.
    const struct {
        std::string typed;
        int64_t port;
        std::string shown;
    } cases[] = {
        {"8443", 8443, "8443"},
        {"443", 443, ""},
        {"8a443", 8443, "8443"},
        {"8 443", 8443, "8443"},
        {"-80", 80, "80"},
        {"0", 1, "1"},
        {"70000", 65535, "65535"},
        {"", 443, ""},
        {"abc", 443, ""},
        {"9223372036854775807", 65535, "65535"},  // the largest 64-bit value still parses
        {std::string(20, '9'), 443, ""},           // past 64 bits
        {"½", 443, ""},
        {"٣", 443, ""},
        {"8٣", 443, ""},  // one non-ASCII digit spoils the whole text
    };
    // A fresh draft for each row, so that no row sees the port left by the one before; BoundSSLVPN
    // writes straight into the draft it was given.
    for (const auto& c : cases) {
        VPNProfile draft = sslProfile();
        BoundSSLVPN bound(draft);
        bound.setPortText(c.typed);
        EXPECT_EQ(draft.config.sslVPN()->port, c.port) << c.typed;
        EXPECT_EQ(bound.portText(), c.shown) << c.typed;
    }
}

// A setter called on a WireGuard draft replaces its configuration with a default SSL-family one
// (port 443, partial routing on) plus the one field set, while the provider stays WireGuard.
TEST(ProfileEditorBindings, ASetterOnAWireGuardDraftMakesADefaultSSLConfiguration) {
    VPNProfile draft = wireGuardProfile();
    // The copy taken before any binding is what the name, id and provider are compared against
    // afterwards.
    const VPNProfile before = draft;
    BoundSSLVPN bound(draft);
    // Reading through the binding on a non-SSL draft gives empty values; only a setter replaces
    // the configuration.
    EXPECT_EQ(bound.host(), "");
    EXPECT_EQ(bound.portText(), "");
    bound.setHost("gw.example.com");
    // Fatal check, so the dereferences below are never reached when the setter made no SSL
    // configuration.
    ASSERT_NE(draft.config.sslVPN(), nullptr);
    SSLVPNFamilyConfig expected;
    expected.host = "gw.example.com";
    EXPECT_EQ(*draft.config.sslVPN(), expected);
    EXPECT_EQ(draft.config.sslVPN()->port, 443);
    EXPECT_TRUE(draft.config.sslVPN()->partialEnabled);
    // Nothing else of the draft changes, the provider included.
    EXPECT_EQ(draft.name, before.name);
    EXPECT_EQ(draft.id, before.id);
    EXPECT_EQ(draft.provider, ProviderType::wireguard);

    // On an SSL-family draft a setter touches its one field only.
    VPNProfile ssl = sslProfile();
    // A temporary binding is enough: the change is written into ssl before the temporary goes
    // away.
    BoundSSLVPN(ssl).setGroup("");
    // The expected value is a fresh filled configuration with only the group cleared, so any other
    // changed field would fail the comparison.
    SSLVPNFamilyConfig kept = *sslProfile().config.sslVPN();
    kept.group = "";
    EXPECT_EQ(*ssl.config.sslVPN(), kept);
}

// --- provider change ---------------------------------------------------------------------------------

TEST(ProfileEditorProvider, ChangeKeepsOrResetsTheConfiguration) {
    // The filled configuration is copied first so it can be compared after each change of
    // provider.
    VPNProfile draft = sslProfile();
    const SSLVPNFamilyConfig filled = *draft.config.sslVPN();

    // Moving between SSL-family providers keeps the whole configuration, credentials and routes
    // included.
    changeProvider(draft, ProviderType::fortinet);
    EXPECT_EQ(draft.provider, ProviderType::fortinet);
    ASSERT_NE(draft.config.sslVPN(), nullptr);
    EXPECT_EQ(*draft.config.sslVPN(), filled);
    changeProvider(draft, ProviderType::globalProtect);
    EXPECT_EQ(*draft.config.sslVPN(), filled);

    // Crossing to WireGuard drops the SSL configuration for a default WireGuard one, whose routing
    // default is full VPN.
    changeProvider(draft, ProviderType::wireguard);
    ASSERT_NE(draft.config.wireguard(), nullptr);
    EXPECT_EQ(*draft.config.wireguard(), WireGuardConfig{});
    EXPECT_FALSE(draft.config.wireguard()->partialEnabled);

    // Crossing back does not bring the filled SSL configuration back: the draft gets a default
    // SSL-family one, port 443 with partial routing on.
    changeProvider(draft, ProviderType::anyConnect);
    ASSERT_NE(draft.config.sslVPN(), nullptr);
    EXPECT_EQ(*draft.config.sslVPN(), SSLVPNFamilyConfig{});
    EXPECT_EQ(draft.config.sslVPN()->port, 443);
    EXPECT_TRUE(draft.config.sslVPN()->partialEnabled);

    // Picking the provider it already has changes nothing.
    VPNProfile wg = wireGuardProfile();
    // Choosing the provider the draft already has leaves the filled WireGuard text and routes as
    // they were.
    changeProvider(wg, ProviderType::wireguard);
    EXPECT_EQ(*wg.config.wireguard(), *wireGuardProfile().config.wireguard());
}

// The note exists only for ProviderType::fortinet and ProviderType::globalProtect; for the other
// two the function returns nullopt.
TEST(ProfileEditorProvider, ExperimentalNoteOnlyForGlobalProtectAndFortinet) {
    EXPECT_EQ(experimentalNote(ProviderType::anyConnect), std::nullopt);
    EXPECT_EQ(experimentalNote(ProviderType::wireguard), std::nullopt);
    EXPECT_EQ(experimentalNote(ProviderType::fortinet),
              "Fortinet support is experimental: we lack test servers for it. Please contact the app author if "
              "you'd like to use it or help test it.");
    // Only the opening characters of the second note are compared; the full wording is checked for
    // the first note only.
    EXPECT_EQ(experimentalNote(ProviderType::globalProtect)->substr(0, 42),
              "GlobalProtect support is experimental: we ");
}

// --- line breaks -------------------------------------------------------------------------------------

TEST(ProfileEditorLineBreaks, SingleLineFieldsDropThemAndKeepTheCursor) {
    // Each row is the typed text, the cursor before, the text after and the cursor after. Breaks
    // are removed and the cursor moves left by the number of breaks that were before it: "a\nb"
    // with the cursor at 3 has one break before it and ends at 2, while "a\r\nb" with the cursor
    // at 1 has none before it and stays at 1. The fourth row puts vertical tab, form feed, next
    // line, line separator and paragraph separator between a and b; all five go, and the cursor
    // moves from 7 to 2.
    const struct {
        QString typed;
        int cursor;
        QString text;
        int cursorAfter;
    } cases[] = {
        {"a\nb", 3, "ab", 2},
        {"vpn.example.com\n", 16, "vpn.example.com", 15},
        {"a\r\nb", 1, "ab", 1},  // cursor before the breaks stays put
        {QString::fromUtf8("a\u000b\u000c\u0085\u2028\u2029b"), 7, "ab", 2},
        {"a \tb", 4, "a \tb", 4},  // blanks stay: trimming is the save's job
    };
    // Each row is checked on its own; the streamed text names the row that failed.
    for (const auto& c : cases) {
        const EditedText out = withoutLineBreaks(c.typed, c.cursor);
        EXPECT_EQ(out.text, c.text) << c.typed.toStdString();
        EXPECT_EQ(out.cursor, c.cursorAfter) << c.typed.toStdString();
    }
}

TEST(ProfileEditorLineBreaks, ListFieldsTakeThemAsSeparators) {
    const struct {
        QString typed;
        int cursor;
        QString text;
        int cursorAfter;
    } cases[] = {
        {"10.0.0.0/8\n192.168.0.0/16", 25, "10.0.0.0/8, 192.168.0.0/16", 26},
        {"a.corp\r\nb.corp\n\nc.corp", 0, "a.corp, b.corp, c.corp", 0},
        {"a,\nb", 4, "a, b", 4},
        {"a  \n  b", 7, "a, b", 4},
        {"\n10.0.0.0/8", 11, "10.0.0.0/8", 10},
        {"10.0.0.0/8\n", 11, "10.0.0.0/8, ", 12},  // typing goes on after the separator
        {"a\nb", 2, "a, b", 3},                    // cursor just after the break
    };
    for (const auto& c : cases) {
        const EditedText out = lineBreaksAsSeparators(c.typed, c.cursor);
        EXPECT_EQ(out.text, c.text) << c.typed.toStdString();
        EXPECT_EQ(out.cursor, c.cursorAfter) << c.typed.toStdString();
    }
    // What the field leaves is what the normaliser splits into the entries pasted.
    VPNProfile draft = sslProfile();
    // A round trip: the text the list field leaves, once normalised, splits into the two pasted
    // entries, and the bare address gains "/32".
    setSplitRoutes(draft, utf8(lineBreaksAsSeparators("10.0.0.0/8\n192.168.1.5", 0).text));
    draft.normalizeSplitRoutes();
    EXPECT_EQ(splitRoutes(draft), "10.0.0.0/8, 192.168.1.5/32");
}

// --- second-factor secret ----------------------------------------------------------------------------

TEST(ProfileEditorTOTP, SecretIssue) {
    using I = TOTPSecretIssue;
    // Each row is a secret typed into the field and the issue expected, or nullopt for none. Blank
    // text, spaces, hyphen-minus, lower case, "=" padding, a trailing line break and the exact
    // "base32:" prefix are all accepted. A run of six to eight digits, once blanks are dropped, is
    // reported as a one-time code before any base32 check, even when it is valid base32 or uses
    // non-ASCII digits. One base32 character carries five bits, so "A" alone gives no key byte.
    const struct {
        std::string secret;
        std::optional<I> issue;
    } cases[] = {
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"jbsw y3dp-ehpk 3pxp", std::nullopt},
        {"JBFHX9CSUMMI2IFV====", std::nullopt},
        {"base32:JBFHX9CSUMMI2IFV", std::nullopt},
        {"JBFHX9CSUMMI2IFV\n", std::nullopt},
        {"123456", I::looksLikeOneTimeCode},
        {"123 456", I::looksLikeOneTimeCode},
        {"1234567", I::looksLikeOneTimeCode},
        {"12345678", I::looksLikeOneTimeCode},
        {"234567", I::looksLikeOneTimeCode},  // valid base32, but a code first
        {"٣٣٣٣٣٣", I::looksLikeOneTimeCode},  // numeric in the Unicode sense
        {"12345", I::notBase32},
        {"123456789", I::notBase32},
        {"otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV", I::notBase32},
        {"JBSW—Y3DP", I::notBase32},  // only the hyphen-minus is dropped
        // The code generator reads only the exact lower-case prefix; any other spelling would
        // become part of the key, so it is reported.
        {"BASE32:JBFHX9CSUMMI2IFV", I::notBase32},
        {"Base32:JBFHX9CSUMMI2IFV", I::notBase32},
        // Fewer than eight bits: the code generator would have no key and answer 000000 for ever.
        {"A", I::noKey},
        {"a=", I::noKey},
        {"====", I::noKey},
        {"base32:Q", I::noKey},
        {"base32:", std::nullopt},  // nothing but the prefix: an empty secret, typed codes
        {"AB", std::nullopt},       // ten bits make one key byte
    };
    // Each secret goes through the same setter the field uses, on a fresh filled draft.
    for (const auto& c : cases) {
        VPNProfile draft = sslProfile();
        BoundSSLVPN(draft).setTotpSecret(c.secret);
        EXPECT_EQ(totpSecretIssue(draft), c.issue) << c.secret;
    }
    // A WireGuard draft has no secret field, so the check never reports an issue for it.
    VPNProfile wg = wireGuardProfile();
    EXPECT_EQ(totpSecretIssue(wg), std::nullopt);

    // A picked account's secret is stored with the lower-case "base32:" prefix, which the check
    // accepts.
    VPNProfile picked = sslProfile();
    applyPickedAccount(picked, "JBSWY3DP");
    EXPECT_EQ(picked.config.sslVPN()->totpSecret, "base32:JBSWY3DP");
    EXPECT_EQ(totpSecretIssue(picked), std::nullopt);
}

// --- routing -----------------------------------------------------------------------------------------

TEST(ProfileEditorRouting, ToggleAndNotes) {
    // Turning partial routing off clears both the routes and the host names; turning it back on
    // leaves both empty.
    VPNProfile ssl = sslProfile();
    applyPartialToggle(ssl, false);
    EXPECT_FALSE(ssl.config.sslVPN()->partialEnabled);
    EXPECT_EQ(ssl.config.sslVPN()->splitRoutes, "");
    EXPECT_EQ(ssl.config.sslVPN()->tunnelDomains, "");
    applyPartialToggle(ssl, true);  // nothing comes back
    EXPECT_TRUE(ssl.config.sslVPN()->partialEnabled);
    EXPECT_EQ(ssl.config.sslVPN()->splitRoutes, "");

    // On a WireGuard draft, turning partial routing off clears only the route override; the
    // configuration text keeps its own AllowedIPs.
    VPNProfile wg = wireGuardProfile();
    applyPartialToggle(wg, false);
    EXPECT_FALSE(wg.config.wireguard()->partialEnabled);
    EXPECT_EQ(wg.config.wireguard()->splitRoutes, "");
    EXPECT_EQ(wg.config.wireguard()->confText, wireGuardProfile().config.wireguard()->confText);

    // The note follows the kind of draft and whether its routes hold anything other than
    // whitespace: blank SSL-family routes give the suggestion hint, blank WireGuard routes give
    // useAllowedIPs, typed WireGuard routes give overrideAllowedIPs, and typed SSL-family routes
    // give no note.
    const struct {
        VPNProfile draft;
        std::string routes;
        RoutesNote note;
    } cases[] = {
        {sslProfile(), "", RoutesNote::suggestionHint},
        {sslProfile(), " \t\n", RoutesNote::suggestionHint},
        {sslProfile(), "10.0.0.0/8", RoutesNote::none},
        {wireGuardProfile(), "", RoutesNote::useAllowedIPs},
        {wireGuardProfile(), "  ", RoutesNote::useAllowedIPs},
        {wireGuardProfile(), "10.0.0.0/8", RoutesNote::overrideAllowedIPs},
    };
    // Each row is taken by value because setSplitRoutes changes the draft and the table is const.
    for (auto c : cases) {
        setSplitRoutes(c.draft, c.routes);
        EXPECT_EQ(routesNote(c.draft), c.note) << c.routes;
    }

    // The configuration text turns an SSL-family draft into WireGuard with empty routes, partial off.
    VPNProfile typed = sslProfile();
    // Setting configuration text on an SSL-family draft replaces its configuration with a
    // WireGuard one whose routes are empty and whose partial routing is off.
    setConfText(typed, "[Interface]\n");
    ASSERT_NE(typed.config.wireguard(), nullptr);
    EXPECT_EQ(*typed.config.wireguard(), (WireGuardConfig{"[Interface]\n", "", false}));
    // The host names have nowhere to go in a WireGuard draft.
    setTunnelDomains(typed, "a.example.com");
    EXPECT_EQ(tunnelDomains(typed), "");
}

// The title has an ellipsis while the saved profile has no commands and none when it has some; a
// WireGuard profile gets no Commands button at all.
TEST(ProfileEditorActionRow, CommandsTitleFollowsTheSavedProfile) {
    VPNProfile none = sslProfile();
    EXPECT_EQ(commandsButtonTitle(none), "Commands…");
    VPNProfile some = sslProfile();
    some.scriptedCommands.push_back(ScriptedCommand{});
    EXPECT_EQ(commandsButtonTitle(some), "Commands");
    EXPECT_EQ(commandsButtonTitle(wireGuardProfile()), std::nullopt);
}

// --- the widget --------------------------------------------------------------------------------------

// The card's side of the editor: the saved profile, the draft and what the actions asked for.
struct CardDouble {
    VPNProfile saved;
    VPNProfile draft;
    // Set from the starting profile's partialEnabled, read from the SSL configuration when there
    // is one and from the WireGuard one otherwise.
    bool splitRoutingOn;
    // Set only after the editor is mounted; cancelEditing dereferences it to repaint.
    ProfileEditor* editor = nullptr;
    // Counts of Cancel and confirmed Delete requests, so a test can check that a dialog left
    // unconfirmed asked for nothing.
    int cancels = 0;
    int deletes = 0;
    // Every blob handed to share, in the order it came, so a test can tell a plain link from one
    // with credentials.
    std::vector<std::string> shared;
    // Read only when host() builds the callbacks: while false the host gives no showQRScanner, and
    // the editor shows its scan button disabled.
    bool scanner = false;

    // The card keeps the reveal state; the editor reads it back on refresh, which is how the card
    // masks both fields again.
    bool passwordRevealed = false;
    bool totpRevealed = false;

    // The saved profile and the draft start as copies of the same profile, so the editor opens
    // with no difference between them and Cancel hidden.
    explicit CardDouble(VPNProfile profile) : saved(profile), draft(profile) {
        const SSLVPNFamilyConfig* ssl = profile.config.sslVPN();
        splitRoutingOn = ssl ? ssl->partialEnabled : profile.config.wireguard()->partialEnabled;
    }

    // Every callback captures this, so the CardDouble has to stay where it is for as long as the
    // editor built from these callbacks is alive.
    ProfileEditor::Host host() {
        ProfileEditor::Host h;
        h.profile = [this]() -> const VPNProfile& { return saved; };
        h.draft = [this]() -> const VPNProfile& { return draft; };
        // The edit is applied to the draft at once, inside the editor's call, so a test can read
        // card.draft right after a key press.
        h.updateDraft = [this](const std::function<void(VPNProfile&)>& edit) { edit(draft); };
        h.splitRoutingOn = [this] { return splitRoutingOn; };
        h.setSplitRoutingOn = [this](bool on) { splitRoutingOn = on; };
        h.passwordRevealed = [this] { return passwordRevealed; };
        h.setPasswordRevealed = [this](bool on) { passwordRevealed = on; };
        h.totpRevealed = [this] { return totpRevealed; };
        h.setTotpRevealed = [this](bool on) { totpRevealed = on; };
        // Mirrors the card's cancel: counts the request, puts the saved profile back as the draft
        // and repaints the editor from it.
        h.cancelEditing = [this] {
            ++cancels;
            draft = saved;
            editor->refresh();
        };
        h.deleteProfile = [this] { ++deletes; };
        // Exports the saved profile, not the draft, and answers at once, so unsaved edits never
        // reach a shared link.
        h.exportLink = [this](bool includeSecrets, std::function<void(TunnelExport::ExportedLinks)> done) {
            done(TunnelExport::exportLinks({saved}, includeSecrets));
        };
        h.share = [this](std::string blob) { shared.push_back(std::move(blob)); };
        // With no scanner the callback stays empty; that is what leaves the editor's scan button
        // disabled.
        if (scanner)
            h.showQRScanner = [] {};
        return h;
    }
};

// Members are built in declaration order: the UI world first, then the card double holding copies
// of the profile, then the editor mounted in that world.
struct EditorFixture {
    UiWorld world;
    CardDouble card;
    ProfileEditor* editor;

    // The default size is large enough for every field to be laid out.
    explicit EditorFixture(VPNProfile profile, QSize size = QSize(404, 760)) : card(std::move(profile)) {
        editor = world.mount(new ProfileEditor(card.host(), &world.choosers()), size);
        // The editor only exists once the host has been built, so the card learns of it
        // afterwards; cancelEditing needs the pointer.
        card.editor = editor;
    }
};

// Polls the top-level widgets until a visible message box shows up and returns the last one found;
// if none appears before waitFor gives up, it returns nullptr, which callers check with ASSERT_NE.
QMessageBox* openAlert() {
    QMessageBox* box = nullptr;
    UiWorld::waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                box = b;
        }
        return box != nullptr;
    });
    return box;
}

// Finds a dialog button by its exact text; nullptr when there is none.
QAbstractButton* buttonOf(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// A default-constructed profile starts with an empty server, username and password, so all three
// labels carry the required marker.
TEST(UiProfileEditor, RequiredMarkersVanishFieldByField) {
    VPNProfile fresh;  // a new profile: empty server, username and password
    EditorFixture f(fresh);
    ProfileEditor* e = f.editor;
    EXPECT_EQ(e->serverLabel()->text(), "Server (required)");
    EXPECT_EQ(e->usernameLabel()->text(), "Username (required)");
    EXPECT_EQ(e->passwordLabel()->text(), "Password (required)");
    // An outlined field is recognised by the "rgba(" its style sheet holds; the sheet is saved so
    // the change can be detected once text is typed.
    EXPECT_TRUE(e->hostField()->styleSheet().contains("rgba(")) << "outlined";
    const QString outlined = e->hostField()->styleSheet();

    // One character in the server field removes only the server's marker; the other two labels
    // keep theirs.
    QTest::keyClicks(e->hostField(), "v");
    EXPECT_EQ(f.card.draft.config.sslVPN()->host, "v");
    EXPECT_EQ(e->serverLabel()->text(), "Server");
    EXPECT_NE(e->hostField()->styleSheet(), outlined);
    EXPECT_EQ(e->usernameLabel()->text(), "Username (required)");
    EXPECT_EQ(e->passwordLabel()->text(), "Password (required)");

    QTest::keyClicks(e->passwordField(), " ");  // one blank counts as a password
    EXPECT_EQ(e->passwordLabel()->text(), "Password");
    EXPECT_EQ(e->usernameLabel()->text(), "Username (required)");
    // Erasing the single blank makes the password empty again, and its marker comes back.
    QTest::keyClick(e->passwordField(), Qt::Key_Backspace);
    EXPECT_EQ(e->passwordLabel()->text(), "Password (required)");

    // The group is never required; a WireGuard draft marks nothing.
    EXPECT_EQ(e->groupField()->placeholderText(), "(optional)");
    // Emitting the combo box's activated signal acts like a user pick and goes through the
    // editor's provider change.
    e->protocolPicker()->activated(e->protocolPicker()->findText("WireGuard"));
    // isVisibleTo(e) checks visibility relative to the editor, so it holds even while no window is
    // shown on screen.
    EXPECT_FALSE(e->sslFields()->isVisibleTo(e));
    EXPECT_TRUE(e->wireGuardSection()->isVisibleTo(e));
}

TEST(UiProfileEditor, PastedLineBreaks) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    QClipboard* clipboard = QGuiApplication::clipboard();

    // The name is cleared first so the paste gives exactly the clipboard text.
    e->nameField()->clear();
    clipboard->setText("a\nb");
    e->nameField()->setFocus();
    e->nameField()->paste();
    // The name field is single-line: the break is dropped and the cursor ends right after the
    // pasted text.
    EXPECT_EQ(e->nameField()->text(), "ab");
    EXPECT_EQ(e->nameField()->cursorPosition(), 2);
    EXPECT_EQ(f.card.draft.name, "ab");

    // A host name pasted with its line feed loses only the line feed.
    e->hostField()->selectAll();
    clipboard->setText("gw.example.com\n");
    e->hostField()->paste();
    EXPECT_EQ(f.card.draft.config.sslVPN()->host, "gw.example.com");

    // Two routes on two lines stay two routes; Return tidies the list.
    e->routesField()->selectAll();
    clipboard->setText("10.0.0.0/8\n192.168.0.0/16");
    e->routesField()->paste();
    // In a list field the break becomes a separator, and the draft gets the same text the field
    // shows.
    EXPECT_EQ(e->routesField()->text(), "10.0.0.0/8, 192.168.0.0/16");
    EXPECT_EQ(f.card.draft.config.sslVPN()->splitRoutes, "10.0.0.0/8, 192.168.0.0/16");
    e->domainsField()->selectAll();
    // Mixed case and a trailing break: the trailing break first leaves ", " behind it, then Return
    // normalises the list, lowering the case and dropping the empty entry.
    clipboard->setText("A.corp.example\nb.corp.example\n");
    e->domainsField()->paste();
    QTest::keyClick(e->domainsField(), Qt::Key_Return);
    EXPECT_EQ(f.card.draft.config.sslVPN()->tunnelDomains, "a.corp.example, b.corp.example");
}

TEST(UiProfileEditor, ProviderPickerAndPort) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    QComboBox* picker = e->protocolPicker();
    // The picker's order matters below: the tests pick by index, so 1 is WireGuard and 3 is
    // Fortinet.
    ASSERT_EQ(picker->count(), 4);
    EXPECT_EQ(picker->itemText(0), "AnyConnect");
    EXPECT_EQ(picker->itemText(1), "WireGuard");
    EXPECT_EQ(picker->itemText(2), "GlobalProtect");
    EXPECT_EQ(picker->itemText(3), "Fortinet");
    EXPECT_FALSE(e->experimentalNote()->isVisibleTo(e));
    EXPECT_EQ(e->portField()->text(), "8443");

    // Emitting activated with index 3 switches to Fortinet; the filled SSL configuration stays
    // whole and the experimental note appears.
    picker->activated(3);
    EXPECT_EQ(f.card.draft.provider, ProviderType::fortinet);
    EXPECT_EQ(*f.card.draft.config.sslVPN(), *f.card.saved.config.sslVPN());
    EXPECT_TRUE(e->experimentalNote()->isVisibleTo(e));
    EXPECT_TRUE(e->experimentalNoteText()->text().startsWith("Fortinet support is experimental"));

    // Emptying the port shows the placeholder and means 443; typing 443 does the same.
    e->portField()->selectAll();
    // Emptying the field stores the default port 443.
    QTest::keyClick(e->portField(), Qt::Key_Backspace);
    EXPECT_EQ(f.card.draft.config.sslVPN()->port, 443);
    // The field was never given focus here, and the rewrite to the rule's form shows right after
    // each key: "44" stays as typed, adding "3" makes 443, which is shown as the empty
    // placeholder.
    QTest::keyClicks(e->portField(), "44");
    EXPECT_EQ(e->portField()->text(), "44");
    QTest::keyClicks(e->portField(), "3");
    EXPECT_EQ(e->portField()->text(), "");
    EXPECT_EQ(e->portField()->placeholderText(), "443");
    // "0" typed into the empty field is clamped to 1, and 1 is shown.
    QTest::keyClicks(e->portField(), "0");
    EXPECT_EQ(e->portField()->text(), "1");

    // Through WireGuard and back: an empty SSL configuration; the routing switch shows each fresh
    // configuration's own default (full for WireGuard, partial for the SSL kinds).
    picker->activated(1);
    EXPECT_TRUE(e->wireGuardSection()->isVisibleTo(e));
    EXPECT_FALSE(e->domainsField()->isVisibleTo(e));
    EXPECT_EQ(e->routesField()->placeholderText(), "(blank → use AllowedIPs from conf)");
    EXPECT_FALSE(e->partialToggle()->isChecked());
    EXPECT_TRUE(e->fullVPNNote()->isVisibleTo(e));
    // Back to index 0: the SSL configuration is a fresh default one, so the server is empty and
    // required again.
    picker->activated(0);
    EXPECT_TRUE(e->partialToggle()->isChecked());
    EXPECT_EQ(*f.card.draft.config.sslVPN(), SSLVPNFamilyConfig{});
    EXPECT_EQ(e->hostField()->text(), "");
    EXPECT_EQ(e->serverLabel()->text(), "Server (required)");
    EXPECT_FALSE(e->experimentalNote()->isVisibleTo(e));
}

// Typing into a field is never rewritten under the cursor: the port field shows its rule's form
// (443 as the placeholder, a clamped number) only once the focus has left it.
TEST(UiProfileEditor, AFieldBeingTypedInIsNotRewrittenUntilTheFocusLeaves) {
    // Each row is the text typed key by key into the focused field, the port stored after the last
    // key and the text shown once focus moves away. While the field has focus its text is kept
    // exactly as typed, yet the draft's port follows the rule from the first key; "8a4" stays on
    // screen until focus leaves and is stored as 84.
    const struct {
        const char* typed;
        int64_t port;
        const char* shownAfter;
    } cases[] = {
        {"4433", 4433, "4433"},
        {"4430", 4430, "4430"},
        {"443", 443, ""},
        {"0", 1, "1"},
        {"70000", 65535, "65535"},
        {"8a4", 84, "84"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // A new fixture per row, so each starts from the filled profile's port 8443 with nothing
        // typed.
        EditorFixture f(sslProfile());
        ProfileEditor* e = f.editor;
        e->portField()->setFocus();
        // Focus reaches the widget through the event loop, so the test waits for it before typing.
        ASSERT_TRUE(UiWorld::waitFor([&] { return e->portField()->hasFocus(); }));
        e->portField()->selectAll();
        QTest::keyClick(e->portField(), Qt::Key_Backspace);
        // One key per call, so the field's text-change handling runs after every character as it
        // does when a user types.
        for (const char* key = c.typed; *key; ++key)
            QTest::keyClicks(e->portField(), QString(QChar(*key)));
        EXPECT_EQ(e->portField()->text(), c.typed) << "rewritten while typed";
        EXPECT_EQ(f.card.draft.config.sslVPN()->port, c.port);

        // Moving focus to the name field is what lets the port field show the rule's form; the
        // stored port does not change.
        e->nameField()->setFocus();
        ASSERT_TRUE(UiWorld::waitFor([&] { return e->nameField()->hasFocus(); }));
        EXPECT_EQ(e->portField()->text(), c.shownAfter);
        EXPECT_EQ(f.card.draft.config.sslVPN()->port, c.port);
    }
}

TEST(UiProfileEditor, PasswordAndSecretReveal) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    // Both secret fields start masked; each reveal button flips its field's echo mode through the
    // card's reveal flags and swaps its tooltip between Show and Hide.
    EXPECT_EQ(e->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(e->passwordRevealButton()->toolTip(), "Show");
    e->passwordRevealButton()->click();
    EXPECT_EQ(e->passwordField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(e->passwordRevealButton()->toolTip(), "Hide");
    e->totpRevealButton()->click();
    EXPECT_EQ(e->totpField()->echoMode(), QLineEdit::Normal);
    // The card masks both again when it expands.
    f.card.passwordRevealed = false;
    f.card.totpRevealed = false;
    e->refresh();
    EXPECT_EQ(e->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(e->totpField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(e->totpRevealButton()->toolTip(), "Show");
}

TEST(UiProfileEditor, SecretFieldMessagesAndScanButton) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    // A well-formed secret shows the neutral help text and no warning icon.
    EXPECT_TRUE(e->totpMessage()->text().startsWith("Optional. The long seed"));
    EXPECT_FALSE(e->totpWarningIcon()->isVisibleTo(e));

    e->totpField()->selectAll();
    QTest::keyClicks(e->totpField(), "123456");
    EXPECT_TRUE(e->totpMessage()->text().startsWith("This looks like a one-time code"));
    EXPECT_TRUE(e->totpWarningIcon()->isVisibleTo(e));
    // Appending "://" to "123456" leaves text that is neither a code nor base32, so the message
    // switches to the not-a-secret wording.
    QTest::keyClicks(e->totpField(), "://");
    EXPECT_TRUE(e->totpMessage()->text().startsWith("This can't be a TOTP secret"));
    e->totpField()->selectAll();
    // A single base32 character is too short for one key byte, which gives the too-short message.
    QTest::keyClicks(e->totpField(), "J");
    EXPECT_TRUE(e->totpMessage()->text().startsWith("This is too short to be a TOTP secret"));
    EXPECT_TRUE(e->totpWarningIcon()->isVisibleTo(e));

    // The editor's own applyPickedAccount updates both the field and the draft with the prefixed
    // secret, and the warning goes.
    e->applyPickedAccount("JBSWY3DP");
    EXPECT_EQ(e->totpField()->text(), "base32:JBSWY3DP");
    EXPECT_EQ(f.card.draft.config.sslVPN()->totpSecret, "base32:JBSWY3DP");
    EXPECT_FALSE(e->totpWarningIcon()->isVisibleTo(e));

    // Without a scanner the button is there, disabled, with its tooltip.
    EXPECT_TRUE(e->scanButton()->isVisibleTo(e));
    EXPECT_FALSE(e->scanButton()->isEnabled());
    EXPECT_EQ(e->scanButton()->toolTip(), "Scan a TOTP QR code with the camera");
    EXPECT_EQ(e->totpHelpButton()->toolTip(), "How does this work?");
    // The help popup is created on the first click and shown through the event loop, hence the
    // wait.
    e->totpHelpButton()->click();
    ASSERT_NE(e->totpHelpPopup(), nullptr);
    EXPECT_TRUE(UiWorld::waitFor([&] { return e->totpHelpPopup()->isVisible(); }));
    // From the editor the help points at the QR button beside the field.
    EXPECT_TRUE(testing::ui::visibleTexts(e->totpHelpPopup())
                    .join("\n")
                    .contains("Use the QR button next to this field to scan it and import it automatically."));
}

TEST(UiProfileEditor, RoutingToggleAndWireGuardText) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    // The filled profile's routes are non-empty, so the partial box is shown and the note row is
    // not.
    EXPECT_TRUE(e->partialBox()->isVisibleTo(e));
    EXPECT_FALSE(e->routesNoteRow()->isVisibleTo(e));  // networks filled
    // Switching partial off tells the card, clears routes and host names and swaps the partial box
    // for the full-VPN note.
    e->partialToggle()->click();
    EXPECT_FALSE(f.card.splitRoutingOn);
    EXPECT_EQ(f.card.draft.config.sslVPN()->splitRoutes, "");
    EXPECT_EQ(f.card.draft.config.sslVPN()->tunnelDomains, "");
    EXPECT_FALSE(e->partialBox()->isVisibleTo(e));
    EXPECT_TRUE(e->fullVPNNote()->isVisibleTo(e));
    // Back on, the routes field is empty, so the suggestion hint shows.
    e->partialToggle()->click();
    EXPECT_TRUE(e->partialBox()->isVisibleTo(e));
    EXPECT_EQ(e->routesField()->text(), "");
    EXPECT_TRUE(e->routesNoteLabel()->text().startsWith("Suggest subnets from VPN server hints"));

    // A WireGuard draft: the configuration keeps its line breaks.
    e->protocolPicker()->activated(1);
    const QString conf = "[Interface]\nPrivateKey = abc\n\n[Peer]\nEndpoint = 198.18.0.1:51820\n";
    // The configuration text is stored exactly as typed, line breaks included; single-line break
    // rules do not apply to it.
    e->confTextField()->setPlainText(conf);
    EXPECT_EQ(f.card.draft.config.wireguard()->confText, utf8(conf));
    EXPECT_EQ(e->routesNoteLabel()->text(), "Use AllowedIPs as written in the WireGuard configuration.");
    // Typing a route switches the note from using AllowedIPs to overriding them.
    QTest::keyClicks(e->routesField(), "10.1.2.3");
    EXPECT_EQ(e->routesNoteLabel()->text(), "Override AllowedIPs in the conf for partial VPN routing");
    // Return normalises the route to "/32" and leaves the configuration text as it was.
    QTest::keyClick(e->routesField(), Qt::Key_Return);
    EXPECT_EQ(f.card.draft.config.wireguard()->splitRoutes, "10.1.2.3/32");
    EXPECT_EQ(f.card.draft.config.wireguard()->confText, utf8(conf));
    // The configuration editor's height is checked to stay within a range rather than an exact
    // size.
    EXPECT_GE(e->confTextField()->height(), 140);
    EXPECT_LE(e->confTextField()->height(), 220);
}

TEST(UiProfileEditor, CancelShowsOnlyWhileTheDraftDiffers) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    // Cancel appears only while the draft differs from the saved profile: typing a character shows
    // it and erasing it hides it again.
    EXPECT_FALSE(e->cancelButton()->isVisibleTo(e));
    QTest::keyClicks(e->nameField(), "x");
    EXPECT_TRUE(e->cancelButton()->isVisibleTo(e));
    QTest::keyClick(e->nameField(), Qt::Key_Backspace);
    EXPECT_FALSE(e->cancelButton()->isVisibleTo(e));

    // Cancel brings back a removed certificate.
    e->certificateRemoveButton()->click();
    EXPECT_EQ(e->certificateNameLabel()->text(), "None");
    EXPECT_EQ(e->certificateImportButton()->text(), "Import .p12…");
    EXPECT_FALSE(e->certificateRemoveButton()->isVisibleTo(e));
    // Cancel goes through CardDouble::cancelEditing, which restores the saved draft and refreshes,
    // so the certificate row shows the saved file again.
    e->cancelButton()->click();
    EXPECT_EQ(f.card.cancels, 1);
    EXPECT_EQ(e->certificateNameLabel()->text(), "alice.p12");
    EXPECT_EQ(e->certificateImportButton()->text(), "Replace…");
}

TEST(UiProfileEditor, CommandsButtonFollowsTheSavedProfile) {
    VPNProfile saved = wireGuardProfile();
    EditorFixture f(saved);
    ProfileEditor* e = f.editor;
    // A saved WireGuard profile gets no Commands button.
    EXPECT_FALSE(e->commandsButton()->isVisibleTo(e));
    // Switching the draft to an SSL family doesn't bring it: the saved provider counts.
    e->protocolPicker()->activated(0);
    EXPECT_FALSE(e->commandsButton()->isVisibleTo(e));
    // Once the saved profile is SSL-family and the editor refreshes, the button shows with the
    // ellipsis, as no commands are saved.
    f.card.saved = sslProfile();
    e->refresh();
    EXPECT_TRUE(e->commandsButton()->isVisibleTo(e));
    EXPECT_EQ(e->commandsButton()->text(), "Commands…");
    EXPECT_EQ(e->commandsButton()->toolTip(), "Set up commands to run through this VPN");
}

TEST(UiProfileEditor, DeleteAsksFirst) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    EXPECT_EQ(e->deleteButton()->toolTip(), "Delete this connection");

    // Delete opens a confirmation first; nothing is deleted while the box is open.
    e->deleteButton()->click();
    QMessageBox* box = openAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(f.card.deletes, 0);
    EXPECT_EQ(box->text(), "Delete “Office”?");
    buttonOf(box, "Cancel")->click();
    // Let any queued events run, so a delete sent by mistake after Cancel would have counted
    // before the check.
    UiWorld::settle();
    EXPECT_EQ(f.card.deletes, 0);

    e->deleteButton()->click();
    box = openAlert();
    ASSERT_NE(box, nullptr);
    // Confirming asks the card once; the count is waited for because the answer may come through
    // the event loop.
    buttonOf(box, "Delete")->click();
    EXPECT_TRUE(UiWorld::waitFor([&] { return f.card.deletes == 1; }));
}

TEST(UiProfileEditor, ShareGivesTheSavedProfileWithOrWithoutCredentials) {
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    f.world.manager();  // its secret store holds the saved password
    // The saved password is stored under "pwd-" followed by the saved profile's id.
    ASSERT_TRUE(KeychainHelper::save("stored-pw", "pwd-" + f.card.saved.id.text()).isOk());
    QTest::keyClicks(e->nameField(), " (edited)");  // not saved: the link gives the saved name

    // Plain share and export with credentials each hand one blob to the card, in this order, so
    // shared[0] has no password and shared[1] has the stored one.
    e->shareAction()->trigger();
    e->exportWithCredentialsAction()->trigger();
    ASSERT_EQ(f.card.shared.size(), 2u);
    const VPNProfile plain = TunnelExport::parseImportURL(f.card.shared[0]);
    const VPNProfile full = TunnelExport::parseImportURL(f.card.shared[1]);
    EXPECT_EQ(plain.name, "Office");
    EXPECT_EQ(plain.config.sslVPN()->password, "");
    EXPECT_EQ(full.config.sslVPN()->password, "stored-pw");
    // The plain link holds no line break.
    EXPECT_EQ(f.card.shared[0].find('\n'), std::string::npos);
    EXPECT_EQ(e->exportButton()->toolTip(), "Export this connection");
}

// The card's Export with credentials while the keyring takes calls and answers none: the click
// returns without a keyring call of its own; the sheet comes with the stored password once the
// keyring answers.
TEST(UiProfileEditorInCard, ExportWithCredentialsWaitsForTheKeyringOffTheMainThread) {
    UiWorld world;
    VPNManager& vpn = world.manager();
    // The profile is stored through the manager first, so it has an id and its password can be
    // saved under it.
    const VPNProfile profile = vpn.addProfiles({sslProfile()}).front();
    vpn.clearNewlyImportedProfileID();
    ASSERT_TRUE(KeychainHelper::save("stored-pw", "pwd-" + profile.id.text()).isOk());
    UiWorld::settle();
    auto* card = world.mount(new ProfileCard(vpn, profile, nullptr, &world.choosers()), QSize(440, 800));
    ProfileEditor* e = card->editor();
    ASSERT_NE(e, nullptr);
    card->state().toggleExpanded();
    // Each piece of keyring work is held in this vector rather than run, so the test can see what
    // the click did before the keyring answers.
    std::vector<std::function<void()>> held;
    world.managerWorld().runSecretWork = [&](std::function<void()> work) { held.push_back(std::move(work)); };
    // The keyring's call count before the click, to show the click made no keyring call of its
    // own.
    const auto callsBefore = world.managerWorld().secrets->calls();

    e->exportWithCredentialsAction()->trigger();
    UiWorld::settle();
    EXPECT_EQ(world.managerWorld().secrets->calls(), callsBefore) << "a keyring call on the main thread";
    // With the keyring held, no share text exists yet.
    EXPECT_FALSE(card->state().shareBlob().has_value());

    // Work sent from now on runs at once; then the one held piece runs, as the keyring answering
    // would.
    world.managerWorld().runSecretWork = [](std::function<void()> work) { work(); };
    ASSERT_EQ(held.size(), 1u);
    held.front()();
    // The share text arrives through the event loop and carries the stored password.
    ASSERT_TRUE(UiWorld::waitFor([&] { return card->state().shareBlob().has_value(); }));
    EXPECT_EQ(TunnelExport::parseImportURL(*card->state().shareBlob()).config.sslVPN()->password, "stored-pw");
    ASSERT_NE(e->shareSheet(), nullptr);
    // Closing the sheet clears the card's share text.
    e->shareSheet()->closeButton()->click();
    UiWorld::settle();
}

// The editor in its card, over the real connection manager.
TEST(UiProfileEditorInCard, CancelRevealAndDelete) {
    UiWorld world;
    VPNManager& vpn = world.manager();
    const VPNProfile profile = vpn.addProfiles({sslProfile()}).front();
    vpn.clearNewlyImportedProfileID();
    UiWorld::settle();
    auto* card = world.mount(new ProfileCard(vpn, profile, nullptr, &world.choosers()), QSize(440, 800));
    ProfileEditor* e = card->editor();
    ASSERT_NE(e, nullptr);
    // The card's host focus target is the editor's own host field.
    EXPECT_EQ(card->focusTarget(ProfileCardState::Field::host), e->hostField());
    // The card starts collapsed, so its editor is hidden until it expands.
    EXPECT_FALSE(e->isVisible());

    card->state().toggleExpanded();
    ASSERT_TRUE(e->isVisible());
    EXPECT_EQ(e->nameField()->text(), "Office");

    // Revealed, collapsed, expanded again: masked.
    e->passwordRevealButton()->click();
    EXPECT_EQ(e->passwordField()->echoMode(), QLineEdit::Normal);
    // Collapsing and expanding again masks the password even though it was revealed.
    card->state().toggleExpanded();
    card->state().toggleExpanded();
    EXPECT_EQ(e->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(e->passwordRevealButton()->toolTip(), "Show");

    // Cancel drops the edits and collapses without saving, even a switched routing default.
    QTest::keyClicks(e->nameField(), " 2");
    // The routing switch is flipped too, so Cancel must also put the card's routing state back.
    e->partialToggle()->click();
    ASSERT_TRUE(e->cancelButton()->isVisible());
    e->cancelButton()->click();
    // Cancel collapses the card and leaves the draft equal to the saved profile, with nothing
    // written to the manager.
    EXPECT_FALSE(card->state().isExpanded());
    EXPECT_EQ(card->state().draft(), card->state().profile());
    EXPECT_EQ(card->state().splitRoutingOn(), profile.config.sslVPN()->partialEnabled);
    UiWorld::settle();
    // After events settle, the manager still holds one profile under its saved name.
    ASSERT_EQ(vpn.profiles().size(), 1u);
    EXPECT_EQ(vpn.profiles().front().name, "Office");

    // Share shows the saved profile's link in the share sheet; closing it clears the card's text.
    card->state().toggleExpanded();
    // Share puts the saved profile's link into the card's state and shows it in the sheet.
    e->shareAction()->trigger();
    ASSERT_NE(e->shareSheet(), nullptr);
    ASSERT_TRUE(card->state().shareBlob().has_value());
    EXPECT_EQ(TunnelExport::parseImportURL(*card->state().shareBlob()).name, "Office");
    EXPECT_EQ(e->shareSheet()->blob(), qs(*card->state().shareBlob()));
    e->shareSheet()->closeButton()->click();
    // Closing the sheet clears the card's share text through the event loop.
    EXPECT_TRUE(UiWorld::waitFor([&] { return !card->state().shareBlob().has_value(); }));
    card->state().toggleExpanded();

    // Delete asks; confirmed, the manager drops the profile.
    card->state().toggleExpanded();
    e->deleteButton()->click();
    QMessageBox* box = openAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(vpn.profiles().size(), 1u);
    buttonOf(box, "Delete")->click();
    // Confirmed deletion reaches the manager, which ends up with no profiles.
    EXPECT_TRUE(UiWorld::waitFor([&] { return vpn.profiles().empty(); }));
}

// After a change of protocol the routing switch shows what the save stores, whichever way the
// change goes and whatever the old profile's default was: a switch showing full VPN over a profile
// saved partial sends traffic the user believes forced through the tunnel past it.
TEST(UiProfileEditorInCard, TheRoutingSwitchShowsWhatASaveStoresAfterEveryProtocolChange) {
    UiWorld world;
    VPNManager& vpn = world.manager();
    // Every pair of providers, each starting from a profile saved with partial routing off and on.
    for (ProviderType from : allProviderTypes) {
        for (ProviderType to : allProviderTypes) {
            for (bool partial : {false, true}) {
                SCOPED_TRACE(std::string(providerDisplayName(from)) + " → " + std::string(providerDisplayName(to)) +
                             (partial ? ", saved partial" : ", saved full"));
                // A WireGuard start uses the WireGuard profile; any other provider uses the filled
                // SSL profile under that provider, then partialEnabled is set for this run.
                VPNProfile start = from == ProviderType::wireguard ? wireGuardProfile() : sslProfile(from);
                if (auto* ssl = start.config.sslVPN())
                    ssl->partialEnabled = partial;
                else
                    start.config.wireguard()->partialEnabled = partial;
                // Stored through the manager, so it has an id that the saved copy can be found by
                // after collapsing.
                const VPNProfile profile = vpn.addProfiles({start}).front();
                vpn.clearNewlyImportedProfileID();
                UiWorld::settle();
                auto* card = world.mount(new ProfileCard(vpn, profile, nullptr, &world.choosers()), QSize(440, 800));
                ProfileEditor* e = card->editor();
                card->state().toggleExpanded();
                // On expanding, the switch shows what the profile was saved with.
                ASSERT_EQ(e->partialToggle()->isChecked(), partial);

                // The picker's items carry the provider as int data, so the target is found by
                // data rather than by index.
                e->protocolPicker()->activated(e->protocolPicker()->findData(int(to)));
                // A configuration made fresh by the change needs its server or text before it saves.
                if (to == ProviderType::wireguard && confText(card->state().draft()).empty())
                    e->confTextField()->setPlainText("[Interface]\nPrivateKey = x\n");
                else if (to != ProviderType::wireguard && e->hostField()->text().isEmpty())
                    QTest::keyClicks(e->hostField(), "gw.example.com");
                // Whatever the switch shows must match the box and note shown, the draft and the
                // profile saved by collapsing.
                const bool shown = e->partialToggle()->isChecked();
                EXPECT_EQ(e->partialBox()->isVisibleTo(e), shown);
                EXPECT_EQ(e->fullVPNNote()->isVisibleTo(e), !shown);
                EXPECT_EQ(partialEnabled(card->state().draft()), shown) << "the draft";

                card->state().toggleExpanded();  // collapsing saves
                UiWorld::settle();
                const auto saved = std::find_if(vpn.profiles().begin(), vpn.profiles().end(),
                                                [&](const VPNProfile& p) { return p.id == profile.id; });
                ASSERT_NE(saved, vpn.profiles().end());
                EXPECT_EQ(saved->provider, to);
                EXPECT_EQ(partialEnabled(*saved), shown) << "the saved profile";
                // The fresh configuration's own default: partial for the SSL kinds, full for WireGuard.
                const bool kindChanged = (from == ProviderType::wireguard) != (to == ProviderType::wireguard);
                if (kindChanged)
                    EXPECT_EQ(shown, to != ProviderType::wireguard);
                else
                    EXPECT_EQ(shown, partial);
                // The card is hidden and the profile deleted, so the next run starts with no
                // profiles in the manager.
                card->hide();
                vpn.deleteProfile(profile.id);
                UiWorld::settle();
            }
        }
    }
}

// --- client certificate ------------------------------------------------------------------------------

// PKCS#12 files made with the openssl tool: a key and certificate under "pw", the same without a
// password, a certificate without its key, and a file cut short.
class CertificateFiles {
public:
    // Runs the openssl command-line tool in a temporary directory: a self-signed P-256 key and
    // certificate, exported with password "pw", with an empty password and without the key. The
    // fourth file is the first half of client.p12, which cannot be parsed.
    CertificateFiles() {
        const QString d = dir_.path();
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/k.pem",
             "-out", d + "/c.pem", "-subj", "/CN=alice", "-days", "2"});
        run({"pkcs12", "-export", "-inkey", d + "/k.pem", "-in", d + "/c.pem", "-out", path("client.p12"), "-passout",
             "pass:pw"});
        run({"pkcs12", "-export", "-inkey", d + "/k.pem", "-in", d + "/c.pem", "-out", path("open.p12"), "-passout",
             "pass:"});
        run({"pkcs12", "-export", "-nokeys", "-in", d + "/c.pem", "-out", path("nokey.p12"), "-passout", "pass:pw"});
        // The broken bundle is client.p12 cut to half its size.
        QFile whole(path("client.p12"));
        whole.open(QIODevice::ReadOnly);
        const QByteArray bytes = whole.readAll();
        QFile cut(path("broken.p12"));
        cut.open(QIODevice::WriteOnly);
        cut.write(bytes.left(bytes.size() / 2));
    }

    // Full path of a file inside the temporary directory.
    QString path(const QString& name) const { return dir_.path() + "/" + name; }
    // The file's bytes in base64, the form in which the draft stores an attached bundle.
    QByteArray base64(const QString& name) const {
        QFile f(path(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll().toBase64();
    }

private:
    // Waits up to thirty seconds for the tool; a failed ASSERT here returns from this helper only,
    // but still marks the running test as failed, and the tool's error output is attached to the
    // message.
    void run(const QStringList& args) {
        QProcess p;
        p.start("openssl", args);
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // The temporary directory and every file made in it are removed when the object is destroyed.
    QTemporaryDir dir_;
};

TEST(UiProfileEditor, CertificateImport) {
    CertificateFiles files;
    // A default profile starts with an SSL-family configuration with no certificate attached.
    EditorFixture f(VPNProfile{});
    ProfileEditor* e = f.editor;
    auto& choosers = f.world.choosers();
    // Reads the draft's SSL configuration fresh on each call, since the draft changes as the
    // import goes on.
    const auto& ssl = [&] { return *f.card.draft.config.sslVPN(); };
    EXPECT_EQ(e->certificateNameLabel()->text(), "None");
    EXPECT_EQ(e->certificateImportButton()->text(), "Import .p12…");

    // The choosers answer requests in the order queued: the file dialog takes the path and the
    // password prompt takes "pw".
    choosers.queueFile(files.path("client.p12"));
    choosers.queueText(QString("pw"));
    e->certificateImportButton()->click();
    ASSERT_EQ(choosers.fileRequests().size(), 1u);
    EXPECT_EQ(choosers.fileRequests()[0].title, "Choose a client certificate (.p12)");
    EXPECT_EQ(choosers.fileRequests()[0].nameFilters, QStringList{"PKCS#12 (*.p12 *.pfx)"});
    ASSERT_EQ(choosers.textRequests().size(), 1u);
    EXPECT_EQ(choosers.textRequests()[0].title, "Certificate password");
    EXPECT_EQ(choosers.textRequests()[0].message, "Enter the password for client.p12. Leave blank if it has none.");
    EXPECT_TRUE(choosers.textRequests()[0].secret);
    EXPECT_EQ(choosers.textRequests()[0].acceptLabel, "Import");
    // The bundle is read off the window's thread: the click returns before it is attached, and
    // until then the row says that it is reading it (not "None"), with a busy sign, and takes no
    // second import.
    EXPECT_EQ(ssl().clientCertName, "");
    // The busy bar is found by its object name.
    const auto* busy = e->findChild<QProgressBar*>(QStringLiteral("certificateBusy"));
    // Checks the row while a bundle is being read: the name says what is read, the bar is
    // indeterminate, import is disabled and Remove is hidden.
    const auto reading = [&](const QString& name) {
        EXPECT_EQ(e->certificateNameLabel()->text(), QStringLiteral("Reading %1…").arg(name));
        ASSERT_NE(busy, nullptr);
        EXPECT_TRUE(busy->isVisibleTo(e));
        EXPECT_EQ(busy->maximum(), 0) << "a busy sign, not a measure";
        EXPECT_FALSE(e->certificateImportButton()->isEnabled());
        EXPECT_FALSE(e->certificateRemoveButton()->isVisibleTo(e));
    };
    reading(QStringLiteral("client.p12"));
    // The bundle is attached off the window's thread, so the test waits for the name to reach the
    // draft.
    ASSERT_TRUE(UiWorld::waitFor([&] { return !ssl().clientCertName.empty(); }));
    EXPECT_FALSE(busy->isVisibleTo(e));
    EXPECT_TRUE(e->certificateImportButton()->isEnabled());
    EXPECT_EQ(ssl().clientCertName, "client.p12");
    // The stored bundle is the file's bytes in base64.
    EXPECT_EQ(ssl().clientCertP12, files.base64("client.p12").toStdString());
    EXPECT_EQ(ssl().clientCertPassword, "pw");
    EXPECT_EQ(e->certificateNameLabel()->text(), "client.p12");
    EXPECT_EQ(e->certificateImportButton()->text(), "Replace…");
    EXPECT_TRUE(e->certificateRemoveButton()->isVisibleTo(e));

    // Each refusal tells why and keeps the attached certificate.
    const VPNProfile attached = f.card.draft;
    const struct {
        const char* file;
        const char* password;
        const char* title;
    } refusals[] = {
        {"client.p12", "wrong", "Wrong certificate password"},
        {"broken.p12", "pw", "Not a .p12 certificate"},
        {"nokey.p12", "pw", "No private key in the certificate"},
    };
    // Each refusal shows a titled alert naming the file; after it is dismissed, the draft equals
    // the snapshot.
    for (const auto& r : refusals) {
        choosers.queueFile(files.path(r.file));
        choosers.queueText(QString(r.password));
        e->certificateImportButton()->click();
        reading(QString::fromUtf8(r.file));
        QMessageBox* box = openAlert();
        ASSERT_NE(box, nullptr) << r.file;
        EXPECT_EQ(e->certificateNameLabel()->text(), QStringLiteral("client.p12")) << "the attached one again";
        EXPECT_FALSE(busy->isVisibleTo(e));
        EXPECT_TRUE(e->certificateImportButton()->isEnabled());
        EXPECT_EQ(box->text(), r.title) << r.file;
        EXPECT_TRUE(box->informativeText().startsWith(QString(r.file)) ||
                    box->informativeText().contains(QString(r.file)))
            << r.file;
        // Dismiss with the box's first button and wait for it to close before the next import.
        box->buttons().value(0)->click();
        UiWorld::waitFor([&] { return !box->isVisible(); });
        EXPECT_EQ(f.card.draft, attached) << r.file;
    }

    // Cancelling the password prompt, or the file dialog, changes nothing.
    choosers.queueFile(files.path("open.p12"));
    choosers.queueText(std::nullopt);
    e->certificateImportButton()->click();
    e->certificateImportButton()->click();  // nothing queued: the file dialog is cancelled
    EXPECT_EQ(f.card.draft, attached);

    // Replacing with a blank password replaces all three fields.
    choosers.queueFile(files.path("open.p12"));
    // An empty, non-null answer is a blank password, which opens open.p12.
    choosers.queueText(QString());
    e->certificateImportButton()->click();
    ASSERT_TRUE(UiWorld::waitFor([&] { return ssl().clientCertName == "open.p12"; }));
    EXPECT_EQ(ssl().clientCertP12, files.base64("open.p12").toStdString());
    EXPECT_EQ(ssl().clientCertPassword, "");

    // Remove clears the name, the bundle and its password together.
    e->certificateRemoveButton()->click();
    EXPECT_EQ(ssl().clientCertName, "");
    EXPECT_EQ(ssl().clientCertP12, "");
    EXPECT_EQ(ssl().clientCertPassword, "");
    EXPECT_EQ(e->certificateNameLabel()->text(), "None");
}

// Files past 1 MiB are not read at all; a bundle whose key derivations ask for more work than tirko
// allows is refused at once, saying how to export it so that it opens (in two steps, as OpenSSL 3
// reads an older tool's bundle only with -legacy); one whose key tirko does not take (wider than any
// in use, or an elliptic-curve key that spells out its curve, as `openssl pkcs12 -export` writes it
// from such a key) is refused as a key not supported. Either way the attached certificate stays.
TEST(UiProfileEditor, CertificateFilesPastTheLimitsAreRefused) {
    // All crafted files go into one temporary directory; write returns the path it wrote.
    QTemporaryDir dir;
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.path() + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return dir.path() + "/" + name;
    };
    const auto& pki = testing::TestPKI::shared();
    // A valid bundle rewritten with a key-derivation iteration count of 2,147,483,647.
    const std::string slow = testing::withPKCS12Iterations(pki.clientP12Modern, testing::TestPKI::clientPassphrase,
                                                           {.key = 2147483647});
    // A DSA key one bit wider than kMaxDSAKeyBits, wrapped with a single MAC iteration.
    const std::string wide = testing::makePKCS12WithKey(
        testing::craftedDSAKey(kMaxDSAKeyBits + 1),
        {.passphrase = testing::TestPKI::clientPassphrase, .issuer = &pki.ca, .macIterations = 1});
    // As an older tool exports it when asked for many iterations: each derivation is cheap enough,
    // all of them together are not.
    const std::string legacy = testing::makePKCS12Base64(pki.client, &pki.ca, testing::TestPKI::clientPassphrase,
                                                         testing::PKCS12Encryption::legacy, true, 900'000);
    // An elliptic-curve key written with its curve's parameters spelled out rather than named.
    const std::string explicitCurve = testing::makePKCS12WithKey(
        testing::explicitCurveKey(true), {.shrouded = true, .passphrase = testing::TestPKI::clientPassphrase,
                                          .issuer = &pki.ca, .iterations = 2048, .macIterations = 2048});
    // The expected text for a bundle too costly to open: the file name as shown, then the same
    // name as typed into a shell in the two suggested commands.
    const auto costly = [](const char* file, const char* asTyped) {
        return std::string(file) +
               " needs more key-derivation work to open than tirko allows: it was exported with too many "
               "iterations. Export it again with fewer, in a terminal:\n\n"
               "openssl pkcs12 -legacy -in " + asTyped + " -nodes -out tmp.pem\n"
               "openssl pkcs12 -export -in tmp.pem -out new.p12 -iter 2048\n\n"
               "The first asks for this certificate's password, the second for the new file's. Then delete tmp.pem, "
               "which holds the private key unprotected, and import new.p12. The client certificate was not changed.";
    };
    // The expected text for a key of an unsupported type or size.
    const auto unsupported = [](const char* file) {
        return "The private key in " + std::string(file) +
               " is of a type or size tirko doesn't support. tirko takes RSA keys of up to 16,384 bits, DSA, "
               "Ed25519 and Ed448 keys, and elliptic-curve keys that name their curve (such as P-256) rather than "
               "spell out its numbers. The client certificate was not changed.";
    };
    // Each row is a label, the file, whether a password is asked, and the alert's title and text.
    // A file one byte past kMaxCertificateFileBytes is refused before any password prompt; one of
    // exactly that size is read after the prompt and then found unreadable. The name with an
    // apostrophe is quoted for the shell by wrapping it in single quotes and writing each
    // apostrophe as '\'', which gives 'Alice'\''s legacy.p12'.
    const struct {
        const char* name;
        QString path;
        bool asksPassword;
        const char* title;
        std::string message;
    } cases[] = {
        {"one byte past 1 MiB", write("big.p12", QByteArray(kMaxCertificateFileBytes + 1, 'x')), false,
         "Not a .p12 certificate",
         "big.p12 is too large to be a .p12 file (certificate + private key). The client certificate was not changed."},
        {"exactly 1 MiB, read and found unreadable", write("mib.p12", QByteArray(kMaxCertificateFileBytes, 'x')), true,
         "Not a .p12 certificate",
         "mib.p12 can't be read as a .p12 file (certificate + private key). The client certificate was not changed."},
        {"iteration counts past the bound", write("slow.p12", QByteArray::fromBase64(QByteArray::fromStdString(slow))),
         true, "Certificate too costly to open", costly("slow.p12", "slow.p12")},
        {"a legacy bundle of 900,000 iterations, its name quoted for the shell",
         write("Alice's legacy.p12", QByteArray::fromBase64(QByteArray::fromStdString(legacy))), true,
         "Certificate too costly to open", costly("Alice's legacy.p12", "'Alice'\\''s legacy.p12'")},
        {"a key wider than any in use", write("wide.p12", QByteArray::fromBase64(QByteArray::fromStdString(wide))), true,
         "Certificate key not supported", unsupported("wide.p12")},
        {"an elliptic-curve key that spells out its curve",
         write("explicit.p12", QByteArray::fromBase64(QByteArray::fromStdString(explicitCurve))), true,
         "Certificate key not supported", unsupported("explicit.p12")},
    };
    EditorFixture f(sslProfile());
    ProfileEditor* e = f.editor;
    auto& choosers = f.world.choosers();
    // The filled profile's certificate stays attached through every refusal.
    const VPNProfile attached = f.card.draft;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt count before the click, so that exactly one new prompt, or none, can be
        // checked.
        const size_t prompts = choosers.textRequests().size();
        choosers.queueFile(c.path);
        if (c.asksPassword)
            choosers.queueText(QString(testing::TestPKI::clientPassphrase));
        e->certificateImportButton()->click();
        QMessageBox* box = openAlert();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(choosers.textRequests().size(), prompts + (c.asksPassword ? 1 : 0));
        EXPECT_EQ(box->text(), c.title);
        EXPECT_EQ(box->informativeText().toStdString(), c.message);
        // Dismiss the alert and wait for it to close before the next row.
        box->buttons().value(0)->click();
        UiWorld::waitFor([&] { return !box->isVisible(); });
        EXPECT_EQ(f.card.draft, attached);
    }
}

// --- pictures ----------------------------------------------------------------------------------------

TEST(UiXvfbProfileEditor, Screenshots) {
    // The macro gates this test on an Xvfb display.
    TIRKO_UI_UNDER_XVFB();
    // Variants chosen for their look: an empty required password with a one-time code as the
    // secret, a long certificate name with full VPN, and a WireGuard profile with partial off and
    // no routes.
    VPNProfile anyConnect = sslProfile();
    anyConnect.config.sslVPN()->password = "";
    anyConnect.config.sslVPN()->totpSecret = "123456";
    VPNProfile fortinet = sslProfile(ProviderType::fortinet);
    fortinet.name = "Branch office";
    fortinet.config.sslVPN()->clientCertName = "a-very-long-client-certificate-file-name-from-the-office.p12";
    fortinet.config.sslVPN()->partialEnabled = false;
    VPNProfile fullWireGuard = wireGuardProfile();
    fullWireGuard.config.wireguard()->partialEnabled = false;
    fullWireGuard.config.wireguard()->splitRoutes.clear();
    const struct {
        const char* name;
        VPNProfile profile;
        std::optional<ProviderType> switchTo;
    } cases[] = {
        {"profile-editor-anyconnect", anyConnect, std::nullopt},
        {"profile-editor-fortinet", fortinet, std::nullopt},
        {"profile-editor-wireguard", wireGuardProfile(), std::nullopt},
        // After a change of protocol the routing switch shows the new configuration's default.
        {"profile-editor-anyconnect-to-wireguard", sslProfile(), ProviderType::wireguard},
        {"profile-editor-wireguard-to-globalprotect", fullWireGuard, ProviderType::globalProtect},
    };
    for (const auto& c : cases) {
        UiWorld world;
        // The editor is built directly rather than through EditorFixture, so it can be wrapped in
        // a frame that matches the card's expanded part.
        CardDouble card(c.profile);
        // The card's expanded part: 10 points around the editor, 424 wide inside the popover.
        auto* frame = new QWidget;
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(10, 10, 10, 10);
        auto* editor = new ProfileEditor(card.host(), &world.choosers());
        card.editor = editor;
        // The protocol is switched before mounting, then the fresh configuration gets its text or
        // server so that the required markers do not show.
        if (c.switchTo) {
            editor->protocolPicker()->activated(editor->protocolPicker()->findData(int(*c.switchTo)));
            if (*c.switchTo == ProviderType::wireguard)
                editor->confTextField()->setPlainText(
                    "[Interface]\nPrivateKey = (hidden)\nAddress = 10.9.0.2/32\n\n[Peer]\nEndpoint = 198.18.0.1:51820\n"
                    "AllowedIPs = 0.0.0.0/0\n");
            else
                QTest::keyClicks(editor->hostField(), "gw.example.com");
        }
        layout->addWidget(editor);
        layout->addStretch(1);
        // A fixed width of 424 with the height taken from the frame's size hint, so the picture
        // holds the whole editor.
        frame->setFixedWidth(424);
        world.mount(frame, QSize(424, frame->sizeHint().height()));
        frame->resize(424, frame->sizeHint().height());
        UiWorld::settle();
        // A further short wait after settling, before the frame is drawn into the picture.
        QTest::qWait(150);
        const QString shot = testing::ui::saveWidgetScreenshot(frame, c.name);
        ASSERT_FALSE(shot.isEmpty()) << c.name;
        // A saved picture under 4000 bytes is treated as failed.
        EXPECT_GT(QFileInfo(shot).size(), 4000) << c.name;
    }
}

}  // namespace
}  // namespace tirko
