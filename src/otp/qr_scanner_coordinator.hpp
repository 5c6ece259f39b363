#pragma once

// The camera side of the QR import: checks that the camera may be used, configures one capture
// session on it, analyses frames for QR codes at most every 0.2 s on a thread of its own
// ("tirko.qr.video"), and publishes the first QR text it reads. It knows nothing of one-time
// codes; the scanner sheet parses the text.
//
// One coordinator per presentation of the scanner sheet: start() when the sheet shows, stop() when
// it goes or has what it needs. stop() also cancels a start that has not finished, and a coordinator
// that goes away stops its camera, so the camera never runs on without an owner.

#include "appcore/clock.hpp"
#include "otp/frame_source.hpp"

#include <QObject>
#include <QVideoFrame>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tirko {

class QRScannerCoordinator : public QObject {
    Q_OBJECT

public:
    enum class AuthState { checking, authorized, denied, noCamera };

    // The shortest time between two analysed frames; frames in between are dropped unseen.
    static constexpr std::chrono::milliseconds analysisInterval{200};

    // source: null means the computer's camera (CameraFrameSource).
    explicit QRScannerCoordinator(std::unique_ptr<FrameSource> source = nullptr, Clock& clock = Clock::system(),
                                  QObject* parent = nullptr);
    ~QRScannerCoordinator() override;

    AuthState authState() const { return authState_; }
    // The QR text handed to the owner; set only while it holds none.
    const std::optional<std::string>& lastScanned() const { return lastScanned_; }
    // The owner is done with the text: the next code read fills it again.
    void clearLastScanned();
    // Why configuring the camera failed; set at most once.
    const std::optional<std::string>& failureMessage() const { return failureMessage_; }

    // The capture session, for the live preview.
    FrameSource& session() const { return *source_; }

    void start();
    void stop();

    // How many frames went through the detector so far (any thread).
    int analysedFrames() const { return analysed_.load(); }

signals:
    void authStateChanged();
    void lastScannedChanged();
    void failureMessageChanged();

private:
    void startSession();
    void configureSession();
    void setAuthState(AuthState state);
    void setFailureMessage(std::string message);
    // Any thread: the throttle, then the hand-over to the video thread.
    void frameArrived(const QVideoFrame& frame);
    void videoLoop();
    void scanned(std::string text);

    std::unique_ptr<FrameSource> source_;
    Clock& clock_;
    AuthState authState_ = AuthState::checking;
    std::optional<std::string> lastScanned_;
    std::optional<std::string> failureMessage_;
    bool configured_ = false;
    bool noDevice_ = false;
    bool sessionWanted_ = false;  // a start was asked for and no stop since

    std::atomic<bool> accepting_{false};
    std::atomic<int> analysed_{0};
    std::mutex mutex_;  // guards what follows
    std::optional<Clock::Instant> lastAnalysis_;
    std::optional<QVideoFrame> pending_;  // the newest frame due for analysis; an older one is replaced
    bool quit_ = false;
    std::condition_variable wake_;
    // Texts found on the video thread reach the main thread only while this lives.
    const std::shared_ptr<const char> alive_ = std::make_shared<const char>();
    std::thread videoThread_;
};

}  // namespace tirko
