/*
 * Implements the scripted camera: a start sets a pending flag that finishStart turns into running,
 * a stop clears both, and deliver emits frames only while running.
 */
#include "kit/qt/fake_frame_source.hpp"

#include <cstring>

namespace tirko::testing {

QVideoFrame bgraFrame(const QImage& image) {
    // ARGB32 in memory on a little-endian machine is B, G, R, A.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QVideoFrame frame(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
    // A frame that cannot be mapped for writing comes back as an empty QVideoFrame.
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    // Rows are copied one by one because the frame's bytesPerLine may exceed width times 4.
    for (int y = 0; y < argb.height(); ++y)
        std::memcpy(frame.bits(0) + qsizetype(y) * frame.bytesPerLine(0), argb.constScanLine(y), size_t(argb.width()) * 4);
    frame.unmap();
    return frame;
}

FrameSource::SetupResult FakeFrameSource::configure() {
    ++configureCalls;
    return setupAnswer;
}

void FakeFrameSource::startRunning() {
    ++startCalls;
    startPending_ = true;
    if (!holdStarts)
        finishStart();
}

void FakeFrameSource::stopRunning() {
    ++stopCalls;
    // onStop runs before the flags are cleared, so it sees the source as it was before the stop.
    if (onStop)
        onStop();
    startPending_ = false;
    running_ = false;
}

void FakeFrameSource::finishStart() {
    if (!startPending_)
        return;
    startPending_ = false;
    running_ = true;
}

bool FakeFrameSource::deliver(const QVideoFrame& frame) {
    if (!running_)
        return false;
    emit frameDelivered(frame);
    return true;
}

}  // namespace tirko::testing
