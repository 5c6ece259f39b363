#pragma once

// The Advanced settings under the header's gear: Startup (login item, the two automatic
// reconnections), Kill switch (the setting, a live status line and "Apply now"), Data channel
// (DTLS) and Updates. Every switch writes straight through to its owner; the popover keeps no copy.

#include "views/style.hpp"

#include <QWidget>

#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tirko {

class LaunchAtLoginManager;
class UpdaterManager;
class VPNManager;

// The kill-switch status line, from whether the running tunnel confines traffic (active), whether
// it runs under another regime than the setting (pending) and the setting (enabled).
struct KillSwitchStatus {
    std::string symbol;
    SemanticColor symbolColor;
    std::string text;
    SemanticColor textColor;
    bool operator==(const KillSwitchStatus&) const = default;
};
KillSwitchStatus killSwitchStatus(bool active, bool pending, bool enabled);

class AdvancedPopover : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 320;

    AdvancedPopover(VPNManager& vpn, UpdaterManager& updater, LaunchAtLoginManager& launchAtLogin,
                    QWidget* parent = nullptr);

    static std::string killSwitchStatusText(bool active, bool pending, bool enabled) {
        return killSwitchStatus(active, pending, enabled).text;
    }

    QCheckBox* launchAtLoginToggle() const { return launchAtLoginToggle_; }
    QCheckBox* autoreconnectToggle() const { return autoreconnectToggle_; }
    QCheckBox* networkRestoreToggle() const { return networkRestoreToggle_; }
    QCheckBox* killSwitchToggle() const { return killSwitchToggle_; }
    QCheckBox* dtlsToggle() const { return dtlsToggle_; }
    QCheckBox* automaticChecksToggle() const { return automaticChecksToggle_; }
    QPushButton* applyNowButton() const { return applyNow_; }
    QPushButton* checkForUpdatesButton() const { return checkForUpdates_; }
    QLabel* killSwitchStatusLabel() const { return statusText_; }
    // Whether "Apply now"'s restart is under way.
    bool isApplying() const { return applying_; }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyNow();

    VPNManager& vpn_;
    UpdaterManager& updater_;
    LaunchAtLoginManager& launchAtLogin_;
    QList<QLabel*> headings_;
    QList<QLabel*> notes_;
    QCheckBox* launchAtLoginToggle_ = nullptr;
    QLabel* approvalNote_ = nullptr;
    QCheckBox* autoreconnectToggle_ = nullptr;
    QCheckBox* networkRestoreToggle_ = nullptr;
    QCheckBox* killSwitchToggle_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QPushButton* applyNow_ = nullptr;
    QLabel* applyNote_ = nullptr;
    QCheckBox* dtlsToggle_ = nullptr;
    QPushButton* checkForUpdates_ = nullptr;
    QCheckBox* automaticChecksToggle_ = nullptr;
    bool applying_ = false;
};

}  // namespace tirko
