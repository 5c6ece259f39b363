#pragma once

// Why a profile is not working and what can be done, under the card's summary row: its last
// connection failed, its saved password is unreadable, or its connection dropped. And the notice
// that a wanted kill switch does not hold yet for a connection that became a full VPN.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/keychain_helper.hpp"
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"
#endif
#include "views/card_section.hpp"
#include "views/style.hpp"

#include <QPointer>

#include <optional>
#include <string>
#include <string_view>

class QPushButton;
class QTextEdit;

namespace tirko {

class AnchoredPopup;
class VPNManager;

// What the manager holds about the profile's problem.
struct BannerFacts {
    std::optional<std::string> error;
    bool keychainFailure = false;
    std::optional<KeychainHelper::ReadFailure> keychainReadFailure;
    bool lost = false;
    ConnectionStatus status = ConnectionStatus::disconnected();
    bool errorIsUnsavedSecrets = false;  // the error tells of secrets the store refused
    // Why the card's last saved edit is not in the settings file (the card knows, not the manager).
    std::optional<std::string> editNotStored = std::nullopt;
};

struct BannerContent {
    SemanticColor tint;  // of the warning symbol
    std::string title;
    std::optional<std::string> message;
    bool viewLogs = false;
    bool retryNow = false;
    bool reconnectAndDismiss = false;

    bool operator==(const BannerContent&) const = default;
};

// The first line of an error that holds more than spaces and tabs, as it stands; none when no
// line does.
std::optional<std::string> firstMeaningfulLine(std::string_view error);

BannerContent problemBanner(const BannerFacts& facts);
BannerFacts bannerFacts(const VPNManager& vpn, const UUID& id);

// The banner; shown while the profile needs attention or the card's last saved edit was not stored.
class ProblemBanner : public CardSection {
    Q_OBJECT

public:
    ProblemBanner(VPNManager& vpn, const VPNProfile& profile, QWidget* parent = nullptr);
    ~ProblemBanner() override;

    void setProfile(const VPNProfile& profile);
    // Why the card's last saved edit is not stored; none: it is (or nothing was saved).
    void setEditNotStored(std::optional<std::string> why);
    void refresh() override;

    QString title() const;
    QString message() const;
    QPushButton* viewLogsButton() const { return viewLogs_; }
    QPushButton* retryNowButton() const { return retryNow_; }
    QPushButton* reconnectButton() const { return reconnect_; }
    QPushButton* dismissButton() const { return dismiss_; }
    // The whole error under "View logs", while it is open.
    AnchoredPopup* logsPopup() const;
    QTextEdit* logsText() const;

private:
    void showLogs();

    VPNManager& vpn_;
    VPNProfile profile_;
    std::optional<std::string> editNotStored_;
    SymbolLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    LineLimitedLabel* message_ = nullptr;
    QPushButton* viewLogs_ = nullptr;
    QPushButton* retryNow_ = nullptr;
    QPushButton* reconnect_ = nullptr;
    QPushButton* dismiss_ = nullptr;
    QPointer<AnchoredPopup> logsPopup_;
    QPointer<QTextEdit> logsText_;
    bool built_ = false;
};

// "Kill switch not active": shown while the profile's connection is a full VPN that the wanted
// kill switch does not cover yet.
class KillSwitchNotice : public CardSection {
    Q_OBJECT

public:
    KillSwitchNotice(VPNManager& vpn, const VPNProfile& profile, QWidget* parent = nullptr);

    void setProfile(const VPNProfile& profile);
    void refresh() override;

    QPushButton* reconnectToApplyButton() const { return apply_; }

private:
    VPNManager& vpn_;
    VPNProfile profile_;
    SymbolLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* apply_ = nullptr;
    bool built_ = false;
};

}  // namespace tirko
