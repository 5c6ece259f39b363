/*
 * Exercises the QR scanning path from camera frame to stored text. QRDetector reads codes from a
 * luminance image built from frames of several pixel packings, and firstQRText picks the text to
 * use. QRScannerCoordinator drives a frame source through access check, configuration, start,
 * frame analysis and stop. Most coordinator tests swap the camera for a FakeFrameSource and time
 * for a FakeClock, so camera answers and frame timing are scripted by the test. The last two tests
 * use the real camera path: one runs only where no /dev/video device exists, the other maps device
 * open errors to an access answer.
 */
#include "otp/camera_frame_source.hpp"
#include "otp/qr_detector.hpp"
#include "otp/qr_scanner_coordinator.hpp"

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_frame_source.hpp"
#include "kit/qt/qr_images.hpp"
#include "kit/qt/qt_app.hpp"

#include <QDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace tirko {
namespace {

using testing::bgraFrame;
using testing::FakeClock;
using testing::FakeFrameSource;
using testing::onCanvas;
using testing::qrImage;
using AuthState = QRScannerCoordinator::AuthState;
using Symbology = QRObservation::Symbology;

const std::string kLink = "otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&issuer=ACME";

// What zbar reads from the frame, through the same path as camera frames (BGRA → luminance).
std::vector<QRObservation> scan(const QImage& picture) {
    QRDetector detector;
    return detector.detect(lumaImage(bgraFrame(picture)));
}

TEST(QRDetector, ReadsGeneratedCodesTheWayACameraShowsThem) {
    const QSize canvas(640, 480);
    struct Case {
        const char* what;
        QImage picture;
        std::optional<std::string> text;
    };
    // The explicit length of 11 keeps the embedded zero byte and everything after it; the const
    // char* constructor alone would stop at that zero.
    const std::string binary("\xff\xfe\x00\x80 binary", 11);
    const Case cases[] = {
        {"clean", onCanvas(qrImage(kLink, 4), canvas), kLink},
        {"small modules", onCanvas(qrImage(kLink, 3), canvas), kLink},
        {"scaled up", onCanvas(qrImage(kLink, 4).scaled(420, 420, Qt::KeepAspectRatio, Qt::SmoothTransformation), canvas), kLink},
        {"turned 7 degrees", onCanvas(qrImage(kLink, 4), canvas, 7), kLink},
        {"noisy", testing::withNoise(onCanvas(qrImage(kLink, 4), canvas), 40), kLink},
        {"non-ASCII text", onCanvas(qrImage("otpauth://totp/Zürich:anna?secret=ABC", 4), canvas), "otpauth://totp/Zürich:anna?secret=ABC"},
        {"binary payload", onCanvas(qrImage(binary, 4), canvas), std::nullopt},
        {"no code at all", onCanvas(QImage(), canvas), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<QRObservation> found = scan(c.picture);
        EXPECT_EQ(firstQRText(found), c.text);
        // For the binary case a missing text alone would not tell "not found" from "found but not
        // text", so the observation itself is checked.
        if (std::string_view(c.what) == "binary payload") {
            // Found, with its bytes as they are, and then not taken as text.
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found.front().payload, binary);
        }
    }
}

TEST(QRDetector, TheFirstQRTextWinsOverOtherSymbologiesAndBinaryPayloads) {
    struct Case {
        const char* what;
        std::vector<QRObservation> observations;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"only another symbology", {{Symbology::other, "4006381333931"}}, std::nullopt},
        {"skips other and binary", {{Symbology::other, "x"}, {Symbology::qr, "\xc3\x28"}, {Symbology::qr, "a"}, {Symbology::qr, "b"}}, "a"},
        {"empty text counts", {{Symbology::qr, ""}, {Symbology::qr, "b"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstQRText(c.observations), c.text);
    }
}

// Two pixels of known colour in each packing: a red and a white one.
TEST(QRDetector, LuminanceOfEachFramePacking) {
    using F = QVideoFrameFormat;
    struct Case {
        F::PixelFormat format;
        std::vector<uchar> plane0;  // one row: two pixels
        std::vector<uchar> expected;
    };
    // Each case lists a red pixel first, then a white one. The red pixel's expected luminance is
    // 76 and the white pixel's is 255.
    const Case cases[] = {
        {F::Format_BGRA8888, {0, 0, 255, 255, 255, 255, 255, 255}, {76, 255}},
        {F::Format_RGBA8888, {255, 0, 0, 255, 255, 255, 255, 255}, {76, 255}},
        {F::Format_ARGB8888, {255, 255, 0, 0, 255, 255, 255, 255}, {76, 255}},
        {F::Format_ABGR8888, {255, 0, 0, 255, 255, 255, 255, 255}, {76, 255}},
        {F::Format_YUYV, {81, 90, 235, 240}, {81, 235}},
        {F::Format_UYVY, {90, 81, 240, 235}, {81, 235}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        QVideoFrame frame(QVideoFrameFormat(QSize(2, 1), c.format));
        // The frame memory is only writable while mapped, and it is unmapped again before
        // lumaImage reads the frame.
        ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
        std::copy(c.plane0.begin(), c.plane0.end(), frame.bits(0));
        frame.unmap();
        const QImage luma = lumaImage(frame);
        ASSERT_EQ(luma.size(), QSize(2, 1));
        EXPECT_EQ(luma.constScanLine(0)[0], c.expected[0]);
        EXPECT_EQ(luma.constScanLine(0)[1], c.expected[1]);
    }
    // An invalid frame gives a null image.
    EXPECT_TRUE(lumaImage(QVideoFrame()).isNull());
}

class QRScannerCoordinatorTest : public ::testing::Test {
protected:
    // Ensures a Qt application object exists before each test creates Qt objects.
    void SetUp() override { testing::ensureQtApp(); }

    // A coordinator over a fake camera that the test keeps a handle on.
    std::unique_ptr<QRScannerCoordinator> make() {
        auto source = std::make_unique<FakeFrameSource>();
        fake = source.get();
        return std::make_unique<QRScannerCoordinator>(std::move(source), clock);
    }

    FakeClock clock;
    FakeFrameSource* fake = nullptr;
};

TEST_F(QRScannerCoordinatorTest, OneCodeAt30FramesASecondIsReadOnceAndAgainSoonAfterTheOwnerClearsIt) {
    auto coord = make();
    int changes = 0;
    // Counts every change of the stored text, including the change made by clearing it.
    QObject::connect(coord.get(), &QRScannerCoordinator::lastScannedChanged, [&] { ++changes; });
    coord->start();
    ASSERT_EQ(coord->authState(), AuthState::authorized);
    ASSERT_TRUE(fake->isRunning());

    const QVideoFrame frame = bgraFrame(onCanvas(qrImage(kLink, 4), QSize(640, 480)));
    const auto frameTime = std::chrono::nanoseconds(1'000'000'000 / 30);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(fake->deliver(frame));
        clock.advance(frameTime);
    }
    ASSERT_TRUE(testing::waitFor([&] { return coord->lastScanned().has_value(); }));
    EXPECT_EQ(*coord->lastScanned(), kLink);
    // Thirty frames of the same code produce a single change, so repeated reads of unchanged text
    // are not re-announced.
    EXPECT_EQ(changes, 1);
    EXPECT_GE(coord->analysedFrames(), 1);
    // The upper bound shows that only a few of the 30 delivered frames are analysed, not each one.
    EXPECT_LE(coord->analysedFrames(), 6);

    // The same code still in view fills it again within 0.2 s.
    coord->clearLastScanned();
    const Clock::Instant cleared = clock.now();
    // Frames keep coming until just over one analysisInterval of fake time has passed since the
    // clear.
    while (clock.now() - cleared <= QRScannerCoordinator::analysisInterval) {
        fake->deliver(frame);
        clock.advance(frameTime);
    }
    ASSERT_TRUE(testing::waitFor([&] { return coord->lastScanned().has_value(); }));
    EXPECT_EQ(*coord->lastScanned(), kLink);
    EXPECT_EQ(changes, 3);  // filled, cleared, filled
}

TEST_F(QRScannerCoordinatorTest, ARefusedCameraIsNeverConfigured) {
    auto coord = make();
    fake->accessAnswer = FrameSource::Access::denied;
    coord->start();
    EXPECT_EQ(coord->authState(), AuthState::denied);
    EXPECT_EQ(fake->configureCalls, 0);
    EXPECT_EQ(fake->startCalls, 0);
    // A refusal shows up in authState only. It sets no failure message.
    EXPECT_FALSE(coord->failureMessage());
}

TEST_F(QRScannerCoordinatorTest, ConfigurationOutcomes) {
    using Setup = FrameSource::Setup;
    struct Case {
        FrameSource::SetupResult setup;
        AuthState state;
        std::optional<std::string> failure;
        bool started;
    };
    const Case cases[] = {
        {{Setup::ready, {}}, AuthState::authorized, std::nullopt, true},
        {{Setup::noDevice, {}}, AuthState::noCamera, std::nullopt, false},
        {{Setup::openFailed, "Device or resource busy"}, AuthState::authorized,
         "Failed to open camera: Device or resource busy", false},
        {{Setup::inputRejected, {}}, AuthState::authorized, "Camera input could not be added to the capture session.", false},
        {{Setup::outputRejected, {}}, AuthState::authorized, "Capture session does not accept the video data output.", false},
    };
    for (const Case& c : cases) {
        // Only configuration failures that leave a device keep the state authorized; noDevice
        // alone turns it into noCamera. Either way, configuration happens once even though start
        // is called twice.
        SCOPED_TRACE(int(c.setup.setup));
        auto coord = make();
        fake->setupAnswer = c.setup;
        coord->start();
        coord->start();  // configures once, starts at most once
        EXPECT_EQ(coord->authState(), c.state);
        EXPECT_EQ(coord->failureMessage(), c.failure);
        EXPECT_EQ(fake->configureCalls, 1);
        EXPECT_EQ(fake->startCalls, c.started ? 1 : 0);
    }
}

TEST_F(QRScannerCoordinatorTest, AFailureAfterConfigurationIsReportedOnce) {
    auto coord = make();
    coord->start();
    fake->fail(QStringLiteral("Camera is in use"));
    fake->fail(QStringLiteral("Something else"));
    // The second failure does not overwrite the first message.
    EXPECT_EQ(coord->failureMessage(), "Failed to open camera: Camera is in use");
}

TEST_F(QRScannerCoordinatorTest, StopCancelsAStartThatHasNotFinished) {
    auto coord = make();
    fake->holdStarts = true;
    // Stopping a coordinator that never started does not reach the source.
    coord->stop();  // nothing runs: nothing to stop
    EXPECT_EQ(fake->stopCalls, 0);

    coord->start();
    ASSERT_TRUE(fake->startPending());
    ASSERT_FALSE(fake->isRunning());
    coord->stop();
    // A stop while the start is still pending goes to the source once. When the held start then
    // finishes, the source stays stopped.
    EXPECT_EQ(fake->stopCalls, 1);
    fake->finishStart();
    EXPECT_FALSE(fake->isRunning());
    // A stopped source refuses the frame, and drainEvents then flushes queued work, so zero
    // analysed frames is a real result.
    EXPECT_FALSE(fake->deliver(bgraFrame(onCanvas(qrImage(kLink, 4), QSize(640, 480)))));
    testing::drainEvents();
    EXPECT_EQ(coord->analysedFrames(), 0);
    EXPECT_FALSE(coord->lastScanned());

    // Started again, it runs.
    fake->holdStarts = false;
    coord->start();
    EXPECT_TRUE(fake->isRunning());
}

TEST_F(QRScannerCoordinatorTest, ACoordinatorThatGoesAwayStopsItsCamera) {
    auto coord = make();
    bool stopped = false;
    // The callback writes only to a local of this test, so it stays usable after the coordinator
    // and its fake are destroyed.
    fake->onStop = [&] { stopped = true; };
    fake->holdStarts = true;
    coord->start();
    coord.reset();
    EXPECT_TRUE(stopped);
}

// The real camera path. This machine has no video device: the scanner says so, and that is not a
// failure of the camera.
TEST(QRScannerCamera, WithoutAVideoDeviceTheStateIsNoCameraWithoutAFailure) {
    testing::ensureQtApp();
    // QDir::System is needed because device nodes are not regular files and would otherwise not be
    // listed.
    if (!QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty())
        GTEST_SKIP() << "this machine has a video device";
    // The default constructor uses the real camera source rather than a fake.
    QRScannerCoordinator coord;
    coord.start();
    EXPECT_EQ(coord.authState(), AuthState::noCamera);
    EXPECT_FALSE(coord.failureMessage());
    EXPECT_FALSE(coord.session().isRunning());
}

TEST(QRScannerCamera, AccessIsRefusedOnlyWhenNoDeviceMayBeOpened) {
    using Access = FrameSource::Access;
    struct Case {
        std::vector<int> errors;
        Access access;
    };
    const Case cases[] = {
        {{}, Access::authorized},
        {{0}, Access::authorized},
        {{EACCES}, Access::denied},
        {{EACCES, EPERM}, Access::denied},
        {{EACCES, 0}, Access::authorized},
        {{EBUSY}, Access::authorized},  // in use: opening the camera says so later
    };
    for (const Case& c : cases)
        EXPECT_EQ(cameraAccessFromOpenErrors(c.errors), c.access);
}

}  // namespace
}  // namespace tirko
