/*
 * Exercises the update checker against a local HTTPS feed server, a fake clock and an in-memory
 * settings store. Each test builds an UpdaterManager from an Environment holding the store, the
 * feed address and the running version 0.3.11. The Environment also carries fixed language and
 * system-version callbacks and the test CA certificate as an extra trust anchor. A check is
 * started with checkForUpdates, and its UpdateCheckResult is collected from the checkFinished
 * signal. The feed server records each request target, which the tests inspect for query
 * parameters, redirect counts and whether any request was made at all. The free functions
 * parseUpdateFeed and isNewerVersion are checked directly by table.
 */
#include "shell/update_service.hpp"

// Qt's `emit` keyword would rewrite the engine runtime's cancellation_signal::emit.
#pragma push_macro("emit")
#undef emit
#include "kit/net/feed_server.hpp"
#pragma pop_macro("emit")
#include "kit/qt/fake_clock.hpp"
#include "kit/qt/qt_app.hpp"
#include "support/log.hpp"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <regex>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

// Announces 0.4.0, newer than the 0.3.11 every environment here runs, with an HTTPS release page,
// so a check against it should report an update as available.
const std::string newerFeed = R"({"version": "0.4.0", "releasePage": "https://example.org/tirko/0.4.0"})";

class UpdateServiceTest : public ::testing::Test {
protected:
    // Qt objects, signals and the event loop used by waitFor need an application instance before
    // any UpdaterManager is built.
    UpdateServiceTest() { ensureQtApp(); }

    UpdaterManager::Environment environment(std::string feedURL) {
        // The manager writes into this fixture's store, as the tests read the installation ID back
        // from it and a second manager sees what the first left.
        UpdaterManager::Environment env{settings, std::move(feedURL), "0.3.11"};
        // Two languages and system version 12 are fixed here; the first test expects them to
        // become lang=en and os=12.0.
        env.preferredLanguages = [] { return QStringList{QStringLiteral("en-GB"), QStringLiteral("fr-FR")}; };
        env.systemVersion = [] { return std::string("12"); };
        env.extraCACertificates = QSslCertificate::fromData(QByteArray::fromStdString(TestPKI::shared().ca.certificatePEM));
        return env;
    }

    // One user-initiated check to its end.
    UpdateCheckResult check(UpdaterManager& updater) {
        // Filled by the signal handler below; it stays empty if waitFor times out.
        std::optional<UpdateCheckResult> result;
        auto connection = QObject::connect(&updater, &UpdaterManager::checkFinished,
                                           [&](const UpdateCheckResult& r, bool user) {
                                               // Every check started through this helper is
                                               // user-initiated, so the signal's second argument
                                               // must be true.
                                               EXPECT_TRUE(user);
                                               result = r;
                                           });
        updater.checkForUpdates();
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        // Disconnecting stops this lambda, which captures the local result by reference, from
        // running after check returns.
        QObject::disconnect(connection);
        // On timeout the failure is already recorded, and a default result is returned so the
        // caller still gets a value.
        return result.value_or(UpdateCheckResult{});
    }

    MemorySettingsStore settings;
    log::Capture logs;
};

// Two checks on one manager must both send the same four parameters, in order, with iid equal to
// the stored installation ID.
TEST_F(UpdateServiceTest, ARequestCarriesTheFourParametersAndTheSameInstallationIDEachTime) {
    FeedServer feed(FeedServer::reply(newerFeed));
    UpdaterManager updater(environment(feed.url()));
    const UpdateCheckResult first = check(updater);
    EXPECT_EQ(first.kind, UpdateCheckResult::Kind::available) << first.error;
    EXPECT_EQ(first.version, "0.4.0");
    EXPECT_EQ(first.releasePage, "https://example.org/tirko/0.4.0");
    check(updater);

    const auto targets = feed.targets();
    ASSERT_EQ(targets.size(), 2u);
    const auto stored = settings.stringValue(UpdaterManager::installationIDKey);
    ASSERT_TRUE(stored);
    // The installation ID is created on first use and kept in settings as 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(*stored, std::regex("[0-9a-f]{32}"))) << *stored;
    for (const std::string& target : targets) {
        // Targets are a path plus query only, so a scheme and host are prefixed just to let QUrl
        // parse them.
        const QUrl url(QString::fromStdString("https://x" + target));
        EXPECT_EQ(url.path(), QStringLiteral("/feed.json"));
        const QUrlQuery query(url);
        EXPECT_EQ(query.queryItems(),
                  (QList<QPair<QString, QString>>{{"os", "12.0"},
                                                  {"arch", "x86_64"},
                                                  {"lang", "en"},
                                                  {"iid", QString::fromStdString(*stored)}}));
    }
}

TEST_F(UpdateServiceTest, FeedsThatAreNotUsableEndWithAClearError) {
    // A same or older version is not an error: it gives upToDate with empty error text. Every
    // unusable feed fails with one fixed message. The 70 KB of leading spaces would still parse as
    // JSON, so both oversize rows fail on size alone, one with its size announced and one without.
    const struct {
        const char* what;
        std::string response;
        UpdateCheckResult::Kind kind;
        std::string error;
    } cases[] = {
        {"same version", FeedServer::reply(R"({"version": "0.3.11", "releasePage": "https://example.org/r"})"),
         UpdateCheckResult::Kind::upToDate, ""},
        {"older version", FeedServer::reply(R"({"version": "0.3.9", "releasePage": "https://example.org/r"})"),
         UpdateCheckResult::Kind::upToDate, ""},
        {"oversize, announced", FeedServer::reply(std::string(70 * 1024, ' ') + newerFeed), UpdateCheckResult::Kind::failed,
         "The update feed is larger than 64 KB."},
        {"oversize, unannounced", FeedServer::reply(std::string(70 * 1024, ' ') + newerFeed, false),
         UpdateCheckResult::Kind::failed, "The update feed is larger than 64 KB."},
        {"not JSON", FeedServer::reply("<rss/>"), UpdateCheckResult::Kind::failed, "The update feed is not valid JSON."},
        {"page over plain HTTP", FeedServer::reply(R"({"version": "0.4.0", "releasePage": "http://example.org/r"})"),
         UpdateCheckResult::Kind::failed, "The update feed has no valid HTTPS \"releasePage\"."},
        {"not found", FeedServer::reply("", true, "404 Not Found"), UpdateCheckResult::Kind::failed,
         "The update feed answered with HTTP status 404."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and manager per row, so nothing carries over between rows except the
        // fixture's settings store.
        FeedServer feed(c.response);
        UpdaterManager updater(environment(feed.url()));
        const UpdateCheckResult result = check(updater);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST_F(UpdateServiceTest, PlainHTTPAndAnEmptyAddressMakeNoRequest) {
    FeedServer feed(FeedServer::reply(newerFeed));
    {
        // The same server, addressed with plain HTTP; the address itself is rejected before any
        // connection.
        UpdaterManager updater(environment(feed.url("http")));
        const UpdateCheckResult result = check(updater);
        EXPECT_EQ(result.kind, UpdateCheckResult::Kind::failed);
        EXPECT_EQ(result.error, "The update feed's address must be an HTTPS URL.");
    }
    {
        UpdaterManager updater(environment(""));
        // An empty feed address turns checks off, so a user check returns Kind::off at once.
        EXPECT_TRUE(updater.checksOff());
        EXPECT_EQ(check(updater).kind, UpdateCheckResult::Kind::off);
        // Nothing to poll either, though the switch shows on.
        EXPECT_TRUE(updater.automaticallyChecks());
        EXPECT_FALSE(updater.hourlyChecksRunning());
    }
    EXPECT_EQ(feed.accepted(), 0);
    // No request was built, so no installation ID was generated or stored.
    EXPECT_FALSE(settings.contains(UpdaterManager::installationIDKey));
}

// A feed that redirects to itself is left after three redirects; one that redirects to plain HTTP
// is not followed there, though what waits there is a newer version.
TEST_F(UpdateServiceTest, RedirectsStopAfterThreeAndNeverLeaveHTTPS) {
    // A raw 302 reply with no body that closes the connection after sending.
    const auto redirect = [](const std::string& location) {
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    {
        // Every request, redirected ones included, is answered with a redirect back to /feed.json,
        // so following goes on until the limit.
        FeedServer loop(redirect("/feed.json"));
        UpdaterManager updater(environment(loop.url()));
        const UpdateCheckResult result = check(updater);
        EXPECT_EQ(result.kind, UpdateCheckResult::Kind::failed);
        EXPECT_EQ(result.error, "The update feed answered with HTTP status 302.");
        // Four targets are the first request plus three followed redirects; the fourth 302 is not
        // followed, and its status becomes the error.
        EXPECT_EQ(loop.targets().size(), 4u) << "the request and three redirects";
    }
    {
        // A bare plain-HTTP listener that would serve the newer feed; it counts connections to
        // show that none arrives.
        QTcpServer plain;
        ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
        int plainRequests = 0;
        QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&] {
            while (QTcpSocket* socket = plain.nextPendingConnection()) {
                ++plainRequests;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    // Answers on the first data received and closes, without looking at the
                    // request.
                    socket->write(QByteArray::fromStdString(FeedServer::reply(newerFeed)));
                    socket->disconnectFromHost();
                });
            }
        });
        // The HTTPS feed redirects to the plain-HTTP listener. The redirect is refused, the 302 is
        // reported, and the HTTPS server sees only the one request.
        FeedServer feed(redirect("http://127.0.0.1:" + std::to_string(plain.serverPort()) + "/feed.json"));
        UpdaterManager updater(environment(feed.url()));
        const UpdateCheckResult result = check(updater);
        EXPECT_EQ(result.kind, UpdateCheckResult::Kind::failed);
        EXPECT_EQ(result.error, "The update feed answered with HTTP status 302.");
        EXPECT_EQ(feed.targets().size(), 1u);
        EXPECT_EQ(plainRequests, 0);
    }
}

// Turning automatic checks off lasts only for that manager: a new one over the same store starts
// with them on again and the hourly timer running.
TEST_F(UpdateServiceTest, AutomaticChecksAreOnAtEveryLaunch) {
    FeedServer feed(FeedServer::reply(newerFeed));
    {
        UpdaterManager updater(environment(feed.url()));
        EXPECT_TRUE(updater.automaticallyChecks());
        EXPECT_TRUE(updater.hourlyChecksRunning());
        updater.setAutomaticallyChecks(false);
        EXPECT_FALSE(updater.automaticallyChecks());
        EXPECT_FALSE(updater.hourlyChecksRunning());
    }
    UpdaterManager relaunched(environment(feed.url()));
    EXPECT_TRUE(relaunched.automaticallyChecks());
    EXPECT_TRUE(relaunched.hourlyChecksRunning());
}

TEST_F(UpdateServiceTest, AnAutomaticCheckRunsEveryHourOnTheClockUntilChecksAreTurnedOff) {
    FakeClock clock;
    FeedServer feed(FeedServer::reply(newerFeed));
    auto env = environment(feed.url());
    // With the fake clock injected, the hourly wait advances only when the test moves the clock.
    env.clock = &clock;
    UpdaterManager updater(env);
    std::vector<bool> userInitiated;
    QObject::connect(&updater, &UpdaterManager::checkFinished, [&](const UpdateCheckResult& result, bool user) {
        EXPECT_EQ(result.kind, UpdateCheckResult::Kind::available) << result.error;
        userInitiated.push_back(user);
    });
    // One millisecond short of the interval no request is made; the last millisecond triggers the
    // first automatic check, and a further interval the second.
    clock.advance(UpdaterManager::checkInterval - 1ms);
    EXPECT_EQ(feed.accepted(), 0) << "not before the hour";
    clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return userInitiated.size() == 1; }));
    clock.advance(UpdaterManager::checkInterval);
    ASSERT_TRUE(waitFor([&] { return userInitiated.size() == 2; }));
    // Timer-driven checks report user as false.
    EXPECT_EQ(userInitiated, (std::vector<bool>{false, false}));
    EXPECT_EQ(feed.targets().size(), 2u);

    updater.setAutomaticallyChecks(false);
    // settle lets the cancelled wait finish, so the clock must have no sleeper left once checks
    // are off.
    clock.settle();
    EXPECT_EQ(clock.sleepers(), 0u) << "nothing waits for the next hour";
    // Turning checks back on starts a new interval from that moment, so one full interval later
    // brings the third check.
    updater.setAutomaticallyChecks(true);
    clock.advance(UpdaterManager::checkInterval);
    ASSERT_TRUE(waitFor([&] { return userInitiated.size() == 3; })) << "an hour after being turned on again";
}

TEST_F(UpdateServiceTest, LanguageAndSystemVersionParameters) {
    const struct {
        // Each row traces the callbacks to parameters. lang is the first language's leading
        // subtag, and und when the list is empty or the language is C. os keeps two components:
        // 14.6.1 gives 14.6, a lone 12 is padded to 12.0, and an unparsable version gives 0.0.
        QStringList languages;
        std::string system;
        std::string lang;
        std::string os;
    } cases[] = {
        {{"en-GB"}, "14.6.1", "en", "14.6"},
        {{"de", "en"}, "12", "de", "12.0"},
        {{"zh-Hant-TW"}, "24.04", "zh", "24.04"},
        {{}, "unknown", "und", "0.0"},
        {{"C"}, "12", "und", "12.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        // An empty feed address is enough here, since feedParameters is read directly and no
        // request is made.
        auto env = environment("");
        env.preferredLanguages = [&] { return c.languages; };
        env.systemVersion = [&] { return c.system; };
        UpdaterManager updater(env);
        const auto parameters = updater.feedParameters();
        ASSERT_EQ(parameters.size(), 4u);
        EXPECT_EQ(parameters[0], (FeedParameter{"os", c.os}));
        EXPECT_EQ(parameters[1], (FeedParameter{"arch", "x86_64"}));
        EXPECT_EQ(parameters[2], (FeedParameter{"lang", c.lang}));
        // The iid value is random, so only its key and position are checked.
        EXPECT_EQ(parameters[3].key, "iid");
    }
}

TEST(UpdateFeedRules, StrictParsingAndVersionOrder) {
    const struct {
        std::string body;
        // Extra members such as notes are accepted. The following are each rejected with its own
        // message: a non-object, a non-string or suffixed version, a missing, non-HTTPS or
        // hostless releasePage, and text after the object.
        std::string error;  // empty: accepted
    } feeds[] = {
        {newerFeed, ""},
        {R"({"version": "0.4.0", "releasePage": "https://example.org/r", "notes": [1, 2]})", ""},
        {"[]", "The update feed is not a JSON object."},
        {R"({"version": 4, "releasePage": "https://example.org/r"})", "The update feed has no valid \"version\"."},
        {R"({"version": "0.4.0-beta", "releasePage": "https://example.org/r"})",
         "The update feed has no valid \"version\"."},
        {R"({"version": "0.4.0"})", "The update feed has no valid HTTPS \"releasePage\"."},
        {R"j({"version": "0.4.0", "releasePage": "javascript:alert(1)"})j",
         "The update feed has no valid HTTPS \"releasePage\"."},
        {R"({"version": "0.4.0", "releasePage": "https://"})", "The update feed has no valid HTTPS \"releasePage\"."},
        {R"({"version": "0.4.0", "releasePage": "https://example.org/r"} trailing)", "The update feed is not valid JSON."},
    };
    for (const auto& f : feeds) {
        SCOPED_TRACE(f.body);
        const auto parsed = parseUpdateFeed(f.body);
        // parseUpdateFeed returns either an UpdateFeed or an error string, never both.
        if (f.error.empty()) EXPECT_TRUE(std::holds_alternative<UpdateFeed>(parsed));
        else EXPECT_EQ(std::get<std::string>(parsed), f.error);
    }

    // Components compare numerically from the left, so 0.10 beats 0.9.9 and 1 beats 0.99. A
    // trailing .0 adds nothing, while .1 does. An unparsable candidate, or an empty current
    // version, never counts as newer.
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } versions[] = {
        {"0.3.12", "0.3.11", true}, {"0.3.11", "0.3.11", false}, {"0.3.9", "0.3.11", false},
        {"0.10", "0.9.9", true},    {"1", "0.99", true},         {"0.3.11.0", "0.3.11", false},
        {"0.3.11.1", "0.3.11", true}, {"x", "0.3.11", false},    {"0.4", "", false},
    };
    for (const auto& v : versions) {
        SCOPED_TRACE(std::string(v.candidate) + " vs " + v.current);
        EXPECT_EQ(isNewerVersion(v.candidate, v.current), v.newer);
    }
}

}  // namespace
}  // namespace tirko::testing
