#include "otp/qr_scanner_coordinator.hpp"

#include "appcore/task.hpp"
#include "otp/camera_frame_source.hpp"
#include "otp/qr_detector.hpp"

#include <pthread.h>

namespace tirko {

QRScannerCoordinator::QRScannerCoordinator(std::unique_ptr<FrameSource> source, Clock& clock, QObject* parent)
    : QObject(parent), source_(source ? std::move(source) : std::make_unique<CameraFrameSource>()), clock_(clock) {
    connect(source_.get(), &FrameSource::frameDelivered, this, &QRScannerCoordinator::frameArrived,
            Qt::DirectConnection);
    connect(source_.get(), &FrameSource::failed, this,
            [this](const QString& description) { setFailureMessage("Failed to open camera: " + description.toStdString()); });
    videoThread_ = std::thread([this] { videoLoop(); });
}

QRScannerCoordinator::~QRScannerCoordinator() {
    stop();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        pending_.reset();
    }
    wake_.notify_all();
    videoThread_.join();
    // The source goes before the members its signals reach.
    disconnect(source_.get(), nullptr, this, nullptr);
    source_.reset();
}

void QRScannerCoordinator::clearLastScanned() {
    if (!lastScanned_)
        return;
    lastScanned_.reset();
    emit lastScannedChanged();
}

// No permission service to ask here: the answer is known at once.
void QRScannerCoordinator::start() {
    if (source_->access() == FrameSource::Access::denied) {
        setAuthState(AuthState::denied);
        return;
    }
    // A configuration that found no camera is not tried again, and the state stays as it said.
    if (noDevice_) {
        setAuthState(AuthState::noCamera);
        return;
    }
    setAuthState(AuthState::authorized);
    startSession();
}

void QRScannerCoordinator::startSession() {
    configureSession();
    if (failureMessage_ || authState_ != AuthState::authorized)
        return;
    if (sessionWanted_ || source_->isRunning())
        return;
    sessionWanted_ = true;
    accepting_ = true;
    source_->startRunning();
}

void QRScannerCoordinator::configureSession() {
    if (configured_)
        return;
    configured_ = true;
    const FrameSource::SetupResult result = source_->configure();
    switch (result.setup) {
    case FrameSource::Setup::ready:
        break;
    case FrameSource::Setup::noDevice:
        noDevice_ = true;
        setAuthState(AuthState::noCamera);
        break;
    case FrameSource::Setup::openFailed:
        setFailureMessage("Failed to open camera: " + result.error);
        break;
    case FrameSource::Setup::inputRejected:
        setFailureMessage("Camera input could not be added to the capture session.");
        break;
    case FrameSource::Setup::outputRejected:
        setFailureMessage("Capture session does not accept the video data output.");
        break;
    }
}

// Also when the start has not finished yet: the source cancels it.
void QRScannerCoordinator::stop() {
    accepting_ = false;
    if (!sessionWanted_ && !source_->isRunning())
        return;
    sessionWanted_ = false;
    source_->stopRunning();
    std::lock_guard lock(mutex_);
    pending_.reset();
}

void QRScannerCoordinator::setAuthState(AuthState state) {
    if (authState_ == state)
        return;
    authState_ = state;
    emit authStateChanged();
}

void QRScannerCoordinator::setFailureMessage(std::string message) {
    if (failureMessage_)
        return;
    failureMessage_ = std::move(message);
    emit failureMessageChanged();
}

void QRScannerCoordinator::frameArrived(const QVideoFrame& frame) {
    if (!accepting_)
        return;
    const Clock::Instant now = clock_.now();
    {
        std::lock_guard lock(mutex_);
        if (lastAnalysis_ && now - *lastAnalysis_ < analysisInterval)
            return;
        // The slot is used up even by a frame that turns out to hold no image.
        lastAnalysis_ = now;
        pending_ = frame;
    }
    wake_.notify_one();
}

void QRScannerCoordinator::videoLoop() {
    pthread_setname_np(pthread_self(), "tirko.qr.video");
    QRDetector detector;
    for (;;) {
        QVideoFrame frame;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || pending_.has_value(); });
            if (quit_)
                return;
            frame = std::move(*pending_);
            pending_.reset();
        }
        const QImage image = lumaImage(frame);
        if (image.isNull())
            continue;
        ++analysed_;
        std::optional<std::string> text = firstQRText(detector.detect(image));
        if (!text)
            continue;
        // To the main thread; dropped there if the coordinator is gone by then.
        postToMain([this, alive = std::weak_ptr<const char>(alive_), t = std::move(*text)]() mutable {
            if (alive.lock())
                scanned(std::move(t));
        });
    }
}

void QRScannerCoordinator::scanned(std::string text) {
    // A frame analysed just before a stop is not read after it.
    if (lastScanned_ || !accepting_)
        return;
    lastScanned_ = std::move(text);
    emit lastScannedChanged();
}

}  // namespace tirko
