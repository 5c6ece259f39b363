#pragma once

// Qt's own messages (qDebug, qWarning, ...) go to the program's one log (support/log.hpp), under the
// category "Qt", so the app world has no second logging system. Tests capture them with log::Capture.

namespace tirko {

void routeQtMessagesToLog();

}  // namespace tirko
