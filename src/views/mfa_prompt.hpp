#pragma once

// The card's prompt for a second-factor code while the gateway waits for one: the gateway's own
// words, a tip about letting a TOTP secret answer instead (with its help), a masked code field and
// Submit. The code goes to the manager exactly as typed.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
#endif
#include "views/card_section.hpp"

#include <QPointer>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace tirko {

class AnchoredPopup;
class VPNManager;

class MFAPrompt : public CardSection {
    Q_OBJECT

public:
    MFAPrompt(VPNManager& vpn, const VPNProfile& profile, QWidget* parent = nullptr);
    ~MFAPrompt() override;

    void setProfile(const VPNProfile& profile);
    void refresh() override;

    // Sends the typed code, unless there is none, and empties the field.
    void submitMFA();

    QLabel* promptLabel() const { return prompt_; }
    QLabel* tipLabel() const { return tip_; }
    QToolButton* helpButton() const { return help_; }
    // The card focuses it when a code is asked for.
    QLineEdit* codeField() const { return code_; }
    QPushButton* submitButton() const { return submit_; }
    // The TOTP help while it is open.
    AnchoredPopup* helpPopup() const;

private:
    void showHelp();

    VPNManager& vpn_;
    VPNProfile profile_;
    QLabel* prompt_ = nullptr;
    QLabel* tip_ = nullptr;
    QToolButton* help_ = nullptr;
    QLineEdit* code_ = nullptr;
    QPushButton* submit_ = nullptr;
    QPointer<AnchoredPopup> helpPopup_;
    bool built_ = false;
};

}  // namespace tirko
