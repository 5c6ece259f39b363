// The rules of the profile card's sections: line splitting and the Keychain text, the routes and
// traffic lines with the byte counts, the banner, the kill-switch notice and the TOTP help.

#include "views/card_rules.hpp"
#include "views/configuration_view.hpp"
#include "views/problem_banner.hpp"
#include "views/routes_section.hpp"
#include "views/totp_help_popover.hpp"

#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <string>
#include <vector>

namespace tirko {
namespace {

using Lines = std::vector<std::string>;
using ReadFailure = KeychainHelper::ReadFailure;
using Source = AppliedRoutesReport::Source;
using Status = ConnectionStatus;

// nonEmptyLines breaks at LF, at CR LF taken as one break, at a lone CR, at vertical tab and form
// feed, and at U+0085, U+2028 and U+2029. It then drops only the pieces that are empty: a piece
// made of spaces survives, and nothing inside a piece is trimmed. U+2027 does not split.
TEST(CardRules, NonEmptyLinesBreaksAtEveryNewlineAndDropsEmptyPieces) {
    const struct {
        const char* what;
        std::string text;
        Lines lines;
    } cases[] = {
        {"empty", "", {}},
        {"only breaks", "\n\r\n\n", {}},
        {"no break", "one line", {"one line"}},
        {"line feed, blank pieces kept", "a\n  \nb\n", {"a", "  ", "b"}},
        {"CR LF is one break, lone CR too", "a\r\nb\rc", {"a", "b", "c"}},
        {"vertical tab and form feed", "a\vb\fc", {"a", "b", "c"}},
        {"NEL, LS and PS", "a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        {"no other trimming", " a \t\n\tb ", {" a \t", "\tb "}},
        {"other multi-byte characters stay whole", "ä→\u2027x", {"ä→\u2027x"}},
    };
    // Each case's label is streamed into the failure message, so a mismatch names the case rather
    // than an index.
    for (const auto& c : cases)
        EXPECT_EQ(nonEmptyLines(c.text), c.lines) << c.what;
}

// The text depends on the kind. locked and noAnswer both promise an automatic retry. other puts
// its error code in parentheses and asks for the password again. No recorded kind gives the same
// request without a code.
TEST(CardRules, KeychainFailureTextByKindOfFailure) {
    EXPECT_EQ(keychainFailureText(ReadFailure::locked()),
              "The keyring hasn't unlocked yet, so the saved password can't be read. tirko retries automatically "
              "and restores the session once it does.");
    EXPECT_EQ(keychainFailureText(ReadFailure::other(-25293)),
              "tirko couldn't read this profile's password from the keyring (error -25293). Expand the "
              "profile and enter the password again.");
    // The number given to noAnswer never appears in its text, unlike the code given to other.
    EXPECT_EQ(keychainFailureText(ReadFailure::noAnswer(24)),
              "The keyring isn't answering, so the saved password can't be read yet. tirko retries automatically "
              "and restores the session once it answers.");
    EXPECT_EQ(keychainFailureText(std::nullopt),
              "tirko couldn't read this profile's password from the keyring. Expand the profile and enter "
              "the password again.");
}

// --- routes and traffic ---------------------------------------------------------------------------------

TEST(RoutesRules, ByteCountsInDecimalUnitsWithoutSteppingUpOnRounding) {
    // Units step by 1000, not 1024. Bytes stay whole, KB and MB carry one decimal, and GB carries
    // two. The unit is picked from the raw count before rounding: 999999 is 999.999 KB, printed as
    // 1000.0 KB rather than 1.0 MB, and 1049 rounds down to 1.0 KB. GB is the largest unit, so
    // UINT64_MAX (18446744073709551615 bytes) is 18446744073.709... GB, printed as 18446744073.71
    // GB.
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {1049, "1.0 KB"},
        {999999, "1000.0 KB"},
        {1000000, "1.0 MB"},
        {1500000, "1.5 MB"},
        {999999999, "1000.0 MB"},
        {1000000000, "1.00 GB"},
        {1234567890123, "1234.57 GB"},
        {UINT64_MAX, "18446744073.71 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

// A German locale (decimal comma) built for the test from the system's locale sources, in every
// place a formatter could read it: the C library, the C++ library and Qt.
TEST(RoutesRules, ByteCountsKeepTheDecimalPointUnderAGermanLocale) {
    // The compiled locale lives in this temporary folder and is removed with it when the test
    // ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string target = dir.path().toStdString() + "/de_DE.UTF-8";
    // localedef compiles the de_DE source with the UTF-8 character map into that folder. Its
    // output is discarded, so a failure shows only as a non-zero exit status.
    const std::string build = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(build.c_str()), 0) << "localedef needs the locale sources (package locales)";
    // LOCPATH, the C locale, the global C++ locale and Qt's default locale are all saved, so each
    // can be put back and later tests in the same process run as before.
    const char* oldLocPath = std::getenv("LOCPATH");
    const std::string savedLocPath = oldLocPath ? oldLocPath : "";
    // setlocale with a null name only queries. The result is copied into a string because a later
    // setlocale call may overwrite the returned text.
    const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
    const std::locale savedCpp = std::locale();
    const QLocale savedQt;

    ::setenv("LOCPATH", dir.path().toUtf8().constData(), 1);
    // A null result means the locale could not be loaded.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    std::locale::global(std::locale("de_DE.UTF-8"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The probe prints 1.5 with %.1f under the locale now in force. The final check expects 1,5,
    // which proves the locale took effect; without that, the formatter's checks would prove
    // nothing.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    const std::string printed = probe;

    // The three counts are formatted while the German locale is in force, and are compared only
    // after it is put back.
    const std::vector<std::string> texts = {formatByteCount(1500), formatByteCount(1500000),
                                            formatByteCount(1000000000)};

    // Every setting is restored before the expectations run.
    std::setlocale(LC_ALL, savedLocale.c_str());
    std::locale::global(savedCpp);
    QLocale::setDefault(savedQt);
    // LOCPATH is removed if it was not set before, rather than left set to an empty string.
    if (oldLocPath)
        ::setenv("LOCPATH", savedLocPath.c_str(), 1);
    else
        ::unsetenv("LOCPATH");

    EXPECT_EQ(printed, "1,5") << "the locale is in force";
    // 1500 B is 1.5 KB, 1500000 B is 1.5 MB and 1000000000 B is 1.00 GB, each with a decimal point
    // even though the probe printed a comma.
    EXPECT_EQ(texts, (Lines{"1.5 KB", "1.5 MB", "1.00 GB"}));
}

// Each route source has its own symbol and semantic colour: full and manual share the secondary
// colour, server routes are green and auto routes blue.
TEST(RoutesRules, SourceSymbols) {
    const struct {
        Source source;
        const char* symbol;
        SemanticColor color;
    } cases[] = {
        {Source::full, "globe", SemanticColor::secondary},
        {Source::server, "checkmark.seal.fill", SemanticColor::green},
        {Source::auto_, "wand.and.stars", SemanticColor::blue},
        {Source::manual, "list.bullet", SemanticColor::secondary},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routesSourceSymbol(c.source).symbol, c.symbol);
        EXPECT_EQ(routesSourceSymbol(c.source).color, c.color);
    }
}

// Only the source is set; every list and text of the report keeps its default, so each test fills
// in just what it checks.
AppliedRoutesReport report(Source source) {
    AppliedRoutesReport r;
    r.source = source;
    return r;
}

// Reduces each line to its text, so the cases compare wording and order but not colours or fonts.
Lines texts(const std::vector<RoutesLine>& lines) {
    Lines out;
    for (const RoutesLine& line : lines)
        out.push_back(line.text());
    return out;
}

// A full report gives All traffic via VPN, an IPv6 line and the explanation, never the DNS lines
// or the profile's domains. Other sources give the heading with the routes and then the domains.
// The DNS suffix and learned-route lines follow when those lists are filled. Only auto shows its
// explanation, and a conflict warning comes last.
TEST(RoutesRules, LinesByReportAndProfile) {
    AppliedRoutesReport fullWithLists = report(Source::full);
    fullWithLists.routes = {"0.0.0.0/0"};
    fullWithLists.dnsSuffixes = {"corp"};
    fullWithLists.dnsLearnedRoutes = {"10.9.9.9/32"};
    fullWithLists.explanation = "The server pushed no routes.";

    // With no routes and no host routes the heading stands alone, without its trailing space, and
    // the profile's domains are not added.
    AppliedRoutesReport serverEmpty = report(Source::server);
    serverEmpty.explanation = "not shown for server routes";

    // The domains Wiki.Corp., git.corp come out as wiki.corp, git.corp: lower case, the trailing
    // dot gone, split at the comma.
    AppliedRoutesReport server = report(Source::server);
    server.routes = {"10.0.0.0/8"};
    server.dnsSuffixes = {"corp", "lab"};
    server.dnsLearnedRoutes = {"10.1.2.3/32", "10.1.2.4/32"};

    // Host routes are not listed. A non-empty list still switches the heading to its list form,
    // which ends in a space even though nothing follows.
    AppliedRoutesReport onlyHostRoutes = report(Source::manual);
    onlyHostRoutes.resolvedHostRoutes = {"10.5.5.5/32"};
    onlyHostRoutes.explanation = "not shown for manual routes";

    AppliedRoutesReport autoReport = report(Source::auto_);
    autoReport.routes = {"172.16.0.0/12", "192.168.7.0/24"};
    autoReport.explanation = "Detected from the server's DNS.";
    autoReport.routeConflictWarning = "192.168.7.0/24 is also your local network";

    // An empty warning still counts as a warning and gives an empty line.
    AppliedRoutesReport emptyConflict = report(Source::manual);
    emptyConflict.routes = {"10.0.0.0/8"};
    emptyConflict.routeConflictWarning = "";

    const struct {
        const char* what;
        AppliedRoutesReport report;
        std::string domains;
        bool ipv6ViaTunnel;
        Lines lines;
    } cases[] = {
        {"full: never the DNS lines, IPv6 offered by none", fullWithLists, "wiki.corp", false,
         {"All traffic via VPN", "IPv6 blocked: this server offers no IPv6", "The server pushed no routes."}},
        {"server routes empty: the heading alone, domains or not", serverEmpty, "wiki.corp", false,
         {"Tunneling these networks:"}},
        {"routes then the normalised domains; DNS lines", server, "Wiki.Corp., git.corp", false,
         {"Tunneling these networks: 10.0.0.0/8, wiki.corp, git.corp", "DNS for *.corp, *.lab via VPN",
          "Also 10.1.2.3/32, 10.1.2.4/32 (learned from DNS answers)"}},
        {"host routes alone make the list form", onlyHostRoutes, "", false, {"Tunneling these networks: "}},
        {"auto shows its explanation, then the conflict", autoReport, "", false,
         {"Tunneling these networks: 172.16.0.0/12, 192.168.7.0/24", "Detected from the server's DNS.",
          "192.168.7.0/24 is also your local network"}},
        {"an empty conflict text still shows", emptyConflict, "", false, {"Tunneling these networks: 10.0.0.0/8", ""}},
    };
    // No statistics are passed, so no case ends in a traffic line.
    for (const auto& c : cases)
        EXPECT_EQ(texts(routesLines(c.report, c.domains, c.ipv6ViaTunnel, std::nullopt)), c.lines) << c.what;
}

// A full report with nothing else gives exactly two lines: All traffic via VPN, then the IPv6
// line. With no IPv6 routes the line says the server offers none and is secondary whatever the
// tunnel flag says. With ::/0, the flag decides between IPv6 via VPN and an orange warning that
// the system did not route it.
TEST(RoutesRules, IPv6LineOfAFullReport) {
    AppliedRoutesReport full = report(Source::full);
    const struct {
        std::vector<std::string> ipv6Routes;
        bool viaTunnel;
        const char* text;
        SemanticColor color;
    } cases[] = {
        {{}, true, "IPv6 blocked: this server offers no IPv6", SemanticColor::secondary},
        {{"::/0"}, true, "IPv6 via VPN", SemanticColor::secondary},
        {{"::/0"}, false, "IPv6 blocked: the system did not route it through the VPN", SemanticColor::orange},
    };
    for (const auto& c : cases) {
        // The same report is reused, so each pass overwrites the IPv6 routes of the one before.
        full.ipv6Routes = c.ipv6Routes;
        const auto lines = routesLines(full, "", c.viaTunnel, std::nullopt);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].kind, RoutesLine::Kind::ipv6);
        EXPECT_EQ(lines[1].text(), c.text);
        // Each IPv6 line has a single run, and that run's colour is checked.
        EXPECT_EQ(lines[1].runs[0].color, c.color);
    }
}

// A server report with every list filled and statistics given yields five lines in a fixed order:
// heading, DNS suffixes, learned routes, conflict warning, traffic. There is no IPv6 line, since
// only full reports have one.
TEST(RoutesRules, StylesOfTheLines) {
    AppliedRoutesReport server = report(Source::server);
    server.routes = {"10.0.0.0/8"};
    server.dnsSuffixes = {"corp"};
    server.dnsLearnedRoutes = {"10.1.2.3/32"};
    server.routeConflictWarning = "overlaps";
    // The first count of TransferStats is shown beside arrow.up and the second beside arrow.down:
    // 1500 bytes as 1.5 KB and 2500000 as 2.5 MB.
    const auto lines = routesLines(server, "", false, TransferStats{1500, 2500000, {}});
    ASSERT_EQ(lines.size(), 5u);
    using Kind = RoutesLine::Kind;
    using Fit = RoutesLine::Fit;
    constexpr auto mono = FontDesign::monospaced;
    constexpr auto standard = FontDesign::standard;
    constexpr auto secondary = SemanticColor::secondary;

    // The heading splits into a primary label in the standard design and the routes in secondary
    // monospaced text, kept to one line and selectable.
    EXPECT_EQ(lines[0].kind, Kind::heading);
    EXPECT_EQ(lines[0].runs, (std::vector<RoutesRun>{{"Tunneling these networks: ", SemanticColor::primary, standard, ""},
                                                     {"10.0.0.0/8", secondary, mono, ""}}));
    EXPECT_EQ(lines[0].fit, Fit::oneLine);
    EXPECT_TRUE(lines[0].selectable);

    // The DNS suffix line may wrap, while the learned-routes line stays on one line; both are
    // selectable and monospaced.
    EXPECT_EQ(lines[1].kind, Kind::dnsSuffixes);
    EXPECT_EQ(lines[1].runs, (std::vector<RoutesRun>{{"DNS for *.corp via VPN", secondary, mono, ""}}));
    EXPECT_EQ(lines[1].fit, Fit::wraps);
    EXPECT_TRUE(lines[1].selectable);

    EXPECT_EQ(lines[2].kind, Kind::dnsLearnedRoutes);
    EXPECT_EQ(lines[2].fit, Fit::oneLine);
    EXPECT_TRUE(lines[2].selectable);
    EXPECT_EQ(lines[2].runs[0].design, mono);

    // The conflict warning is orange standard text with a triangle symbol and may wrap.
    EXPECT_EQ(lines[3].runs,
              (std::vector<RoutesRun>{{"overlaps", SemanticColor::orange, standard, "exclamationmark.triangle.fill"}}));
    EXPECT_EQ(lines[3].fit, Fit::wraps);

    // text() joins a line's runs with nothing between them, so a traffic line of two zero counts
    // reads 0 B0 B.
    EXPECT_EQ(lines[4].kind, Kind::traffic);
    EXPECT_EQ(lines[4].runs, (std::vector<RoutesRun>{{"1.5 KB", secondary, mono, "arrow.up"},
                                                     {"2.5 MB", secondary, mono, "arrow.down"}}));

    // Zero bytes is a traffic line; no statistics is none.
    EXPECT_EQ(routesLines(report(Source::full), "", false, TransferStats{}).back().text(), "0 B0 B");
    EXPECT_NE(routesLines(report(Source::full), "", false, std::nullopt).back().kind, Kind::traffic);
}

// The routes section needs both a connected status and a report; every other status hides it even
// when a report exists.
TEST(RoutesRules, ShownWhileConnectedWithAReport) {
    EXPECT_TRUE(showsRoutesSection(Status::connected(), true));
    EXPECT_FALSE(showsRoutesSection(Status::connected(), false));
    for (const Status& status : {Status::connecting(), Status::reconnecting(), Status::disconnecting(),
                                 Status::disconnected(), Status::failed("x")})
        EXPECT_FALSE(showsRoutesSection(status, true)) << status.displayText();
}

// --- banner and kill-switch notice -------------------------------------------------------------------

TEST(BannerRules, FirstMeaningfulLineOfAnError) {
    // firstMeaningfulLine skips pieces made only of spaces, tabs and line breaks and returns the
    // first other piece unchanged, leading and trailing blanks included. If no such piece exists
    // it returns nullopt. A no-break space, U+00A0, is not blank.
    const struct {
        const char* what;
        std::string error;
        std::optional<std::string> line;
    } cases[] = {
        {"first line", "TLS handshake failed\ndetails", "TLS handshake failed"},
        {"blank lines first, shown untrimmed", "\n  \t \r\n  certificate expired  \nmore", "  certificate expired  "},
        {"only blanks", " \n\t\n  ", std::nullopt},
        {"empty", "", std::nullopt},
        {"other white space is not blank", "\u00a0\nx", "\u00a0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstMeaningfulLine(c.error), c.line) << c.what;
}

// The facts are given in order: error text, a Keychain-failure flag, the read failure, a
// lost-connection flag, the status, and two optional fields after them. An error takes the title
// and message over a Keychain failure, and a settings-file failure takes them over an error. An
// error makes the banner red with View Logs. Retry Now follows from the Keychain flag, and
// Reconnect and Dismiss needs a lost connection with a disconnected status.
TEST(BannerRules, TitleMessageTintAndActions) {
    const std::string lostText =
        "The VPN tunnel dropped. The link may be down or the server may have closed the session.";
    // Built through keychainFailureText, so the case compares the whole message without restating
    // it.
    const std::string unreadable = keychainFailureText(ReadFailure::other(-50));
    const struct {
        const char* what;
        BannerFacts facts;
        BannerContent content;
    } cases[] = {
        {"error and Keychain failure: the error wins, both actions",
         {"Refused\nby the gateway", true, ReadFailure::locked(), false, Status::disconnected()},
         {SemanticColor::red, "Connection failed", "Refused", true, true, false}},
        {"secrets the store refused: said so, not a connection",
         {"The keyring is locked and did not save this profile's password.", false, std::nullopt, false,
          Status::disconnected(), true},
         {SemanticColor::red, "Not saved in the keyring",
          "The keyring is locked and did not save this profile's password.", true, false, false}},
        {"an edit the settings file refused comes first; the error keeps its button",
         {"Refused", false, std::nullopt, false, Status::disconnected(), false, "Saving f failed: x."},
         {SemanticColor::red, "Not saved to disk", "Saving f failed: x.", true, false, false}},
        {"an edit the settings file refused, nothing else",
         {std::nullopt, false, std::nullopt, false, Status::disconnected(), false, "Saving f failed: x."},
         {SemanticColor::orange, "Not saved to disk", "Saving f failed: x.", false, false, false}},
        {"error of blank lines: no message", {" \n\n", false, std::nullopt, false, Status::disconnected()},
         {SemanticColor::red, "Connection failed", std::nullopt, true, false, false}},
        {"error of a lost connection, disconnected: all buttons",
         {"dropped", false, std::nullopt, true, Status::disconnected()},
         {SemanticColor::red, "Connection failed", "dropped", true, false, true}},
        {"locked Keychain", {std::nullopt, true, ReadFailure::locked(), false, Status::disconnected()},
         {SemanticColor::orange, "Waiting for the keyring", keychainFailureText(ReadFailure::locked()), false,
          true, false}},
        {"a keyring that does not answer: waited for like a locked one",
         {std::nullopt, true, ReadFailure::noAnswer(24), false, Status::disconnected()},
         {SemanticColor::orange, "Waiting for the keyring", keychainFailureText(ReadFailure::noAnswer(24)), false,
          true, false}},
        {"other failure with its code", {std::nullopt, true, ReadFailure::other(-50), false, Status::disconnected()},
         {SemanticColor::orange, "Saved credentials unavailable", unreadable, false, true, false}},
        {"no recorded kind", {std::nullopt, true, std::nullopt, false, Status::disconnected()},
         {SemanticColor::orange, "Saved credentials unavailable", keychainFailureText(std::nullopt), false, true,
          false}},
        {"lost while reconnecting: no buttons yet", {std::nullopt, false, std::nullopt, true, Status::reconnecting()},
         {SemanticColor::orange, "Connection lost", lostText, false, false, false}},
        {"lost while connecting", {std::nullopt, false, std::nullopt, true, Status::connecting()},
         {SemanticColor::orange, "Connection lost", lostText, false, false, false}},
        {"lost and disconnected", {std::nullopt, false, std::nullopt, true, Status::disconnected()},
         {SemanticColor::orange, "Connection lost", lostText, false, false, true}},
        {"lost and failed: never Reconnect", {std::nullopt, false, std::nullopt, true, Status::failed("x")},
         {SemanticColor::orange, "Connection lost", lostText, false, false, false}},
    };
    // SCOPED_TRACE labels any failure with the case, and the fields are compared one by one so a
    // mismatch names the field. A blank error keeps the red Connection failed title but has no
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BannerContent content = problemBanner(c.facts);
        EXPECT_EQ(content.tint, c.content.tint);
        EXPECT_EQ(content.title, c.content.title);
        EXPECT_EQ(content.message, c.content.message);
        EXPECT_EQ(content.viewLogs, c.content.viewLogs);
        EXPECT_EQ(content.retryNow, c.content.retryNow);
        EXPECT_EQ(content.reconnectAndDismiss, c.content.reconnectAndDismiss);
    }
}

// The banner shows two lines: the reason comes first, so that a long path can't push it out of
// them, and the path comes once.
TEST(BannerRules, ASaveFailureSaysItsReasonFirstAndThePathOnce) {
    // The folder path is 136 characters long, the case the reason-first order exists for.
    const std::string folder = "/home/ann/" + std::string(120, 'd') + "/tirko";
    const std::string file = folder + "/settings.json";
    const std::string tail = " Changes last only until tirko quits.";
    const struct {
        std::string failure;
        std::string text;
    } cases[] = {
        {"Cannot write " + file + ": Read-only file system",
         "Read-only file system: cannot write " + file + "." + tail},
        {"Cannot keep a copy at " + file + ".unreadable: No space left on device",
         "No space left on device: cannot keep a copy at " + file + ".unreadable." + tail},
        {"Cannot keep a copy beside " + file + ": every name is taken",
         "Every name is taken: cannot keep a copy beside " + file + "." + tail},
        {"Cannot set the permissions of " + folder + ": Read-only file system",
         "Read-only file system: cannot set the permissions of " + folder + "." + tail},
        {folder + " is not a folder of this user", folder + " is not a folder of this user." + tail},
        {file + " could not be read and is left as it is", file + " could not be read and is left as it is." + tail},
    };
    // A failure of the form "text: reason" is turned round: the reason with a capital first
    // letter, a colon, the text with a lower-case first letter, then a full stop. A failure
    // without a reason just gains the full stop. Either way the sentence about changes lasting
    // only until quitting follows. For example, "Cannot keep a copy beside …: every name is taken"
    // becomes "Every name is taken: cannot keep a copy beside …."
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        // Only the third field, the failure text, varies between cases; the path stays the same.
        const SettingsStore::Trouble trouble{file, std::nullopt, c.failure};
        EXPECT_EQ(settingsSaveFailureText(trouble), c.text);
    }
    // With no failure text there is nothing to say, and the result is nullopt.
    EXPECT_EQ(settingsSaveFailureText(SettingsStore::Trouble{file, file, std::nullopt}), std::nullopt);
}

// The override makes the connection full VPN outright. Without it, a report decides by whether its
// source is full, whatever the profile says. Only when there is no report does the profile's
// partial flag decide, inverted.
TEST(KillSwitchRules, FullVPNOverrideThenReportThenSavedFlag) {
    const AppliedRoutesReport full = report(Source::full);
    const AppliedRoutesReport partial = report(Source::auto_);
    const struct {
        const char* what;
        bool overridden;
        const AppliedRoutesReport* report;
        bool partialEnabled;
        bool fullVPN;
    } cases[] = {
        {"override wins over a partial report", true, &partial, true, true},
        {"report full over a partial profile", false, &full, true, true},
        {"report partial over a full profile", false, &partial, false, false},
        {"no report: the profile's flag, partial", false, nullptr, true, false},
        {"no report: the profile's flag, full", false, nullptr, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isFullVPN(c.overridden, c.report, c.partialEnabled), c.fullVPN) << c.what;
}

// The notice needs all four conditions: a connected status, the kill switch enabled, its switch
// still pending, and a full-VPN connection. Each case drops one of them.
TEST(KillSwitchRules, NoticeOnlyForAConnectedFullVPNWithThePendingSwitchWanted) {
    const struct {
        const char* what;
        Status status;
        bool enabled, pending, fullVPN, shown;
    } cases[] = {
        {"all hold", Status::connected(), true, true, true, true},
        {"partial connection", Status::connected(), true, true, false, false},
        {"kill switch off", Status::connected(), false, true, true, false},
        {"kill switch in force", Status::connected(), true, false, true, false},
        {"not connected yet", Status::connecting(), true, true, true, false},
        {"reconnecting", Status::reconnecting(), true, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(showsKillSwitchNotice(c.status, c.enabled, c.pending, c.fullVPN), c.shown) << c.what;
}

// totpHelpParagraphs gives five paragraphs, and only the fourth depends on the flag. With false it
// points to the connection's settings; with true it points to the QR button next to this field.
TEST(TOTPHelpRules, TheFourthParagraphEndsByWhereItOpened) {
    const auto fromPrompt = totpHelpParagraphs(false);
    const auto fromEditor = totpHelpParagraphs(true);
    ASSERT_EQ(fromPrompt.size(), 5u);
    ASSERT_EQ(fromEditor.size(), 5u);
    const std::string start =
        "In Google Authenticator: side menu → Transfer accounts → Export accounts → select your VPN account. It shows "
        "a QR code containing the secret. ";
    EXPECT_EQ(fromPrompt[3],
              start + "Scan it from this connection's settings, using the QR button next to the TOTP secret field.");
    EXPECT_EQ(fromEditor[3], start + "Use the QR button next to this field to scan it and import it automatically.");
    // Every other paragraph matches word for word between the two.
    for (size_t i : {0u, 1u, 2u, 4u})
        EXPECT_EQ(fromPrompt[i], fromEditor[i]);
    EXPECT_EQ(fromPrompt[0], "2FA automation");
    EXPECT_EQ(fromPrompt[2],
              "To do that, tirko needs your \"TOTP secret\": a base32 string your authenticator app uses to generate "
              "codes.");
}

}  // namespace
}  // namespace tirko
