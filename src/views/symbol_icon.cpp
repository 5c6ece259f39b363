/*
 * Loads the SVG artwork compiled into the views resources and renders it to images and icons:
 * symbols by name, tinted to a colour, and tray pictures by connection state and panel tone. The
 * lookups register the resources first, once per process. Symbol names are checked before they
 * become resource paths; a bad or unknown name gives an empty path, then a null image or empty
 * icon.
 */
#include "views/symbol_icon.hpp"

#include "views/style.hpp"
#include "views/views.hpp"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <mutex>

// The resources of a static library must be registered by hand; Q_INIT_RESOURCE works only outside
// any namespace.
static void registerViewResources() { Q_INIT_RESOURCE(views); }

namespace tirko {

namespace {

void ensureResources() {
    static std::once_flag once;
    // call_once keeps registration to a single run even when several threads ask at once.
    std::call_once(once, registerViewResources);
}

// Symbol names are dotted lower-case words; anything else can't name artwork.
bool validName(std::string_view name) {
    // Lower-case letters, digits and dots only: "lock.fill" passes, while "Lock", "a/b" and an
    // empty name fail, so a name can't add a path separator.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    });
}

QImage render(const QString& path, int pixelSize, qreal devicePixelRatio, const QColor* tint) {
    // Zero or negative sizes and ratios, and files the renderer can't read, give a null image that
    // callers check.
    if (pixelSize <= 0 || devicePixelRatio <= 0)
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    // Example: 16 pixels at ratio 2 renders 32 by 32 device pixels; the ratio set afterwards makes
    // the image lay out at 16 again.
    const int side = qRound(pixelSize * devicePixelRatio);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // Tray pictures pass no tint and keep their own colours; symbols always get one.
    if (tint) {
        // Keep the drawing's coverage, take the colour of the place.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), *tint);
    }
    painter.end();
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

}  // namespace

std::vector<std::string> SymbolIcon::names() {
    ensureResources();
    std::vector<std::string> out;
    // Names are sorted again after the listing, since the directory's name order need not match
    // std::string byte order.
    const auto files = QDir(QStringLiteral(":/symbols")).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    for (const QString& file : files)
        out.push_back(file.chopped(4).toStdString());
    std::sort(out.begin(), out.end());
    return out;
}

bool SymbolIcon::has(std::string_view name) { return !resourcePath(name).isEmpty(); }

QString SymbolIcon::resourcePath(std::string_view name) {
    ensureResources();
    if (!validName(name))
        return {};
    QString path = QStringLiteral(":/symbols/") + qs(name) + QStringLiteral(".svg");
    return QFile::exists(path) ? path : QString();
}

QImage SymbolIcon::image(std::string_view name, int pixelSize, const QColor& color, qreal devicePixelRatio) {
    const QString path = resourcePath(name);
    if (path.isEmpty())
        return {};
    return render(path, pixelSize, devicePixelRatio, &color);
}

QIcon SymbolIcon::icon(std::string_view name, int pixelSize, const QColor& color) {
    QIcon icon;
    // Pictures at 1x and 2x go into the icon so it stays sharp on high-density screens; if either
    // fails, the whole icon is empty.
    for (qreal ratio : {1.0, 2.0}) {
        QImage picture = image(name, pixelSize, color, ratio);
        if (picture.isNull())
            return {};
        icon.addPixmap(QPixmap::fromImage(picture));
    }
    return icon;
}

std::string_view TrayImage::name(TrayState state) {
    switch (state) {
    case TrayState::connected: return "connected";
    case TrayState::connecting: return "connecting";
    case TrayState::disconnected: return "disconnected";
    case TrayState::failed: return "failed";
    }
    // A value outside the listed states falls back to the disconnected picture.
    return "disconnected";
}

QString TrayImage::resourcePath(TrayState state, PanelTone tone) {
    ensureResources();
    return QStringLiteral(":/tray/") + qs(name(state)) +
           (tone == PanelTone::light ? QStringLiteral("-light.svg") : QStringLiteral("-dark.svg"));
}

QImage TrayImage::image(TrayState state, PanelTone tone, int pixelSize, qreal devicePixelRatio) {
    return render(resourcePath(state, tone), pixelSize, devicePixelRatio, nullptr);
}

QIcon TrayImage::icon(TrayState state, PanelTone tone) {
    // The path keeps the drawing scalable for the tray's own size.
    return QIcon(resourcePath(state, tone));
}

PanelTone TrayImage::toneFor(const QColor& panelBackground) {
    // A dark panel takes the dark-tone artwork, a light one the light-tone artwork.
    return Style::appearanceOfBackground(panelBackground) == Appearance::dark ? PanelTone::dark : PanelTone::light;
}

}  // namespace tirko
