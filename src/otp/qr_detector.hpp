#pragma once

// QR codes in a camera frame: luminance out of whatever pixel format the frame has, then zbar with
// QR as the only symbology. A payload counts as text only when it is valid UTF-8 (codes that carry
// binary data are ignored).

#include <QImage>
#include <QVideoFrame>

#include <optional>
#include <string>
#include <vector>

namespace zbar {
struct zbar_image_scanner_s;
}

namespace tirko {

struct QRObservation {
    enum class Symbology { qr, other };
    Symbology symbology = Symbology::qr;
    std::string payload;  // the raw bytes of the code
};

// The first QR payload that is text, in the order found.
std::optional<std::string> firstQRText(const std::vector<QRObservation>& observations);

// The frame's brightness as an 8-bit grey image; a null image when the frame has no pixels.
QImage lumaImage(QVideoFrame frame);

// One scanner, reused for every frame; used by one thread at a time.
class QRDetector {
public:
    QRDetector();
    ~QRDetector();
    QRDetector(const QRDetector&) = delete;
    QRDetector& operator=(const QRDetector&) = delete;

    // The codes in an image (any format; converted to grey when it is not).
    std::vector<QRObservation> detect(const QImage& image);

private:
    zbar::zbar_image_scanner_s* scanner_;
};

}  // namespace tirko
