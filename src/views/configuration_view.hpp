#pragma once

// The popover's content: a header (icon, name, how many connections are up, and the buttons for
// the Advanced settings, About and Quit), the profile list or the onboarding, and the one alert
// the popover presents for imports and exports.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "support/uuid.hpp"
#endif

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;

class QToolButton;

namespace tirko {

class ProfileListView;
class VPNManager;

class ConfigurationView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 440;

    // What the buttons do that belongs to other windows and services. Empty ones do nothing.
    struct Actions {
        // Quit: ends the application through its normal path (default: the application's quit).
        std::function<void()> quit;
        // The Advanced and About popovers, under their buttons.
        std::function<void(QWidget* anchor)> openAdvanced;
        std::function<void(QWidget* anchor)> openAbout;
        // The onboarding's two buttons.
        std::function<void()> addConnection;
        std::function<void()> importFromSystem;
    };

    // The one alert of the popover: an action button beside "OK" when it has both a label and an
    // action, "OK" alone otherwise.
    struct ImportAlert {
        UUID id = UUID::random();
        std::string title;
        std::string message;
        std::optional<std::string> actionLabel;
        std::function<void()> action;
    };

    ConfigurationView(VPNManager& vpn, Actions actions, QWidget* parent = nullptr);

    // Shows the alert (replacing one that is up); it is cleared when dismissed.
    void presentImportAlert(ImportAlert alert);
    const std::optional<ImportAlert>& importAlert() const { return importAlert_; }
    QMessageBox* importAlertBox() const { return alertBox_; }

    bool showAdvanced() const { return showAdvanced_; }
    bool showInfo() const { return showInfo_; }

    QString summaryText() const;
    ProfileListView* profileList() const { return list_; }
    QToolButton* advancedButton() const { return advancedButton_; }
    QToolButton* infoButton() const { return infoButton_; }
    QToolButton* quitButton() const { return quitButton_; }

    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    VPNManager& vpn_;
    Actions actions_;
    QWidget* header_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QToolButton* advancedButton_ = nullptr;
    QToolButton* infoButton_ = nullptr;
    QToolButton* quitButton_ = nullptr;
    ProfileListView* list_ = nullptr;
    bool showAdvanced_ = false;
    bool showInfo_ = false;
    std::optional<ImportAlert> importAlert_;
    QPointer<QMessageBox> alertBox_;
};

// A horizontal hairline in the separator colour.
QWidget* makeDivider(QWidget* parent = nullptr);

// The running application's icon (its window icon; our artwork when it has none).
QPixmap applicationIcon(int side);

}  // namespace tirko
