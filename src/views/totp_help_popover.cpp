/*
 * Builds the TOTP help popover from a fixed list of paragraphs. totpHelpParagraphs returns the
 * texts, and the constructor turns each one into a wrapped label in a single column, choosing its
 * look by its position in the list rather than by what it says.
 */
#include "views/totp_help_popover.hpp"

#include "views/style.hpp"
#include "views/views.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tirko {

// Only the fourth paragraph varies: with showsQRButton it points at the QR button beside the
// field, otherwise at the QR button in the connection's settings.
std::vector<std::string> totpHelpParagraphs(bool showsQRButton) {
    return {
        "2FA automation",
        "Tired of typing your 2FA code on every connection? tirko can generate it for you.",
        "To do that, tirko needs your \"TOTP secret\": a base32 string your authenticator app uses to generate codes.",
        std::string("In Google Authenticator: side menu → Transfer accounts → Export accounts → select your VPN account. "
                    "It shows a QR code containing the secret. ") +
            (showsQRButton ? "Use the QR button next to this field to scan it and import it automatically."
                           : "Scan it from this connection's settings, using the QR button next to the TOTP secret field."),
        "Note: some apps, like Microsoft Authenticator, don't allow exporting the secret. If yours doesn't, you must "
        "re-generate your 2FA seed, which should be possible in the account settings of your organization.",
    };
}

TOTPHelpPopover::TOTPHelpPopover(bool showsQRButton, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("totpHelpPopover"));
    setFixedWidth(popoverWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    const std::vector<std::string> paragraphs = totpHelpParagraphs(showsQRButton);
    for (size_t i = 0; i < paragraphs.size(); ++i) {
        auto* label = new QLabel(qs(paragraphs[i]), this);
        // Plain text, so the quotes and the arrow in the paragraphs are never read as rich-text
        // markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        // Index 0 is the headline and every later paragraph a caption; the last one, the note
        // about apps that can't export, is the only one drawn in the secondary colour.
        Style::setTextStyle(label, i == 0 ? TextStyle::headline : TextStyle::caption);
        Style::setForeground(label, i + 1 == paragraphs.size() ? SemanticColor::secondary : SemanticColor::primary);
        column->addWidget(label);
    }
}

}  // namespace tirko
