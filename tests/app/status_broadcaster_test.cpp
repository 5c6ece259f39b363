// status.json over the real connection manager and the fake clock: what a snapshot holds, the
// file as a JSON reader sees it (private to the user), the 50 ms debounce, and a write that fails.

#include "app/status_broadcaster.hpp"
#include "support/log.hpp"

#include "app/app_world.hpp"
#include "kit/core/file_size_limit.hpp"
#include "kit/ui/ui_world.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <utime.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ArrangedManager;
using testing::ManagerWorld;
using testing::namedProfile;
using testing::ui::UiWorld;
using json = nlohmann::json;

// Each test builds its broadcaster through start() over the arranged manager, the fake clock and a
// status.json under the test home. read() and advance() assume start() has already run.
class StatusFile : public ::testing::Test {
protected:
    StatusBroadcaster& start() {
        broadcaster = std::make_unique<StatusBroadcaster>(*vpn, managers.clock, file);
        broadcaster->start();
        return *broadcaster;
    }
    // Flushing first makes any queued or running write finish, and a torn or invalid file makes
    // json::parse throw and fail the test.
    json read() {
        broadcaster->flush();
        std::ifstream in(file);
        return json::parse(in);
    }
    // Lets the debounce task run its turn, then moves the fake time.
    void advance(std::chrono::milliseconds by) {
        // The second settle lets the timer that the time step fired, and the write it queues, run
        // before the test checks counts.
        UiWorld::settle();
        managers.clock.advance(by);
        UiWorld::settle();
    }

    UiWorld world;
    ManagerWorld managers;
    ArrangedManager* vpn = &managers.make<ArrangedManager>();
    std::filesystem::path folder = std::filesystem::path(world.homePath().toStdString()) / "data" / "tirko";
    std::filesystem::path file = folder / "status.json";
    std::unique_ptr<StatusBroadcaster> broadcaster;
};

TEST_F(StatusFile, StandardPlaceFollowsTheDataHome) {
    EXPECT_EQ(StatusBroadcaster::standardFile(),
              std::filesystem::path(qgetenv("XDG_DATA_HOME").toStdString()) / "tirko" / "status.json");
}

TEST_F(StatusFile, WithoutProfilesTheFileHoldsAnEmptyListAndTheTimePrivately) {
    // Time moves 1.5 s before the first snapshot. updatedAt is written as whole seconds, with the
    // half second dropped.
    managers.clock.advance(1500ms);
    start();
    const json status = read();
    EXPECT_EQ(status, (json{{"profiles", json::array()}, {"updatedAt", 1767225601}})) << "whole seconds, fraction dropped";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The file is readable by its owner only (0600), and the folder created for it is 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StatusFile, EachProfileWithItsStatusErrorAndRoutes) {
    // Two profiles share the name Office, so only their ids tell their entries apart.
    auto profiles = std::vector<VPNProfile>{namedProfile("Plain"), namedProfile("Office"), namedProfile("Office"),
                                            namedProfile("Broken")};
    vpn->setProfiles(profiles);
    vpn->setStatus(profiles[1].id, ConnectionStatus::connected());
    AppliedRoutesReport report;
    report.source = AppliedRoutesReport::Source::auto_;
    report.routes = {"10.0.0.0/8", "172.16.0.0/12"};
    vpn->setAppliedRoutes(profiles[1].id, report);
    vpn->setStatus(profiles[2].id, ConnectionStatus::reconnecting());
    vpn->setStatus(profiles[3].id, ConnectionStatus::failed("gateway said no"));
    vpn->setError(profiles[3].id, "Authentication failed");
    start();

    const json status = read();
    ASSERT_EQ(status["profiles"].size(), 4u);
    const json& list = status["profiles"];
    // With no status set, a profile reads as disconnected. Its error, routes and routesSource keys
    // are left out rather than written as null.
    EXPECT_EQ(list[0], (json{{"id", profiles[0].id.text()}, {"name", "Plain"}, {"status", "disconnected"}}))
        << "no status entry, no error, no routes";
    EXPECT_EQ(list[1], (json{{"appliedRoutes", {"10.0.0.0/8", "172.16.0.0/12"}},
                             {"id", profiles[1].id.text()},
                             {"name", "Office"},
                             {"routesSource", "auto"},
                             {"status", "connected"}}));
    EXPECT_EQ(list[2]["status"], "reconnecting");
    EXPECT_NE(list[2]["id"], list[1]["id"]) << "same name, told apart by id";
    // The error written is the one from setError. The text carried inside the failed status does
    // not appear.
    EXPECT_EQ(list[3], (json{{"error", "Authentication failed"},
                             {"id", profiles[3].id.text()},
                             {"name", "Broken"},
                             {"status", "failed"}}))
        << "the status's own message is not written";
    // Ids are uppercase hex in the 8-4-4-4-12 UUID layout.
    EXPECT_TRUE(std::regex_match(list[0]["id"].get<std::string>(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
}

TEST_F(StatusFile, ABurstOfChangesIsOneWriteFiftyMillisecondsAfterTheLast) {
    auto profiles = std::vector<VPNProfile>{namedProfile("A")};
    vpn->setProfiles(profiles);
    auto& status = start();
    // The first snapshot is queued at start, without waiting for the debounce.
    EXPECT_EQ(status.snapshotsQueued(), 1) << "written at once";

    // Changes come at 0, 15 and 30 ms, and each restarts the 50 ms wait. At 79 ms, 49 after the
    // last change, nothing new is queued; at 80 ms the single write for the burst is.
    vpn->setStatus(profiles[0].id, ConnectionStatus::connecting());
    advance(15ms);
    vpn->setError(profiles[0].id, "x");
    advance(15ms);
    vpn->setStatus(profiles[0].id, ConnectionStatus::connected());
    advance(49ms);
    EXPECT_EQ(status.snapshotsQueued(), 1);
    advance(1ms);
    EXPECT_EQ(status.snapshotsQueued(), 2);
    EXPECT_EQ(read()["profiles"][0]["status"], "connected") << "the state after the burst";

    advance(100ms);
    EXPECT_EQ(status.snapshotsQueued(), 2) << "quiet: nothing more";
    // Emptying the profile list is itself a change and yields an empty array.
    vpn->setProfiles({});
    advance(50ms);
    EXPECT_EQ(status.snapshotsQueued(), 3);
    EXPECT_EQ(read()["profiles"], json::array());
}

// Other tools read the file whenever they like: each read finds one whole snapshot, never a file
// cut short or emptied by a write under way.
TEST_F(StatusFile, AReaderAtAnyMomentFindsAWholeSnapshot) {
    std::vector<VPNProfile> profiles;
    // Sixty names of over 100 characters make each snapshot more than 6 KB, so a write in progress
    // has time to be caught by a read.
    for (int i = 0; i < 60; ++i)
        profiles.push_back(namedProfile("Office " + std::to_string(i) + " " + std::string(100, 'x')));
    vpn->setProfiles(profiles);
    auto& status = start();
    status.flush();

    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    std::mutex lock;
    std::vector<std::string> broken;
    // The reader runs unsynchronised with the writes. json::accept checks each read without
    // throwing, and the size of every rejected text is kept for the message.
    std::thread reader([&] {
        while (!stop) {
            std::ifstream in(file, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!json::accept(text)) {
                std::lock_guard guard(lock);
                broken.push_back(std::to_string(text.size()) + " bytes");
            }
            ++reads;
        }
    });
    constexpr int kWrites = 300;
    for (int i = 0; i < kWrites; ++i) {
        // One change per 50 ms step gives one snapshot each, so 300 changes plus the snapshot at
        // start make 301.
        vpn->setError(profiles[size_t(i) % profiles.size()].id, "attempt " + std::to_string(i));
        advance(50ms);
    }
    status.flush();
    stop = true;
    reader.join();
    EXPECT_EQ(status.snapshotsQueued(), kWrites + 1);
    EXPECT_GT(reads, 0);
    std::lock_guard guard(lock);
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << reads << " reads found no whole JSON, the first "
                                << broken.front();
}

TEST_F(StatusFile, AFailedWriteIsLoggedAndTheNextChangeTriesAgain) {
    log::Capture capture;
    // start() is called here so its startup writes, and any error they log, fall within the
    // capture.
    auto& status = start();
    // The first snapshot's write runs off the main thread: let it finish before the folder goes.
    status.flush();
    // The folder becomes a file: nothing can be written into it.
    std::filesystem::remove_all(folder);
    // With the folder removed, an ofstream opened on its path leaves a plain file named tirko
    // there.
    std::ofstream(folder) << "in the way";
    vpn->setProfiles({namedProfile("A")});
    advance(50ms);
    status.flush();
    bool logged = false;
    // The write failure must appear at error level under the broadcaster's logger, with this
    // prefix.
    for (const auto& line : capture.lines()) {
        if (line.logger == "com.quenbrook.tirko.StatusBroadcaster" && line.level == spdlog::level::err &&
            line.text.starts_with("Failed to write status.json: "))
            logged = true;
    }
    EXPECT_TRUE(logged);

    // Once the folder is back, the next change writes again with no further step, which shows the
    // failure did not stop later writes.
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    vpn->setProfiles({namedProfile("B")});
    advance(50ms);
    EXPECT_EQ(read()["profiles"][0]["name"], "B");
}

// Reads the file as raw bytes, so the comparison is byte for byte.
std::string textOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A snapshot the disk cannot take whole (full, or a size limit) leaves the last one as it was, for
// the tools that read the file meanwhile: the new text is renamed into place only once it is whole.
TEST_F(StatusFile, ASnapshotThatCannotBeWrittenWholeLeavesTheLastOneByteForByte) {
    vpn->setProfiles({namedProfile("A")});
    start().flush();
    const std::string before = textOf(file);
    ASSERT_FALSE(before.empty());
    log::Capture capture;
    {
        // The limit is 1 MiB, and the 3 MiB name makes the snapshot larger than it. The scope
        // lifts the limit before the file is read back.
        testing::FileSizeLimit limit(1 << 20);
        vpn->setProfiles({namedProfile(std::string(size_t{3} << 20, 'n'))});
        advance(50ms);
        broadcaster->flush();
    }
    const std::string after = textOf(file);
    EXPECT_TRUE(after == before) << "the last snapshot is gone: " << after.size() << " bytes now, " << before.size()
                                 << " before";
    // The logged reason carries the file's path and the system's "File too large" message.
    EXPECT_TRUE(capture.contains("Failed to write status.json: Cannot write " + file.string() + ": File too large"));
    // Only status.json may remain in the folder, so no partly written replacement is left beside
    // it.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path(), file) << "left behind";
}

// What a writer killed between its write and its rename left beside the file (a whole snapshot
// each) goes when the next one starts.
TEST_F(StatusFile, ReplacementsLeftByAnEarlierRunAreRemovedAtStart) {
    std::filesystem::create_directories(folder);
    // A leftover named like a replacement for status.json, holding cut-off JSON and dated an hour
    // back.
    const auto left = folder / ".status.json.Kq3vT9";
    std::ofstream(left) << R"({"profiles": [)";
    const auto hourAgo = static_cast<time_t>(::time(nullptr) - 3600);
    const utimbuf times{hourAgo, hourAgo};
    ASSERT_EQ(::utime(left.c_str(), &times), 0);
    start().flush();
    // Starting removes it, and the real file holds start's own empty snapshot.
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(read()["profiles"], json::array());
}

}  // namespace
}  // namespace tirko
