/*
 * Builds the card that tells which traffic a connected profile sends through the VPN. routesLines
 * turns an applied-routes report, the profile's tunnel domains, the IPv6 state and the byte counts
 * into lines of styled runs, and RoutesSection turns each line into a row of labels. The section
 * redraws on the VPN manager's signals. When only the byte counts differ, it rewrites just the two
 * traffic labels and keeps the other widgets. It is visible only while the profile is connected
 * and has a report.
 */
#include "views/routes_section.hpp"

#include "manager/vpn_manager.hpp"
#include "model/address.hpp"
#include "views/card_rules.hpp"
#include "views/views.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <array>
#include <charconv>

namespace tirko {

namespace {

// Formats with exactly decimals fractional digits, independent of locale, so 12.345 with one
// decimal gives "12.3".
std::string fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

// The separator goes only between items, so {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

RoutesRun run(std::string text, SemanticColor color, FontDesign design = FontDesign::standard,
              std::string symbol = {}) {
    return RoutesRun{std::move(text), color, design, std::move(symbol)};
}

}  // namespace

// Uses decimal steps of 1000, not 1024: 999 gives "999 B", 1500 gives "1.5 KB" and 2500000000
// gives "2.50 GB".
std::string formatByteCount(uint64_t bytes) {
    if (bytes < 1000)
        return formatDecimal(int64_t(bytes)) + " B";
    if (bytes < 1000000)
        return fixed(double(bytes) / 1e3, 1) + " KB";
    if (bytes < 1000000000)
        return fixed(double(bytes) / 1e6, 1) + " MB";
    return fixed(double(bytes) / 1e9, 2) + " GB";
}

RoutesSourceSymbol routesSourceSymbol(AppliedRoutesReport::Source source) {
    using Source = AppliedRoutesReport::Source;
    switch (source) {
    case Source::full: return {"globe", SemanticColor::secondary};
    case Source::server: return {"checkmark.seal.fill", SemanticColor::green};
    case Source::auto_: return {"wand.and.stars", SemanticColor::blue};
    case Source::manual: return {"list.bullet", SemanticColor::secondary};
    }
    // Reached only for a value outside the four listed cases.
    return {"globe", SemanticColor::secondary};
}

// This joined text becomes the line widget's "routesLine" property in makeLine.
std::string RoutesLine::text() const {
    std::string out;
    for (const RoutesRun& run : runs)
        out += run.text;
    return out;
}

// Lines come in a fixed order: heading, DNS suffixes, learned routes, IPv6, explanation, conflict
// warning, then traffic. refresh relies on traffic being last.
std::vector<RoutesLine> routesLines(const AppliedRoutesReport& report, std::string_view tunnelDomains,
                                    bool ipv6RoutedViaTunnel, const std::optional<TransferStats>& stats) {
    using Kind = RoutesLine::Kind;
    using Fit = RoutesLine::Fit;
    constexpr auto mono = FontDesign::monospaced;
    constexpr auto secondary = SemanticColor::secondary;
    const bool full = report.source == AppliedRoutesReport::Source::full;
    std::vector<RoutesLine> lines;

    if (full) {
        lines.push_back({Kind::heading, {run("All traffic via VPN", SemanticColor::primary)}, Fit::wraps, false});
    } else if (!report.routes.empty() || !report.resolvedHostRoutes.empty()) {
        std::vector<std::string> list = report.routes;
        for (std::string& domain : normalizeDomainList(tunnelDomains))
            list.push_back(std::move(domain));
        lines.push_back({Kind::heading,
                         {run("Tunneling these networks: ", SemanticColor::primary), run(joined(list, ", "), secondary, mono)},
                         Fit::oneLine,
                         true});
    } else {
        // With nothing routed, the heading stands alone, wraps and cannot be selected.
        lines.push_back({Kind::heading, {run("Tunneling these networks:", SemanticColor::primary)}, Fit::wraps, false});
    }

    // Each suffix becomes a wildcard pattern, so "corp.example" is shown as "*.corp.example".
    if (!full && !report.dnsSuffixes.empty()) {
        std::vector<std::string> patterns;
        for (const std::string& suffix : report.dnsSuffixes)
            patterns.push_back("*." + suffix);
        lines.push_back(
            {Kind::dnsSuffixes, {run("DNS for " + joined(patterns, ", ") + " via VPN", secondary, mono)}, Fit::wraps, true});
    }
    if (!full && !report.dnsLearnedRoutes.empty()) {
        lines.push_back({Kind::dnsLearnedRoutes,
                         {run("Also " + joined(report.dnsLearnedRoutes, ", ") + " (learned from DNS answers)", secondary, mono)},
                         Fit::oneLine,
                         true});
    }
    // The IPv6 line appears only for full tunnels. It warns in orange only when the server offers
    // IPv6 but the system did not route it through the tunnel.
    if (full) {
        RoutesRun line = report.ipv6Routes.empty() ? run("IPv6 blocked: this server offers no IPv6", secondary)
                         : ipv6RoutedViaTunnel     ? run("IPv6 via VPN", secondary)
                                                   : run("IPv6 blocked: the system did not route it through the VPN",
                                                         SemanticColor::orange);
        lines.push_back({Kind::ipv6, {line}, Fit::wraps, false});
    }
    // Explanations are shown only for full and auto sources.
    if (!report.explanation.empty() && (full || report.source == AppliedRoutesReport::Source::auto_))
        lines.push_back({Kind::explanation, {run(report.explanation, secondary)}, Fit::wraps, false});
    if (report.routeConflictWarning) {
        lines.push_back({Kind::routeConflict,
                         {run(*report.routeConflictWarning, SemanticColor::orange, FontDesign::standard,
                              "exclamationmark.triangle.fill")},
                         Fit::wraps,
                         false});
    }
    // The two runs are sent then received, and refresh updates them by index in that order.
    if (stats) {
        lines.push_back({Kind::traffic,
                         {run(formatByteCount(stats->bytesSent), secondary, mono, "arrow.up"),
                          run(formatByteCount(stats->bytesReceived), secondary, mono, "arrow.down")},
                         Fit::oneLine,
                         false});
    }
    return lines;
}

std::optional<TransferStats> statsOf(const VPNManager& vpn, const UUID& id) {
    auto it = vpn.sessionStats().find(id);
    // An empty result means the manager has no counts for this profile.
    return it == vpn.sessionStats().end() ? std::nullopt : std::optional(it->second);
}

bool showsRoutesSection(const ConnectionStatus& status, bool hasReport) {
    return hasReport && status.kind() == ConnectionStatus::Case::connected;
}

// --- section -----------------------------------------------------------------------------------------

RoutesSection::RoutesSection(VPNManager& vpn, const VPNProfile& profile, QWidget* parent)
    : CardSection(6, parent), vpn_(vpn), profile_(profile) {
    setObjectName(QStringLiteral("routesSection"));
    // The row takes over the body's margins and the body's own margins drop to zero, so the
    // padding is not applied twice.
    auto* row = new QHBoxLayout(body());
    row->setContentsMargins(body()->contentsMargins());
    body()->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    icon_ = new SymbolLabel(TextStyle::caption2, body());
    row->addWidget(icon_, 0, Qt::AlignTop);
    lines_ = new QWidget(body());
    linesLayout_ = new QVBoxLayout(lines_);
    linesLayout_->setContentsMargins(0, 0, 0, 0);
    linesLayout_->setSpacing(2);
    row->addWidget(lines_, 1);

    // Each of these signals rebuilds or updates the whole section for the current profile.
    for (auto signal : {&VPNManager::appliedRoutesChanged, &VPNManager::statusesChanged,
                        &VPNManager::ipv6RoutedViaTunnelChanged})
        connect(&vpn_, signal, this, &RoutesSection::refresh);
    // The counts of every connected profile arrive one profile at a time: the others' are no news.
    connect(&vpn_, &VPNManager::sessionStatsChanged, this, [this] {
        // shownStats_ holds the counts last drawn, so updates for other profiles leave the widgets
        // alone.
        if (statsOf(vpn_, profile_.id) != shownStats_)
            refresh();
    });
    // refresh does nothing until the widgets above exist.
    built_ = true;
    refresh();
}

void RoutesSection::setProfile(const VPNProfile& profile) {
    profile_ = profile;
    refresh();
}

// Each run becomes an optional symbol plus a label, in a nested row of its own.
QWidget* RoutesSection::makeLine(const RoutesLine& line) {
    auto* host = new QWidget(lines_);
    host->setProperty("routesLine", QString::fromUtf8(line.text()));
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    // Wider spacing keeps the sent and received counts apart. Other lines join their runs with no
    // gap.
    row->setSpacing(line.kind == RoutesLine::Kind::traffic ? 10 : 0);
    for (const RoutesRun& run : line.runs) {
        auto* piece = new QHBoxLayout;
        piece->setSpacing(4);
        if (!run.symbol.empty()) {
            auto* symbol = new SymbolLabel(TextStyle::caption2, host);
            symbol->setSymbol(run.symbol, run.color);
            piece->addWidget(symbol, 0, Qt::AlignTop);
        }
        QLabel* label = nullptr;
        // Only the last run of a selectable one-line, non-traffic line elides. For example, the
        // route list after "Tunneling these networks: " takes the remaining width and is
        // shortened, while still offering its full text.
        const bool elides = line.fit == RoutesLine::Fit::oneLine && line.kind != RoutesLine::Kind::traffic &&
                            (line.selectable && (&run == &line.runs.back()));
        if (elides) {
            auto* elided = new ElidedSelectableLabel(host);
            Style::setTextStyle(elided, TextStyle::caption2, run.design);
            Style::setForeground(elided, run.color);
            elided->setFullText(qs(run.text));
            label = elided;
        } else {
            label = makeTextLabel(TextStyle::caption2, run.color, run.design, host);
            label->setText(qs(run.text));
            label->setWordWrap(line.fit == RoutesLine::Fit::wraps);
            if (line.selectable)
                label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
        // Labels are collected in run order, so index 0 is sent and index 1 is received.
        if (line.kind == RoutesLine::Kind::traffic)
            trafficLabels_.push_back(label);
        // Eliding and wrapping labels take spare width, and the rest keep their natural size.
        piece->addWidget(label, elides || line.fit == RoutesLine::Fit::wraps ? 1 : 0);
        row->addLayout(piece, elides || line.fit == RoutesLine::Fit::wraps ? 1 : 0);
    }
    // A trailing stretch keeps traffic and unselectable pieces packed to the left.
    if (line.kind == RoutesLine::Kind::traffic || !line.selectable)
        row->addStretch(0);
    return host;
}

void RoutesSection::refresh() {
    if (!built_)
        return;
    auto report = vpn_.appliedRoutes().find(profile_.id);
    const bool hasReport = report != vpn_.appliedRoutes().end();
    // Visibility is set before the report check, so a profile without a report hides the section.
    setVisible(showsRoutesSection(profileStatus(vpn_, profile_.id), hasReport));
    if (!hasReport)
        return;

    const RoutesSourceSymbol source = routesSourceSymbol(report->second.source);
    icon_->setSymbol(source.symbol, source.color);

    const std::optional<TransferStats> stats = statsOf(vpn_, profile_.id);
    shownStats_ = stats;
    // Only SSL VPN configs supply tunnel domains. Other configs pass an empty list.
    const auto* ssl = profile_.config.sslVPN();
    std::vector<RoutesLine> lines =
        routesLines(report->second, ssl ? std::string_view(ssl->tunnelDomains) : std::string_view(),
                    vpn_.ipv6RoutedViaTunnel(), stats);

    // The byte counts change every two seconds: only their labels change then, so a selection in
    // the other lines survives.
    auto withoutTraffic = [](std::vector<RoutesLine> all) {
        std::erase_if(all, [](const RoutesLine& l) { return l.kind == RoutesLine::Kind::traffic; });
        return all;
    };
    const bool hadTraffic = !trafficLabels_.empty();
    const bool hasTraffic = stats.has_value();
    // The fast path needs three things: the same presence of traffic, something already shown, and
    // equal non-traffic lines. A pure byte-count change, such as 1.2 MB becoming 1.3 MB, takes
    // this path.
    if (hadTraffic == hasTraffic && !shown_.empty() && withoutTraffic(shown_) == withoutTraffic(lines)) {
        if (hasTraffic) {
            // The traffic line is lines.back() because routesLines appends it last.
            trafficLabels_[0]->setText(qs(lines.back().runs[0].text));
            trafficLabels_[1]->setText(qs(lines.back().runs[1].text));
        }
        shown_ = std::move(lines);
        return;
    }
    trafficLabels_.clear();
    // Otherwise every line widget is deleted and rebuilt from scratch, which also drops any text
    // selection.
    while (QLayoutItem* item = linesLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
    for (const RoutesLine& line : lines)
        linesLayout_->addWidget(makeLine(line));
    shown_ = std::move(lines);
}

}  // namespace tirko
