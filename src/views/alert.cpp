/*
 * Turns an AlertSpec into a self-deleting, window-modal QMessageBox that returns at once.
 * makeAlert builds the one- or two-button spec, and presentAlert maps each button's role onto
 * Qt's. It keeps each created button paired with its action, and after the box finishes it runs
 * the clicked button's action, then `dismissed`.
 */
#include "views/alert.hpp"

#include "views/anchored_popup.hpp"
#include "views/views.hpp"

#include <QLabel>
#include <QPushButton>

#include <memory>

namespace tirko {

namespace {
// Messages whose unwrapped width is at most this many pixels stay on one line.
constexpr int kAlertMessageWidth = 260;
}

AlertSpec makeAlert(std::string title, std::string message, std::optional<std::string> actionLabel,
                    std::function<void()> action) {
    AlertSpec spec{std::move(title), std::move(message), {}};
    if (actionLabel && action) {
        spec.buttons.push_back({std::move(*actionLabel), AlertButton::Role::defaultAction, std::move(action)});
        spec.buttons.push_back({"OK", AlertButton::Role::cancel, {}});
    } else {
        spec.buttons.push_back({"OK", AlertButton::Role::defaultAction, {}});
    }
    return spec;
}

QMessageBox* presentAlert(QWidget* over, const AlertSpec& spec, std::function<void()> dismissed) {
    // Without `over` the box has no parent window.
    auto* box = new QMessageBox(over ? over->window() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    returnFocusOnHide(box);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(qs(spec.title));
    box->setTextFormat(Qt::PlainText);
    box->setText(qs(spec.title));
    box->setInformativeText(qs(spec.message));
    // Qt's internal label names; if either label is absent, nothing is changed for it.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        if (auto* label = box->findChild<QLabel*>(QLatin1String(name))) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
    }
    // Qt sizes the box by its title and wraps the message at that width, so a short title broke
    // even a three-word message. A message that fits an alert's usual width keeps to one line;
    // longer ones wrap as Qt wraps them.
    if (auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        message->setWordWrap(false);
        // Measured unwrapped: a 200-pixel message gets a 200-pixel minimum and stays on one line,
        // while a 300-pixel one is left to Qt's wrapping.
        const int oneLine = message->sizeHint().width();
        message->setWordWrap(true);
        if (oneLine <= kAlertMessageWidth)
            message->setMinimumWidth(oneLine);
    }

    // The chosen button's action runs once the box has gone, so an action may open the next one.
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (const AlertButton& b : spec.buttons) {
        // defaultAction buttons take AcceptRole.
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (b.role == AlertButton::Role::cancel)
            role = QMessageBox::RejectRole;
        else if (b.role == AlertButton::Role::destructive)
            role = QMessageBox::DestructiveRole;
        QPushButton* button = box->addButton(qs(b.label), role);
        // With returnButton set, buttons are matched by label; if labels repeat, the last match
        // becomes the default.
        if (spec.returnButton ? b.label == *spec.returnButton : b.role == AlertButton::Role::defaultAction)
            box->setDefaultButton(button);
        if (b.role == AlertButton::Role::cancel)
            box->setEscapeButton(button);
        actions->emplace_back(button, b.action);
    }
    // A lone button (a plain "OK") also answers Escape.
    if (spec.buttons.size() == 1)
        box->setEscapeButton(box->buttons().value(0));

    QObject::connect(box, &QMessageBox::finished, box, [box, actions, dismissed = std::move(dismissed)] {
        // Null when the box closed without a button press, so no action runs, but `dismissed`
        // still does.
        QAbstractButton* clicked = box->clickedButton();
        std::function<void()> chosen;
        for (auto& [button, action] : *actions) {
            if (button == clicked)
                chosen = action;
        }
        if (chosen)
            chosen();
        if (dismissed)
            dismissed();
    });
    box->open();
    return box;
}

}  // namespace tirko
