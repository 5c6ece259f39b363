/*
 * Builds the browser engine's switch string and appends it once per process to the engine's flag
 * variable. Any flags already set there stay in front of it.
 */
#include "sign_on/browser_switches.hpp"

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

namespace tirko {

std::string browserEngineSwitches(bool runningAsRoot) {
    std::string switches = "--disable-background-networking --disable-component-update --disable-gpu";
    if (runningAsRoot)
        switches += " --no-sandbox";
    return switches;
}

void prepareBrowserEngine() {
    // The static's initializer runs only once, so repeated calls never append the switches twice.
    static const bool prepared = [] {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
        if (!flags.isEmpty())
            flags += ' ';
        flags += QByteArray::fromStdString(browserEngineSwitches(::geteuid() == 0));
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
        return true;
    }();
    (void)prepared;
}

}  // namespace tirko
