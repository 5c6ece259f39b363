#pragma once

// How to let the program make second-factor codes itself: what a TOTP secret is and where an
// authenticator app shows it. Opened from the code prompt of a card and from the editor's TOTP
// secret field, whose QR button the text then mentions.

#include <QWidget>

#include <string>
#include <vector>

namespace tirko {

// The five paragraphs, title first.
std::vector<std::string> totpHelpParagraphs(bool showsQRButton);

class TOTPHelpPopover : public QWidget {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 320;

    explicit TOTPHelpPopover(bool showsQRButton, QWidget* parent = nullptr);
};

}  // namespace tirko
