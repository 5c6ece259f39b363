/*
 * Builds the command run sheet around a CommandRunController it creates, and redraws every widget
 * from the controller's state on each changed() signal. The constructor lays out a header, the
 * command line, an error banner, a read-only output area and a footer with the exit code, Close
 * and Run. Run clicks go straight to the controller. The first show starts a run by itself. The
 * destructor deletes the controller and the output view before calling the trim, so their memory
 * is already free when it is handed back.
 */
#include "views/command_run_sheet.hpp"

#include "support/memory.hpp"
#include "views/buttons.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tirko {

CommandRunSheet::CommandRunSheet(VPNProfile profile, ScriptedCommand command, QWidget* over,
                                 CommandRunController::Runner runner, CommandRunController::HeapTrim trimHeap)
    : Sheet(over),
      trimHeap_(trimHeap ? std::move(trimHeap) : CommandRunController::HeapTrim(tirko::trimHeap)),
      controller_(new CommandRunController(std::move(profile), std::move(command), std::move(runner), this,
                                           trimHeap_)) {
    setObjectName(QStringLiteral("commandRunSheet"));
    setFixedWidth(width);
    // The reference stays valid as long as the controller, whose command is const.
    const ScriptedCommand& cmd = controller_->command();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    name_ = textLabel(qs(cmd.name), TextStyle::title3, SemanticColor::primary, this);
    Style::setTextStyle(name_, TextStyle::title3, FontWeight::semibold);
    header->addWidget(name_);
    target_ = textLabel(qs(runTargetText(cmd, controller_->profile().name)), TextStyle::caption,
                        SemanticColor::secondary, this);
    header->addWidget(target_);
    column->addLayout(header);

    commandLine_ = new QLabel(qs(cmd.commandLine), this);
    commandLine_->setObjectName(QStringLiteral("commandLine"));
    commandLine_->setTextFormat(Qt::PlainText);
    commandLine_->setWordWrap(true);
    commandLine_->setFont(Style::font(TextStyle::caption, FontDesign::monospaced));
    Style::keepStyleSheet(commandLine_, [](Appearance appearance) {
        return QStringLiteral("QLabel#commandLine{background:%1;border-radius:4px;padding:8px;}")
            .arg(styleSheetColor(Style::color(SemanticColor::controlBackground, appearance)));
    });
    column->addWidget(commandLine_);

    banner_ = new QWidget(this);
    banner_->setObjectName(QStringLiteral("runBanner"));
    banner_->setAttribute(Qt::WA_StyledBackground);
    Style::keepStyleSheet(banner_, [](Appearance appearance) {
        return QStringLiteral("QWidget#runBanner{background:%1;border-radius:6px;}")
            .arg(styleSheetColor(withOpacity(Style::color(SemanticColor::orange, appearance), 0.08)));
    });
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(8, 8, 8, 8);
    bannerRow->setSpacing(6);
    auto* warning = new QLabel(banner_);
    setLabelSymbol(warning, "exclamationmark.triangle.fill", TextStyle::caption, SemanticColor::orange);
    bannerRow->addWidget(warning, 0, Qt::AlignTop);
    // The banner starts empty; refresh fills it and shows the banner only while there is an error.
    bannerText_ = textLabel(QString(), TextStyle::caption, SemanticColor::primary, banner_);
    bannerText_->setWordWrap(true);
    bannerRow->addWidget(bannerText_, 1);
    column->addWidget(banner_);

    output_ = new QPlainTextEdit(this);
    output_->setReadOnly(true);
    // Read-only yet selectable, so output can be copied but not edited.
    output_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Taken by a click only: the first field of the sheet would otherwise hold the focus and show a
    // caret in text nobody types into.
    output_->setFocusPolicy(Qt::ClickFocus);
    output_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    output_->setFont(Style::font(TextStyle::caption, FontDesign::monospaced));
    output_->setMinimumHeight(180);
    output_->setMaximumHeight(380);
    output_->setFixedHeight(240);
    column->addWidget(output_);

    auto* footer = new QHBoxLayout;
    // The label starts green; refresh recolors it for each exit code.
    exitCode_ = textLabel(QString(), TextStyle::caption, SemanticColor::green, this);
    footer->addWidget(exitCode_);
    footer->addStretch(1);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    applyButtonStyle(close_, ButtonStyle::bordered);
    // With auto-default off, Close never takes the default role when it gets focus, so Enter stays
    // on Run.
    close_->setAutoDefault(false);
    footer->addWidget(close_);
    run_ = new QPushButton(QStringLiteral("Run"), this);
    applyButtonStyle(run_, ButtonStyle::borderedProminent);
    // Run is the default button, so Enter starts a run.
    run_->setDefault(true);
    footer->addWidget(run_);
    column->addLayout(footer);

    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    // The controller ignores clicks during a run, and refresh also disables the button then.
    connect(run_, &QPushButton::clicked, controller_, &CommandRunController::runCommand);
    connect(controller_, &CommandRunController::changed, this, &CommandRunSheet::refresh);
    // Before any run this hides the banner and the exit code, and it shows "Click Run to
    // execute.".
    refresh();
}

CommandRunSheet::~CommandRunSheet() {
    // The output (up to 2 MiB of text and its layout) goes before the trim, which can only give
    // back what is free.
    delete controller_;
    delete output_;
    trimHeap_();
}

void CommandRunSheet::showEvent(QShowEvent* event) {
    Sheet::showEvent(event);
    // Only the first show starts a run; later shows of the same sheet leave the last result as it
    // is.
    if (!appeared_) {
        appeared_ = true;
        controller_->runCommand();
    }
}

void CommandRunSheet::refresh() {
    const CommandRunController& c = *controller_;
    banner_->setVisible(c.errorBanner().has_value());
    bannerText_->setText(qs(c.errorBanner().value_or("")));
    const QString text = qs(runOutputText(c.output(), c.isRunning()));
    // The text is set only when it differs, because setPlainText resets the selection and scroll
    // position on every refresh.
    if (output_->toPlainText() != text)
        output_->setPlainText(text);
    // The placeholder texts are drawn secondary; real output is drawn primary.
    const SemanticColor textColor = c.output().empty() ? SemanticColor::secondary : SemanticColor::primary;
    Style::keepStyleSheet(output_, [textColor](Appearance appearance) {
        const QColor border = withOpacity(Style::color(SemanticColor::secondary, appearance), 0.3);
        return QStringLiteral("QPlainTextEdit{border:1px solid %1;border-radius:4px;background:%2;color:%3;padding:8px;}")
            .arg(styleSheetColor(border), Style::color(SemanticColor::textBackground, appearance).name(),
                 styleSheetColor(Style::color(textColor, appearance)));
    });
    exitCode_->setVisible(c.exitCode().has_value());
    // While hidden, the label keeps its last text; it is rewritten only when there is a code.
    if (c.exitCode()) {
        exitCode_->setText(qs(exitCodeText(*c.exitCode())));
        Style::setForeground(exitCode_, exitCodeColor(*c.exitCode()));
    }
    run_->setText(c.isRunning() ? QStringLiteral("Running…") : QStringLiteral("Run"));
    run_->setEnabled(!c.isRunning());
    // The height follows the content, for example when the banner appears or goes; the width stays
    // fixed at 560.
    adjustSize();
}

}  // namespace tirko
