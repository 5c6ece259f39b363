#pragma once

// The sheet in which the user shows the camera an authenticator's QR code to fill a profile's
// second-factor secret. It owns one QRScannerCoordinator for its presentation (started when it
// shows, stopped when it goes or once it has usable accounts), hands at most one usable account to
// its owner and then closes itself. Several usable accounts in one code open the account picker.
//
// This OS has no settings page to send a refused camera to, so the refused panel has no button.

#include "otp/otp_account.hpp"
#include "otp/qr_scanner_coordinator.hpp"
#include "views/sheet.hpp"

#include <QPointer>
#include <QVideoFrame>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace tirko {

// The camera's live image, filling its area (cropped), with the viewfinder frame on top.
class CameraPreview : public QWidget {
    Q_OBJECT

public:
    static constexpr int height = 320;
    static constexpr int viewfinderSide = 200;

    explicit CameraPreview(FrameSource& session, QWidget* parent = nullptr);

    // The frame shown now (invalid before the first).
    const QVideoFrame& currentFrame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Mailbox {
        std::mutex mutex;
        QVideoFrame frame;  // the newest frame not shown yet
        bool posted = false;
        QPointer<CameraPreview> owner;  // main thread only
    };

    QVideoFrame frame_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
};

// The choice between the usable accounts of one code.
class AccountPickerSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 380;

    AccountPickerSheet(std::vector<OTPAccount> accounts, std::function<void(const OTPAccount&)> onPick,
                       std::function<void()> onCancel, QWidget* over);

    const std::vector<OTPAccount>& accounts() const { return accounts_; }
    // One per account, in the list's order.
    const std::vector<QPushButton*>& rows() const { return rows_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Cancel and Escape.
    void reject() override;

private:
    void pick(size_t index);

    std::vector<OTPAccount> accounts_;
    std::function<void(const OTPAccount&)> onPick_;
    std::function<void()> onCancel_;
    std::vector<QPushButton*> rows_;
    QLabel* count_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

class QRScannerSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 480;

    using OnPicked = std::function<void(const OTPAccount&)>;

    // camera: the frame source of this presentation; none means the computer's camera.
    QRScannerSheet(OnPicked onPicked, QWidget* over, std::unique_ptr<FrameSource> camera = nullptr,
                   Clock& clock = Clock::system());

    QRScannerCoordinator& coordinator() const { return *coord_; }
    const std::vector<OTPAccount>& pickerAccounts() const { return pickerAccounts_; }
    const std::optional<std::string>& importMessage() const { return importMessage_; }
    // The picker while it is up.
    AccountPickerSheet* picker() const { return picker_; }

    // The reaction to one scanned text.
    void handleScanned(const std::string& text);

    // Parts tests reach.
    QStackedWidget* panels() const { return panels_; }
    CameraPreview* preview() const { return preview_; }
    QWidget* statusLine() const { return status_; }
    QLabel* statusText() const { return statusText_; }
    QWidget* hints() const { return hints_; }
    QPushButton* cancelButton() const { return cancel_; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void presentPicker();
    void deliver(const OTPAccount& account);
    QWidget* buildInfoPanel(std::string_view title, std::string_view text);

    std::unique_ptr<QRScannerCoordinator> coord_;
    OnPicked onPicked_;
    bool picked_ = false;
    std::vector<OTPAccount> pickerAccounts_;
    std::optional<std::string> importMessage_;
    QPointer<AccountPickerSheet> picker_;

    QStackedWidget* panels_ = nullptr;
    QWidget* checking_ = nullptr;
    CameraPreview* preview_ = nullptr;
    QWidget* denied_ = nullptr;
    QWidget* noCamera_ = nullptr;
    QWidget* status_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* hints_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tirko
