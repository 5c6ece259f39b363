#pragma once

// The popover's content: a header (icon, name, how many connections are up, and the buttons for
// the Advanced settings, About and Quit), the profile list or the onboarding, the toolbar (add a
// connection; share, export and import links; import the vendor client's saved connections), and
// the one alert and the two sheets the popover presents for imports and exports.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "appcore/settings_store.hpp"
#include "importer/system_import.hpp"
#include "support/uuid.hpp"
#endif

#include "views/transfer_sheets.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace tirko {

class Choosers;
class ProfileListView;
class VPNManager;

// The notice under the header while the settings file cannot be read or saved: a failing save
// for as long as saves fail, else the unreadable file until the user has seen it (dismissable).
struct SettingsNoticeText {
    std::string title;
    std::string message;
    bool dismissable = false;

    bool operator==(const SettingsNoticeText&) const = default;
};
std::optional<SettingsNoticeText> settingsNotice(const SettingsStore::Trouble& trouble);
// What the failing save lost and why, as the notice and a card whose edit it lost say it; none
// while saves succeed.
std::optional<std::string> settingsSaveFailureText(const SettingsStore::Trouble& trouble);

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
        // "Add Connection" of the onboarding and the toolbar (default: the manager's addProfile),
        // and the onboarding's "Import from system" (default: importFromSystem without rights).
        std::function<void()> addConnection;
        std::function<void()> importFromSystem;
        // The search for the vendor client's saved connections, with or without administrator
        // rights (default: the importer's). It blocks, so it runs away from the main thread.
        std::function<SystemProfileImporter::ScanReport(bool asAdministrator)> scanSystem;
        // The questions the cards ask the user (a file, a password).
        Choosers* choosers = nullptr;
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

    // The transfer menu's flows. An export presents the share sheet with every profile's link (or
    // an alert when there is none); an import of pasted links adds all of them or none.
    void exportAll(bool includeSecrets);
    void importURLs(const QString& text);
    // Searches (off the main thread), adds what is new and reports it in the alert. A search while
    // one runs is ignored.
    void importFromSystem(bool asAdministrator);
    bool systemImportRunning() const { return systemImportRunning_; }

    // The share sheet is up while shareBlob is set (a sheet waiting for the keyring takes the
    // links when they come); the import sheet while showImport is.
    void presentShareSheet(std::string blob);
    void presentImportSheet();
    const std::optional<std::string>& shareBlob() const { return shareBlob_; }
    bool showImport() const { return showImport_; }
    ShareBlobSheet* shareSheet() const { return shareSheet_; }
    ImportBlobSheet* importSheet() const { return importSheet_; }

    QPushButton* addConnectionButton() const { return addConnectionButton_; }
    QToolButton* transferMenuButton() const { return transferButton_; }
    QMenu* transferMenu() const { return transferMenu_; }

    bool showAdvanced() const { return showAdvanced_; }
    bool showInfo() const { return showInfo_; }
    // Their popovers report here when they go.
    void setShowAdvanced(bool shown) { showAdvanced_ = shown; }
    void setShowInfo(bool shown) { showInfo_ = shown; }

    // The settings notice while it is up (its widgets are named settingsNotice, settingsNoticeTitle,
    // settingsNoticeMessage and settingsNoticeDismiss).
    QWidget* settingsNoticeWidget() const { return settingsNotice_; }

    QString summaryText() const;
    ProfileListView* profileList() const { return list_; }
    QToolButton* advancedButton() const { return advancedButton_; }
    QToolButton* infoButton() const { return infoButton_; }
    QToolButton* quitButton() const { return quitButton_; }

    // The most height the whole view may take (the room its window has on the screen): the list
    // is cut to fit, down to nothing. Unlimited by default.
    void setHeightLimit(int height);

    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    // Presents the sheet as the share sheet, in place of the one up.
    void showShareSheet(ShareBlobSheet* sheet);
    QWidget* buildToolbar();
    QWidget* buildSettingsNotice();
    void refreshSettingsNotice();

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
    QWidget* toolbar_ = nullptr;
    QWidget* settingsNotice_ = nullptr;
    QWidget* settingsNoticeDivider_ = nullptr;
    QLabel* settingsNoticeTitle_ = nullptr;
    QLabel* settingsNoticeMessage_ = nullptr;
    QToolButton* settingsNoticeDismiss_ = nullptr;
    std::optional<int> heightLimit_;
    QPushButton* addConnectionButton_ = nullptr;
    QToolButton* transferButton_ = nullptr;
    QMenu* transferMenu_ = nullptr;
    std::optional<std::string> shareBlob_;
    bool showImport_ = false;
    QPointer<ShareBlobSheet> shareSheet_;
    ShareRequests shareRequests_;
    QPointer<ImportBlobSheet> importSheet_;
    bool systemImportRunning_ = false;
    bool showAdvanced_ = false;
    bool showInfo_ = false;
    std::optional<ImportAlert> importAlert_;
    QPointer<QMessageBox> alertBox_;
};

// A horizontal hairline in the separator colour.
QWidget* makeDivider(QWidget* parent = nullptr);

// A notice across the popover: the symbol, a title over a wrapped caption, and a dismiss button
// at the end. Its parts, for the caller to fill and wire.
struct NoticeRow {
    QWidget* root = nullptr;
    QLabel* title = nullptr;
    QLabel* message = nullptr;
    QToolButton* dismiss = nullptr;
};
NoticeRow makeNoticeRow(const QString& objectName, QLabel* symbol, QWidget* parent);

// The running application's icon (its window icon; our artwork when it has none).
QPixmap applicationIcon(int side);

}  // namespace tirko
