/*
 * Searches the places where the vendor's client keeps connections and turns each searched path
 * into one PathOutcome plus its Candidates. Profile folders are read file by file through
 * readTextFile (capped in size, checked as UTF-8) and parsed with HostEntryParser; preference
 * files go through PreferencesParser. scan merges everything in a CandidateSet keyed by
 * duplicateKey, letting preference files add usernames, and makeProfiles turns candidates no
 * AnyConnect profile covers into new profiles. elevatedScan runs a read-only tar command as
 * administrator, unpacks its output into a StagingFolder with unpackFlatTar and reads that copy
 * with scanProfileDirectory.
 */
#include "importer/system_import.hpp"

#include "model/address.hpp"
#include "importer/flat_tar.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/unicode_case.hpp"
#include "support/uuid.hpp"
#include "support/xml.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace tirko::SystemProfileImporter {
namespace {

// The vendor's files are a few kilobytes; anything this large is no connection list.
constexpr size_t maxFileSize = 8u << 20;

auto logger() { return log::app("SystemImport"); }

// The message ignores the code's value; readTextFile raises this category only with the value 1.
class TextDecodingCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "text decoding"; }
    std::string message(int) const override { return "The file is not UTF-8 text."; }
};

std::error_code posixError(int err) { return {err, std::system_category()}; }

// Reads a whole file, keeping the system's error number on failure. Opening without blocking
// keeps a pipe planted under a file name from stalling the search.
std::string readTextFile(const std::string& path, std::error_code& error) {
    error.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = posixError(errno);
        return {};
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = posixError(errno);
            break;
        }
        if (n == 0) break;
        // A file over 8 MiB fails with EFBIG, and what was read of it is dropped below.
        if (data.size() + static_cast<size_t>(n) > maxFileSize) {
            error = posixError(EFBIG);
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Any read error drops the partial text, so callers never parse half a file.
    if (error) return {};
    if (!text::isValidUTF8(data)) {
        // Outside the system category, so classifyReadError makes it unreadable(0).
        error = std::error_code(1, textDecodingCategory());
        return {};
    }
    return data;
}

// Absent when something is there; else the outcome for the path. A path we may not look at is
// reported as such rather than as missing; for a profile folder that offers the administrator's read.
std::optional<PathOutcome::Kind> missingOrUnreachable(const std::string& path, bool wantDirectory) {
    struct stat st;
    // stat follows links. ENOTDIR means a component of the path is a file; EACCES, EPERM and
    // others go through classifyReadError.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return PathOutcome::Kind::notPresent();
        return classifyReadError(posixError(errno));
    }
    // A file where a folder is wanted counts as not present.
    if (wantDirectory && !S_ISDIR(st.st_mode)) return PathOutcome::Kind::notPresent();
    return std::nullopt;
}

// Drops a namespace prefix: "ns:HostEntry" gives "HostEntry".
std::string_view localName(const XML_Char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Runs expat over UTF-8 text with one handler object; stops quietly at the first error. Only
// plain character data counts as text: the content of CDATA sections is passed over.
template <typename Handler>
void parseXML(std::string_view text, Handler& handler) {
    // Passed to expat as user data, so the static callbacks can reach the handler and the CDATA
    // flag.
    struct Context {
        Handler& handler;
        bool inCDATA = false;
    } context{handler};
    auto parser = xml::createParser(&context);
    if (!parser) return;
    // expat lets entity references swell the text a hundredfold once it passes 8 MiB, and
    // without limit before; a file of ours never needs more than a few times its own size.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), 4.0f);
    // Amplification is checked only once expanded output reaches 64 KiB.
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), 64u << 10);
    XML_SetElementHandler(
        parser.get(),
        [](void* p, const XML_Char* name, const XML_Char**) {
            // Attributes are ignored; only element names and text matter.
            xml::owner<Context>(p).handler.start(localName(name));
        },
        [](void* p, const XML_Char* name) { xml::owner<Context>(p).handler.end(localName(name)); });
    XML_SetCharacterDataHandler(parser.get(), [](void* p, const XML_Char* s, int len) {
        auto& context = xml::owner<Context>(p);
        // Text piles up in the handler's current, which both handlers clear on every tag: in
        // <A>x<B>y</B>z</A> the end of A sees only "z".
        if (!context.inCDATA) context.handler.current.append(s, static_cast<size_t>(len));
    });
    XML_SetCdataSectionHandler(
        parser.get(), [](void* p) { xml::owner<Context>(p).inCDATA = true; },
        [](void* p) { xml::owner<Context>(p).inCDATA = false; });
    // A syntax error stops the feed; whatever the handler gathered until then stays.
    xml::feed(parser.get(), text);
}

// Gathers HostName, HostAddress and UserGroup while inside a HostEntry and turns them into one
// Candidate when that entry closes.
struct HostEntryParser {
    std::vector<Candidate> candidates;
    bool inEntry = false;
    std::string current;
    std::string hostName, hostAddress, userGroup;

    void start(std::string_view name) {
        if (name == "HostEntry") {
            inEntry = true;
            hostName.clear();
            hostAddress.clear();
            userGroup.clear();
        }
        current.clear();
    }

    void end(std::string_view name) {
        std::string t = text::trimWhitespaceAndNewlines(current);
        // These fields count only inside an entry; the same names elsewhere are ignored.
        if (inEntry && name == "HostName") {
            hostName = t;
        } else if (inEntry && name == "HostAddress") {
            hostAddress = t;
        } else if (inEntry && name == "UserGroup") {
            userGroup = t;
        } else if (name == "HostEntry") {
            inEntry = false;
            ServerAddress address = parseServerAddress(hostAddress);
            // An entry whose address yields no host is dropped. Port defaults to 443, the name to
            // the host, and the group to the address's path when UserGroup is empty.
            if (!address.host.empty()) {
                candidates.push_back({
                    .name = hostName.empty() ? address.host : hostName,
                    .host = address.host,
                    .port = address.port.value_or(443),
                    .group = userGroup.empty() ? address.path : userGroup,
                    .username = {},
                });
            }
            // Cleared here as well: the closing tag of an enclosing entry must not add this one again.
            hostName.clear();
            hostAddress.clear();
            userGroup.clear();
        }
        current.clear();
    }
};

// Flat map from an element's local name to its trimmed text. The first non-empty value of a name
// wins through try_emplace; elements holding only child elements give no text, since current is
// cleared at each child tag.
struct PreferencesParser {
    std::map<std::string, std::string> values;
    std::string current;

    void start(std::string_view) { current.clear(); }

    void end(std::string_view name) {
        std::string t = text::trimWhitespaceAndNewlines(current);
        if (!t.empty()) values.try_emplace(std::string(name), std::move(t));
        current.clear();
    }
};

// Keeps the first candidate of every duplicate key, in order.
class CandidateSet {
public:
    // True when the key was new and the candidate was added.
    bool add(const Candidate& candidate) {
        // The set answers the duplicate test; the vector keeps the order of adding.
        if (!keys_.insert(duplicateKey(candidate)).second) return false;
        list_.push_back(candidate);
        return true;
    }
    // Linear search that recomputes each key; lists here are short.
    Candidate* find(const Candidate& candidate) {
        std::string key = duplicateKey(candidate);
        for (auto& c : list_)
            if (duplicateKey(c) == key) return &c;
        return nullptr;
    }
    std::vector<Candidate>& list() { return list_; }

private:
    std::set<std::string> keys_;
    std::vector<Candidate> list_;
};

}  // namespace

// ---- where to look --------------------------------------------------------------------------

Locations Locations::current() {
    Locations at;
    // An unset or empty HOME falls back to the password database. If both fail, home stays empty
    // and the user's preference paths become paths like "/.anyconnect".
    if (const char* home = std::getenv("HOME"); home && *home) {
        at.home = home;
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf may give -1 when it has no limit; 16384 bytes is used then.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry;
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            at.home = found->pw_dir;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        at.stagingParent = runtime;
    } else {
        std::error_code ec;
        auto temp = std::filesystem::temp_directory_path(ec);
        // With no usable temporary folder, "/tmp" is used.
        at.stagingParent = ec ? "/tmp" : temp.string();
    }
    return at;
}

std::vector<std::string> Locations::markerPaths() const {
    return {
        root + "/opt/cisco/secureclient",
        root + "/opt/cisco/anyconnect",
        root + "/Applications/Cisco/Cisco Secure Client.app",
        root + "/Applications/Cisco/Cisco AnyConnect Secure Mobility Client.app",
    };
}

std::vector<std::string> Locations::profileDirectories() const {
    return {
        root + "/opt/cisco/secureclient/vpn/profile",
        root + "/opt/cisco/anyconnect/profile",
    };
}

std::vector<std::string> Locations::preferenceFilePaths() const {
    // Order counts: in scan the first candidate of a key is kept, so user files come before global
    // ones.
    return {
        home + "/.anyconnect",
        home + "/.cisco/secureclient/vpn/preferences.xml",
        home + "/.cisco/anyconnect/preferences.xml",
        root + "/opt/cisco/secureclient/vpn/.anyconnect_global",
        root + "/opt/cisco/anyconnect/.anyconnect_global",
    };
}

// ---- pieces ---------------------------------------------------------------------------------

std::string duplicateKey(const Candidate& candidate) {
    // Case-insensitive match on host and group only: "VPN.Example.com|Staff" equals
    // "vpn.example.com|staff". Port, name and username play no part.
    return text::unicodeLower(candidate.host) + "|" + text::unicodeLower(candidate.group);
}

std::string duplicateKey(const VPNProfile& profile) {
    const SSLVPNFamilyConfig* config = profile.config.sslVPN();
    // Each scanned candidate has a host, so "|" matches none of them.
    if (!config) return "|";
    return text::unicodeLower(config->host) + "|" + text::unicodeLower(config->group);
}

bool isClientInstalled(const Locations& at) {
    struct stat st;
    // stat follows links; the first marker that exists is enough.
    for (const auto& path : at.markerPaths())
        if (::stat(path.c_str(), &st) == 0) return true;
    return false;
}

const std::error_category& textDecodingCategory() {
    static const TextDecodingCategory category;
    return category;
}

PathOutcome::Kind classifyReadError(const std::error_code& error) {
    // Errors of other categories, text decoding among them, carry no system number.
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return PathOutcome::Kind::unreadable(0);
    switch (error.value()) {
        // EACCES maps to deniedByFilePermissions, which offers the administrator's read; EPERM
        // maps to deniedByPrivacy.
        case EACCES: return PathOutcome::Kind::deniedByFilePermissions();
        case EPERM: return PathOutcome::Kind::deniedByPrivacy();
        default: return PathOutcome::Kind::unreadable(error.value());
    }
}

std::vector<Candidate> parseHostEntries(std::string_view text) {
    HostEntryParser handler;
    parseXML(text, handler);
    return std::move(handler.candidates);
}

std::map<std::string, std::string> parsePreferences(std::string_view text) {
    PreferencesParser handler;
    parseXML(text, handler);
    return std::move(handler.values);
}

PathScan scanProfileDirectory(const std::string& path) {
    // Outcome carries the path from the start; the kind is set on every return.
    PathScan result{{}, {path, PathOutcome::Kind::notPresent()}};
    if (auto kind = missingOrUnreachable(path, true)) {
        result.outcome.kind = *kind;
        return result;
    }

    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        result.outcome.kind = classifyReadError(posixError(errno));
        return result;
    }
    for (;;) {
        // readdir returns null both at the end and on error; resetting errno tells the two apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Saved before closedir can change errno.
    int listError = errno;
    ::closedir(dir);
    if (listError) {
        result.outcome.kind = classifyReadError(posixError(listError));
        return result;
    }
    // readdir order is unspecified; sorting keeps candidate order the same from run to run.
    std::sort(names.begin(), names.end());

    std::optional<PathOutcome::Kind> firstFailure;
    for (const auto& name : names) {
        // Case-insensitive: "A.XML" is read too.
        if (!text::asciiLower(name).ends_with(".xml")) continue;
        std::error_code error;
        std::string text = readTextFile(path + "/" + name, error);
        if (error) {
            // Only the first failing file is remembered, and it counts only when no candidate
            // turned up: one good file makes the outcome found and hides the others' failures.
            if (!firstFailure) firstFailure = classifyReadError(error);
            continue;
        }
        for (auto& candidate : parseHostEntries(text))
            if (!candidate.host.empty()) result.candidates.push_back(std::move(candidate));
    }

    if (!result.candidates.empty())
        result.outcome.kind = PathOutcome::Kind::found(static_cast<int64_t>(result.candidates.size()));
    else
        result.outcome.kind = firstFailure.value_or(PathOutcome::Kind::nothingUsable());
    return result;
}

PathScan scanPreferenceFile(const std::string& path) {
    PathScan result{{}, {path, PathOutcome::Kind::notPresent()}};
    if (auto kind = missingOrUnreachable(path, false)) {
        // The administrator's read never searches preference files, so a path behind a folder we
        // may not enter is not offered to it: nothing can be found there, as for a missing file.
        if (*kind != PathOutcome::Kind::deniedByFilePermissions()) result.outcome.kind = *kind;
        return result;
    }
    std::error_code error;
    std::string text = readTextFile(path, error);
    if (error) {
        result.outcome.kind = classifyReadError(error);
        return result;
    }

    auto values = parsePreferences(text);
    auto value = [&](const char* key) -> std::string {
        auto it = values.find(key);
        if (it == values.end()) return {};
        return text::trimWhitespaceAndNewlines(it->second);
    };
    // Prefers its first argument unless that is empty.
    auto first = [](std::string a, std::string b) { return a.empty() ? b : a; };

    // DefaultHostName wins over DefaultHostAddress.
    std::string addressText = first(value("DefaultHostName"), value("DefaultHostAddress"));
    ServerAddress address = parseServerAddress(addressText);
    // Both keys empty, or an address without a host, leaves nothing usable.
    if (addressText.empty() || address.host.empty()) {
        result.outcome.kind = PathOutcome::Kind::nothingUsable();
        return result;
    }
    result.candidates.push_back({
        .name = address.host,
        .host = address.host,
        .port = address.port.value_or(443),
        .group = first(first(value("DefaultGroup"), value("DefaultUserGroup")), address.path),
        .username = value("DefaultUser"),
    });
    result.outcome.kind = PathOutcome::Kind::found(1);
    return result;
}

// ---- the plain search -----------------------------------------------------------------------

ScanReport scan(const Locations& at) {
    ScanReport report;
    report.clientInstalled = isClientInstalled(at);
    CandidateSet found;

    // Profile folders come first, so their candidates win over preference files of the same key,
    // and outcomes list folders before files.
    for (const auto& dir : at.profileDirectories()) {
        PathScan scanned = scanProfileDirectory(dir);
        report.outcomes.push_back(scanned.outcome);
        for (const auto& candidate : scanned.candidates) found.add(candidate);
    }
    for (const auto& file : at.preferenceFilePaths()) {
        PathScan scanned = scanPreferenceFile(file);
        report.outcomes.push_back(scanned.outcome);
        for (const auto& candidate : scanned.candidates) {
            // add is false only for a key already present; only the username is then taken over.
            if (found.add(candidate)) continue;
            // A preference file may name the user of a connection a profile file already gave.
            Candidate* kept = found.find(candidate);
            // A username already set, or an empty new one, leaves the kept candidate as it is.
            if (kept && kept->username.empty() && !candidate.username.empty()) kept->username = candidate.username;
        }
    }
    report.candidates = std::move(found.list());

    logger()->info("scan: {} candidate(s), clientInstalled={}\n{}", report.candidates.size(), report.clientInstalled,
                   reportLines(report.outcomes));
    return report;
}

std::string outcomeText(const PathOutcome::Kind& kind) {
    using Case = PathOutcome::Kind::Case;
    switch (kind.which()) {
        case Case::unreadable: {
            // This C library calls error 0 "Success", which reads wrong beside "unreadable".
            int err = static_cast<int>(kind.value());
            // Example: kind unreadable(0) reads "unreadable (Undefined error: 0)".
            return "unreadable (" + (err == 0 ? std::string("Undefined error: 0") : std::system_category().message(err)) +
                   ")";
        }
        case Case::found: return "found " + std::to_string(kind.value());
        case Case::notPresent: return "not present";
        case Case::deniedByFilePermissions: return "permission denied (administrator only)";
        case Case::deniedByPrivacy: return "blocked by privacy settings";
        case Case::nothingUsable: return "readable, no connection in it";
    }
    // Reached only if which() holds a value outside the enum.
    return {};
}

std::string reportLines(const std::vector<PathOutcome>& outcomes) {
    std::vector<std::string> lines;
    for (const auto& outcome : outcomes) lines.push_back(outcome.path + ": " + outcomeText(outcome.kind));
    return text::joined(lines, "\n");
}

std::vector<VPNProfile> makeProfiles(const std::vector<Candidate>& candidates, const std::vector<VPNProfile>& profiles) {
    std::set<std::string> taken;
    for (const auto& profile : profiles)
        if (profile.provider == ProviderType::anyConnect && profile.config.sslVPN()) taken.insert(duplicateKey(profile));

    std::vector<VPNProfile> made;
    for (const auto& candidate : candidates) {
        // Candidates are not checked against each other: duplicates in the input give duplicate
        // profiles.
        if (taken.contains(duplicateKey(candidate))) continue;
        SSLVPNFamilyConfig config;
        config.host = candidate.host;
        config.port = candidate.port;
        config.username = candidate.username;
        config.group = candidate.group;
        config.partialEnabled = true;
        VPNProfile profile;
        // A new random id on every call, so two calls give profiles with different ids.
        profile.id = UUID::random();
        profile.name = candidate.name.empty() ? candidate.host : candidate.name;
        profile.provider = ProviderType::anyConnect;
        profile.config = ProviderConfig(std::move(config));
        profile.scriptedCommands.clear();
        made.push_back(std::move(profile));
    }
    return made;
}

// ---- the elevated search --------------------------------------------------------------------

std::string shellQuote(std::string_view path) {
    std::string out = "'";
    for (char c : path) {
        // Single quotes stop all shell expansion; a quote inside becomes '\'' (close, escaped
        // quote, reopen): "a'b" gives 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string elevatedCommandLine(const Locations& at) {
    // Root only reads: each folder's XML files go to standard output as one archive, and a
    // missing folder or one without such files passes silently. Links are followed, so every
    // member is a plain copy of what the user would have read.
    std::vector<std::string> commands;
    for (const auto& dir : at.profileDirectories())
        commands.push_back("(cd " + shellQuote(dir) +
                           " && exec /bin/tar --create --file=- --format=gnu --no-recursion --dereference"
                           " --hard-dereference -- *.[xX][mM][lL]) 2>/dev/null");
    // "; " runs every folder's command whatever the last one did; exit 0 makes the whole line
    // succeed.
    commands.push_back("exit 0");
    return text::joined(commands, "; ");
}

namespace {

// A new owner-only folder for the unpacked copies; removed with everything in it on destruction.
class StagingFolder {
public:
    // Empty error text on success.
    std::string create(const std::string& parent) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return ec.message();
        // A random name avoids clashes; mkdir fails on anything already there and does not follow
        // a link put there.
        path_ = parent + "/tirko-sysimport-" + UUID::random().text();
        if (::mkdir(path_.c_str(), 0700) != 0) return fail(errno);
        // Set before the open, so the destructor removes the folder even when the later steps
        // fail.
        created_ = true;
        // The umask may have narrowed the mode; the folder must be exactly owner-only.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // fchmod works through the descriptor opened with O_NOFOLLOW, the one unpackFlatTar then
        // writes through.
        if (fd_ < 0 || ::fchmod(fd_, 0700) != 0) return fail(errno);
        return {};
    }

    ~StagingFolder() {
        if (fd_ >= 0) ::close(fd_);
        if (created_) {
            std::error_code ignored;
            // Errors are ignored: a destructor has no one to report to.
            std::filesystem::remove_all(path_, ignored);
        }
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::string fail(int err) { return std::system_category().message(err); }

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace

ScanReport elevatedScan(PrivilegedRunner& runner, const Locations& at) {
    StagingFolder staging;
    if (std::string error = staging.create(at.stagingParent); !error.empty()) {
        logger()->error("staging dir failed: {}", error);
        // Without a staging folder the plain search runs instead; that report has per-path
        // outcomes and no adminCancelled.
        return scan(at);
    }

    std::string command = elevatedCommandLine(at);
    // All folders share one outcome, since the archive does not say which folder a file came from.
    std::string searched = text::joined(at.profileDirectories(), ", ");
    ScanReport report;
    report.clientInstalled = isClientInstalled(at);

    PrivilegedRunResult result = runner.run(command);
    if (result.kind == PrivilegedRunResult::Kind::success) {
        // An unpack fault turns success into failure; files written before it are not read.
        if (auto fault = unpackFlatTar(result.output, staging.fd())) result = PrivilegedRunResult::failed(*fault);
    }

    switch (result.kind) {
        case PrivilegedRunResult::Kind::success: {
            // The staging copy is read like a profile folder; its outcome is reported under the
            // searched folders' names, since the staging path disappears on return. An empty
            // archive gives nothingUsable.
            PathScan scanned = scanProfileDirectory(staging.path());
            CandidateSet found;
            // Copies from both folders can repeat a connection; the set keeps the first.
            for (const auto& candidate : scanned.candidates) found.add(candidate);
            report.candidates = std::move(found.list());
            report.outcomes.push_back({searched, scanned.outcome.kind});
            logger()->info("elevated scan: {} candidate(s)", report.candidates.size());
            break;
        }
        case PrivilegedRunResult::Kind::cancelled:
            logger()->info("elevated system import cancelled by the user");
            // A cancelled run reports neither candidates nor outcomes.
            report.adminCancelled = true;
            break;
        case PrivilegedRunResult::Kind::failed:
            logger()->error("elevated system import failed: {}", result.message);
            // A failed run reports one unreadable outcome for all folders together, with a fixed
            // number.
            report.outcomes.push_back({searched, PathOutcome::Kind::unreadable(1)});
            break;
    }
    return report;
}

ScanReport elevatedScan() {
    ProcessPrivilegedRunner runner;
    return elevatedScan(runner, Locations::current());
}

}  // namespace tirko::SystemProfileImporter
