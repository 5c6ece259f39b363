/*
 * Puts up the real dialogs behind Choosers: the platform's open-file dialog, and a small modal
 * dialog built on the spot with a message, one line field and OK and Cancel buttons. Both are
 * parented to the top-level window of the given widget, or to none when it is null. Both turn a
 * cancel into an empty optional, so a caller can tell a cancel from an empty answer.
 */
#include "views/choosers.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tirko {

std::optional<QString> SystemChoosers::chooseFile(QWidget* parent, const FileRequest& request) {
    // The filters are joined with ";;", the separator QFileDialog reads between filters, so two
    // filters become "A (*.a);;B (*.b)".
    const QString path = QFileDialog::getOpenFileName(parent ? parent->window() : nullptr, request.title,
                                                      request.directory, request.nameFilters.join(QStringLiteral(";;")));
    // getOpenFileName returns an empty string when the user cancels.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> SystemChoosers::promptText(QWidget* parent, const TextPromptRequest& request) {
    QDialog dialog(parent ? parent->window() : nullptr);
    dialog.setWindowTitle(request.title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* message = new QLabel(request.message, &dialog);
    message->setWordWrap(true);
    layout->addWidget(message);
    auto* field = new QLineEdit(&dialog);
    field->setPlaceholderText(request.placeholder);
    field->setEchoMode(request.secret ? QLineEdit::Password : QLineEdit::Normal);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    if (!request.acceptLabel.isEmpty())
        buttons->button(QDialogButtonBox::Ok)->setText(request.acceptLabel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // The field is read only after an accepted exec; the dialog and all its children are destroyed
    // when the function returns.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return field->text();
}

}  // namespace tirko
