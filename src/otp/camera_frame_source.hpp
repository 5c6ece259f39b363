#pragma once

// The computer's camera as a frame source: Qt Multimedia's camera in one capture session whose
// video sink hands every frame on. There is no camera permission service here, so access is
// refused only when video devices exist and none may be opened by this user.

#include "otp/frame_source.hpp"

#include <QMediaCaptureSession>
#include <QVideoSink>

#include <memory>
#include <vector>

class QCamera;

namespace tirko {

// Refused when there are device nodes and each failed to open with EACCES or EPERM.
// openErrors: per node, 0 when it opened, else its errno.
FrameSource::Access cameraAccessFromOpenErrors(const std::vector<int>& openErrors);

class CameraFrameSource final : public FrameSource {
    Q_OBJECT

public:
    explicit CameraFrameSource(QObject* parent = nullptr);
    ~CameraFrameSource() override;

    Access access() override;
    SetupResult configure() override;
    bool isRunning() const override;
    void startRunning() override;
    void stopRunning() override;

private:
    std::unique_ptr<QCamera> camera_;
    QMediaCaptureSession session_;
    QVideoSink sink_;
    bool startPending_ = false;
    unsigned generation_ = 0;
};

}  // namespace tirko
