/*
 * Decides what a profile's problem banner says and shows it, beside a kill-switch notice.
 * bannerFacts collects the manager's per-profile error, keychain, lost-connection and status data.
 * problemBanner turns those facts into a tint, a title, a message and button flags, as plain data
 * with no widgets. ProblemBanner::refresh runs both on each relevant manager signal and on
 * setProfile or setEditNotStored, and keeps an open logs popover in step with the error.
 * KillSwitchNotice only toggles its own visibility and offers a reconnect that awaits the
 * manager's applyKillSwitch.
 */
#include "views/problem_banner.hpp"

#include "appcore/task.hpp"
#include "manager/vpn_manager.hpp"
#include "views/anchored_popup.hpp"
#include "views/buttons.hpp"
#include "views/card_rules.hpp"
#include "views/views.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace tirko {

namespace {

// The logs popover has a fixed width and a height that follows the text up to kLogsMaxHeight;
// kLogsPadding is the document margin inside it.
constexpr int kLogsWidth = 360;
constexpr int kLogsMaxHeight = 280;
constexpr int kLogsPadding = 12;

// Titles are given as UTF-8 C strings.
QPushButton* smallBorderless(const char* title, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(title), parent);
    applyButtonStyle(button, ButtonStyle::borderless, ControlSize::small);
    return button;
}


// The row every card section has: symbol, a column of lines, the rest of the width.
QVBoxLayout* symbolRow(QWidget* body, SymbolLabel* icon) {
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(body->contentsMargins());
    body->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    // The column takes all spare width (stretch 1) beside the fixed symbol.
    row->addLayout(column, 1);
    return column;
}

}  // namespace

// nonEmptyLines yields owned strings, so the match can be moved out. A line holding only spaces
// and tabs is passed over for the next one.
std::optional<std::string> firstMeaningfulLine(std::string_view error) {
    for (std::string& line : nonEmptyLines(error)) {
        if (line.find_first_not_of(" \t") != std::string::npos)
            return std::move(line);
    }
    return std::nullopt;
}

BannerContent problemBanner(const BannerFacts& facts) {
    BannerContent content;
    // Red only for a connection error; an unstored edit, a keychain failure and a lost connection
    // are orange.
    content.tint = facts.error ? SemanticColor::red : SemanticColor::orange;
    // Both pass without the user: the keyring unlocks or answers again, and the retries read it.
    const bool waiting = facts.keychainReadFailure &&
                         facts.keychainReadFailure->kind() != KeychainHelper::ReadFailure::Kind::other;
    // Title and message come from the first case that holds: unstored edit, then error, then
    // keychain failure, then connection lost. The button flags below are set on their own. For
    // example, an error with a keychain failure shows "Connection failed" with both View logs and
    // Retry now.
    if (facts.editNotStored) {
        // The outcome of what the user just did comes first; the other facts keep their buttons.
        content.title = "Not saved to disk";
        content.message = *facts.editNotStored;
    } else if (facts.error) {
        content.title = facts.errorIsUnsavedSecrets ? "Not saved in the keyring" : "Connection failed";
        // Only the first meaningful line goes into the two-line label, while the whole error sits
        // under View logs. An error with no such line leaves the message empty.
        content.message = firstMeaningfulLine(*facts.error);
    } else if (facts.keychainFailure) {
        // waiting holds for any read failure kind except other.
        content.title = waiting ? "Waiting for the keyring" : "Saved credentials unavailable";
        content.message = keychainFailureText(facts.keychainReadFailure);
    } else {
        content.title = "Connection lost";
        // When no earlier case holds and lost is false, the title stays "Connection lost" but no
        // message is given.
        if (facts.lost)
            content.message = "The VPN tunnel dropped. The link may be down or the server may have closed the session.";
    }
    content.viewLogs = facts.error.has_value();
    content.retryNow = facts.keychainFailure;
    // Reconnect and Dismiss show only for a lost connection whose status is disconnected.
    content.reconnectAndDismiss = facts.lost && facts.status.kind() == ConnectionStatus::Case::disconnected;
    return content;
}

BannerFacts bannerFacts(const VPNManager& vpn, const UUID& id) {
    BannerFacts facts;
    if (auto it = vpn.errors().find(id); it != vpn.errors().end())
        facts.error = it->second;
    if (auto it = vpn.secretSaveFailures().find(id); it != vpn.secretSaveFailures().end())
        facts.errorIsUnsavedSecrets = facts.error == it->second;
    facts.keychainFailure = vpn.keychainLoadFailures().contains(id);
    // The read failure belongs to the whole manager, not to this profile.
    facts.keychainReadFailure = vpn.keychainReadFailure();
    facts.lost = vpn.connectionLost().contains(id);
    facts.status = profileStatus(vpn, id);
    return facts;
}

// --- banner --------------------------------------------------------------------------------------------

ProblemBanner::ProblemBanner(VPNManager& vpn, const VPNProfile& profile, QWidget* parent)
    : CardSection(6, parent), vpn_(vpn), profile_(profile) {
    setObjectName(QStringLiteral("problemBanner"));
    icon_ = new SymbolLabel(TextStyle::caption2, body());
    QVBoxLayout* column = symbolRow(body(), icon_);
    title_ = makeTextLabel(TextStyle::caption2, SemanticColor::primary, FontDesign::standard, body());
    column->addWidget(title_);
    // The message is capped at two lines.
    message_ = new LineLimitedLabel(2, body());
    Style::setTextStyle(message_, TextStyle::caption2);
    column->addWidget(message_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    viewLogs_ = smallBorderless("View logs", body());
    retryNow_ = smallBorderless("Retry now", body());
    reconnect_ = smallBorderless("Reconnect", body());
    dismiss_ = smallBorderless("Dismiss", body());
    // Dismiss is the quiet one: the secondary colour over the borderless look.
    keepButtonLook(dismiss_, [](Appearance appearance) {
        return buttonStyleSheet(ButtonStyle::borderless, ControlSize::small, ButtonRole::normal, appearance) +
               QStringLiteral("*{color:%1;}").arg(Style::color(SemanticColor::secondary, appearance).name(QColor::HexArgb));
    });
    for (QPushButton* button : {viewLogs_, retryNow_, reconnect_, dismiss_})
        actions->addWidget(button);
    actions->addStretch(1);
    column->addLayout(actions);

    connect(viewLogs_, &QPushButton::clicked, this, &ProblemBanner::showLogs);
    // The result of retryKeychain is dropped; the manager's signals bring any change back through
    // refresh.
    connect(retryNow_, &QPushButton::clicked, this, [this] { (void)vpn_.retryKeychain(); });
    connect(reconnect_, &QPushButton::clicked, this, [this] { vpn_.connect(profile_); });
    connect(dismiss_, &QPushButton::clicked, this, [this] { vpn_.dismissConnectionLost(profile_); });

    // Each signal that can change one of the facts leads to refresh.
    for (auto signal : {&VPNManager::errorsChanged, &VPNManager::connectionLostChanged,
                        &VPNManager::keychainLoadFailuresChanged, &VPNManager::keychainReadFailureChanged,
                        &VPNManager::statusesChanged})
        connect(&vpn_, signal, this, &ProblemBanner::refresh);
    // refresh does nothing until this is set.
    built_ = true;
    refresh();
}

ProblemBanner::~ProblemBanner() {
    // The popover is a window of the popover it hangs from, not of the banner.
    if (logsPopup_)
        logsPopup_->deleteLater();
}

void ProblemBanner::setProfile(const VPNProfile& profile) {
    profile_ = profile;
    refresh();
}

AnchoredPopup* ProblemBanner::logsPopup() const { return logsPopup_; }
QTextEdit* ProblemBanner::logsText() const { return logsText_; }

QString ProblemBanner::title() const { return title_->text(); }
// Reads empty while the message row is hidden.
QString ProblemBanner::message() const { return message_->isVisibleTo(this) ? message_->text() : QString(); }

void ProblemBanner::setEditNotStored(std::optional<std::string> why) {
    // The card calls this on each of its refreshes, so an unchanged value returns early and saves
    // a full refresh.
    if (why == editNotStored_)
        return;
    editNotStored_ = std::move(why);
    refresh();
}

void ProblemBanner::refresh() {
    if (!built_)
        return;
    BannerFacts facts = bannerFacts(vpn_, profile_.id);
    // The manager does not hold this; the card's value is added to the facts.
    facts.editNotStored = editNotStored_;
    // Only while the popover lives; closing deletes it, and with it the text edit, so the QPointer
    // reads null.
    if (logsText_) {
        // The popover follows the error; gone meanwhile: empty.
        const QString whole = facts.error ? qs(*facts.error) : QString();
        // Compared first, so an unchanged error does not reset the text with its selection and
        // scroll position.
        if (logsText_->toPlainText() != whole)
            logsText_->setPlainText(whole);
    }
    // Visibility comes from needsAttention or an unstored edit; the content below is set either
    // way.
    setVisible(needsAttention(vpn_, profile_.id) || editNotStored_);
    const BannerContent content = problemBanner(facts);
    icon_->setSymbol("exclamationmark.triangle.fill", content.tint);
    title_->setText(qs(content.title));
    Style::setForeground(title_, SemanticColor::primary);
    message_->setText(content.message ? qs(*content.message) : QString());
    message_->setVisible(content.message.has_value());
    Style::setForeground(message_, SemanticColor::secondary);
    viewLogs_->setVisible(content.viewLogs);
    retryNow_->setVisible(content.retryNow);
    reconnect_->setVisible(content.reconnectAndDismiss);
    dismiss_->setVisible(content.reconnectAndDismiss);
}

void ProblemBanner::showLogs() {
    // An open popover is only moved under the button again; refresh keeps its text current.
    if (logsPopup_) {
        logsPopup_->showUnder(viewLogs_);
        return;
    }
    // Parented to the window and deleted on close. The QPointers then read null, so the next click
    // builds the popover anew.
    auto* popup = new AnchoredPopup(window());
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName(QStringLiteral("errorLogsPopover"));
    auto* text = new QTextEdit;
    text->setReadOnly(true);
    text->setFrameShape(QFrame::NoFrame);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tokens without spaces still break, so with the horizontal bar off nothing is cut off at the
    // side.
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setFont(Style::font(TextStyle::caption, FontDesign::monospaced));
    text->document()->setDocumentMargin(kLogsPadding);
    // Transparent, so the popup's own background shows through.
    text->viewport()->setAutoFillBackground(false);
    text->setStyleSheet(QStringLiteral("QTextEdit{background:transparent;}"));
    auto error = vpn_.errors().find(profile_.id);
    // Filled from the manager when the popover opens; after that, refresh follows the error.
    text->setPlainText(error == vpn_.errors().end() ? QString() : qs(error->second));
    popup->setContent(text);
    // As wide as asked; as high as the text, up to the limit, then it scrolls.
    const int inner = kLogsWidth - 2;  // the popup's hairline border
    text->document()->setTextWidth(inner);
    // Laying the text out at that width gives its height. Text 150px high makes a 152px popup;
    // text 500px high is held to 280 (popup 282) and scrolls.
    const int height = std::min(int(std::ceil(text->document()->size().height())), kLogsMaxHeight);
    popup->resize(kLogsWidth, height + 2);
    logsPopup_ = popup;
    logsText_ = text;
    popup->showUnder(viewLogs_);
}

// --- kill-switch notice ----------------------------------------------------------------------------------

KillSwitchNotice::KillSwitchNotice(VPNManager& vpn, const VPNProfile& profile, QWidget* parent)
    : CardSection(6, parent), vpn_(vpn), profile_(profile) {
    setObjectName(QStringLiteral("killSwitchNotice"));
    icon_ = new SymbolLabel(TextStyle::caption2, body());
    QVBoxLayout* column = symbolRow(body(), icon_);
    title_ = makeTextLabel(TextStyle::caption2, SemanticColor::primary, FontDesign::standard, body());
    // The title and message are fixed; only the section's visibility changes.
    title_->setText(QStringLiteral("Kill switch not active"));
    column->addWidget(title_);
    message_ = makeTextLabel(TextStyle::caption2, SemanticColor::secondary, FontDesign::standard, body());
    message_->setText(QStringLiteral("This tunnel became full after it connected, so traffic is not strictly forced "
                                     "through the VPN. Reconnecting applies it."));
    message_->setWordWrap(true);
    column->addWidget(message_);
    apply_ = smallBorderless("Reconnect to apply", body());
    column->addWidget(apply_, 0, Qt::AlignLeft);

    connect(apply_, &QPushButton::clicked, this, [this] {
        // The coroutine captures only the manager pointer, not the notice.
        spawn(&vpn_, [vpn = &vpn_]() -> QCoro::Task<> { co_await vpn->applyKillSwitch(); });
    });
    // Signals that can change whether the notice applies.
    for (auto signal : {&VPNManager::statusesChanged, &VPNManager::killSwitchEnabledChanged,
                        &VPNManager::killSwitchPendingChanged, &VPNManager::fullTunnelOverridesChanged,
                        &VPNManager::appliedRoutesChanged})
        connect(&vpn_, signal, this, &KillSwitchNotice::refresh);
    built_ = true;
    refresh();
}

void KillSwitchNotice::setProfile(const VPNProfile& profile) {
    profile_ = profile;
    refresh();
}

void KillSwitchNotice::refresh() {
    if (!built_)
        return;
    // showsKillSwitchNotice alone decides visibility; the icon and colours are set again on each
    // refresh.
    setVisible(showsKillSwitchNotice(vpn_, profile_));
    icon_->setSymbol("lock.open.trianglebadge.exclamationmark", SemanticColor::orange);
    Style::setForeground(title_, SemanticColor::primary);
    Style::setForeground(message_, SemanticColor::secondary);
}

}  // namespace tirko
