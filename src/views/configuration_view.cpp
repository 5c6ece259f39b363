#include "views/configuration_view.hpp"

#include "manager/vpn_manager.hpp"
#include "views/alert.hpp"
#include "views/buttons.hpp"
#include "views/profile_list_view.hpp"
#include "views/status_presentation.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace tirko {

QWidget* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    Style::setBackground(line, Style::color(SemanticColor::separator));
    return line;
}

QPixmap applicationIcon(int side) {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon(QStringLiteral(":/app/tirko.svg"));
    return icon.pixmap(side, side);
}

ConfigurationView::ConfigurationView(VPNManager& vpn, Actions actions, QWidget* parent)
    : QWidget(parent), vpn_(vpn), actions_(std::move(actions)) {
    if (!actions_.quit)
        actions_.quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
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
    connect(quitButton_, &QToolButton::clicked, this, [this] { actions_.quit(); });
    column->addWidget(header_);
    column->addWidget(makeDivider(this));

    list_ = new ProfileListView(vpn_, {actions_.addConnection, actions_.importFromSystem}, this);
    column->addWidget(list_);

    // The toolbar row (add, import, share) and its divider come below the list with their own view.

    connect(&vpn_, &VPNManager::statusesChanged, this, &ConfigurationView::refresh);
    refresh();
}

QString ConfigurationView::summaryText() const { return summary_->text(); }

void ConfigurationView::refresh() {
    summary_->setText(qs(connectionSummaryText(connectedCount(vpn_.statuses()))));
    Style::setForeground(summary_, SemanticColor::secondary);
    icon_->setPixmap(applicationIcon(34));
    Style::setBackground(header_, Style::color(SemanticColor::headerBackground));
}

void ConfigurationView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && summary_)
        refresh();
}

void ConfigurationView::presentImportAlert(ImportAlert alert) {
    if (alertBox_)
        alertBox_->close();
    importAlert_ = std::move(alert);
    const ImportAlert& shown = *importAlert_;
    // A label without an action offers nothing to press but "OK".
    AlertSpec spec = shown.action ? makeAlert(shown.title, shown.message, shown.actionLabel, shown.action)
                                  : makeAlert(shown.title, shown.message);
    const UUID id = shown.id;
    alertBox_ = presentAlert(this, spec, [this, id] {
        if (importAlert_ && importAlert_->id == id)
            importAlert_.reset();
    });
}

}  // namespace tirko
