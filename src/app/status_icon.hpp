#pragma once

// The status icon's picture for the statuses of all profiles: which drawing (the first rule that
// holds wins), and a badge with the number of connected profiles once two or more are.

#include "model/tunnel_records.hpp"
#include "support/uuid.hpp"
#include "views/symbol_icon.hpp"

#include <QImage>

#include <map>
#include <string>

namespace tirko {

struct StatusIconChoice {
    TrayState state = TrayState::disconnected;
    // The named image, or the symbol drawn for a state without one: "connecting", "connected",
    // "xmark.circle", "disconnected".
    std::string name;
    int badge = 0;  // 0: no badge

    bool operator==(const StatusIconChoice&) const = default;
};

StatusIconChoice chooseStatusIcon(const std::map<UUID, ConnectionStatus>& statuses);

// The icon's picture: `side` pixels square, the drawing centred at 18/22 of it; with a badge, a
// disc at the top right with the count punched out of it (transparent).
QImage statusIconImage(const StatusIconChoice& choice, PanelTone tone, int side = 22, qreal devicePixelRatio = 1.0);

}  // namespace tirko
