/*
 * Builds the second-factor prompt in a card section's body and shows it only while the manager
 * holds a challenge for the profile. The manager's challenge signal and setProfile both lead to
 * refresh, which hides the section or copies in the challenge's prompt text. Return in the field
 * and the Submit button both lead to submitMFA, which hands the code to the manager and clears the
 * field. The help popover is built on first use and reused while it lives.
 */
#include "views/mfa_prompt.hpp"

#include "manager/vpn_manager.hpp"
#include "views/anchored_popup.hpp"
#include "views/buttons.hpp"
#include "views/totp_help_popover.hpp"
#include "views/views.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tirko {

MFAPrompt::MFAPrompt(VPNManager& vpn, const VPNProfile& profile, QWidget* parent)
    : CardSection(8, parent), vpn_(vpn), profile_(profile) {
    setObjectName(QStringLiteral("mfaPrompt"));
    auto* column = new QVBoxLayout(body());
    // The body's margins move onto the layout and the body's own are zeroed, so they count only
    // once.
    column->setContentsMargins(body()->contentsMargins());
    body()->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    prompt_ = makeTextLabel(TextStyle::caption, SemanticColor::secondary, FontDesign::standard, body());
    prompt_->setWordWrap(true);
    column->addWidget(prompt_);

    auto* tipRow = new QHBoxLayout;
    tipRow->setSpacing(4);
    tip_ = makeTextLabel(TextStyle::caption2, SemanticColor::tertiary, FontDesign::standard, body());
    tip_->setText(QStringLiteral("Tip: add a TOTP secret in the settings to skip this step automatically."));
    tip_->setWordWrap(true);
    tipRow->addWidget(tip_, 1, Qt::AlignTop);
    help_ = makeSymbolButton("questionmark.circle", TextStyle::caption, SemanticColor::secondary,
                             QStringLiteral("How does this work?"), body());
    tipRow->addWidget(help_, 0, Qt::AlignTop);
    column->addLayout(tipRow);

    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(6);
    code_ = new QLineEdit(body());
    code_->setEchoMode(QLineEdit::Password);
    code_->setPlaceholderText(QStringLiteral("Verification code"));
    code_->setFont(Style::font(TextStyle::body));
    codeRow->addWidget(code_, 1, Qt::AlignVCenter);
    submit_ = new QPushButton(QStringLiteral("Submit"), body());
    applyButtonStyle(submit_, ButtonStyle::borderedProminent, ControlSize::small);
    // Return belongs to the field; the button is pressed with the mouse or the space bar.
    submit_->setDefault(false);
    submit_->setAutoDefault(false);
    codeRow->addWidget(submit_, 0, Qt::AlignVCenter);
    column->addLayout(codeRow);

    connect(help_, &QToolButton::clicked, this, &MFAPrompt::showHelp);
    connect(code_, &QLineEdit::returnPressed, this, &MFAPrompt::submitMFA);
    connect(submit_, &QPushButton::clicked, this, &MFAPrompt::submitMFA);
    connect(code_, &QLineEdit::textChanged, this, [this] { submit_->setEnabled(!code_->text().isEmpty()); });
    connect(&vpn_, &VPNManager::mfaChallengesChanged, this, &MFAPrompt::refresh);
    submit_->setEnabled(false);
    // refresh returns early until this is set, so it cannot reach widgets that are still null.
    built_ = true;
    refresh();
}

MFAPrompt::~MFAPrompt() {
    // The popover is a window of the popover it hangs from, not of the prompt.
    if (helpPopup_)
        helpPopup_->deleteLater();
}

AnchoredPopup* MFAPrompt::helpPopup() const { return helpPopup_; }

void MFAPrompt::setProfile(const VPNProfile& profile) {
    profile_ = profile;
    refresh();
}

void MFAPrompt::refresh() {
    if (!built_)
        return;
    // Challenges are keyed by profile id; a missing entry hides the whole section.
    auto challenge = vpn_.mfaChallenges().find(profile_.id);
    const bool shown = challenge != vpn_.mfaChallenges().end();
    setVisible(shown);
    // A new prompt text keeps what was typed so far.
    if (shown)
        prompt_->setText(qs(challenge->second.prompt));
}

void MFAPrompt::submitMFA() {
    const QString code = code_->text();
    if (code.isEmpty())
        return;
    // Clearing after the hand-off means the same code is not sent twice by a second Return.
    vpn_.submitMFA(profile_.id, utf8(code));
    code_->clear();
}

void MFAPrompt::showHelp() {
    if (!helpPopup_) {
        // Parented to the window rather than the prompt. Because it is deleted on close, the
        // QPointer then reads null and the next click builds a new popup.
        auto* popup = new AnchoredPopup(window());
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setObjectName(QStringLiteral("totpHelp"));
        popup->setContent(new TOTPHelpPopover(false));
        helpPopup_ = popup;
    }
    helpPopup_->showUnder(help_);
}

}  // namespace tirko
