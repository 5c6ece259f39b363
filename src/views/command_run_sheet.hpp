#pragma once

// The sheet that runs one saved command of one profile and shows what came back. The run starts as
// soon as the sheet shows; Run repeats it. Closing the sheet does not stop a run: its result is
// then shown nowhere. A closed sheet gives the memory its output took back to the system.

#include "views/command_run.hpp"
#include "views/sheet.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tirko {

class CommandRunSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 560;

    // An empty runner: the scripted runner; an empty trim: trimHeap.
    CommandRunSheet(VPNProfile profile, ScriptedCommand command, QWidget* over,
                    CommandRunController::Runner runner = {}, CommandRunController::HeapTrim trimHeap = {});
    ~CommandRunSheet() override;

    CommandRunController& controller() const { return *controller_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* targetLabel() const { return target_; }
    QLabel* commandLineLabel() const { return commandLine_; }
    QWidget* banner() const { return banner_; }
    QLabel* bannerText() const { return bannerText_; }
    QPlainTextEdit* outputView() const { return output_; }
    QLabel* exitCodeLabel() const { return exitCode_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* runButton() const { return run_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    CommandRunController::HeapTrim trimHeap_;
    CommandRunController* controller_ = nullptr;
    bool appeared_ = false;
    QLabel* name_ = nullptr;
    QLabel* target_ = nullptr;
    QLabel* commandLine_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QPlainTextEdit* output_ = nullptr;
    QLabel* exitCode_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* run_ = nullptr;
};

}  // namespace tirko
