// The product's packet-tunnel platform for real: its preferences file, the activation of the
// packet-tunnel program and the session with the simulated program over the user's socket.

#include "tunnel_provider/system_platform.hpp"

#include "kit/core/privileged.hpp"
#include "kit/core/small_file_system.hpp"
#include "kit/qt/qt_app.hpp"
#include "kit/sim/child_program.hpp"
#include "kit/qt/task_probe.hpp"

#include "model/extension_messages.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tirko {
namespace {

namespace fs = std::filesystem;
using testing::track;
using testing::childProgram;
using testing::waitFor;

// The whole file as bytes; a file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Since boot, on the clock /proc counts a process's start by.
std::chrono::nanoseconds sinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When a running process started, since boot (field 22 of its stat line, after the name).
std::chrono::nanoseconds startOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces or ')', so parsing starts after the last ')'. The
    // first token there is field 3, and reading up to n = 22 leaves field 22, the start time in
    // clock ticks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n) fields >> field;
    const auto ticks = std::stoull(field);
    // Multiplying before dividing keeps sub-second precision: 250 ticks at 100 ticks per second
    // give 250 * 10^9 / 100 = 2.5 * 10^9 ns, that is 2.5s.
    return std::chrono::nanoseconds(ticks * 1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

// Bytes waiting unread in the pipe that is descriptor `fd` of `pid`; -1 if there is none.
int unreadInPipe(pid_t pid, int fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // Opening the /proc link opens the pipe itself, so FIONREAD counts what waits in it;
    // O_NONBLOCK keeps the open from waiting on the pipe.
    const int pipe = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe < 0) return -1;
    int unread = -1;
    if (::ioctl(pipe, FIONREAD, &unread) != 0) unread = -1;
    ::close(pipe);
    return unread;
}

// Readable text for a wait status, used in failure messages.
std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

unsigned modeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // lstat measures a link itself, not its target; 07777 keeps the permission, setuid, setgid and
    // sticky bits and drops the file type.
    return st.st_mode & 07777;
}

template <class T>
void finish(const std::shared_ptr<testing::Outcome<T>>& outcome) {
    // A failed ASSERT or FAIL here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    if (outcome->failed()) FAIL() << outcome->errorText();
}

// A protocol naming the packet-tunnel program and marked unified; after a save and a load it must
// compare equal to a fresh one.
TunnelProviderProtocol unifiedProtocol() {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = std::string(packetTunnelIdentifier);
    p.serverAddress = "tirko";
    p.providerConfiguration = {{"unified", "1"}};
    return p;
}

class SystemPlatformTest : public ::testing::Test {
protected:
    // Each test gets its own root, named by process ID and a serial, so runs and tests in one
    // process never share folders. Config and runtime folders sit under root, and the program is
    // the simulated one.
    SystemPlatformTest() {
        testing::ensureQtApp();
        // Short: a socket path has little room.
        static int serial = 0;
        root = fs::temp_directory_path() / ("tirko-pt-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::remove_all(root);
        fs::create_directories(root);
        paths.program = TIRKO_PACKET_TUNNEL_SIM;
        paths.configDir = (root / "config" / "tirko").string();
        paths.runtimeDir = (root / "run" / "tirko").string();
    }
    // The platform goes first, so it is gone before the folders it used are removed.
    ~SystemPlatformTest() override {
        platform.reset();
        fs::remove_all(root);
    }

    // Replaces any earlier platform, destroying it; each new one reads the same files.
    TunnelPlatform& open() {
        platform = makeSystemTunnelPlatform(paths);
        return *platform;
    }

    // Saves and then loads, so the returned configuration reflects what is in the file.
    std::shared_ptr<TunnelConfiguration> savedConfiguration(TunnelPlatform& p) {
        auto config = p.preferences().makeConfiguration();
        config->setProtocolConfiguration(unifiedProtocol());
        config->setLocalizedDescription("tirko");
        config->setEnabled(true);
        finish(track(config->saveToPreferences()));
        finish(track(config->loadFromPreferences()));
        return config;
    }

    fs::path root;
    SystemTunnelPaths paths;
    std::unique_ptr<TunnelPlatform> platform;
};

// --- preferences -------------------------------------------------------------------------------

TEST_F(SystemPlatformTest, SavedConfigurationsComeBackInOrderFromAPrivateFile) {
    auto& p = open();
    auto first = savedConfiguration(p);
    auto second = p.preferences().makeConfiguration();
    second->setLocalizedDescription("other");
    finish(track(second->saveToPreferences()));

    // The folder is private to its owner (0700), and the file is readable and writable only by its
    // owner (0600).
    EXPECT_EQ(modeOf(paths.configDir), 0700u);
    EXPECT_EQ(modeOf(paths.configDir + "/vpn-preferences.json"), 0600u);

    // The same objects while held, so a session keeps its identity across loads.
    auto all = track(p.preferences().loadAllFromPreferences());
    finish(all);
    ASSERT_EQ(all->value->size(), 2u);
    EXPECT_EQ((*all->value)[0], first);
    EXPECT_EQ((*all->value)[0]->connection(), first->connection());
    EXPECT_EQ((*all->value)[1]->localizedDescription(), "other");
    EXPECT_EQ((*all->value)[1]->protocolConfiguration(), std::nullopt);

    // Another instance reads the same.
    auto& other = *makeSystemTunnelPlatform(paths).release();
    auto again = track(other.preferences().loadAllFromPreferences());
    finish(again);
    ASSERT_EQ(again->value->size(), 2u);
    EXPECT_EQ((*again->value)[0]->protocolConfiguration(), unifiedProtocol());
    EXPECT_TRUE((*again->value)[0]->isEnabled());
    delete &other;

    // After removing the first, the second is all that is left, and it is still the same object.
    finish(track(first->removeFromPreferences()));
    auto after = track(p.preferences().loadAllFromPreferences());
    finish(after);
    ASSERT_EQ(after->value->size(), 1u);
    EXPECT_EQ((*after->value)[0], second);
}

// A configuration never saved has no record: its load fails, and its start returns a refusal
// instead of nullopt.
TEST_F(SystemPlatformTest, AConfigurationNeverSavedCannotBeLoadedOrStarted) {
    auto config = open().preferences().makeConfiguration();
    config->setProtocolConfiguration(unifiedProtocol());
    auto load = track(config->loadFromPreferences());
    ASSERT_TRUE(waitFor([&] { return load->done; }));
    EXPECT_TRUE(load->failed());
    EXPECT_TRUE(config->connection()->startTunnel().has_value());
}

// The file holds one generated record and no user data: a damaged one is kept aside, as the
// settings are, and the preferences start empty, so the next connect makes the record again. Every
// operation begins with a read, so each of them must get past the damage.
TEST_F(SystemPlatformTest, ADamagedFileIsKeptAsideAndThePreferencesStartEmpty) {
    const std::string file = paths.preferencesFile();
    // A cut-off record; each case appends its own name, so no two cases write the same bytes.
    const std::string damaged = "{\"generation\": ";
    struct Case {
        const char* name;
        std::function<void(TunnelPlatform&)> operation;
    };
    const std::vector<Case> cases = {
        {"load all",
         [](TunnelPlatform& p) {
             auto all = track(p.preferences().loadAllFromPreferences());
             finish(all);
             EXPECT_TRUE(all->value && all->value->empty());
         }},
        {"save", [this](TunnelPlatform& p) { savedConfiguration(p); }},
        {"remove",
         [](TunnelPlatform& p) { finish(track(p.preferences().makeConfiguration()->removeFromPreferences())); }},
    };
    fs::create_directories(paths.configDir);
    // Something already holds the first name: it stays as it is.
    std::ofstream(file + ".unreadable") << "an earlier copy";
    // Incremented before each check, so the first case expects ".unreadable.2".
    int copies = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each damaged differently: the same damage again would be kept once.
        std::ofstream(file, std::ios::trunc) << damaged << c.name;
        log::Capture capture;
        // Each operation runs on a fresh platform, so each meets the damage on its first read.
        c.operation(open());
        const std::string aside = file + ".unreadable." + std::to_string(++copies);
        EXPECT_EQ(readFile(aside), damaged + c.name);
        EXPECT_EQ(modeOf(aside), 0600u);
        // The log line names both the damaged file and where it was kept.
        EXPECT_TRUE(capture.contains(file + " is unreadable; it is kept at " + aside + ", starting with no configurations"));
        EXPECT_EQ(readFile(file + ".unreadable"), "an earlier copy");
        // Read again, nothing more is kept aside.
        auto all = track(open().preferences().loadAllFromPreferences());
        finish(all);
        EXPECT_FALSE(fs::exists(file + ".unreadable." + std::to_string(copies + 1)));
    }
}

// A folder in the file's place is no file to copy: it is moved aside whole, once, and the file is
// made anew beside it.
TEST_F(SystemPlatformTest, AFolderInTheFilesPlaceIsMovedAsideOnceAndTheFileMadeAnew) {
    // The first start finds a folder, moves it aside whole and sees no configurations. The second
    // start finds the file the first one saved and moves nothing.
    const std::string file = paths.preferencesFile();
    fs::create_directories(file);
    std::ofstream(file + "/note") << "left here";
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        auto& p = open();
        auto all = track(p.preferences().loadAllFromPreferences());
        finish(all);
        if (start == 1) {
            EXPECT_TRUE(all->value && all->value->empty());
        }
        savedConfiguration(p);
    }
    // symlink_status, so the name itself must be a plain file, not a link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(readFile(file + ".unreadable/note"), "left here");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.configDir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the file and the one moved folder remain; nothing was moved twice.
    EXPECT_EQ(names, (std::vector<std::string>{"vpn-preferences.json", "vpn-preferences.json.unreadable"}));
}

// As with the settings: a link in the file's place stays, and what it leads to is what gets mended.
TEST_F(SystemPlatformTest, ALinkToADamagedFileIsWrittenThrough) {
    const std::string file = paths.preferencesFile();
    const fs::path elsewhere = root / "dotfiles" / "vpn-preferences.json";
    fs::create_directories(elsewhere.parent_path());
    fs::create_directories(paths.configDir);
    const std::string damaged = "{\"generation\": ";
    std::ofstream(elsewhere) << damaged;
    // A relative link: from root/config/tirko, "../../dotfiles" leads to root/dotfiles.
    fs::create_symlink("../../dotfiles/vpn-preferences.json", file);

    log::Capture capture;
    auto& p = open();
    auto all = track(p.preferences().loadAllFromPreferences());
    finish(all);
    EXPECT_TRUE(all->value && all->value->empty());
    // The damaged bytes are kept beside the link, under the link's name.
    EXPECT_EQ(readFile(file + ".unreadable"), damaged);
    savedConfiguration(p);
    // The save wrote the target through the link: one configuration, mode 0600.
    ASSERT_TRUE(fs::is_symlink(file)) << "the link was replaced by a file";
    const auto saved = nlohmann::json::parse(readFile(elsewhere));
    EXPECT_EQ(saved.at("configurations").size(), 1u);
    EXPECT_EQ(modeOf(elsewhere), 0600u);

    auto again = track(open().preferences().loadAllFromPreferences());
    finish(again);
    EXPECT_EQ(again->value->size(), 1u);
    // Reading the mended target again keeps no second copy.
    EXPECT_FALSE(fs::exists(file + ".unreadable.2"));
}

// The same link to a damaged file on a disk that takes no writes: each load finds the damage again,
// keeps it once, and fails saying the file can't be written, which each run logs once.
TEST_F(SystemPlatformTest, ADamagedFileThatCannotBeWrittenIsKeptAsideOnce) {
    const std::string file = paths.preferencesFile();
    const fs::path dotfiles = root / "dotfiles";
    testing::SmallFileSystem disk(dotfiles);
    // Skips with the disk's reason when it cannot be set up.
    if (disk.unavailable()) TIRKO_SKIP_WITHOUT_ROOT(*disk.unavailable());
    const fs::path target = dotfiles / "vpn-preferences.json";
    const std::string damaged = "{\"generation\": ";
    std::ofstream(target) << damaged;
    disk.makeReadOnly();
    fs::create_directories(paths.configDir);
    fs::create_symlink(target, file);
    // The error names the link's target, the file that could not be written.
    const std::string failure = "Cannot write " + target.string() + ": Read-only file system";

    // Two starts, each on a new platform: every load fails with the same text, yet each start logs
    // the failure once.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        log::Capture capture;
        auto& p = open();
        for (int load = 0; load < 3; ++load) {
            auto all = track(p.preferences().loadAllFromPreferences());
            ASSERT_TRUE(waitFor([&] { return all->done; }));
            ASSERT_TRUE(all->failed());
            EXPECT_EQ(all->errorText(), failure + ".");
        }
        const auto texts = capture.texts();
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const std::string& text) { return text.find(failure) != std::string::npos; }),
                  1);
    }
    // Kept aside once in all six loads, and no other file is made beside it.
    EXPECT_EQ(readFile(file + ".unreadable"), damaged);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(paths.configDir)) beside.push_back(entry.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"vpn-preferences.json", "vpn-preferences.json.unreadable"}));
}

// The folder that holds the file full or read-only: the error says which file and why, not just
// that the preferences could not be saved.
TEST_F(SystemPlatformTest, ASaveThatCannotWriteSaysWhichFileAndWhy) {
    const std::string file = paths.preferencesFile();
    struct Case {
        const char* name;
        bool full;
        std::string expected;
    };
    // The same failure code and domain for both; only the system's reason differs.
    const Case cases[] = {
        {"full", true, "Cannot write " + file + ": No space left on device."},
        {"read-only", false, "Cannot write " + file + ": Read-only file system."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh disk on the config folder for each case.
        testing::SmallFileSystem disk(paths.configDir);
        if (disk.unavailable()) TIRKO_SKIP_WITHOUT_ROOT(*disk.unavailable());
        if (c.full) {
            disk.fill();
        } else {
            disk.makeReadOnly();
        }
        auto config = open().preferences().makeConfiguration();
        config->setProtocolConfiguration(unifiedProtocol());
        auto save = track(config->saveToPreferences());
        ASSERT_TRUE(waitFor([&] { return save->done; }));
        ASSERT_TRUE(save->failed());
        try {
            // Rethrown to read the PlatformError's domain, code and text.
            std::rethrow_exception(save->error);
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), "NEVPNErrorDomain");
            EXPECT_EQ(error.code(), 5);
            EXPECT_EQ(error.description(), c.expected);
        }
        // The platform is gone before the disk is torn down at the end of the iteration.
        platform.reset();
    }
}

TEST_F(SystemPlatformTest, ASaveCutShortByAnEarlierRunLeavesNothingBehind) {
    fs::create_directories(paths.configDir);
    // A hidden temporary copy beside the file, holding an unfinished record.
    const fs::path left = fs::path(paths.configDir) / ".vpn-preferences.json.Qw3rT5";
    std::ofstream(left) << "{\"generation\": 4, \"configurations\": [";
    // Backdated by an hour; the check below shows it is deleted when a platform is made.
    fs::last_write_time(left, fs::last_write_time(left) - std::chrono::hours(1));
    open();
    EXPECT_FALSE(fs::exists(left));
}

// --- activation --------------------------------------------------------------------------------

struct RecordingDelegate : ExtensionActivationDelegate {
    // Records each callback as one line, so a test compares the full order of outcomes.
    int actionForReplacing(const std::string&, const std::string&) override { return replaceAction; }
    void needsUserApproval() override { outcomes.push_back("approval"); }
    void didFinish(int64_t result) override { outcomes.push_back("finish " + std::to_string(result)); }
    void didFail(const PlatformError& error) override {
        // "(cause unknown)" is added when the error's cause is not known; none of the expected
        // lines below carry it.
        outcomes.push_back("fail " + error.domain() + " " + std::to_string(error.code()) + ": " + error.description() +
                           (error.causeKnown() ? "" : " (cause unknown)"));
    }
    std::vector<std::string> outcomes;
};

// A failure names the program, where it was looked for and what is wrong with it, in words that
// stand on their own.
TEST_F(SystemPlatformTest, ActivationFinishesOnlyWhenTheProgramIsThereAndExecutable) {
    // A file that exists without its executable bit is "not executable", and a folder is "not a
    // file".
    const fs::path notExecutable = root / "plain-file";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    const std::string failed = "fail " + std::string(extensionErrorDomain) + " 4: The packet-tunnel program ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TIRKO_PACKET_TUNNEL_SIM, "finish 0"},
        {(root / "absent").string(), failed + (root / "absent").string() + " is missing."},
        {notExecutable.string(), failed + notExecutable.string() + " is not executable."},
        {root.string(), failed + root.string() + " is not a file."},
    };
    for (const auto& [program, expected] : cases) {
        paths.program = program;
        auto& p = open();
        auto delegate = std::make_shared<RecordingDelegate>();
        p.activator().submitActivation(std::string(packetTunnelIdentifier), delegate);
        EXPECT_TRUE(delegate->outcomes.empty()) << "never inside the submit";
        // Outcomes arrive only when the event loop runs; drainEvents delivers them.
        testing::drainEvents();
        EXPECT_EQ(delegate->outcomes, std::vector<std::string>{expected}) << program;
    }
}

// --- session with the simulated program ---------------------------------------------------------

using Seen = std::vector<VPNStatus>;

// One message through the session, waited for on the real event loop; none: no data.
std::optional<Bytes> roundTrip(TunnelSession& session, const nlohmann::json& request) {
    // The outer optional stays empty until the callback runs; the inner one is nullopt for a reply
    // with no data. Shared, so the callback can still write to it after this function returns.
    auto reply = std::make_shared<std::optional<std::optional<Bytes>>>();
    const auto text = request.dump();
    auto refusal = session.sendProviderMessage(Bytes(text.begin(), text.end()),
                                               [reply](std::optional<Bytes> data) { *reply = std::move(data); });
    EXPECT_EQ(refusal, std::nullopt);
    // A refused send has no reply to wait for.
    if (refusal) return std::nullopt;
    EXPECT_TRUE(waitFor([&] { return reply->has_value(); })) << "no reply to " << text;
    // Gives no data as well when the wait ran out with no reply.
    return reply->value_or(std::nullopt);
}

std::string textOf(const std::optional<Bytes>& reply) { return reply ? std::string(reply->begin(), reply->end()) : "<none>"; }

// A client of our own on the program's socket: connected, or -1.
int rawClient(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most size - 1 bytes leaves it terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval bound{20, 0};  // a hang fails, it does not stall the run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    return fd;
}

// A 4-byte big-endian length, then the body. The length is passed apart from the body, so a test
// can declare one that does not match: 20 is written as 00 00 00 14.
Bytes lengthPrefixed(uint32_t length, std::string_view body) {
    Bytes out(4 + body.size());
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

class SessionTest : public SystemPlatformTest {
protected:
    // Every test starts with a platform, a saved configuration and its session.
    void SetUp() override { reopen(); }
    // A fresh platform over the same files, with its own saved configuration.
    void reopen() {
        seen.clear();
        config = savedConfiguration(open());
        session = config->connection();
        // The signal comes for any session; only ours is recorded, in order of change.
        QObject::connect(platform.get(), &TunnelPlatform::statusDidChange, [this](TunnelSession* s) {
            if (s == session) seen.push_back(s->status());
        });
    }
    // Stops a running tunnel and waits for it to end, so no program outlives the test.
    void TearDown() override {
        if (session->status() != VPNStatus::disconnected) {
            session->stopTunnel();
            waitFor([&] { return session->status() == VPNStatus::disconnected; });
        }
    }

    void startConnected() {
        ASSERT_EQ(session->startTunnel(), std::nullopt);
        // The message gives the number of log lines so far, to tell "no program output" from
        // "slow".
        ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::connected; })) << logs.texts().size();
    }

    // Captures from construction on, including lines the program writes.
    log::Capture logs;
    std::shared_ptr<TunnelConfiguration> config;
    TunnelSession* session = nullptr;
    Seen seen;
};

// Every secret field is set, so the secrets test can look for each value in the file and the logs.
nlohmann::json addUpstream(const std::string& id, const std::string& host) {
    SharedTunnelConfig c;
    c.profileID = id;
    c.host = host;
    c.username = "ann";
    c.password = "pw-Sekr1t-9931";
    c.totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    c.clientCertP12 = "UDLrMCQno8Qle3UrazR1";
    c.clientCertPassword = "p12-Sekr1t-4417";
    return UnifiedIPC::AddUpstream{std::string(UnifiedIPC::Action::addUpstream), c};
}

TEST_F(SessionTest, StartMessagesAndStopGoThroughTheProgramOverAPrivateSocket) {
    // A refused send returns an error and must never call its callback.
    EXPECT_TRUE(session->sendProviderMessage(Bytes{'{', '}'}, [](auto) { ADD_FAILURE() << "refused, no reply"; }))
        << "refused while not connected";
    ASSERT_EQ(session->startTunnel(), std::nullopt);
    EXPECT_EQ(session->status(), VPNStatus::disconnected) << "the first change comes on the next turn";
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::connected; }));
    EXPECT_EQ(seen, (Seen{VPNStatus::connecting, VPNStatus::connected}));
    EXPECT_TRUE(logs.contains("(a client must come within 10000 ms)")) << "the app's connect window";
    EXPECT_EQ(modeOf(paths.runtimeDir), 0700u);
    EXPECT_EQ(modeOf(paths.socketPath()), 0600u);

    const std::string id = "6F1C2A44-0B7E-4E43-9C55-1D2F3A4B5C6D";
    EXPECT_EQ(textOf(roundTrip(*session, addUpstream(id, "vpn.example.test"))), "ok");
    // An unknown action gets no data.
    EXPECT_EQ(textOf(roundTrip(*session, {{"action", "u.nothing"}})), "<none>");
    // Polled, because the upstream only reads "connected" after the simulator's connect delay.
    ASSERT_TRUE(waitFor([&] {
        auto status = UnifiedIPC::statusReply(roundTrip(*session, UnifiedIPC::StatusRequest{}));
        return status && status->statuses[id] == "connected";
    }));

    seen.clear();
    session->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; }));
    EXPECT_EQ(seen, (Seen{VPNStatus::disconnecting, VPNStatus::disconnected}));
    EXPECT_FALSE(logs.contains("unexpectedly"));
    // After a stop, messages are refused again.
    EXPECT_TRUE(session->sendProviderMessage(Bytes{'{', '}'}, [](auto) {}).has_value());
}

TEST_F(SessionTest, AProgramThatDiesIsOneUnaskedStop) {
    startConnected();
    // The running program's process ID; 0 when none is running.
    const pid_t program = childProgram();
    ASSERT_GT(program, 0);
    seen.clear();
    ::kill(program, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; }));
    testing::drainEvents();
    // An unasked stop shows only "disconnected", with no "disconnecting" before it.
    EXPECT_EQ(seen, Seen{VPNStatus::disconnected});
    EXPECT_TRUE(logs.contains("the packet tunnel stopped unexpectedly"));
}

TEST_F(SessionTest, AConfigurationSavedElsewhereMakesTheStartStaleUntilReloaded) {
    {
        // A second platform changes the saved configuration, so the one our session holds no
        // longer matches the file.
        auto other = makeSystemTunnelPlatform(paths);
        auto all = track(other->preferences().loadAllFromPreferences());
        finish(all);
        ASSERT_EQ(all->value->size(), 1u);
        auto flagged = unifiedProtocol();
        flagged.includeAllNetworks = true;
        (*all->value)[0]->setProtocolConfiguration(flagged);
        finish(track((*all->value)[0]->saveToPreferences()));
    }
    const auto refusal = session->startTunnel();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->domain(), vpnErrorDomain);
    EXPECT_EQ(refusal->code(), PlatformError::staleConfigurationCode);
    // The refused start launched no program.
    EXPECT_EQ(childProgram(), 0);

    // After a reload the change is seen, and the start goes through with the kill switch on.
    finish(track(config->loadFromPreferences()));
    EXPECT_TRUE(config->protocolConfiguration()->includeAllNetworks);
    startConnected();
    EXPECT_TRUE(logs.contains("kill switch: true"));
}

// Secrets are sent over the socket, then the configuration is saved and the tunnel stopped. The
// file holds the packet-tunnel identifier, so it was written, and the logs hold "tunnel
// connected", so the program's output was captured. No secret value appears in either.
TEST_F(SessionTest, SecretsTravelOnlyOverTheSocket) {
    startConnected();
    EXPECT_EQ(textOf(roundTrip(*session, addUpstream("0A9F1C2A-0B7E-4E43-9C55-1D2F3A4B5C6D", "mfa.test"))), "ok");
    finish(track(config->saveToPreferences()));
    session->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; }));

    const std::string file = readFile(paths.preferencesFile());
    ASSERT_NE(file.find("com.quenbrook.tirko.PacketTunnel"), std::string::npos);
    std::string allLogs;
    for (const auto& line : logs.texts()) allLogs += line + "\n";
    ASSERT_NE(allLogs.find("tunnel connected"), std::string::npos) << "the program's lines are in our log";
    // A prefix of the TOTP secret is searched, which any copy of the whole secret also contains.
    for (const std::string secret : {"pw-Sekr1t-9931", "GEZDGNBVGY3TQOJQ", "UDLrMCQno8Qle3UrazR1", "p12-Sekr1t-4417"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
        EXPECT_EQ(allLogs.find(secret), std::string::npos) << secret;
    }
}

TEST_F(SessionTest, AnotherUserIsRefusedEvenWhenTheFolderIsOpened) {
    // Skips unless root, which changing a child's user needs.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    startConnected();
    // Open the folder and the socket to everyone, so only the peer check stands in the way.
    ASSERT_EQ(::chmod(paths.runtimeDir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(paths.socketPath().c_str(), 0666), 0);
    // The body is exactly 20 bytes, so this is a well-formed request frame.
    const Bytes frame = lengthPrefixed(20, R"({"id":1,"data":"e30="})");
    const std::string path = paths.socketPath();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path with its terminator; it fits because the test root is kept short.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
        timeval bound{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        // Closed without a word (a reset when our frame was left unread).
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 12 : 13);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 uid change, 11 no connect, 12 got a reply, 13 hung";
    // The program logs the refused user, and the tunnel stays up.
    ASSERT_TRUE(waitFor([&] { return logs.contains("refused a connection from uid 65534"); }));
    EXPECT_EQ(session->status(), VPNStatus::connected);
}

// Each bad frame closes only its own connection with no reply, logs why, and the session keeps
// being served. The over-limit frame is judged by its length alone: only 4096 bytes follow it.
TEST_F(SessionTest, BadFramesDropTheirConnectionAndNothingElse) {
    startConnected();
    struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"over 1 MiB", lengthPrefixed((1u << 20) + 1, std::string(4096, ' ')), "over the limit"},
        {"truncated", lengthPrefixed(100, R"({"id":1,"da)"), "truncated frame"},
        {"not JSON", lengthPrefixed(11, "hello world"), "not a JSON object"},
        {"JSON of no known kind", lengthPrefixed(9, R"({"x":[1]})"), "no known kind"},
    };
    for (const auto& c : cases) {
        logs.clear();
        const int fd = rawClient(paths.socketPath());
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << c.name << ": closed with no reply invented";
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return logs.contains(c.logged); })) << c.name;
        // "{}" because no upstream was added, which also shows the program still answers.
        EXPECT_EQ(textOf(roundTrip(*session, {{"action", "u.stats"}})), R"({"stats":{}})") << c.name;
    }
    EXPECT_EQ(session->status(), VPNStatus::connected);
}

// A packet-tunnel program that misbehaves: the app drops it, logs why and shows the tunnel down.
TEST_F(SessionTest, AProgramSendingBadFramesIsDroppedAndShownDown) {
    // A script stands in for the program: it listens on the socket it is given and pushes status
    // 3, the "connected" push. After 0.3s it sends the case's bytes, then sleeps, so only the
    // app's drop can end the session.
    struct Case {
        const char* name;
        const char* send;  // Python expression of the bytes sent after the "connected" push
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"over 1 MiB", "struct.pack('>I', (1 << 20) + 1) + b' ' * 64", "over the limit"},
        {"not JSON", "struct.pack('>I', 5) + b'hello'", "not a JSON object"},
        {"reply to nothing", "frame({'id': 99, 'data': None})", "reply to no message"},
        {"status it may not push", "frame({'status': 9})", "not one it may push"},
        {"connected plus 2^32", "frame({'status': 4294967299})", "status 4294967299 is not one it may push"},
    };
    for (const auto& c : cases) {
        const fs::path rogue = root / "rogue";
        std::ofstream(rogue) << "#!/usr/bin/python3\n"
                                "import json, os, socket, struct, time\n"
                                "def frame(o):\n"
                                "    b = json.dumps(o).encode()\n"
                                "    return struct.pack('>I', len(b)) + b\n"
                                "s = socket.socket(socket.AF_UNIX)\n"
                                "s.bind(os.environ['TIRKO_TUNNEL_SOCKET'])\n"
                                "s.listen(1)\n"
                                "c, _ = s.accept()\n"
                                "c.sendall(frame({'status': 3}))\n"
                                "time.sleep(0.3)\n"
                             << "c.sendall(" << c.send << ")\n"
                             << "time.sleep(60)\n";
        // The owner may read, write and run it.
        fs::permissions(rogue, fs::perms::owner_all);
        paths.program = rogue.string();
        // A new platform and session that start the script.
        reopen();
        logs.clear();
        ASSERT_EQ(session->startTunnel(), std::nullopt);
        ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::connected; })) << c.name;
        ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; })) << c.name;
        EXPECT_TRUE(logs.contains(c.logged)) << c.name;
        EXPECT_TRUE(logs.contains("stopped unexpectedly")) << c.name;
    }
}

// The app dies (killed, say) after it started the program and before it reached the program's
// socket: the program must not run on without a client, for ever, holding the socket path against
// the next start. It gets the parent-death signal, set in the child before exec.
TEST_F(SystemPlatformTest, AProgramWhoseAppDiesWhileStartingItEndsWithTheApp) {
    // The program, orphaned, comes to us, so its end can be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The child subreaper set above makes the orphaned program this process's child, so waitpid
    // can collect it. Cleanup kills and collects it if it is still held, and turns the subreaper
    // off on every way out, failed ASSERTs included.
    pid_t program = 0;
    struct Cleanup {
        pid_t& program;
        ~Cleanup() {
            if (program > 0 && ::kill(program, SIGKILL) == 0) ::waitpid(program, nullptr, 0);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } cleanup{program};
    QProcess app;
    auto env = QProcessEnvironment::systemEnvironment();
    // The starter gets the simulated program and config and runtime folders under root, the same
    // layout as paths.
    env.insert("TIRKO_PACKET_TUNNEL", TIRKO_PACKET_TUNNEL_SIM);
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "run").string()));
    app.setProcessEnvironment(env);
    app.start(TIRKO_TUNNEL_STARTER, {});
    ASSERT_TRUE(app.waitForReadyRead(30000)) << app.readAllStandardError().toStdString();
    // The starter's first output line is the program's process ID.
    program = app.readLine().trimmed().toInt();
    ASSERT_GT(program, 0);
    EXPECT_EQ(::kill(program, 0), 0) << "running";
    // Read while the program runs, so its lifetime can be measured once it has ended.
    const auto programStart = startOf(program);
    // A line written into the pipe of a dead app kills the program with SIGPIPE, whatever signal is
    // set, and an app that dies before the program's first line leaves it no other end. Past that
    // line (it waits unread in the app's pipe) the program waits for its client and writes nothing
    // more until its connect window has passed: only its signal can end it with the app.
    ASSERT_TRUE(waitFor([&] { return unreadInPipe(program, STDERR_FILENO) > 0; })) << "it never said it listens";
    ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(30000));

    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(program, &status, WNOHANG) == program; }))
        << "the program runs on with no app";
    // Both times are on the boot clock, so their difference is the program's lifetime.
    const auto lived = sinceBoot() - programStart;
    // Cleared, so Cleanup does not signal a process ID already collected.
    program = 0;
    // Left alone, it would end once its connect window has passed (its line about that killing it
    // with SIGPIPE).
    EXPECT_LT(lived, packetTunnelConnectWindow) << "it outlived the app until its connect window had passed";
    // SIGTERM is the parent-death signal it must end by, not SIGPIPE or a timeout.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describeEnd(status) << ", not by the signal";
}

// However the app went without the signal (or gave up on the program), a program that no client
// reaches within the app's connect window ends by itself and frees the socket path.
TEST_F(SystemPlatformTest, AProgramNoClientReachesEndsOnceTheConnectWindowHasPassed) {
    // The program runs on its own with a 300ms connect window and no client ever comes: it must
    // exit 0, say why and remove its socket.
    fs::create_directories(paths.runtimeDir);
    fs::permissions(paths.runtimeDir, fs::perms::owner_all);
    QProcess program;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TIRKO_TUNNEL_SOCKET", QString::fromStdString(paths.socketPath()));
    env.insert("TIRKO_TUNNEL_CONNECT_WINDOW_MS", "300");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(TIRKO_PACKET_TUNNEL_SIM, {});
    ASSERT_TRUE(program.waitForFinished(30000)) << "still waiting for a client";
    const std::string said = program.readAll().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_NE(said.find("no client came within the app's connect window; stopping"), std::string::npos) << said;
    // symlink_status, so a socket or a link left at the path still counts as there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.socketPath())));
}

// Without a session runtime folder the socket's folder lives under /tmp, where anyone may create
// names: its parent must be our own private folder, or another user could swap the folder out.
TEST_F(SystemPlatformTest, AParentOfTheRuntimeFolderUnderASharedFolderMustBeOurOwnPrivateOne) {
    // With privateRuntimeParent set, the runtime folder's parent must be a private folder of this
    // user. A folder open to everyone, one others may read, a link (even to a private folder) and
    // a folder owned by another user are each refused before anything is made. A missing parent is
    // made 0700.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;  // of the parent
        // Set for cases that need root, because chown to another user does.
        bool rootOnly = false;
    };
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    const std::vector<Case> cases = {
        {"open to everyone", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::all);
         }},
        {"readable by others", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
         }},
        {"a link to a private folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
        {"another user's", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }, true},
    };
    paths.privateRuntimeParent = true;
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0) continue;
        // A new parent for each case, so no case sees another's folder.
        const fs::path parent = root / ("shared-" + std::to_string(++serial));
        c.arrange(parent);
        paths.runtimeDir = (parent / "tirko").string();
        auto config = savedConfiguration(open());
        const auto refusal = config->connection()->startTunnel();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->description(), parent.string() + " is not a private folder of this user");
        EXPECT_EQ(childProgram(), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "tirko"))) << "nothing made in it";
    }

    // Missing: made private, and the tunnel comes up in it.
    const fs::path parent = root / "shared-new";
    paths.runtimeDir = (parent / "tirko").string();
    auto config = savedConfiguration(open());
    ASSERT_EQ(config->connection()->startTunnel(), std::nullopt);
    EXPECT_EQ(modeOf(parent), 0700u);
    ASSERT_TRUE(waitFor([&] { return config->connection()->status() == VPNStatus::connected; }));
    config->connection()->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return config->connection()->status() == VPNStatus::disconnected; }));
}

TEST_F(SessionTest, MessagesWaitForTheConnectedTunnelNotJustItsSocket) {
    // A scenario that delays the tunnel's connected push by 1500ms.
    const fs::path scenario = root / "slow.json";
    std::ofstream(scenario) << R"({"hosts": {}, "tunnelConnectAfterMs": 1500})";
    ::setenv("TIRKO_SIM_SCENARIO", scenario.c_str(), 1);
    ASSERT_EQ(session->startTunnel(), std::nullopt);
    ::unsetenv("TIRKO_SIM_SCENARIO");
    // The program has our start frame: the socket is up, the tunnel not yet.
    ASSERT_TRUE(waitFor([&] { return logs.contains("tunnel options:"); }));
    EXPECT_EQ(session->status(), VPNStatus::connecting);
    // While connecting, messages are refused even though the program's socket is up.
    EXPECT_TRUE(session->sendProviderMessage(Bytes{'{', '}'}, [](auto) { ADD_FAILURE() << "refused, no reply"; }));
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::connected; }));
    EXPECT_EQ(textOf(roundTrip(*session, {{"action", "u.stats"}})), R"({"stats":{}})");
}

// Run as root: a program that binds the socket and then becomes another user before it listens
// owns the listening end as that user, and the app must not talk to it.
TEST_F(SystemPlatformTest, ASocketListenedOnByAnotherUserGetsNothingFromTheApp) {
    // The script binds the socket, then becomes uid 65534 before it listens. The app must find the
    // listening end owned by another user and stop without showing connected or sending it
    // anything.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const fs::path got = root / "got";
    std::ofstream(got) << "";
    // Open to everyone, and root opened for passing through, so the script can still write here
    // after it changes user.
    ASSERT_EQ(::chmod(got.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path rogue = root / "rogue";
    std::ofstream(rogue) << "#!/usr/bin/python3\n"
                            "import json, os, socket, struct, time\n"
                            "s = socket.socket(socket.AF_UNIX)\n"
                            "s.bind(os.environ['TIRKO_TUNNEL_SOCKET'])\n"
                            "os.setgid(65534)\n"
                            "os.setuid(65534)\n"
                            "s.listen(1)\n"
                            "c, _ = s.accept()\n"
                            "b = json.dumps({'status': 3}).encode()\n"
                            "c.sendall(struct.pack('>I', len(b)) + b)\n"
                            "while True:\n"
                         << "    data = c.recv(65536)\n"
                            "    if not data: break\n"
                            "    with open('" << got.string() << "', 'a') as f: f.write(str(len(data)) + '\\n')\n"
                            "time.sleep(60)\n";
    fs::permissions(rogue, fs::perms::owner_all);
    paths.program = rogue.string();
    log::Capture logs;
    auto config = savedConfiguration(open());
    auto* session = config->connection();
    std::vector<VPNStatus> seen;
    QObject::connect(platform.get(), &TunnelPlatform::statusDidChange, [&](TunnelSession* s) {
        if (s == session) seen.push_back(s->status());
    });
    ASSERT_EQ(session->startTunnel(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return logs.contains("the socket's owner is uid 65534, not us"); }));
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; }));
    EXPECT_EQ(std::ranges::count(seen, VPNStatus::connected), 0);
    EXPECT_TRUE(session->sendProviderMessage(Bytes{'{', '}'}, [](auto) { ADD_FAILURE() << "refused, no reply"; }));
    // The script writes a line for each read, so an empty file means no bytes reached it.
    EXPECT_EQ(readFile(got), "") << "bytes reached the other user's program";
}

// Clients of the simulated program that misbehave harm only themselves.
TEST_F(SessionTest, TheSimulatedProgramOutlastsADeepFrameAndAClientThatNeverReads) {
    startConnected();
    {
        // 400000 nested brackets in a start frame; the program must survive and log the fields it
        // could not read as "?".
        const std::string body = "{\"start\":" + std::string(400000, '[') + std::string(400000, ']') + "}";
        const int fd = rawClient(paths.socketPath());
        ASSERT_GE(fd, 0);
        const Bytes frame = lengthPrefixed(static_cast<uint32_t>(body.size()), body);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        EXPECT_TRUE(waitFor([&] { return logs.contains("serverAddress=?, includeAllNetworks=?"); }));
        ::close(fd);
    }
    EXPECT_EQ(textOf(roundTrip(*session, {{"action", "u.stats"}})), R"({"stats":{}})");

    // Requests whose replies it never takes, far more than any socket buffer holds.
    const int fd = rawClient(paths.socketPath());
    ASSERT_GE(fd, 0);
    Bytes flood;
    // 150000 request frames sent without reading a single reply.
    for (uint32_t id = 1; id <= 150000; ++id) {
        const std::string body = R"({"id":)" + std::to_string(id) + R"(,"data":"e30="})";
        const Bytes frame = lengthPrefixed(static_cast<uint32_t>(body.size()), body);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    size_t sent = 0;
    while (sent < flood.size()) {
        // MSG_DONTWAIT, so a full socket returns EAGAIN instead of blocking the test.
        const ssize_t n = ::send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // Any error but EAGAIN means the program closed the connection.
        if (n < 0 && errno != EAGAIN) break;  // dropped
        pollfd writable{fd, POLLOUT, 0};
        // No room for 2s means the program stopped reading from us.
        if (::poll(&writable, 1, 2000) == 0) break;  // it stopped reading
    }
    EXPECT_EQ(textOf(roundTrip(*session, {{"action", "u.stats"}})), R"({"stats":{}})") << "others are served";
    EXPECT_TRUE(waitFor([&] { return logs.contains("it leaves its replies unread"); }));
    ::close(fd);
    EXPECT_EQ(session->status(), VPNStatus::connected);
    EXPECT_FALSE(logs.contains("unexpectedly"));
}

}  // namespace
}  // namespace tirko
