/*
 * Builds the popover's content and runs the transfer flows behind it. The constructor fills in
 * default actions, lays out the header, settings notice, profile list and toolbar top to bottom,
 * and subscribes to the manager's status and settings-trouble signals. Exports go through
 * shareRequests_ to a single share sheet that may open empty and be filled later. System imports
 * scan on a detached thread and post the report back to the main thread through a QPointer guard.
 * Every import or export outcome ends in presentImportAlert, which keeps one alert up at a time,
 * and setHeightLimit gives the list whatever height the fixed parts leave.
 */
#include "views/configuration_view.hpp"

#include "appcore/config_folder.hpp"
#include "appcore/task.hpp"
#include "manager/vpn_manager.hpp"
#include "model/tunnel_export.hpp"
#include "views/alert.hpp"
#include "views/buttons.hpp"
#include "views/profile_list_view.hpp"
#include "views/status_presentation.hpp"
#include "views/style.hpp"
#include "views/transfer_presentation.hpp"
#include "views/transfer_sheets.hpp"
#include "views/views.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <thread>

namespace tirko {

QWidget* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    Style::setBackground(line, SemanticColor::separator);
    return line;
}

// The symbol and the dismiss button align to the top, so when the message wraps onto several lines
// they stay level with the title. The caller keeps the returned pointers to fill the texts and
// connect the dismiss button.
NoticeRow makeNoticeRow(const QString& objectName, QLabel* symbol, QWidget* parent) {
    NoticeRow notice;
    notice.root = new QWidget(parent);
    notice.root->setObjectName(objectName);
    auto* row = new QHBoxLayout(notice.root);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    notice.title = textLabel({}, TextStyle::caption, SemanticColor::primary, notice.root);
    Style::setTextStyle(notice.title, TextStyle::caption, FontWeight::medium);
    texts->addWidget(notice.title);
    notice.message = textLabel({}, TextStyle::caption2, SemanticColor::secondary, true);
    texts->addWidget(notice.message);
    row->addLayout(texts, 1);
    row->addSpacing(4);
    notice.dismiss = makeSymbolButton("xmark", TextStyle::caption2, SemanticColor::secondary,
                                      QStringLiteral("Dismiss"), notice.root);
    row->addWidget(notice.dismiss, 0, Qt::AlignTop);
    return notice;
}

// Falls back to the bundled SVG only when no window icon has been set, then renders it as a square
// of side by side pixels.
QPixmap applicationIcon(int side) {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon(QStringLiteral(":/app/tirko.svg"));
    return icon.pixmap(side, side);
}

// Empty actions are replaced with defaults before anything copies them, so the toolbar, the header
// and the list built below all see the same behaviour. The default quit is queued, so the click
// handler returns before the event loop stops.
ConfigurationView::ConfigurationView(VPNManager& vpn, Actions actions, QWidget* parent)
    : QWidget(parent), vpn_(vpn), actions_(std::move(actions)) {
    if (!actions_.quit)
        actions_.quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    if (!actions_.addConnection)
        actions_.addConnection = [this] { vpn_.addProfile(); };
    if (!actions_.importFromSystem)
        actions_.importFromSystem = [this] { importFromSystem(false); };
    // The default scan runs the elevated search when asked for administrator rights and the plain
    // one otherwise.
    if (!actions_.scanSystem) {
        actions_.scanSystem = [](bool asAdministrator) {
            return asAdministrator ? SystemProfileImporter::elevatedScan() : SystemProfileImporter::scan();
        };
    }
    setFixedWidth(width);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(16, 8, 16, 8);
    icon_ = new QLabel(header_);
    icon_->setFixedSize(34, 34);
    row->addWidget(icon_);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    title_ = new QLabel(QStringLiteral("tirko"), header_);
    Style::setTextStyle(title_, TextStyle::headline);
    summary_ = new QLabel(header_);
    summary_->setObjectName(QStringLiteral("summary"));
    Style::setTextStyle(summary_, TextStyle::caption);
    titles->addWidget(title_);
    titles->addWidget(summary_);
    row->addLayout(titles);
    row->addStretch(1);
    advancedButton_ = makeSymbolButton("gearshape", TextStyle::caption, SemanticColor::secondary,
                                       QStringLiteral("Advanced settings"), header_);
    infoButton_ = makeSymbolButton("info.circle", TextStyle::caption, SemanticColor::secondary, QString(), header_);
    quitButton_ =
        makeSymbolButton("power", TextStyle::caption, SemanticColor::secondary, QStringLiteral("Quit tirko"), header_);
    for (QToolButton* button : {advancedButton_, infoButton_, quitButton_})
        row->addWidget(button);
    // The click only opens the popover when it flips the flag to true. A click while the flag is
    // set just clears it; the popover reports its own closing through setShowAdvanced.
    connect(advancedButton_, &QToolButton::clicked, this, [this] {
        showAdvanced_ = !showAdvanced_;
        if (showAdvanced_ && actions_.openAdvanced)
            actions_.openAdvanced(advancedButton_);
    });
    connect(infoButton_, &QToolButton::clicked, this, [this] {
        showInfo_ = !showInfo_;
        if (showInfo_ && actions_.openAbout)
            actions_.openAbout(infoButton_);
    });
    // actions_.quit is never empty here, because the constructor filled it above.
    connect(quitButton_, &QToolButton::clicked, this, [this] { actions_.quit(); });
    column->addWidget(header_);
    column->addWidget(makeDivider(this));
    settingsNotice_ = buildSettingsNotice();
    column->addWidget(settingsNotice_);
    settingsNoticeDivider_ = makeDivider(this);
    column->addWidget(settingsNoticeDivider_);

    // The list gets copies of the actions after the defaults were filled in, so the onboarding's
    // buttons behave like the toolbar's.
    list_ = new ProfileListView(vpn_, {actions_.addConnection, actions_.importFromSystem, actions_.choosers}, this);
    column->addWidget(list_);
    // In a window taller than the content the list stays under the header.
    column->addStretch(1);

    column->addWidget(makeDivider(this));
    toolbar_ = buildToolbar();
    column->addWidget(toolbar_);

    // The signals are connected first and both refreshes then run once, so the first state shows
    // without waiting for a change.
    connect(&vpn_, &VPNManager::statusesChanged, this, &ConfigurationView::refresh);
    connect(&vpn_, &VPNManager::settingsTroubleChanged, this, &ConfigurationView::refreshSettingsNotice);
    refresh();
    refreshSettingsNotice();
}

// Returns no text unless a save failure is recorded; the unreadable-file case is handled by
// settingsNotice.
std::optional<std::string> settingsSaveFailureText(const SettingsStore::Trouble& trouble) {
    if (!trouble.saveFailure)
        return std::nullopt;
    // The banner has two lines: the reason goes first, where a long path can't push it out.
    return reasonFirst(*trouble.saveFailure) + ". Changes last only until tirko quits.";
}

// A save failure outranks an unreadable file and cannot be dismissed; the unreadable file is
// dismissable. When both are present, only the save failure shows until saves succeed again.
std::optional<SettingsNoticeText> settingsNotice(const SettingsStore::Trouble& trouble) {
    if (auto failure = settingsSaveFailureText(trouble))
        return SettingsNoticeText{"Settings are not being saved", std::move(*failure), false};
    if (trouble.unreadableKeptAt) {
        return SettingsNoticeText{"Your saved settings could not be read",
                                  "tirko started without them. The file is kept at " +
                                      trouble.unreadableKeptAt->string() + ".",
                                  true};
    }
    return std::nullopt;
}

// The icon is created without a parent; makeNoticeRow places it in the notice's row.
QWidget* ConfigurationView::buildSettingsNotice() {
    auto* icon = new QLabel;
    setLabelSymbol(icon, "exclamationmark.triangle.fill", TextStyle::caption, SemanticColor::orange);
    const NoticeRow notice = makeNoticeRow(QStringLiteral("settingsNotice"), icon, this);
    settingsNoticeTitle_ = notice.title;
    settingsNoticeTitle_->setObjectName(QStringLiteral("settingsNoticeTitle"));
    settingsNoticeMessage_ = notice.message;
    settingsNoticeMessage_->setObjectName(QStringLiteral("settingsNoticeMessage"));
    // The path is there to be copied.
    settingsNoticeMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    settingsNoticeDismiss_ = notice.dismiss;
    settingsNoticeDismiss_->setObjectName(QStringLiteral("settingsNoticeDismiss"));
    // Dismissing acknowledges the unreadable file and refreshes, so the notice hides unless a save
    // failure remains. In that case the button is already hidden, because that notice is not
    // dismissable.
    connect(settingsNoticeDismiss_, &QToolButton::clicked, this, [this] {
        vpn_.acknowledgeUnreadableSettings();
        refreshSettingsNotice();
    });
    return notice.root;
}

// The divider's visibility follows the notice's. The texts are only replaced while a notice
// exists, so a hidden notice keeps its last texts.
void ConfigurationView::refreshSettingsNotice() {
    const auto notice = settingsNotice(vpn_.settingsTrouble());
    settingsNotice_->setVisible(notice.has_value());
    settingsNoticeDivider_->setVisible(notice.has_value());
    if (notice) {
        settingsNoticeTitle_->setText(qs(notice->title));
        settingsNoticeMessage_->setText(qs(notice->message));
        settingsNoticeDismiss_->setVisible(notice->dismissable);
    }
    // The tint is applied on every call, even while hidden, so a palette change routed through
    // changeEvent recolours it.
    Style::setBackground(settingsNotice_, SemanticColor::orange, 0.10);
    // The list gives up the room the notice takes, or takes back what it gave.
    if (heightLimit_) setHeightLimit(*heightLimit_);
}

// The Add Connection button stretches to fill the row, and the fixed-size transfer button at the
// end opens the export and import menu.
QWidget* ConfigurationView::buildToolbar() {
    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);

    addConnectionButton_ = new QPushButton(QStringLiteral("Add Connection"), toolbar);
    applyButtonStyle(addConnectionButton_, ButtonStyle::bordered);
    setButtonSymbol(addConnectionButton_, "plus", TextStyle::body, SemanticColor::primary);
    addConnectionButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(addConnectionButton_, &QPushButton::clicked, this, [this] { actions_.addConnection(); });
    row->addWidget(addConnectionButton_, 1);

    transferButton_ = new QToolButton(toolbar);
    setButtonSymbol(transferButton_, "square.and.arrow.up.on.square", TextStyle::body, SemanticColor::accent);
    transferButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    transferButton_->setFixedSize(28, 22);
    transferButton_->setToolTip(QStringLiteral("Export / Import tunnels"));
    transferMenu_ = new QMenu(transferButton_);
    transferMenu_->addAction(QStringLiteral("Share all…"), this, [this] { exportAll(false); });
    transferMenu_->addAction(QStringLiteral("Export all (with credentials)…"), this, [this] { exportAll(true); });
    transferMenu_->addSeparator();
    transferMenu_->addAction(QStringLiteral("Import from URL…"), this, [this] { presentImportSheet(); });
    transferMenu_->addAction(QStringLiteral("Import from system"), this, [this] { importFromSystem(false); });
    makeMenuButton(transferButton_, transferMenu_, true);
    row->addWidget(transferButton_);
    return toolbar;
}

// With no profiles, an alert explains why and no request starts. Otherwise shareRequests_.ask gets
// three callbacks: one starts the export, one handles its result, and one presents a sheet with no
// links yet, which a later result fills.
void ConfigurationView::exportAll(bool includeSecrets) {
    if (vpn_.profiles().empty()) {
        presentImportAlert({UUID::random(), "Nothing to export", "Add a connection first.", std::nullopt, {}});
        return;
    }
    shareRequests_.ask(
        [this, includeSecrets](ShareRequests::Done done) {
            vpn_.exportLinks(vpn_.profiles(), includeSecrets, std::move(done));
        },
        [this](TunnelExport::ExportedLinks made) {
            if (!made.failure) {
                presentShareSheet(std::move(made.links));
                return;
            }
            // A failure reuses a sheet that is still waiting for links; otherwise it opens a fresh
            // empty sheet to carry the message.
            if (!shareSheet_ || !shareSheet_->waiting())
                showShareSheet(new ShareBlobSheet(this));
            shareSheet_->setFailure(qs(*made.failure));
        },
        [this] { showShareSheet(new ShareBlobSheet(this)); });
}

// A waiting sheet takes the links in place, so a slow export never opens a second sheet.
void ConfigurationView::presentShareSheet(std::string blob) {
    shareBlob_ = blob;
    if (shareSheet_ && shareSheet_->waiting())
        shareSheet_->setBlob(qs(blob));
    else
        showShareSheet(new ShareBlobSheet(qs(blob), this));
}

void ConfigurationView::showShareSheet(ShareBlobSheet* sheet) {
    // shareSheet_ is switched to the new sheet before the old one closes. When the old sheet's
    // finished handler then runs, it sees it was replaced and leaves the new sheet's state alone.
    QPointer<ShareBlobSheet> previous = shareSheet_;
    shareSheet_ = sheet;
    if (previous)
        previous->close();
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (shareSheet_ != sheet && shareSheet_)
            return;  // replaced
        // Closed while it waited: the links that come later are not wanted.
        if (sheet->waiting())
            shareRequests_.cancel();
        shareBlob_.reset();
        shareSheet_ = nullptr;
    });
    sheet->present();
}

// Only one import sheet exists at a time; a second request while one is up is ignored until its
// finished handler clears the pointer.
void ConfigurationView::presentImportSheet() {
    if (importSheet_)
        return;
    showImport_ = true;
    auto* sheet = new ImportBlobSheet([this](const QString& text) { importURLs(text); }, this);
    importSheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        showImport_ = false;
        importSheet_ = nullptr;
    });
    sheet->present();
}

// A parse error shows an alert and adds nothing. The count in the success alert is the number of
// profiles addProfiles returned, and only those are marked as added by link.
void ConfigurationView::importURLs(const QString& text) {
    std::vector<VPNProfile> profiles;
    try {
        profiles = TunnelExport::importURLs(utf8(text));
    } catch (const TunnelExport::ImportError& error) {
        presentImportAlert({UUID::random(), "Import failed", error.description(), std::nullopt, {}});
        return;
    }
    const auto added = vpn_.addProfiles(std::move(profiles));
    // Pasted links are outside text as much as clicked ones: no link connects these unasked.
    for (const VPNProfile& profile : added)
        vpn_.markAddedByLink(profile.id);
    presentImportAlert({UUID::random(), "Imported", importedMessage(static_cast<int64_t>(added.size())),
                        std::nullopt, {}});
}

// systemImportRunning_ drops repeated requests until the result has been posted back.
void ConfigurationView::importFromSystem(bool asAdministrator) {
    if (systemImportRunning_)
        return;
    systemImportRunning_ = true;
    // The search reads files and, with rights, waits for the password dialog: the popover stays
    // responsive meanwhile, and the result comes back here.
    QPointer<ConfigurationView> self(this);
    // The thread captures a copy of the scan function and a QPointer, never the view's members.
    // The view can be destroyed before the scan ends, and the posted callback then does nothing.
    std::thread([self, scan = actions_.scanSystem, asAdministrator] {
        SystemProfileImporter::ScanReport report;
        try {
            // Any exception from the scan is swallowed, so the default-constructed report is
            // handed on as the result.
            report = scan(asAdministrator);
        } catch (...) {
        }
        postToMain([self, report = std::move(report)]() mutable {
            if (!self)
                return;
            // The flag is cleared before the alert is built, so the alert's "read as
            // administrator" action can start a new search.
            self->systemImportRunning_ = false;
            const auto result = self->vpn_.importSystemProfiles(std::move(report));
            const auto text =
                systemImportAlert(result.found, static_cast<int64_t>(result.added.size()), result.report);
            // When systemImportAlert has nothing to say, no alert is shown.
            if (!text)
                return;
            ImportAlert alert{UUID::random(), text->title, text->message, std::nullopt, {}};
            // There is no settings page for file access to open on this system: that alert offers "OK" only.
            if (text->action == TransferAlertText::Action::readAsAdministrator) {
                alert.actionLabel = text->actionLabel;
                alert.action = [self] {
                    if (self)
                        self->importFromSystem(true);
                };
            }
            self->presentImportAlert(std::move(alert));
        });
    }).detach();
}

// Example: a header hint of 50, a toolbar of 38 and the 2 divider pixels give 90 fixed. A visible
// 48-pixel notice plus its divider brings that to 139, so a 600 limit leaves the list 461, and a
// 100 limit leaves it 0 rather than a negative height.
void ConfigurationView::setHeightLimit(int height) {
    heightLimit_ = height;
    // Header, two dividers, the toolbar and a settings notice keep their height; the main area
    // gets the rest.
    int fixed = header_->sizeHint().height() + toolbar_->sizeHint().height() + 2;
    // isVisibleTo(this) counts the notice even while the whole view is hidden. The notice's height
    // is measured at the view's fixed width, because its wrapped message grows taller as the width
    // shrinks.
    if (settingsNotice_->isVisibleTo(this)) {
        fixed += (settingsNotice_->hasHeightForWidth() ? settingsNotice_->heightForWidth(width)
                                                       : settingsNotice_->sizeHint().height()) +
                 1;
    }
    list_->setHeightLimit(std::max(0, height - fixed));
}

QString ConfigurationView::summaryText() const { return summary_->text(); }

// The header's background is set before the summary's foreground, since that colour is chosen
// against the background. The icon is rendered at 34 to match the label's fixed size.
void ConfigurationView::refresh() {
    summary_->setText(qs(connectionSummaryText(connectedCount(vpn_.statuses()))));
    // The header's colour first: the summary's colour is chosen for what lies under it.
    Style::setBackground(header_, SemanticColor::headerBackground);
    Style::setForeground(summary_, SemanticColor::secondary);
    icon_->setPixmap(applicationIcon(34));
}

void ConfigurationView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // summary_ is null until the constructor has built the header, so a palette change that
    // arrives earlier is ignored.
    if (event->type() == QEvent::PaletteChange && summary_) {
        refresh();
        refreshSettingsNotice();
    }
}

// Closes any box that is up, so only one alert shows at a time.
void ConfigurationView::presentImportAlert(ImportAlert alert) {
    if (alertBox_)
        alertBox_->close();
    importAlert_ = std::move(alert);
    const ImportAlert& shown = *importAlert_;
    // A label without an action offers nothing to press but "OK".
    AlertSpec spec = shown.action ? makeAlert(shown.title, shown.message, shown.actionLabel, shown.action)
                                  : makeAlert(shown.title, shown.message);
    // The dismissal callback checks the id, so a late callback from a replaced box cannot clear
    // the newer alert.
    const UUID id = shown.id;
    alertBox_ = presentAlert(this, spec, [this, id] {
        if (importAlert_ && importAlert_->id == id)
            importAlert_.reset();
    });
}

}  // namespace tirko
