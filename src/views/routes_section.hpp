#pragma once

// What a connected profile's tunnel routes and how much it carried: the section of the profile
// card under the summary row, built from the manager's routes report and byte counts.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"
#endif
#include "views/card_section.hpp"
#include "views/style.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVBoxLayout;

namespace tirko {

class VPNManager;

// "999 B", "1.0 KB", "1000.0 KB", "1.5 MB", "1.00 GB": decimal units, whatever the locale.
std::string formatByteCount(uint64_t bytes);

// The symbol before the lines, by where the routes came from.
struct RoutesSourceSymbol {
    std::string_view symbol;
    SemanticColor color;
};
RoutesSourceSymbol routesSourceSymbol(AppliedRoutesReport::Source source);

// A piece of a line: its text in a colour and design, after a symbol when it has one.
struct RoutesRun {
    std::string text;
    SemanticColor color = SemanticColor::secondary;
    FontDesign design = FontDesign::standard;
    std::string symbol;

    bool operator==(const RoutesRun&) const = default;
};

struct RoutesLine {
    enum class Kind { heading, dnsSuffixes, dnsLearnedRoutes, ipv6, explanation, routeConflict, traffic };
    enum class Fit { oneLine, wraps };

    Kind kind;
    std::vector<RoutesRun> runs;
    Fit fit = Fit::wraps;
    bool selectable = false;

    // The runs' texts, one after the other.
    std::string text() const;

    bool operator==(const RoutesLine&) const = default;
};

// The section's lines in order, each present under its condition. tunnelDomains is the saved
// profile's text (empty for WireGuard); stats absent: no traffic line.
std::vector<RoutesLine> routesLines(const AppliedRoutesReport& report, std::string_view tunnelDomains,
                                    bool ipv6RoutedViaTunnel, const std::optional<TransferStats>& stats);

// The manager's statistics entry of the profile, if any.
std::optional<TransferStats> statsOf(const VPNManager& vpn, const UUID& id);

// Shown while the profile is connected and the manager holds a routes report for it.
bool showsRoutesSection(const ConnectionStatus& status, bool hasReport);

class RoutesSection : public CardSection {
    Q_OBJECT

public:
    RoutesSection(VPNManager& vpn, const VPNProfile& profile, QWidget* parent = nullptr);

    // The saved profile, when the list passes a newer one.
    void setProfile(const VPNProfile& profile);
    void refresh() override;

    // The line widgets, in order (for the card's tests).
    QWidget* sourceIcon() const { return icon_; }
    QWidget* linesHost() const { return lines_; }

private:
    QWidget* makeLine(const RoutesLine& line);

    VPNManager& vpn_;
    VPNProfile profile_;
    SymbolLabel* icon_ = nullptr;
    QWidget* lines_ = nullptr;
    QVBoxLayout* linesLayout_ = nullptr;
    std::vector<RoutesLine> shown_;
    std::vector<QLabel*> trafficLabels_;
    std::optional<TransferStats> shownStats_;
    bool built_ = false;
};

}  // namespace tirko
