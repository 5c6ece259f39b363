#pragma once

// Alerts: a title, a message and one or more buttons, window-modal over the window they belong to
// and never blocking the caller. Each button dismisses the alert, then runs its action. Title and
// message show as plain text: they carry names that came from outside (a link's profile name), and
// markup in them must neither restyle the alert nor offer a link.

#include <QMessageBox>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

struct AlertButton {
    enum class Role { defaultAction, cancel, destructive };

    std::string label;
    Role role = Role::defaultAction;
    std::function<void()> action;  // may be empty
};

struct AlertSpec {
    std::string title;
    std::string message;
    std::vector<AlertButton> buttons;
    // The label of the button Return presses; none: the default-action one.
    std::optional<std::string> returnButton = std::nullopt;
};

// The usual two forms: with both an action label and an action, a default button with that label
// running the action plus a cancel button "OK"; otherwise one default button "OK".
AlertSpec makeAlert(std::string title, std::string message, std::optional<std::string> actionLabel = std::nullopt,
                    std::function<void()> action = {});

// Opens the alert over `over`'s window and returns at once. The box deletes itself when dismissed;
// `dismissed` (optional) runs after the chosen button's action.
QMessageBox* presentAlert(QWidget* over, const AlertSpec& spec, std::function<void()> dismissed = {});

}  // namespace tirko
