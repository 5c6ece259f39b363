#pragma once

// A frame source the test drives: what access and configuration report, when a start finishes,
// and which frames arrive. It behaves like a camera: isRunning() turns true only when the start
// finishes, stopRunning() cancels a start that has not, and frames flow only while it runs.

#include "otp/frame_source.hpp"

#include <QImage>

#include <functional>

namespace tirko::testing {

// An image as a camera frame in 32-bit BGRA.
QVideoFrame bgraFrame(const QImage& image);

class FakeFrameSource final : public FrameSource {
public:
    Access accessAnswer = Access::authorized;
    SetupResult setupAnswer;
    // Starts finish at once unless the test holds them for finishStart().
    bool holdStarts = false;

    int configureCalls = 0;
    int startCalls = 0;
    int stopCalls = 0;
    // Called on every stop, also while the source is being torn down by its owner.
    std::function<void()> onStop;

    Access access() override { return accessAnswer; }
    SetupResult configure() override;
    bool isRunning() const override { return running_; }
    void startRunning() override;
    void stopRunning() override;

    // A held start completes now (nothing happens when it was cancelled).
    void finishStart();
    bool startPending() const { return startPending_; }
    // One frame, delivered on the calling thread when running; says whether it went out.
    bool deliver(const QVideoFrame& frame);
    // The device fails after configuration.
    void fail(const QString& description) { emit failed(description); }

private:
    bool running_ = false;
    bool startPending_ = false;
};

}  // namespace tirko::testing
