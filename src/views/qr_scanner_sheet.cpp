/*
 * Builds the QR scanner sheet and its helpers: a live camera preview under a viewfinder, and a
 * picker sheet for codes that hold several accounts. QRScannerSheet owns a QRScannerCoordinator.
 * Its permission and failure signals call refresh, which shows one of four panels and a status or
 * hint line, and each scanned text goes through scanOutcome. An unusable text only sets a message
 * while the camera keeps reading, and a single usable account is delivered at once. Several
 * accounts stop the camera and open AccountPickerSheet, whose pick or cancel comes back through
 * callbacks. Closing the sheet stops the camera and ends any open picker.
 */
#include "views/qr_scanner_sheet.hpp"

#include "appcore/task.hpp"
#include "views/buttons.hpp"
#include "views/elided_label.hpp"
#include "views/qr_scanner_rules.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tirko {

namespace {

QLabel* squareSymbolLabel(std::string_view symbol, TextStyle style, SemanticColor color) {
    auto* label = new QLabel;
    // The label is a square slightly larger than the style's text, so the symbol sits centred in a
    // fixed box beside text of that style.
    const int side = Style::metrics(style).pixelSize + 2;
    setLabelSymbol(label, symbol, side, color);
    label->setAlignment(Qt::AlignCenter);
    label->setFixedSize(side, side);
    return label;
}

// The 200 × 200 frame over the live image: a white rounded outline with a soft shadow.
class Viewfinder : public QWidget {
public:
    explicit Viewfinder(QWidget* parent) : QWidget(parent) {
        // Clicks pass through the outline to the preview beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(CameraPreview::viewfinderSide, CameraPreview::viewfinderSide);
        auto* shadow = new QGraphicsDropShadowEffect(this);
        // 0.4 × 255 truncates to an alpha of 102, and the zero offset spreads the shadow evenly
        // around the outline.
        shadow->setColor(QColor(0, 0, 0, int(255 * 0.4)));
        shadow->setBlurRadius(8);  // a blur of radius 4 each way
        shadow->setOffset(0, 0);
        setGraphicsEffect(shadow);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A 2-pixel white pen at 70% opacity (alpha 178) and no brush, so the live image shows
        // through the middle.
        p.setPen(QPen(QColor(255, 255, 255, int(255 * 0.7)), 2));
        p.setBrush(Qt::NoBrush);
        // Stroked inside its edge: the 2-pixel line lies within the 200 × 200 square.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
    }
};

}  // namespace

// --- CameraPreview ---------------------------------------------------------------------------------

CameraPreview::CameraPreview(FrameSource& session, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("cameraPreview"));
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Frames come on the camera's thread and are shown on this one: the newest waits in the mailbox,
    // and one hand-over at a time goes to the main thread, so a busy main thread skips frames.
    mailbox_->owner = this;
    // DirectConnection runs this lambda on the camera's thread as each frame is emitted, hence the
    // mutex. Only the first frame after a hand-over posts a task; later frames just replace the
    // waiting one. If three frames arrive before the main thread gets to the task, that one task
    // shows the third.
    connect(
        &session, &FrameSource::frameDelivered, this,
        [mailbox = mailbox_](const QVideoFrame& frame) {
            std::lock_guard lock(mailbox->mutex);
            mailbox->frame = frame;
            if (mailbox->posted)
                return;
            mailbox->posted = true;
            postToMain([mailbox] {
                QVideoFrame newest;
                {
                    std::lock_guard lock(mailbox->mutex);
                    newest = std::move(mailbox->frame);
                    // The moved-from frame is reset explicitly, and posted is cleared under the
                    // same lock, so the next frame from the camera posts a fresh hand-over.
                    mailbox->frame = QVideoFrame();
                    mailbox->posted = false;
                }
                // The task can run after the preview is gone, so owner is checked before the frame
                // is stored and a repaint is requested.
                if (mailbox->owner) {
                    mailbox->owner->frame_ = std::move(newest);
                    mailbox->owner->update();
                }
            });
        },
        Qt::DirectConnection);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The viewfinder is centred over the preview within its fixed height.
    layout->addWidget(new Viewfinder(this), 0, Qt::AlignCenter);
}

void CameraPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // Everything is clipped to a rounded rectangle of radius 8, and black shows until a valid
    // frame arrives. Expanding keeps the frame's proportions but fills the whole area, cropping
    // whatever overflows.
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    p.setClipPath(clip);
    p.fillRect(rect(), Qt::black);
    if (frame_.isValid()) {
        QVideoFrame::PaintOptions options;
        options.aspectRatioMode = Qt::KeepAspectRatioByExpanding;
        frame_.paint(&p, QRectF(rect()), options);
    }
}

// --- AccountPickerSheet ----------------------------------------------------------------------------

AccountPickerSheet::AccountPickerSheet(std::vector<OTPAccount> accounts, std::function<void(const OTPAccount&)> onPick,
                                       std::function<void()> onCancel, QWidget* over)
    : Sheet(over), accounts_(std::move(accounts)), onPick_(std::move(onPick)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("accountPickerSheet"));
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    column->addWidget(textLabel(QStringLiteral("Choose account to import"), TextStyle::headline, SemanticColor::primary));
    count_ = textLabel(qs(accountsFoundText(accounts_.size())), TextStyle::caption, SemanticColor::secondary);
    column->addWidget(count_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(280);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(4);
    const auto rowSheet = [](Appearance appearance) {
        const QColor secondary = Style::color(SemanticColor::secondary, appearance);
        // Rows are tinted with the secondary colour at 6% opacity, and at 16% while pressed.
        // keepStyleSheet takes the sheet as a function of the appearance rather than as a fixed
        // string.
        return QStringLiteral("QPushButton#accountRow{background:%1;border:none;border-radius:6px;text-align:left;}"
                              "QPushButton#accountRow:pressed{background:%2;}")
            .arg(styleSheetColor(withOpacity(secondary, 0.06)), styleSheetColor(withOpacity(secondary, 0.16)));
    };
    for (size_t i = 0; i < accounts_.size(); ++i) {
        auto* button = new QPushButton(list);
        button->setObjectName(QStringLiteral("accountRow"));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        Style::keepStyleSheet(button, rowSheet);
        auto* label = new QHBoxLayout(button);
        label->setContentsMargins(10, 8, 10, 8);
        label->setSpacing(8);
        auto* key = squareSymbolLabel("key.fill", TextStyle::caption, SemanticColor::secondary);
        label->addWidget(key, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Shortened in the middle: accounts of one issuer often differ only at their end.
        auto* name = new ElidedLabel(qs(accounts_[i].displayName()), Qt::ElideMiddle);
        Style::setTextStyle(name, TextStyle::subheadline, FontWeight::medium);
        Style::setForeground(name, SemanticColor::primary);
        name->setToolTip(name->text());
        name->setObjectName(QStringLiteral("accountName"));
        texts->addWidget(name);
        texts->addWidget(textLabel(qs(accountKindText(accounts_[i])), TextStyle::caption2, SemanticColor::secondary));
        label->addLayout(texts, 1);
        label->addWidget(squareSymbolLabel("chevron.right", TextStyle::caption2, SemanticColor::tertiary), 0,
                         Qt::AlignVCenter);
        // The labels ignore the mouse, so a press anywhere on the row reaches the button. The name
        // is also set on its own, whether or not it is among the QLabel children found.
        for (QLabel* child : button->findChildren<QLabel*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A push button's own size hint comes from its text and icon, not from a layout installed
        // on it, so the minimum height is taken from the row's layout.
        button->setMinimumHeight(label->sizeHint().height());
        // i is captured by value, so each row picks its own index.
        connect(button, &QPushButton::clicked, this, [this, i] { pick(i); });
        listColumn->addWidget(button);
        rows_.push_back(button);
    }
    listColumn->addStretch(1);
    scroll->setWidget(list);
    // A short list takes just its content's height; from 280 pixels on it stops growing and
    // scrolls instead.
    scroll->setFixedHeight(std::min(280, list->sizeHint().height()));
    column->addWidget(scroll);

    auto* bottom = tightRow(8);
    bottom->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    applyButtonStyle(cancel_, ButtonStyle::bordered);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &AccountPickerSheet::reject);
    bottom->addWidget(cancel_);
    column->addLayout(bottom);
}

void AccountPickerSheet::pick(size_t index) {
    // An index past the list does nothing.
    if (index >= accounts_.size())
        return;
    // The account is copied and the sheet is tracked by a QPointer because onPick_ can end this
    // sheet: the scanner's callback delivers, and that closes the picker. accept runs only if the
    // sheet still exists after the callback.
    const OTPAccount account = accounts_[index];
    QPointer<AccountPickerSheet> self(this);
    if (onPick_)
        onPick_(account);
    if (self)
        Sheet::accept();
}

void AccountPickerSheet::reject() {
    // The cancel callback runs before the sheet closes. QRScannerSheet::done ends the picker
    // through done instead, so that path never reaches onCancel_.
    if (onCancel_)
        onCancel_();
    Sheet::reject();
}

// --- QRScannerSheet --------------------------------------------------------------------------------

QRScannerSheet::QRScannerSheet(OnPicked onPicked, QWidget* over, std::unique_ptr<FrameSource> camera, Clock& clock)
    : Sheet(over), coord_(std::make_unique<QRScannerCoordinator>(std::move(camera), clock)),
      onPicked_(std::move(onPicked)) {
    setObjectName(QStringLiteral("qrScannerSheet"));
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    // With a fixed-size constraint, the sheet resizes to its content as the status line and hints
    // show or hide.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = tightRow(8);
    title->addWidget(squareSymbolLabel("qrcode.viewfinder", TextStyle::title2, SemanticColor::primary));
    title->addWidget(textLabel(QStringLiteral("Scan TOTP QR code"), TextStyle::headline, SemanticColor::primary));
    title->addStretch(1);
    column->addLayout(title);

    panels_ = new QStackedWidget(this);
    // The panels span the sheet's width less its 16-pixel margins on each side.
    panels_->setFixedWidth(width - 32);

    checking_ = new QFrame;
    checking_->setObjectName(QStringLiteral("scannerInfoPanel"));
    {
        auto* layout = new QVBoxLayout(checking_);
        layout->setSpacing(8);
        layout->addStretch(1);
        auto* progress = new QProgressBar;
        // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(120, 6);
        layout->addWidget(progress, 0, Qt::AlignHCenter);
        layout->addWidget(textLabel(QStringLiteral("Waiting for camera permission…"), TextStyle::caption,
                                    SemanticColor::secondary),
                          0, Qt::AlignHCenter);
        layout->addStretch(1);
    }
    panels_->addWidget(checking_);

    preview_ = new CameraPreview(coord_->session());
    panels_->addWidget(preview_);
    denied_ = buildInfoPanel("Camera access denied",
                             "Give your account access to the camera (usually the video group), then reopen this sheet.");
    panels_->addWidget(denied_);
    noCamera_ = buildInfoPanel("No camera found", "This computer does not have a camera available to tirko.");
    panels_->addWidget(noCamera_);
    for (QWidget* panel : {checking_, denied_, noCamera_}) {
        // The three information panels are at least as tall as the preview, so switching between
        // them and the camera keeps the sheet's height.
        panel->setMinimumHeight(CameraPreview::height);
        // A faint shade of the text colour.
        Style::keepStyleSheet(panel, [](Appearance appearance) {
            return QStringLiteral("QFrame#scannerInfoPanel{background:%1;border-radius:8px;}")
                .arg(styleSheetColor(withOpacity(Style::color(SemanticColor::secondary, appearance), 0.1)));
        });
    }
    column->addWidget(panels_);

    status_ = new QWidget(this);
    {
        auto* layout = tightRow(6);
        status_->setLayout(layout);
        statusIcon_ = new QLabel;
        statusIcon_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        layout->addWidget(statusIcon_, 0, Qt::AlignTop);
        statusText_ = textLabel({}, TextStyle::caption, SemanticColor::orange, true);
        layout->addWidget(statusText_, 1);
    }
    column->addWidget(status_);

    hints_ = new QWidget(this);
    {
        auto* layout = new QVBoxLayout(hints_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        layout->addWidget(textLabel(qs(kScannerHint), TextStyle::caption2, SemanticColor::secondary, true));
        auto* howTo = textLabel(qs(boldSpansHTML(kScannerExportHint)), TextStyle::caption2, SemanticColor::tertiary, true);
        howTo->setTextFormat(Qt::RichText);
        howTo->setObjectName(QStringLiteral("exportHint"));
        layout->addWidget(howTo);
    }
    column->addWidget(hints_);

    auto* bottom = tightRow(8);
    bottom->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    applyButtonStyle(cancel_, ButtonStyle::bordered);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QRScannerSheet::reject);
    bottom->addWidget(cancel_);
    column->addLayout(bottom);

    connect(coord_.get(), &QRScannerCoordinator::authStateChanged, this, &QRScannerSheet::refresh);
    connect(coord_.get(), &QRScannerCoordinator::failureMessageChanged, this, &QRScannerSheet::refresh);
    // Only a present scan is handled; an empty value is ignored.
    connect(coord_.get(), &QRScannerCoordinator::lastScannedChanged, this, [this] {
        if (const auto& text = coord_->lastScanned())
            handleScanned(*text);
    });
    // Sets the first panel and line from the coordinator's current state.
    refresh();
}

QWidget* QRScannerSheet::buildInfoPanel(std::string_view title, std::string_view text) {
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("scannerInfoPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto* symbol = new QLabel;
    symbol->setObjectName(QStringLiteral("panelSymbol"));
    setLabelSymbol(symbol, "video.slash", Style::metrics(TextStyle::largeTitle).pixelSize + 6, SemanticColor::secondary);
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    layout->addWidget(textLabel(qs(title), TextStyle::headline, SemanticColor::primary), 0, Qt::AlignHCenter);
    auto* detail = textLabel(qs(text), TextStyle::caption, SemanticColor::secondary, true);
    detail->setAlignment(Qt::AlignHCenter);
    layout->addWidget(detail);
    layout->addStretch(1);
    return panel;
}

// The camera runs while the sheet is on screen, and not once it has what it needs.
void QRScannerSheet::showEvent(QShowEvent* event) {
    Sheet::showEvent(event);
    // A sheet shown again after an account was delivered, or while the picker is open, leaves the
    // camera stopped.
    if (!picked_ && pickerAccounts_.empty())
        coord_->start();
}

void QRScannerSheet::hideEvent(QHideEvent* event) {
    coord_->stop();
    Sheet::hideEvent(event);
}

void QRScannerSheet::done(int result) {
    coord_->stop();
    // The picker goes with it, without counting as the user's Cancel.
    if (picker_)
        picker_->done(QDialog::Rejected);
    Sheet::done(result);
}

void QRScannerSheet::handleScanned(const std::string& text) {
    // Once an account has been delivered, any later scan is ignored.
    if (picked_)
        return;
    ScanOutcome outcome = scanOutcome(text);
    if (outcome.kind == ScanOutcome::Kind::unusable) {
        // The camera keeps running: the next code in view is read.
        importMessage_ = std::move(outcome.message);
        // The last scan is cleared, and the message stays until another unusable scan replaces it
        // or a usable one resets it.
        coord_->clearLastScanned();
        refresh();
        return;
    }
    // A usable code stops the camera first and clears any earlier complaint. Several accounts are
    // kept in pickerAccounts_, which makes refresh drop the hints before the picker opens.
    coord_->stop();
    importMessage_.reset();
    if (outcome.kind == ScanOutcome::Kind::one) {
        deliver(outcome.accounts.front());
        return;
    }
    pickerAccounts_ = std::move(outcome.accounts);
    refresh();
    presentPicker();
}

void QRScannerSheet::deliver(const OTPAccount& account) {
    if (picked_)
        return;
    // picked_ is set before the callback, so a re-entrant or later call delivers nothing more.
    // accept then ends the sheet through done, which stops the camera and closes the picker.
    picked_ = true;
    if (onPicked_)
        onPicked_(account);
    accept();
}

void QRScannerSheet::presentPicker() {
    // Only one picker at a time, and only when there are accounts to choose from.
    if (picker_ || pickerAccounts_.empty())
        return;
    auto* picker = new AccountPickerSheet(
        pickerAccounts_,
        [this](const OTPAccount& account) {
            // Clearing pickerAccounts_ before delivering means refresh no longer treats a choice
            // as pending.
            pickerAccounts_.clear();
            deliver(account);
        },
        [this] {
            // The camera stays stopped; the user reopens the sheet to scan another code.
            pickerAccounts_.clear();
            coord_->clearLastScanned();
            refresh();
        },
        this);
    picker_ = picker;
    connect(picker, &QDialog::finished, this, [this, picker] {
        // Cleared only while it is still this picker, so a newer one stays tracked. Pick, cancel
        // and done all end here, so the list is emptied and the status line recomputed in every
        // case.
        if (picker_ == picker)
            picker_ = nullptr;
        pickerAccounts_.clear();
        refresh();
    });
    picker->present();
}

void QRScannerSheet::refresh() {
    const QRScannerCoordinator::AuthState state = coord_->authState();
    switch (scannerPanel(state)) {
    case ScannerPanel::checking:
        panels_->setCurrentWidget(checking_);
        break;
    case ScannerPanel::preview:
        panels_->setCurrentWidget(preview_);
        break;
    case ScannerPanel::denied:
        panels_->setCurrentWidget(denied_);
        break;
    case ScannerPanel::noCamera:
        panels_->setCurrentWidget(noCamera_);
        break;
    }
    const ScannerStatusLine line =
        scannerStatusLine(importMessage_, coord_->failureMessage(), !pickerAccounts_.empty(), state);
    using K = ScannerStatusLine::Kind;
    // The status row shows only for the two message kinds. The hints show only while the camera is
    // allowed and no message or pending choice claims the line.
    const bool message = line.kind == K::importMessage || line.kind == K::failure;
    status_->setVisible(message);
    hints_->setVisible(line.kind == K::hints);
    if (message) {
        // An import message is orange and a camera failure red, each with its own symbol. The
        // icon's width is fixed to the caption size plus 2, so the text beside it keeps one
        // indent.
        const SemanticColor color = line.kind == K::importMessage ? SemanticColor::orange : SemanticColor::red;
        const char* symbol = line.kind == K::importMessage ? "exclamationmark.triangle.fill" : "video.slash.fill";
        setLabelSymbol(statusIcon_, symbol, TextStyle::caption, color);
        statusIcon_->setFixedWidth(Style::metrics(TextStyle::caption).pixelSize + 2);
        statusText_->setText(qs(line.text));
        Style::setForeground(statusText_, color);
    }
}

}  // namespace tirko
