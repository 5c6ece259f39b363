#pragma once

// Questions that wait for the user's answer: a file to open, a line of text (a password). Views get
// a Choosers through their constructor; the app passes SystemChoosers, tests pass scripted answers
// so no test ever waits on a dialog.

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace tirko {

struct FileRequest {
    QString title;
    QStringList nameFilters;  // "PKCS#12 (*.p12 *.pfx)"
    QString directory;        // empty: the dialog's own choice
};

struct TextPromptRequest {
    QString title;
    QString message;
    QString placeholder;
    bool secret = false;  // masked input
    QString acceptLabel;  // empty: "OK"
};

class Choosers {
public:
    virtual ~Choosers() = default;
    // The chosen file's path; none when the user cancelled.
    virtual std::optional<QString> chooseFile(QWidget* parent, const FileRequest& request) = 0;
    // The typed text, possibly empty; none when the user cancelled.
    virtual std::optional<QString> promptText(QWidget* parent, const TextPromptRequest& request) = 0;
};

// The real dialogs, modal over the parent's window.
class SystemChoosers final : public Choosers {
public:
    std::optional<QString> chooseFile(QWidget* parent, const FileRequest& request) override;
    std::optional<QString> promptText(QWidget* parent, const TextPromptRequest& request) override;
};

}  // namespace tirko
