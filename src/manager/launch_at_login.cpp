/*
 * Manages an XDG autostart desktop entry that starts the program at login. setEnabled writes the
 * entry through QSaveFile, or removes a file that carries the owner key. readStatus then reads the
 * file back and publishes isEnabled_ and requiresApproval_ with their change signals, and
 * construction runs it once. The state counts as enabled only for a regular file whose [Desktop
 * Entry] group sets the owner key to true and is neither Hidden nor disabled by the GNOME key.
 * shared() builds one instance on first use, with the default path and the running binary, and
 * never destroys it.
 */
#include "manager/launch_at_login.hpp"

#include "support/log.hpp"

#include <QCoreApplication>
#include <QSaveFile>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

namespace tirko {

namespace {

// Marks an entry as written by this service, so a file of the same name made by someone else is
// neither counted as ours nor removed.
constexpr std::string_view ownerKey = "X-tirko-Autostart";

// One argument of an Exec= value: quoted when it holds a reserved character, then escaped as a
// string value of the entry (backslashes doubled), with a literal "%" as "%%".
std::string execArgument(const std::string& program) {
    // Examples: "/opt/my app/tirko" has a space, so it is wrapped in double quotes. "/a$b" becomes
    // "\"/a\$b\"" in the first pass, then the backslash is doubled. "/x%y" is not quoted and comes
    // out as "/x%%y".
    const bool needsQuotes = program.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string arg;
    if (needsQuotes) arg += '"';
    for (char c : program) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        arg += c;
    }
    if (needsQuotes) arg += '"';
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

// Strips spaces, tabs and carriage returns, so files with CRLF line ends parse the same. A blank
// line gives an empty string.
std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

LaunchAtLoginManager::LaunchAtLoginManager(std::filesystem::path autostartFile, std::string program, QObject* parent)
    : QObject(parent), file_(std::move(autostartFile)), program_(std::move(program)), logger_(log::app("LaunchAtLogin")) {
    readStatus();
}

LaunchAtLoginManager& LaunchAtLoginManager::shared() {
    static auto* instance = new LaunchAtLoginManager(defaultAutostartFile(),
                                                     QCoreApplication::applicationFilePath().toStdString());
    return *instance;
}

// The order is an absolute XDG_CONFIG_HOME, then $HOME/.config, then /tmp. For example,
// XDG_CONFIG_HOME=/cfg gives /cfg/autostart/tirko.desktop.
std::filesystem::path LaunchAtLoginManager::defaultAutostartFile() {
    std::filesystem::path config;
    // XDG base-directory rules ignore a relative value.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) config = std::filesystem::path(home) / ".config";
    else config = "/tmp";
    return config / "autostart" / "tirko.desktop";
}

// Only the Exec line depends on the input, and the owner key written last is what
// isOurEnabledEntry and setEnabled look for.
std::string LaunchAtLoginManager::autostartEntry(const std::string& program) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=tirko\n";
    text += "Exec=" + execArgument(program) + "\n";
    text += "Icon=tirko\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += std::string(ownerKey) + "=true\n";
    return text;
}

bool LaunchAtLoginManager::isOurEnabledEntry(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    // Only key=value lines inside [Desktop Entry] count. Comments and blank lines are skipped, and
    // a repeated key keeps its last value.
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inMainGroup || eq == std::string::npos) continue;
        keys.insert_or_assign(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    auto is = [&](std::string_view key, std::string_view value) {
        auto it = keys.find(std::string(key));
        return it != keys.end() && it->second == value;
    };
    // Values are compared exactly after trimming, so "True" does not count as "true".
    return is(ownerKey, "true") && !is("Hidden", "true") && !is("X-GNOME-Autostart-enabled", "false");
}

void LaunchAtLoginManager::setEnabled(bool enabled) {
    std::string failure;
    if (enabled) {
        std::error_code ec;
        // A directory that already exists is not an error; only a failure sets ec.
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) {
            failure = "Could not create " + file_.parent_path().string() + ": " + ec.message();
        } else {
            // A new file renamed over the old one: a crash leaves the old entry or the new one.
            QSaveFile out(QString::fromStdString(file_.string()));
            const std::string text = autostartEntry(program_);
            if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
                !out.commit())
                failure = "Could not write " + file_.string() + ": " + out.errorString().toStdString();
        }
    } else {
        std::ifstream in(file_, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // If the file is missing or unreadable, `in` fails and nothing is removed or reported.
        // Otherwise any occurrence of "X-tirko-Autostart=" qualifies, whatever its value.
        if (in && text.find(std::string(ownerKey) + "=") != std::string::npos) {
            std::error_code ec;
            // remove returns false without an error when the file is already gone, and only a real
            // error is reported.
            if (!std::filesystem::remove(file_, ec) && ec)
                failure = "Could not remove " + file_.string() + ": " + ec.message();
        }
    }
    if (!failure.empty()) logger_->error("SMAppService change failed: {}", failure);
    // Re-read whether or not the change worked, so the published state follows what is on disk.
    readStatus();
}

void LaunchAtLoginManager::readStatus() {
    bool enabled = false;
    std::error_code ec;
    if (std::filesystem::is_regular_file(file_, ec)) {
        std::ifstream in(file_, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A missing, non-regular or unopenable file leaves enabled false.
        enabled = in.is_open() && isOurEnabledEntry(text);
    }
    // Published on every read, like the system's status would be.
    isEnabled_ = enabled;
    // This implementation never needs approval, so the flag is always false.
    requiresApproval_ = false;
    emit isEnabledChanged();
    emit requiresApprovalChanged();
}

}  // namespace tirko
