/*
 * Gathers what device management may have set, without administrator rights. probe moves the
 * blocking work to a detached thread and resumes the caller on the main thread. probeBlocking
 * scans the managed preferences folder and then the user's subfolder, keeps the Boolean entries of
 * each .plist that isRestriction flags, and then asks the enrolment tool through runCommand and
 * parseEnrollment. Everything accumulates in one ProbeResult whose lists keep first-seen order
 * without duplicates. explainRestrictions turns such a result into the sentence shown to the user.
 */
#include "tunnel/managed_policy.hpp"

#include "appcore/clock.hpp"
#include "appcore/resume_on_main.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace tirko {

namespace {

constexpr std::string_view plistSuffix = ".plist";
constexpr std::string_view vpnCreationKey = "allowVPNCreation";
constexpr std::string_view enrollmentMarker = "MDM enrollment:";
// Managed preference files are small; anything far larger is not one.
constexpr std::uintmax_t largestPreferenceFile = 16 * 1024 * 1024;

auto policyLog() { return log::app("ManagedPolicy"); }

// A linear search, so each entry appears once and the list keeps discovery order.
void appendOnce(std::vector<std::string>& list, std::string item) {
    if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// Empty when the real user id has no password entry; the caller then scans only the computer
// folder.
std::string loginName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    return {};
}

// The size is checked before reading, so an oversized file or a directory (whose file_size reports
// an error) is skipped unread. A stream error during the read gives none rather than truncated
// text.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > largestPreferenceFile) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return data;
}

// The Boolean entries of a property list whose top level is a dictionary, sorted by key; none when
// the data is not such a property list (XML or binary).
std::optional<std::vector<std::pair<std::string, bool>>> booleanEntries(const std::string& data) {
    plist_t root = nullptr;
    // libplist recognises XML or binary by itself and leaves root null on failure. The uint32_t
    // cast is within range because readFile caps files at 16 MiB.
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return std::nullopt;
    // Stays none for a valid property list whose top level is not a dictionary, so the caller
    // skips it like unparseable data.
    std::optional<std::vector<std::pair<std::string, bool>>> entries;
    if (plist_get_node_type(root) == PLIST_DICT) {
        entries.emplace();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        while (it) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            // A null key marks the end of the entries; the iterator has no other end test.
            if (!key) break;
            if (value && plist_get_node_type(value) == PLIST_BOOLEAN) {
                uint8_t flag = 0;
                plist_get_bool_val(value, &flag);
                entries->emplace_back(key, flag != 0);
            }
            std::free(key);
        }
        std::free(it);
        // Sorting by key keeps the order of one file's restrictions independent of the
        // dictionary's internal order.
        std::ranges::sort(*entries, {}, &std::pair<std::string, bool>::first);
    }
    plist_free(root);
    return entries;
}

// Only spaces and tabs are trimmed. A carriage return from CRLF output stays, but parseEnrollment
// checks only prefixes, so it does not matter.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

ManagedPolicy::ManagedPolicy() = default;

ManagedPolicy::ManagedPolicy(Sources sources) : sources_(std::move(sources)) {}

QCoro::Task<ManagedPolicy::ProbeResult> ManagedPolicy::probe() const {
    auto setup = [sources = sources_](std::shared_ptr<ResumeOnce<ProbeResult>> once) {
        // The thread captures a copy of the sources and builds its own ManagedPolicy, so it never
        // touches this object, which may be gone before the thread ends. The shared ResumeOnce
        // outlives both.
        std::thread([sources, once] { once->resume(ManagedPolicy(sources).probeBlocking()); }).detach();
    };
    co_return co_await resumeOnMain<ProbeResult>(std::move(setup));
}

ManagedPolicy::ProbeResult ManagedPolicy::probeBlocking() const {
    ProbeResult result;
    probeManagedPreferences(result);
    result.mdmEnrolled = probeMDMEnrollment();
    policyLog()->info("probe: mdm={} domains={} restrictions={}", name(result.mdmEnrolled),
                      text::joined(result.domains, ","), text::joined(result.restrictions, "; "));
    return result;
}

void ManagedPolicy::probeManagedPreferences(ProbeResult& result) const {
    scanFolder(sources_.preferencesFolder, result);
    // An explicit userName, as tests set, wins; otherwise the login name of the real user id is
    // used.
    const std::string user = sources_.userName.empty() ? loginName() : sources_.userName;
    // Without a login name there is no user folder (the computer folder is not scanned twice).
    if (!user.empty()) scanFolder(sources_.preferencesFolder.string() + "/" + user, result);
}

void ManagedPolicy::scanFolder(const std::filesystem::path& folder, ProbeResult& result) const {
    std::vector<std::string> names;
    std::error_code error;
    // Any error opening or advancing the listing just ends it, so a missing folder adds nothing.
    // The names are sorted first so the result does not depend on directory order.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::ranges::sort(names);
    for (const auto& fileName : names) {
        // Only .plist files count; for example, x.plist gives domain x.
        if (!fileName.ends_with(plistSuffix)) continue;
        std::string domain = fileName.substr(0, fileName.size() - plistSuffix.size());
        // The domain is recorded before its file is read, so an unreadable or unparseable file
        // still counts as managed.
        appendOnce(result.domains, domain);
        auto data = readFile(folder.string() + "/" + fileName);
        if (!data || data->empty()) continue;
        auto entries = booleanEntries(*data);
        if (!entries) continue;
        for (const auto& [key, value] : *entries) {
            if (!isRestriction(domain, key, value)) continue;
            // allowVPNCreation contains vpn and starts with allow, so when false it always passes
            // isRestriction and reaches this line.
            if (key == vpnCreationKey && !value) result.vpnCreationForbidden = true;
            // The domain is part of the text, so the same key set the same way in the computer and
            // user folders is listed once.
            appendOnce(result.restrictions, domain + " " + key + " = " + (value ? "true" : "false"));
        }
    }
}

bool ManagedPolicy::isRestriction(std::string_view domain, std::string_view key, bool value) {
    static constexpr std::array<std::string_view, 5> subjects{"vpn", "extension", "network", "tunnel", "proxy"};
    static constexpr std::array<std::string_view, 2> restrictWhenFalse{"allow", "enable"};
    static constexpr std::array<std::string_view, 5> restrictWhenTrue{"deny", "disallow", "block", "forbid",
                                                                      "restrict"};
    // Both the key and the domain are lowered for comparison. The space between them keeps a
    // subject word from matching across the join.
    const std::string lowerKey = text::asciiLower(key);
    const std::string haystack = lowerKey + " " + text::asciiLower(domain);
    // Example: in domain com.x.network, the key AllowThing = false matches network and starts with
    // allow, so it is a restriction; set to true it is not.
    if (std::ranges::none_of(subjects, [&](auto word) { return haystack.find(word) != std::string::npos; })) {
        return false;
    }
    auto startsWithAny = [&](const auto& prefixes) {
        return std::ranges::any_of(prefixes, [&](auto p) { return lowerKey.starts_with(p); });
    };
    if (startsWithAny(restrictWhenFalse)) return !value;
    if (startsWithAny(restrictWhenTrue)) return value;
    // A key with neither kind of prefix never counts, even when a subject word matches;
    // VPNEnabled, for example, starts with vpn, not enable.
    return false;
}

ManagedPolicy::Enrollment ManagedPolicy::probeMDMEnrollment() const {
    // A launch failure or output that is not UTF-8 leaves the enrolment unknown.
    auto output = runCommand(sources_.enrollmentTool, {"status", "-type", "enrollment"}, sources_.enrollmentToolLimit);
    if (!output) return Enrollment::unknown;
    return parseEnrollment(*output);
}

ManagedPolicy::Enrollment ManagedPolicy::parseEnrollment(std::string_view output) {
    size_t start = 0;
    // Using <= lets a last line without a newline be read; after that line start becomes size + 1
    // and the loop ends.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.find(enrollmentMarker) == std::string_view::npos) continue;
        // The text after the first colon; the part before it when nothing follows.
        const size_t colon = line.find(':');
        // The marker contains a colon, so colon is never npos here. For example, "MDM enrollment:
        // No" gives " No", then "no".
        std::string_view value = line.substr(colon + 1);
        if (value.empty()) value = line.substr(0, colon);
        const std::string word = text::asciiLower(trimBlanks(value));
        // Only the start of the word is checked, so trailing detail is ignored; any other word
        // moves on to later lines.
        if (word.starts_with("yes")) return Enrollment::yes;
        if (word.starts_with("no")) return Enrollment::no;
    }
    return Enrollment::unknown;
}

std::string ManagedPolicy::explainRestrictions(Enrollment mdmEnrolled, const std::vector<std::string>& restrictions,
                                               const std::vector<std::string>& domains) {
    auto managedDomains = [&] {
        return "This Mac has managed configuration profiles installed (" + text::joined(domains, ", ") + ").";
    };
    // Named restrictions outrank whatever the enrolment answer says.
    if (!restrictions.empty()) {
        return "This Mac is under device management (MDM) and its profiles restrict: " +
               text::joined(restrictions, ", ") + ".";
    }
    switch (mdmEnrolled) {
    case Enrollment::unknown:
        // With unknown enrolment, the installed domains are all there is to report, if any.
        return domains.empty() ? "tirko couldn't determine whether this Mac is centrally managed." : managedDomains();
    case Enrollment::yes:
        return "This Mac is enrolled in device management (MDM). The exact restriction is in a configuration "
               "profile tirko can't read without admin rights, so it can't name it here.";
    case Enrollment::no:
        break;
    }
    // When the Mac is not enrolled but managed domains exist, those domains are named instead.
    return domains.empty() ? "This Mac is not enrolled in device management, so a cached earlier denial is the "
                             "more likely cause than an IT policy."
                           : managedDomains();
}

std::string_view ManagedPolicy::name(Enrollment enrollment) {
    switch (enrollment) {
    case Enrollment::yes:
        return "yes";
    case Enrollment::no:
        return "no";
    case Enrollment::unknown:
        break;
    }
    return "unknown";
}

std::optional<std::string> runCommand(const std::string& path, const std::vector<std::string>& arguments,
                                      double timeoutSeconds) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 puts on descriptor 1
    // does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        policyLog()->error("{} failed to launch: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and standard error go to the null device, so the tool cannot wait for input
    // or write into this process's streams.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so the time limit ends whatever the program started too (a script's
    // children would otherwise keep the pipe open).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    // An empty mask keeps signals blocked in this thread from staying blocked in the child, where
    // they would hold back SIGTERM.
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    // Group 0 makes the child the leader of a new group whose id equals pid, which kill(-pid)
    // targets later.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int launch = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (launch != 0) {
        ::close(pipeFds[0]);
        policyLog()->error("{} failed to launch: {}", path, std::strerror(launch));
        return std::nullopt;
    }

    // The leader is reaped only after the pipe has ended, so the group id stays valid for the signals.
    using Steady = std::chrono::steady_clock;
    // A negative limit counts as zero, so the first pass goes straight to terminating the group.
    auto deadline = Steady::now() + seconds(std::max(0.0, timeoutSeconds));
    int stage = 0;  // 0 running, 1 terminated, 2 killed (a program that ignores the terminate)
    std::string output;
    std::array<char, 4096> chunk;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        // Example with a 3 s limit: at 3 s the group gets SIGTERM and a 2 s grace period starts;
        // at 5 s it gets SIGKILL; after that, a 2 s poll with no data ends the loop.
        if (left <= 0 && stage < 2) {
            ::kill(-pid, stage == 0 ? SIGTERM : SIGKILL);
            ++stage;
            deadline = Steady::now() + std::chrono::seconds(2);
            continue;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // Waits are capped at a minute, after which the deadline is checked again. Once the group
        // is killed, left is not positive and a fixed 2 s wait is used.
        const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 2000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // Silence before the kill just loops back to the deadline check.
            if (stage == 2) break;  // nothing more will come
            continue;
        }
        if (ready < 0) break;
        const ssize_t n = ::read(pipeFds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // End of file (every writer gone) or a read error ends the collection; what was read so
        // far is kept.
        if (n <= 0) break;
        output.append(chunk.data(), static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // The leader is reaped even after a kill, so no zombie remains; an interrupted wait is
    // retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return text::decodeUTF8(output);
}

}  // namespace tirko
