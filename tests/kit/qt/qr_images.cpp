/*
 * Builds test images of QR codes. qrImage encodes bytes with libqrencode into a grayscale bitmap,
 * onCanvas places such a bitmap, rotated, on a grey background, and withNoise perturbs every pixel
 * deterministically; the three can be chained.
 */
#include "kit/qt/qr_images.hpp"

#include <QPainter>

#include <qrencode.h>

#include <algorithm>
#include <random>

namespace tirko::testing {

QImage qrImage(std::string_view bytes, int scale) {
    QRcode* code = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                                     QR_ECLEVEL_M);
    if (!code)
        return {};
    // Quiet zone in modules on each side; for example a 21-module code at scale 6 gives (21 + 8) *
    // 6 = 174 pixels a side.
    const int quiet = 4;
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each libqrencode module byte marks a dark module; the other bits are
            // ignored here.
            if (!(code->data[y * code->width + x] & 1))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* line = image.scanLine((y + quiet) * scale + dy);
                std::fill_n(line + (x + quiet) * scale, scale, uchar(0));
            }
        }
    }
    QRcode_free(code);
    return image;
}

QImage onCanvas(const QImage& code, QSize canvas, double degrees) {
    QImage out(canvas, QImage::Format_RGB32);
    out.fill(QColor(128, 128, 128));
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Translating to the centre before rotating turns the code about its own middle; it is then
    // drawn offset by half its size.
    p.translate(canvas.width() / 2.0, canvas.height() / 2.0);
    p.rotate(degrees);
    p.drawImage(QPointF(-code.width() / 2.0, -code.height() / 2.0), code);
    p.end();
    return out;
}

QImage withNoise(const QImage& image, int amplitude) {
    QImage out = image.convertToFormat(QImage::Format_Grayscale8);
    // Fixed seed, so the same image and amplitude give the same noise on every run; clamping keeps
    // a pixel at 250 plus 10 at 255.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> step(-amplitude, amplitude);
    for (int y = 0; y < out.height(); ++y) {
        uchar* line = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x)
            line[x] = uchar(std::clamp(line[x] + step(random), 0, 255));
    }
    return out;
}

}  // namespace tirko::testing
