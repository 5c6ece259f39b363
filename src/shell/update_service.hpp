#pragma once

// Update checks. This system installs software through its package manager, so the service only
// tells: it reads a small JSON release feed of ours over HTTPS, once an hour while automatic checks
// are on and whenever the user asks, and reports whether a newer version exists and where its
// release page is. It never downloads or runs anything.
//
// The feed's address is a build setting (TIRKO_UPDATE_FEED_URL), overridden by the environment
// variable of the same name; an empty address turns checks off and no request is ever made.
//
// Feed: {"version": "<dotted numbers>", "releasePage": "https://..."}; other members are ignored.
// Every request carries the query parameters os, arch, lang and iid (feedParameters()).

#include "appcore/clock.hpp"
#include "appcore/settings_store.hpp"
#include "appcore/task.hpp"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace spdlog {
class logger;
}

namespace tirko {

struct FeedParameter {
    std::string key;
    std::string value;
    bool operator==(const FeedParameter&) const = default;
};

struct UpdateCheckResult {
    enum class Kind {
        upToDate,   // the feed's version is not newer than ours
        available,  // version and releasePage hold the newer release
        failed,     // error holds the reason
        off,        // no feed address: updates come through the package manager
    };
    Kind kind = Kind::failed;
    std::string version;
    std::string releasePage;
    std::string error;
};

// A feed's body read strictly: a JSON object with a "version" of dotted numbers and an HTTPS
// "releasePage"; otherwise the reason it was refused.
struct UpdateFeed {
    std::string version;
    std::string releasePage;
};
std::variant<UpdateFeed, std::string> parseUpdateFeed(std::string_view body);

// Dotted numbers compared number by number (a missing part is 0); false when either isn't one.
bool isNewerVersion(std::string_view candidate, std::string_view current);

class UpdaterManager : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds checkInterval{3600};
    static constexpr qint64 maxFeedBytes = 64 * 1024;
    static constexpr std::string_view installationIDKey = "tirko.installationID";

    struct Environment {
        SettingsStore& settings;
        // Empty: checks are off.
        std::string feedURL = configuredFeedURL();
        std::string currentVersion = applicationVersion();
        // The user's preferred languages, first first (the system's by default).
        std::function<QStringList()> preferredLanguages = {};
        // The system's version as text (QSysInfo's by default).
        std::function<std::string()> systemVersion = {};
        // Added to the system's trusted roots (tests' own certificate authority).
        QList<QSslCertificate> extraCACertificates = {};
        // The hourly checks wait on it.
        Clock* clock = &Clock::system();
    };

    // Turns automatic checks on (every launch), with the hourly timer running.
    explicit UpdaterManager(Environment env, QObject* parent = nullptr);
    ~UpdaterManager() override;

    // The application's service over the standard settings; made on first use, never destroyed.
    static UpdaterManager& shared();
    // The build's feed address, or the environment's TIRKO_UPDATE_FEED_URL when that is set.
    static std::string configuredFeedURL();
    // The project's version and build number, from the build.
    static std::string applicationVersion();
    static std::string buildNumber();

    bool automaticallyChecks() const { return automaticallyChecks_; }
    // Switches the hourly checks, then publishes the flag.
    void setAutomaticallyChecks(bool on);
    bool hourlyChecksRunning() const { return hourly_.valid() && !hourly_.isCancelled(); }

    bool checksOff() const { return env_.feedURL.empty(); }
    // A check the user asked for; checkFinished follows (at once when checks are off).
    void checkForUpdates();

    // The four parameters of a feed request, made anew on each call (the installation id is made
    // and stored on the first).
    std::vector<FeedParameter> feedParameters();

signals:
    void automaticallyChecksChanged();
    // userInitiated: from checkForUpdates(); false for the hourly ones.
    void checkFinished(const tirko::UpdateCheckResult& result, bool userInitiated);

private:
    void startHourlyChecks();
    void startCheck(bool userInitiated);
    void finish(const UpdateCheckResult& result, bool userInitiated);
    std::string installationID();
    std::string language() const;
    std::string osVersion() const;

    Environment env_;
    std::shared_ptr<spdlog::logger> logger_;
    bool automaticallyChecks_ = false;
    TaskHandle hourly_;
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> inFlight_;
    bool inFlightUserInitiated_ = false;
};

}  // namespace tirko

Q_DECLARE_METATYPE(tirko::UpdateCheckResult)
