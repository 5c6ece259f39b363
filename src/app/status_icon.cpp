/*
 * Picks the status icon's drawing and badge from the statuses of all profiles, then paints that
 * choice into a square image. The drawing sits on a rim of its opposite-tone copy, and the badge
 * is a disc with the count punched out of it.
 */
#include "app/status_icon.hpp"

#include "views/style.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace tirko {

StatusIconChoice chooseStatusIcon(const std::map<UUID, ConnectionStatus>& statuses) {
    using Case = ConnectionStatus::Case;
    int connected = 0;
    bool changing = false;
    bool failed = false;
    for (const auto& [id, status] : statuses) {
        switch (status.kind()) {
        case Case::connected: ++connected; break;
        case Case::connecting:
        case Case::disconnecting:
        case Case::reconnecting: changing = true; break;
        case Case::failed: failed = true; break;
        case Case::disconnected: break;
        }
    }
    StatusIconChoice choice;
    // The rules are checked in order: any change in progress, then any connected, then any failed.
    // Example: one connected and one failed gives "connected". An empty map gives "disconnected"
    // with no badge.
    if (changing)
        choice = {TrayState::connecting, "connecting", 0};
    else if (connected > 0)
        choice = {TrayState::connected, "connected", 0};
    else if (failed)
        choice = {TrayState::failed, "xmark.circle", 0};
    else
        choice = {TrayState::disconnected, "disconnected", 0};
    // Whatever the drawing: two connected and a third reconnecting still shows the count.
    if (connected >= 2)
        choice.badge = connected;
    return choice;
}

QImage statusIconImage(const StatusIconChoice& choice, PanelTone tone, int side, qreal devicePixelRatio) {
    // Sizes are designed on a 22-pixel grid. For side 44, unit is 2, the drawing is 36 pixels, the
    // offset is 4 and the rim is 2.
    const qreal unit = side / 22.0;
    QImage canvas(QSize(side, side) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(devicePixelRatio);
    canvas.fill(Qt::transparent);

    const int drawing = qRound(18 * unit);
    const PanelTone other = tone == PanelTone::dark ? PanelTone::light : PanelTone::dark;
    const QImage image = TrayImage::image(choice.state, tone, drawing, devicePixelRatio);
    const QImage halo = TrayImage::image(choice.state, other, drawing, devicePixelRatio);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal offset = (side - drawing) / 2.0;
    // Applications can't learn the panel's colour, and a guess from the palette is often wrong:
    // a rim in the opposite tone keeps the strokes readable on any panel.
    const qreal rim = std::max(1.0, unit);
    // The halo is drawn at the eight surrounding offsets before the drawing itself, so the drawing
    // ends up on top of its rim.
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            if (dx || dy)
                p.drawImage(QPointF(offset + dx * rim, offset + dy * rim), halo);
        }
    }
    p.drawImage(QPointF(offset, offset), image);
    if (choice.badge <= 0)
        return canvas;

    // The disc takes the drawing's own ink, ringed like the drawing.
    const QColor ink = tone == PanelTone::dark ? QColor(Qt::white) : QColor(Qt::black);
    const QColor rimInk = tone == PanelTone::dark ? QColor(Qt::black) : QColor(Qt::white);
    // The disc is 11 units wide and starts 10 units from the right edge and 1 unit above the top,
    // so it overhangs both edges by one unit.
    const QRectF disc(side - 10 * unit, -1 * unit, 11 * unit, 11 * unit);
    p.setPen(Qt::NoPen);
    p.setBrush(rimInk);
    p.drawEllipse(disc.adjusted(-rim, -rim, rim, rim));
    p.setBrush(ink);
    p.drawEllipse(disc);

    QFont font = Style::font(TextStyle::caption2, FontWeight::bold);
    // The pixel size is kept at 1 or more, so tiny sides still give a valid font.
    font.setPixelSize(std::max(1, qRound(7 * unit)));
    p.setFont(font);
    const QString text = QString::number(choice.badge);
    p.save();
    // DestinationOut erases the disc wherever the text's pixels fall, leaving the digits
    // transparent; save and restore put the normal composition mode back.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.setPen(Qt::black);
    p.drawText(disc, Qt::AlignCenter, text);
    p.restore();
    return canvas;
}

}  // namespace tirko
