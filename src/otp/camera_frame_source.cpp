/*
 * Backs the QR scanner with a camera through Qt Multimedia. access probes the /dev/video* nodes,
 * configure picks and opens one device, and startRunning and stopRunning drive it while the
 * session's sink passes each frame on. A start is deferred to the event loop and tagged with a
 * generation number, so a stop that comes before it runs cancels it.
 */
#include "otp/camera_frame_source.hpp"

#include <QCamera>
#include <QCameraDevice>
#include <QDir>
#include <QMediaDevices>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tirko {

// Only permission errors count as refusal. {EACCES, EPERM} gives denied, {EACCES, 0} gives
// authorized, and {EACCES, ENODEV} also gives authorized.
FrameSource::Access cameraAccessFromOpenErrors(const std::vector<int>& openErrors) {
    if (openErrors.empty())
        return FrameSource::Access::authorized;  // no device: the configuration tells
    for (int error : openErrors) {
        if (error != EACCES && error != EPERM)
            return FrameSource::Access::authorized;
    }
    return FrameSource::Access::denied;
}

CameraFrameSource::CameraFrameSource(QObject* parent) : FrameSource(parent) {
    session_.setVideoSink(&sink_);
    // A direct connection emits frameDelivered on the thread where the sink delivers, as the
    // signal's contract says.
    connect(&sink_, &QVideoSink::videoFrameChanged, this, &FrameSource::frameDelivered, Qt::DirectConnection);
}

// Stopping first cancels any queued start, so the camera is inactive before the session lets go of
// it.
CameraFrameSource::~CameraFrameSource() {
    stopRunning();
    session_.setCamera(nullptr);
    session_.setVideoSink(nullptr);
}

FrameSource::Access CameraFrameSource::access() {
    std::vector<int> errors;
    const QDir dev(QStringLiteral("/dev"));
    const QStringList nodes = dev.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files);
    for (const QString& node : nodes) {
        const QByteArray path = dev.absoluteFilePath(node).toLocal8Bit();
        // The non-blocking open keeps a busy device from stalling the probe. The descriptor is
        // closed at once, since only whether the open succeeded matters.
        const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            errors.push_back(0);
        } else {
            errors.push_back(errno);
        }
    }
    return cameraAccessFromOpenErrors(errors);
}

FrameSource::SetupResult CameraFrameSource::configure() {
    QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
        if (inputs.isEmpty())
            return {Setup::noDevice, {}};
        device = inputs.front();
    }
    camera_ = std::make_unique<QCamera>(device);
    // On an open error the camera is dropped, so isRunning stays false and startRunning does
    // nothing.
    if (camera_->error() != QCamera::NoError) {
        const std::string error = camera_->errorString().toStdString();
        camera_.reset();
        return {Setup::openFailed, error};
    }
    connect(camera_.get(), &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString& text) {
        if (error != QCamera::NoError)
            emit failed(text);
    });
    session_.setCamera(camera_.get());
    return {Setup::ready, {}};
}

bool CameraFrameSource::isRunning() const { return camera_ && camera_->isActive(); }

// The camera starts on a later turn of the main thread, so the caller (a sheet appearing) is not
// held up; stopping first cancels it.
void CameraFrameSource::startRunning() {
    // A second call while a start is queued adds no second start.
    if (!camera_ || startPending_)
        return;
    startPending_ = true;
    const unsigned generation = generation_;
    QTimer::singleShot(0, this, [this, generation] {
        if (!startPending_ || generation != generation_)
            return;
        startPending_ = false;
        camera_->start();
    });
}

// Bumping the generation makes any queued start return. For example: start at generation 0, stop
// (generation 1), start again. The first queued call sees 0≠1 and returns; only the second starts
// the camera.
void CameraFrameSource::stopRunning() {
    startPending_ = false;
    ++generation_;
    if (camera_)
        camera_->stop();
}

}  // namespace tirko
