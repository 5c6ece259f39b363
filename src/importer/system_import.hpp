#pragma once

// Finds the connections the vendor's own client saved on this computer (administrator-pushed
// connection profiles and per-user or global preference files), reports what happened at every
// searched path, and turns new connections into AnyConnect profiles.

#include "model/profile.hpp"
#include "platform/privileged_runner.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tirko::SystemProfileImporter {

// One connection found on disk.
struct Candidate {
    std::string name;
    std::string host;
    int64_t port = 443;
    std::string group;
    std::string username;

    bool operator==(const Candidate&) const = default;
};

// What happened at one searched path.
struct PathOutcome {
    class Kind {
    public:
        enum class Case { unreadable, found, notPresent, deniedByFilePermissions, deniedByPrivacy, nothingUsable };

        static Kind unreadable(int32_t errnum) { return Kind(Case::unreadable, errnum); }
        static Kind found(int64_t count) { return Kind(Case::found, count); }
        static Kind notPresent() { return Kind(Case::notPresent, 0); }
        static Kind deniedByFilePermissions() { return Kind(Case::deniedByFilePermissions, 0); }
        static Kind deniedByPrivacy() { return Kind(Case::deniedByPrivacy, 0); }
        static Kind nothingUsable() { return Kind(Case::nothingUsable, 0); }

        Case which() const { return case_; }
        // The error number of unreadable, the count of found, 0 otherwise.
        int64_t value() const { return value_; }

        bool operator==(const Kind&) const = default;

    private:
        Kind(Case c, int64_t v) : case_(c), value_(v) {}
        Case case_;
        int64_t value_;
    };

    std::string path;
    Kind kind = Kind::notPresent();

    bool operator==(const PathOutcome&) const = default;
};

struct ScanReport {
    std::vector<Candidate> candidates;  // in the order found, no two with the same duplicate key
    std::vector<PathOutcome> outcomes;  // in the order searched
    bool clientInstalled = false;
    bool adminCancelled = false;  // only the elevated search sets it

    bool operator==(const ScanReport&) const = default;
};

// The candidates read at one path, and what happened there.
struct PathScan {
    std::vector<Candidate> candidates;
    PathOutcome outcome;
};

// Where the search looks. `root` is put in front of every system-wide path (empty on a real
// system); `home` is the user's home folder; the elevated search stages its copies in a new
// folder inside `stagingParent`.
struct Locations {
    std::string root;
    std::string home;
    std::string stagingParent;

    // This system: no root prefix, $HOME (or the password database), and $XDG_RUNTIME_DIR
    // (or the temporary folder when that is unset).
    static Locations current();

    std::vector<std::string> markerPaths() const;
    std::vector<std::string> profileDirectories() const;
    std::vector<std::string> preferenceFilePaths() const;
};

// Lower-cased host, "|", lower-cased group.
std::string duplicateKey(const Candidate& candidate);
std::string duplicateKey(const VPNProfile& profile);

// True when one of the vendor client's marker paths exists (file or folder).
bool isClientInstalled(const Locations& at = Locations::current());

// The read error of a file that is no UTF-8 text; it carries no error number.
const std::error_category& textDecodingCategory();

// System errors (this OS's errno) map by number; any other error is unreadable(0).
PathOutcome::Kind classifyReadError(const std::error_code& error);

std::vector<Candidate> parseHostEntries(std::string_view text);
std::map<std::string, std::string> parsePreferences(std::string_view text);

PathScan scanProfileDirectory(const std::string& path);
PathScan scanPreferenceFile(const std::string& path);

// The search without privileges. Never fails: every problem becomes its path's outcome.
ScanReport scan(const Locations& at = Locations::current());

// One line "<path>: <outcome text>" per outcome, joined with "\n".
std::string reportLines(const std::vector<PathOutcome>& outcomes);
std::string outcomeText(const PathOutcome::Kind& kind);

// New AnyConnect profiles for the candidates no existing AnyConnect profile already covers.
std::vector<VPNProfile> makeProfiles(const std::vector<Candidate>& candidates, const std::vector<VPNProfile>& profiles);

// Reads the connection-profile folders with administrator rights, after the user agreed. The
// privileged command only reads: it writes the folders' XML files to its standard output as an
// archive, which is unpacked into a private staging folder and read from there. Blocks until
// the command ended, including the password dialog: never call it on a UI thread.
ScanReport elevatedScan(PrivilegedRunner& runner, const Locations& at = Locations::current());
ScanReport elevatedScan();

// The shell command line the elevated search runs.
std::string elevatedCommandLine(const Locations& at);
// One path quoted for the shell.
std::string shellQuote(std::string_view path);

}  // namespace tirko::SystemProfileImporter
