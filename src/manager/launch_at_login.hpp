#pragma once

// Starting the application at login, through the desktop's autostart convention: a desktop entry
// named tirko.desktop in $XDG_CONFIG_HOME/autostart that runs this binary. The login item is the
// file, not a setting of ours: enabled means the file is there, is ours and is not switched off.
// This desktop asks no one's approval, so requiresApproval stays false.

#include <QObject>

#include <filesystem>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace tirko {

// Registers the application to start at login (or takes it off). Never fails to the caller: the
// service logs a refusal itself.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual void setEnabled(bool enabled) = 0;
};

class LaunchAtLoginManager final : public QObject, public LaunchAtLogin {
    Q_OBJECT

public:
    // autostartFile: the entry's path; program: the absolute path Exec= starts. Reads the file once.
    LaunchAtLoginManager(std::filesystem::path autostartFile, std::string program, QObject* parent = nullptr);

    // The application's service: $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset) and
    // the running binary. Made on first use, on the main thread; never destroyed.
    static LaunchAtLoginManager& shared();
    static std::filesystem::path defaultAutostartFile();

    bool isEnabled() const { return isEnabled_; }
    bool requiresApproval() const { return requiresApproval_; }

    // Writes (atomically) or removes the entry, logs a failure, then reads the file again. Removing
    // leaves a file that isn't ours alone.
    void setEnabled(bool enabled) override;

    const std::filesystem::path& autostartFile() const { return file_; }

    // The entry's text for `program`.
    static std::string autostartEntry(const std::string& program);
    // Whether a desktop entry's text is one of ours that is switched on.
    static bool isOurEnabledEntry(const std::string& text);

signals:
    void isEnabledChanged();
    void requiresApprovalChanged();

private:
    void readStatus();

    std::filesystem::path file_;
    std::string program_;
    std::shared_ptr<spdlog::logger> logger_;
    bool isEnabled_ = false;
    bool requiresApproval_ = false;
};

}  // namespace tirko
