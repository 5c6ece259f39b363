#pragma once

// QR codes drawn at test time with libqrencode: black modules on white with a quiet zone, the way
// a phone screen shows them to a camera.

#include <QImage>

#include <string_view>

namespace tirko::testing {

// Byte-mode code of the bytes as they are (any bytes, also not text); `scale` pixels per module,
// a quiet zone of 4 modules. Null when the bytes do not fit in a QR code.
QImage qrImage(std::string_view bytes, int scale = 6);

// The code on a grey canvas of the given size, turned by `degrees` about its centre.
QImage onCanvas(const QImage& code, QSize canvas, double degrees = 0);

// Every pixel moved by a pseudo-random amount in [-amplitude, amplitude] (fixed seed).
QImage withNoise(const QImage& image, int amplitude);

}  // namespace tirko::testing
