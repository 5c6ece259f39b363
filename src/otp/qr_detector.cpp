/*
 * Turns video frames into grey images and grey images into QR payloads. lumaImage extracts
 * brightness directly for known RGB and YUV layouts and uses Qt's conversion for the rest.
 * QRDetector runs one zbar scanner, set to QR only, on a packed 8-bit copy of the image.
 * firstQRText then picks the first payload usable as text. The scanner lives from the constructor
 * to the destructor and is reused by every detect call.
 */
#include "otp/qr_detector.hpp"

#include "support/text.hpp"

#include <zbar.h>

#include <cstring>

namespace tirko {

using namespace zbar;

// Skips non-QR symbols and payloads that are not valid UTF-8; empty input or no match gives
// nullopt.
std::optional<std::string> firstQRText(const std::vector<QRObservation>& observations) {
    for (const QRObservation& o : observations) {
        if (o.symbology == QRObservation::Symbology::qr && text::isValidUTF8(o.payload))
            return o.payload;
    }
    return std::nullopt;
}

namespace {

// Rec. 601 weights in fixed point.
inline uchar luma(int r, int g, int b) { return uchar((r * 77 + g * 150 + b * 29) >> 8); }

// Byte offsets of red, green and blue in a 4-byte pixel.
struct RGBLayout {
    // Indices into each 4-byte pixel; alpha and padding bytes are not read.
    int r, g, b;
};

std::optional<RGBLayout> rgbLayout(QVideoFrameFormat::PixelFormat format) {
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return RGBLayout{2, 1, 0};
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return RGBLayout{0, 1, 2};
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
        return RGBLayout{1, 2, 3};
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return RGBLayout{3, 2, 1};
    default:
        return std::nullopt;
    }
}

// Formats whose first plane is the 8-bit luminance itself.
bool lumaPlaneFirst(QVideoFrameFormat::PixelFormat format) {
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_YUV420P:
    case F::Format_YUV422P:
    case F::Format_YV12:
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_IMC1:
    case F::Format_IMC2:
    case F::Format_IMC3:
    case F::Format_IMC4:
    case F::Format_Y8:
        return true;
    default:
        return false;
    }
}

}  // namespace

QImage lumaImage(QVideoFrame frame) {
    if (!frame.isValid() || frame.width() <= 0 || frame.height() <= 0)
        return {};
    const QVideoFrameFormat::PixelFormat format = frame.pixelFormat();
    const int w = frame.width();
    const int h = frame.height();
    const auto rgb = rgbLayout(format);
    const bool yPlane = lumaPlaneFirst(format);
    const bool yuyv = format == QVideoFrameFormat::Format_YUYV;
    const bool uyvy = format == QVideoFrameFormat::Format_UYVY;
    // Frames none of these layouts cover are converted by Qt and then to grey, with no mapping
    // here.
    if (!rgb && !yPlane && !yuyv && !uyvy) {
        // Anything else goes through Qt's own conversion.
        const QImage image = frame.toImage();
        return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_Grayscale8);
    }
    // Read-only mapping; each return after a successful map unmaps first.
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    QImage out(w, h, QImage::Format_Grayscale8);
    const uchar* bits = frame.bits(0);
    const int stride = frame.bytesPerLine(0);
    if (!bits || stride <= 0) {
        frame.unmap();
        return {};
    }
    for (int y = 0; y < h; ++y) {
        // Rows are addressed by the plane's stride, which can exceed the visible width, and only w
        // pixels of each row are read.
        const uchar* in = bits + qsizetype(y) * stride;
        uchar* dst = out.scanLine(y);
        if (rgb) {
            for (int x = 0; x < w; ++x, in += 4)
                dst[x] = luma(in[rgb->r], in[rgb->g], in[rgb->b]);
        } else if (yPlane) {
            std::memcpy(dst, in, size_t(w));
        } else {
            // Packed 4:2:2 stores Y in every other byte: at even bytes for YUYV (offset 0) and at
            // odd bytes for UYVY (offset 1).
            const int offset = yuyv ? 0 : 1;
            for (int x = 0; x < w; ++x)
                dst[x] = in[2 * x + offset];
        }
    }
    frame.unmap();
    return out;
}

QRDetector::QRDetector() : scanner_(zbar_image_scanner_create()) {
    // Every symbology is switched off first, then QR alone is enabled.
    zbar_image_scanner_set_config(scanner_, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner_, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The payload's bytes as they are: whether they are text is decided here, not guessed by zbar.
    zbar_image_scanner_set_config(scanner_, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
}

QRDetector::~QRDetector() { zbar_image_scanner_destroy(scanner_); }

std::vector<QRObservation> QRDetector::detect(const QImage& image) {
    std::vector<QRObservation> found;
    if (image.isNull())
        return found;
    const QImage grey = image.format() == QImage::Format_Grayscale8 ? image : image.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width();
    const int h = grey.height();
    // zbar wants the rows packed.
    QByteArray packed(qsizetype(w) * h, Qt::Uninitialized);
    // QImage scanlines are padded to 4-byte boundaries, so a 641-pixel row takes 644 bytes;
    // copying w bytes per row drops the padding.
    for (int y = 0; y < h; ++y)
        std::memcpy(packed.data() + qsizetype(y) * w, grey.constScanLine(y), size_t(w));

    zbar_image_t* zimage = zbar_image_create();
    // Y800 is plain 8-bit greyscale, which matches the packed buffer.
    zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage, unsigned(w), unsigned(h));
    // No cleanup handler: packed owns the bytes and outlives zimage, which is destroyed before the
    // return.
    zbar_image_set_data(zimage, packed.constData(), size_t(packed.size()), nullptr);
    // A positive result means symbols were found; zero or an error leaves the list empty.
    if (zbar_scan_image(scanner_, zimage) > 0) {
        for (const zbar_symbol_t* s = zbar_image_first_symbol(zimage); s; s = zbar_symbol_next(s)) {
            QRObservation o;
            o.symbology = zbar_symbol_get_type(s) == ZBAR_QRCODE ? QRObservation::Symbology::qr
                                                                  : QRObservation::Symbology::other;
            o.payload.assign(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
            found.push_back(std::move(o));
        }
    }
    zbar_image_destroy(zimage);
    return found;
}

}  // namespace tirko
