/*
 * Tests the QR scanner's pure rules and the sheets built on them. scanOutcome sorts a scanned text
 * into one usable account, several, or an unusable code with a message, and scannerStatusLine
 * picks the single line the sheet shows. The UI fixture drives a QRScannerSheet over a
 * FakeFrameSource and a FakeClock, drawing QR images into video frames until the sheet reacts.
 * Each path checks the pick callback, the picker sheet, the status line and hints, and whether the
 * fake camera runs: an unusable code, several accounts, one account, cancel, hide and show, and a
 * refused or failed camera. A card test presses the editor's scan button on the default camera and
 * skips where a video device exists, and an Xvfb test saves light and dark pictures.
 */
#include "views/elided_label.hpp"
#include "views/qr_scanner_rules.hpp"
#include "views/qr_scanner_sheet.hpp"

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_frame_source.hpp"
#include "kit/qt/qr_images.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "manager/vpn_manager.hpp"
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::FakeClock;
using testing::FakeFrameSource;
using testing::ui::UiWorld;
using AuthState = QRScannerCoordinator::AuthState;
using Kind = ScanOutcome::Kind;

// An export of three accounts: alice (secret "Hello!\xde\xad\xbe\xef", JBSWY3DPEHPK3PXP) and bob,
// both 6-digit SHA1 TOTP, then carol with 8 digits. Encoded by hand from the message's field
// numbers, independently of the importer.
const std::string kExportTwoUsable =
    "otpauth-migration://offline?data=CisKCkhlbGxvId6tvu8SEWFsaWNlQGV4YW1wbGUuY29tGgRBQ01FIAEoATACCiEKCgARIjNEVWZ3iJkSA2Jv"
    "YhoIQ29ycCBWUE4gASgBMAIKKQoUMTIzNDU2Nzg5MDEyMzQ1Njc4OTASBWNhcm9sGgRCYW5rIAEoAjACEAEYASAAKAc%3D";
// A plain TOTP link with the default digits and algorithm, so the rules give Kind::one with the
// display name built from issuer and label, "ACME: alice".
const std::string kOneUsable = "otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&issuer=ACME";
// Same secret with digits=8, which the rules count as a skipped non-SHA1/6-digit entry, leaving
// the whole text unusable.
const std::string kEightDigits = "otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&digits=8";

// Reduces accounts to their display names, in order, so a case's expected list compares with one
// EXPECT_EQ; no accounts give an empty list.
std::vector<std::string> names(const std::vector<OTPAccount>& accounts) {
    std::vector<std::string> out;
    for (const OTPAccount& a : accounts)
        out.push_back(a.displayName());
    return out;
}

// Each row gives a scanned text and the kind, message and display names scanOutcome must return;
// usable outcomes carry an empty message, unusable ones carry no accounts.
TEST(QRScannerRules, WhatAScannedTextGives) {
    struct Case {
        const char* what;
        std::string text;
        Kind kind;
        std::string message;
        std::vector<std::string> accounts;
    };
    // Base32 carries 5 bits a letter: "A" gives 5 bits, short of one key byte, and "====" is fill
    // with no bits, so both are unusable, while "ab" gives 10 bits, one whole byte, and is taken
    // even in lower case.
    const Case cases[] = {
        {"one usable link", kOneUsable, Kind::one, "", {"ACME: alice"}},
        {"8 digits", kEightDigits, Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        {"HOTP", "otpauth://hotp/x?secret=JBSWY3DP&counter=1", Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        {"SHA256", "otpauth://totp/x?secret=JBSWY3DP&algorithm=SHA256", Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        // An empty secret would overwrite the stored one and give wrong codes: skipped like the others.
        {"secret of white space only", "otpauth://totp/x?secret=%20%20", Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        // So would a secret that decodes to no key byte: the codes would be 000000 for ever.
        {"secret of one base32 letter", "otpauth://totp/x?secret=A", Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        {"secret of fill only", "otpauth://totp/x?secret=%3D%3D%3D%3D", Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        {"secret of a letter and a digit outside the alphabet", "otpauth://totp/x?secret=Q1", Kind::unusable,
         "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries).", {}},
        {"two letters make a key byte", "otpauth://totp/x?secret=ab", Kind::one, "", {"x"}},
        {"web link, scheme in lower case", "HTTPS://example.com/", Kind::unusable,
         "Not an OTP QR code (got scheme \"https\"). Expected otpauth:// or otpauth-migration://.", {}},
        {"no secret", "otpauth://totp/x?issuer=A", Kind::unusable, "QR code has no `secret` parameter.", {}},
        {"export with two usable of three", kExportTwoUsable, Kind::several, "", {"ACME: alice@example.com", "Corp VPN: bob"}},
    };
    // SCOPED_TRACE labels any failure with the case's name, since every row runs through the same
    // three assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScanOutcome outcome = scanOutcome(c.text);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(names(outcome.accounts), c.accounts);
    }
    // The export's first account comes back with its raw secret bytes re-encoded as base32, the
    // same string its link form would carry.
    EXPECT_EQ(scanOutcome(kExportTwoUsable).accounts.front().secretBase32, "JBFHX9CSUMMI2IFV");
    // With zero skipped entries the count clause is left off; any other count is written out, as
    // 12 shows.
    EXPECT_EQ(noUsableAccountsMessage(0), "QR code contains no SHA1 / 6-digit TOTP accounts.");
    EXPECT_EQ(noUsableAccountsMessage(12), "QR code contains no SHA1 / 6-digit TOTP accounts (skipped 12 non-SHA1/6-digit entries).");
}

// The status line shows one thing at most, in this order: an import message, then a camera
// failure, then nothing while an account is being chosen, then hints, but only when authorized;
// every other auth state leaves it empty.
TEST(QRScannerRules, TheStatusLineShowsTheFirstThatApplies) {
    using L = ScannerStatusLine::Kind;
    const std::optional<std::string> none;
    const std::optional<std::string> message = "bad code";
    const std::optional<std::string> failure = "Failed to open camera: busy";
    struct Case {
        std::optional<std::string> importMessage, failureMessage;
        bool choosing;
        AuthState state;
        L kind;
        std::string text;
    };
    const Case cases[] = {
        {message, failure, true, AuthState::authorized, L::importMessage, "bad code"},
        {none, failure, true, AuthState::authorized, L::failure, "Failed to open camera: busy"},
        {none, none, true, AuthState::authorized, L::none, ""},
        {none, none, false, AuthState::authorized, L::hints, ""},
        {none, none, false, AuthState::checking, L::none, ""},
        {none, none, false, AuthState::denied, L::none, ""},
        {none, none, false, AuthState::noCamera, L::none, ""},
    };
    for (const Case& c : cases) {
        // Only the import message and failure kinds carry text; none and hints always come with an
        // empty string.
        const ScannerStatusLine line = scannerStatusLine(c.importMessage, c.failureMessage, c.choosing, c.state);
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.text, c.text);
    }
}

// A default OTPAccount reads as 6-digit SHA1, and accountKindText follows the fields, as the
// change to 8 digits and SHA256 shows.
TEST(QRScannerRules, PickerTextsAndBoldSpans) {
    OTPAccount account;
    EXPECT_EQ(accountKindText(account), "6-digit SHA1 TOTP");
    account.digits = 8;
    account.algorithm = OTPAccount::Algorithm::sha256;
    EXPECT_EQ(accountKindText(account), "8-digit SHA256 TOTP");
    EXPECT_EQ(accountsFoundText(2), "2 accounts found in this QR code.");
    // The <, > and & are escaped to entities and each paired ** span becomes <b>…</b>; the arrow
    // passes through unchanged.
    EXPECT_EQ(boldSpansHTML("tap **Transfer accounts** → **Next** <now> & go"),
              "tap <b>Transfer accounts</b> → <b>Next</b> &lt;now&gt; &amp; go");
    EXPECT_EQ(boldSpansHTML("a ** b"), "a ** b");  // an unpaired marker stays as written
}

// The sheet over a fake camera that shows QR codes the test draws.
class UiQRScannerSheet : public ::testing::Test {
protected:
    // A sheet still open goes before the clock it runs on and the camera pointer it clears.
    ~UiQRScannerSheet() override { delete sheet; }

    // Keeps a raw pointer to the fake camera before ownership moves into the sheet; the pick
    // callback records each account and whether the camera was still running at that moment, which
    // the tests use to prove it stops before an account is handed on.
    QRScannerSheet* open() {
        auto source = std::make_unique<FakeFrameSource>();
        fake = source.get();
        sheet = new QRScannerSheet(
            [this](const OTPAccount& a) {
                picked.push_back(a);
                cameraOnAtPick = fake->isRunning();
            },
            host, std::move(source), clock);
        // The camera goes with the sheet: the test reads it only while the sheet is there.
        QObject::connect(sheet, &QObject::destroyed, [this] { fake = nullptr; });
        // Waiting until the sheet is visible means every test starts on a shown sheet, the only
        // state in which the camera runs.
        sheet->present();
        EXPECT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
        return sheet;
    }
    // The code in front of the camera until the sheet reacts (0.2 s of the camera's time per frame).
    void show(const std::string& text, const std::function<bool()>& reacted) {
        // Draws the text as a QR code at module size 4 on a 640 by 480 canvas and turns it into a
        // BGRA video frame, built once and delivered on each try.
        const QVideoFrame frame = testing::bgraFrame(testing::onCanvas(testing::qrImage(text, 4), QSize(640, 480)));
        // At most 50 tries: each delivers the frame, advances the fake clock by one analysis
        // interval so the next frame is due for analysis, then waits up to 100 ms of real time,
        // about 5 s in all.
        for (int i = 0; i < 50 && !reacted(); ++i) {
            fake->deliver(frame);
            clock.advance(QRScannerCoordinator::analysisInterval);
            UiWorld::waitFor(reacted, std::chrono::milliseconds(100));
        }
        // Fails at the helper when 50 frames brought no reaction.
        ASSERT_TRUE(reacted());
    }

    // Declared first so it exists when host is mounted into it, members being initialised in
    // declaration order.
    UiWorld world;
    // A 440 by 480 window the sheets are presented over.
    QWidget* host = world.mount(new QWidget, QSize(440, 480));
    // Moved only by show(), so when a frame is analysed depends on the test alone.
    FakeClock clock;
    // Borrowed from the source the sheet owns; set to null by the destroyed connection in open().
    FakeFrameSource* fake = nullptr;
    // QPointer goes null once the sheet is deleted, which tests wait for to know it closed.
    QPointer<QRScannerSheet> sheet;
    // Every account the pick callback received, in order; a second entry would mean an account was
    // handed on twice.
    std::vector<OTPAccount> picked;
    bool cameraOnAtPick = false;
};

// An unusable code puts its message in the status line in place of the hints, keeps no scan and
// leaves the camera running with a live preview, so the next code in view is still read.
TEST_F(UiQRScannerSheet, AnUnusableCodeSaysWhyAndTheCameraReadsOn) {
    open();
    // QWidget::width() is qualified because the sheet's own name width is the static constant it
    // is compared with.
    EXPECT_EQ(sheet->QWidget::width(), QRScannerSheet::width);
    EXPECT_EQ(sheet->panels()->currentWidget(), sheet->preview());
    EXPECT_TRUE(sheet->hints()->isVisible());
    EXPECT_FALSE(sheet->statusLine()->isVisible());

    show(kEightDigits, [&] { return sheet->importMessage().has_value(); });
    EXPECT_EQ(sheet->statusText()->text(),
              QStringLiteral("QR code contains no SHA1 / 6-digit TOTP accounts (skipped 1 non-SHA1/6-digit entries)."));
    EXPECT_TRUE(sheet->statusLine()->isVisible());
    EXPECT_FALSE(sheet->hints()->isVisible());
    EXPECT_FALSE(sheet->coordinator().lastScanned());
    EXPECT_TRUE(fake->isRunning());
    // A valid current frame shows the preview was still fed after the message appeared.
    EXPECT_TRUE(sheet->preview()->currentFrame().isValid());

    // The next code in view is read: here a web link, whose message replaces the first.
    show("https://example.com", [&] { return sheet->importMessage() != std::nullopt && sheet->importMessage()->starts_with("Not"); });
    EXPECT_EQ(sheet->statusText()->text(),
              QStringLiteral("Not an OTP QR code (got scheme \"https\"). Expected otpauth:// or otpauth-migration://."));
    // Neither code reached the pick callback.
    EXPECT_TRUE(picked.empty());
}

// An export with two usable accounts stops the camera and opens the picker with one row for each;
// a pick closes the picker and the scanner together.
TEST_F(UiQRScannerSheet, SeveralUsableAccountsAreChosenInThePickerAndBothSheetsClose) {
    open();
    show(kExportTwoUsable, [&] { return sheet->picker() != nullptr; });
    EXPECT_FALSE(fake->isRunning());  // stopped while the user chooses
    QPointer<AccountPickerSheet> picker = sheet->picker();
    ASSERT_TRUE(UiWorld::waitFor([&] { return picker->isVisible(); }));
    EXPECT_EQ(picker->QWidget::width(), AccountPickerSheet::width);
    EXPECT_EQ(picker->countLabel()->text(), QStringLiteral("2 accounts found in this QR code."));
    // Two rows, not three: carol's 8-digit entry is dropped by the rules before the picker gets
    // the list.
    ASSERT_EQ(picker->rows().size(), 2u);
    const QStringList first = testing::ui::visibleTexts(picker->rows()[0]);
    const QStringList second = testing::ui::visibleTexts(picker->rows()[1]);
    EXPECT_TRUE(first.contains(QStringLiteral("ACME: alice@example.com"))) << first.join("|").toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("Corp VPN: bob")));
    EXPECT_TRUE(second.contains(QStringLiteral("6-digit SHA1 TOTP")));
    EXPECT_FALSE(sheet->statusLine()->isVisible());
    EXPECT_FALSE(sheet->hints()->isVisible());

    // The callback runs during the click, so picked can be checked right after it.
    QTest::mouseClick(picker->rows()[1], Qt::LeftButton);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].name, "bob");
    // bob's raw secret bytes from the export come back re-encoded as base32.
    EXPECT_EQ(picked[0].secretBase32, "AAISEM2EKVTHPCEZ");
    // Both QPointers go null once the picker and the scanner are deleted.
    EXPECT_TRUE(UiWorld::waitFor([&] { return !sheet && !picker; }));
    // Still one pick after both closed: closing does not call the callback again.
    EXPECT_EQ(picked.size(), 1u);
}

// Two accounts whose long names differ only at the end stay apart in the picker: a name too wide
// for its row is shortened in the middle, its start and its end shown.
TEST_F(UiQRScannerSheet, ALongAccountNameIsShortenedInTheMiddle) {
    // Issuer and name are long enough to overflow a picker row, and the two names differ only in
    // their parenthesised ends.
    OTPAccount laptop;
    laptop.issuer = "Example Corporation Remote Access Gateway";
    laptop.name = "alice.wonderland@research-department.example.com (laptop)";
    laptop.secretBase32 = "JBFHX9CSUMMI2IFV";
    OTPAccount phone = laptop;
    phone.name = "alice.wonderland@research-department.example.com (phone)";
    // Built on its own with no-op pick and cancel callbacks, so no scanner or camera takes part.
    QPointer<AccountPickerSheet> picker = new AccountPickerSheet({laptop, phone}, [](const OTPAccount&) {}, [] {}, host);
    picker->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return picker->isVisible(); }));
    ASSERT_EQ(picker->rows().size(), 2u);
    // The name label is found by its object name; a null result means the row uses some other
    // widget for the name.
    auto* first = picker->rows()[0]->findChild<ElidedLabel*>(QStringLiteral("accountName"));
    auto* second = picker->rows()[1]->findChild<ElidedLabel*>(QStringLiteral("accountName"));
    ASSERT_TRUE(first && second) << "the names are not elided labels";
    // text() keeps the full display name while displayedText() holds the shortened form.
    EXPECT_EQ(first->text(), qs(laptop.displayName()));
    EXPECT_TRUE(first->displayedText().contains(QStringLiteral("…")));
    EXPECT_TRUE(first->displayedText().endsWith(QStringLiteral("(laptop)"))) << first->displayedText().toStdString();
    EXPECT_TRUE(second->displayedText().endsWith(QStringLiteral("(phone)")));
    EXPECT_TRUE(first->displayedText().startsWith(QStringLiteral("Example")));
    // The label's right edge stays inside the row, so the name is shortened rather than cut off at
    // the edge.
    EXPECT_LE(first->geometry().right(), picker->rows()[0]->width());
    picker->close();
}

// Escape in the picker closes only the picker: the scanner stays visible with no accounts listed,
// no remembered scan and the camera still off.
TEST_F(UiQRScannerSheet, CancelInThePickerClosesOnlyThePickerAndForgetsTheScan) {
    open();
    show(kExportTwoUsable, [&] { return sheet->picker() != nullptr; });
    QPointer<AccountPickerSheet> picker = sheet->picker();
    ASSERT_TRUE(UiWorld::waitFor([&] { return picker->isVisible(); }));
    QTest::keyClick(picker, Qt::Key_Escape);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !picker; }));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->pickerAccounts().empty());
    EXPECT_FALSE(sheet->coordinator().lastScanned());
    EXPECT_FALSE(fake->isRunning());
    EXPECT_TRUE(picked.empty());

    // Escape in the scanner closes it and its camera stays off.
    const int starts = fake->startCalls;
    QTest::keyClick(sheet, Qt::Key_Escape);
    // fake is still set: the sheet has not been deleted yet, so the destroyed connection has not
    // run.
    ASSERT_TRUE(fake);
    EXPECT_FALSE(fake->isRunning());
    EXPECT_EQ(fake->startCalls, starts);
    EXPECT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    EXPECT_TRUE(picked.empty());
}

// An export with one usable account skips the picker: the account is handed on at once and the
// sheet closes.
TEST_F(UiQRScannerSheet, OneUsableAccountAmongOthersIsHandedOnAtOnce) {
    open();
    // alice in an export whose other account has 8 digits.
    show("otpauth-migration://offline?data=CisKCkhlbGxvId6tvu8SEWFsaWNlQGV4YW1wbGUuY29tGgRBQ01FIAEoATACCikKFDEyMzQ1Njc4OTAxMjM0NTY3ODkwEgVjYXJvbBoEQmFuayABKAIwAg%3D%3D",
         [&] { return !picked.empty(); });
    EXPECT_EQ(picked[0].secretBase32, "JBFHX9CSUMMI2IFV");
    // The camera had stopped before the callback ran.
    EXPECT_FALSE(cameraOnAtPick);
    EXPECT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    EXPECT_EQ(picked.size(), 1u);
}

// Hiding stops the camera and showing starts it again, while the source is configured once over
// the sheet's life.
TEST_F(UiQRScannerSheet, TheCameraRunsOnlyWhileTheSheetIsOnScreen) {
    open();
    ASSERT_TRUE(fake->isRunning());
    sheet->hide();
    EXPECT_FALSE(fake->isRunning());
    sheet->show();
    EXPECT_TRUE(fake->isRunning());
    EXPECT_EQ(fake->configureCalls, 1);
}

// With camera access denied the panel explains why and gives no settings button; no hints, no
// status line, and the camera is never configured.
TEST_F(UiQRScannerSheet, ARefusedCameraShowsWhyWithoutAButtonOrHints) {
    auto source = std::make_unique<FakeFrameSource>();
    source->accessAnswer = FrameSource::Access::denied;
    fake = source.get();
    // An empty pick callback: nothing can be picked in this test.
    sheet = new QRScannerSheet({}, host, std::move(source), clock);
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    const QStringList texts = testing::ui::visibleTexts(sheet);
    EXPECT_TRUE(texts.contains(QStringLiteral("Camera access denied")));
    EXPECT_TRUE(texts.contains(
        QStringLiteral("Give your account access to the camera (usually the video group), then reopen this sheet.")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Open System Settings")));
    EXPECT_FALSE(sheet->hints()->isVisible());
    EXPECT_FALSE(sheet->statusLine()->isVisible());
    EXPECT_EQ(fake->configureCalls, 0);
}

// A source whose setup fails to open shows its error in the status line after "Failed to open
// camera: ".
TEST_F(UiQRScannerSheet, AFailedCameraShowsTheRedLine) {
    auto source = std::make_unique<FakeFrameSource>();
    source->setupAnswer = {FrameSource::Setup::openFailed, "Device or resource busy"};
    sheet = new QRScannerSheet({}, host, std::move(source), clock);
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    EXPECT_TRUE(sheet->statusLine()->isVisible());
    EXPECT_EQ(sheet->statusText()->text(), QStringLiteral("Failed to open camera: Device or resource busy"));
    EXPECT_FALSE(sheet->hints()->isVisible());
}

// The road a user takes: the editor's scan button opens the sheet on this machine's camera, and an
// account the sheet hands back lands in the secret field.
class UiQRScannerInCard : public ::testing::Test {
protected:
    // Adds a profile with an old TOTP secret through the manager and mounts its card expanded, so
    // the editor and its scan button exist.
    void SetUp() override {
        VPNProfile profile;
        profile.name = "Office";
        auto* ssl = profile.config.sslVPN();
        ssl->host = "vpn.example.com";
        ssl->username = "ann";
        ssl->password = "secret";
        ssl->totpSecret = "base32:OLDSECRETOLDSECR";
        // The copy the manager returns replaces the local one, so the card is built on the stored
        // profile.
        profile = world.manager().addProfiles({profile}).front();
        world.manager().clearNewlyImportedProfileID();
        card = world.mount(new ProfileCard(world.manager(), profile), QSize(440, 760));
        // Expanded so the card has an editor; settle lets the layout finish before the test looks
        // for it.
        card->state().toggleExpanded();
        UiWorld::settle();
    }

    UiWorld world;
    ProfileCard* card = nullptr;
};

// Runs on the default camera source, so it skips on a machine with a /dev/video* device, where the
// sheet would find a camera instead of showing the no-camera panel.
TEST_F(UiQRScannerInCard, TheScanButtonOpensTheScannerAndAPickedAccountFillsTheSecret) {
    // QDir::System is needed because device nodes are not regular files and entryList leaves them
    // out without it.
    if (!QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty())
        GTEST_SKIP() << "this machine has a video device";
    ASSERT_TRUE(card->editor());
    QToolButton* scan = card->editor()->scanButton();
    ASSERT_TRUE(scan->isEnabled());
    QTest::mouseClick(scan, Qt::LeftButton);
    UiWorld::settle();
    EXPECT_TRUE(card->state().showQRScanner());
    // qobject_cast checks that the card's sheet is a QRScannerSheet, and the QPointer watches it
    // close.
    QPointer<QRScannerSheet> sheet = qobject_cast<QRScannerSheet*>(card->qrScannerSheet());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));

    // No camera here: the panel says so, and there is no status line.
    EXPECT_EQ(sheet->coordinator().authState(), AuthState::noCamera);
    const QStringList texts = testing::ui::visibleTexts(sheet);
    EXPECT_TRUE(texts.contains(QStringLiteral("No camera found")));
    EXPECT_TRUE(texts.contains(QStringLiteral("This computer does not have a camera available to tirko.")));
    EXPECT_FALSE(sheet->statusLine()->isVisible());
    EXPECT_FALSE(sheet->hints()->isVisible());

    // handleScanned takes the text as if a frame had been decoded, feeding a scan with no camera.
    sheet->handleScanned(kOneUsable);
    EXPECT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    EXPECT_FALSE(card->state().showQRScanner());
    // The picked secret replaces the old one in the draft with the base32: prefix, and the field
    // shows the same string.
    EXPECT_EQ(card->state().draft().config.sslVPN()->totpSecret, "base32:JBFHX9CSUMMI2IFV");
    EXPECT_EQ(card->editor()->totpField()->text(), QStringLiteral("base32:JBFHX9CSUMMI2IFV"));
}

// Pictures to look at, light and dark: the sheet on this machine (no camera), the preview with a
// code that could not be used, and the picker over the sheet.
TEST(UiXvfbScreenshot, QRScannerSheetAndAccountPicker) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    // Two rounds, light then dark, each on a host of its own; the dark palette set for the second
    // round stays set after it.
    for (const char* appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        if (QByteArray(appearance) == "dark") {
            QApplication::setPalette(testing::ui::darkPalette());
        }
        const QString suffix = QStringLiteral("-%1").arg(QLatin1String(appearance));
        QWidget* host = world.mount(new QWidget, QSize(560, 760));

        // Built with no source, so it uses the default camera; the picture is taken only when that
        // finds no camera, keeping its content the same from machine to machine.
        QPointer<QRScannerSheet> noCamera = new QRScannerSheet({}, host);
        noCamera->present();
        ASSERT_TRUE(UiWorld::waitFor([&] { return noCamera->isVisible(); }));
        UiWorld::settle();
        if (noCamera->coordinator().authState() == AuthState::noCamera) {
            EXPECT_FALSE(testing::ui::saveWidgetScreenshot(noCamera, "qr-scanner-no-camera" + suffix).isEmpty());
        }
        // reject() closes the sheet, which is then deleted, as the wait on the QPointer shows.
        noCamera->reject();
        ASSERT_TRUE(UiWorld::waitFor([&] { return !noCamera; }));

        FakeClock clock;
        auto source = std::make_unique<FakeFrameSource>();
        FakeFrameSource* fake = source.get();
        QPointer<QRScannerSheet> sheet = new QRScannerSheet({}, host, std::move(source), clock);
        sheet->present();
        ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
        const auto showCode = [&](const std::string& text, const std::function<bool()>& reacted) {
            // Same drawing as the fixture's show() but with a fourth argument to onCanvas; the
            // lambda returns whether the sheet reacted, so the caller's ASSERT can stop the test.
            const QImage picture = testing::onCanvas(testing::qrImage(text, 4), QSize(640, 480), 4);
            const QVideoFrame frame = testing::bgraFrame(picture);
            for (int i = 0; i < 50 && !reacted(); ++i) {
                fake->deliver(frame);
                clock.advance(QRScannerCoordinator::analysisInterval);
                UiWorld::waitFor(reacted, std::chrono::milliseconds(100));
            }
            return reacted();
        };
        ASSERT_TRUE(showCode(kEightDigits, [&] { return sheet->importMessage().has_value(); }));
        UiWorld::settle();
        EXPECT_FALSE(testing::ui::saveWidgetScreenshot(sheet, "qr-scanner-preview-unusable" + suffix).isEmpty());

        ASSERT_TRUE(showCode(kExportTwoUsable, [&] { return sheet->picker() != nullptr; }));
        QPointer<AccountPickerSheet> picker = sheet->picker();
        ASSERT_TRUE(UiWorld::waitFor([&] { return picker->isVisible(); }));
        UiWorld::settle();
        EXPECT_FALSE(testing::ui::saveWidgetScreenshot(picker, "qr-account-picker" + suffix).isEmpty());
        // A screen picture as well as the widget's, so the picker is seen over the scanner.
        EXPECT_FALSE(testing::ui::saveScreenScreenshot("qr-account-picker-over-scanner" + suffix).isEmpty());
        // Rejecting the scanner also closes the picker on top of it.
        sheet->reject();
        ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet && !picker; }));
        // Hidden so it stays out of the next round's pictures.
        host->hide();
    }
}

}  // namespace
}  // namespace tirko
