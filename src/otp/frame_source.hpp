#pragma once

// Where the QR scanner's frames come from: the camera (CameraFrameSource) or, in tests, a source
// the test feeds. Shaped like one capture session: a permission check, one configuration, then
// running and stopping. Everything but frameDelivered happens on the main thread.

#include <QObject>
#include <QVideoFrame>

#include <string>

namespace tirko {

class FrameSource : public QObject {
    Q_OBJECT

public:
    // Whether this user may use the camera at all.
    enum class Access { authorized, denied };
    // The outcome of the one configuration.
    enum class Setup { ready, noDevice, openFailed, inputRejected, outputRejected };
    struct SetupResult {
        Setup setup = Setup::ready;
        std::string error;  // openFailed: the device's own description of the failure
    };

    using QObject::QObject;

    virtual Access access() = 0;
    // Picks a device and connects it. Called at most once.
    virtual SetupResult configure() = 0;
    // True once frames flow (a start that has not finished may still report false).
    virtual bool isRunning() const = 0;
    // Starts without blocking the caller; frames follow once the device runs.
    virtual void startRunning() = 0;
    // Stops the device, and cancels a start that has not finished: no frame follows.
    virtual void stopRunning() = 0;

signals:
    // Each frame, on whatever thread the device delivers it.
    void frameDelivered(const QVideoFrame& frame);
    // The device failed after it was configured (for instance it could not be opened when started).
    void failed(const QString& description);
};

}  // namespace tirko
