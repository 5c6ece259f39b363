#include "appcore/settings_store.hpp"
#include "appcore/config_folder.hpp"

#include "kit/core/file_size_limit.hpp"
#include "kit/core/privileged.hpp"
#include "kit/core/small_file_system.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace tirko {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tirko-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        file_ = root_ / "config" / "tirko" / "settings.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream out(p, std::ios::trunc);
        out << text;
    }
    static mode_t mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path root_;
    fs::path file_;
};

TEST_F(SettingsFileTest, EveryTypeComesBackAsItWasStored) {
    const Bytes data = {0x00, 0xff, 0x7b, 0x22};  // not text, and not JSON either
    {
        JsonFileSettingsStore store(file_);
        store.set("tirko.killSwitch", true);
        store.set("tirko.text", std::string("yes"));
        store.set("tirko.lastConnectedIDs", std::vector<std::string>{"A", "B"});
        store.set("tirko.emptyList", std::vector<std::string>{});
        store.set("tirko.profiles.v3", data);
        store.set("tirko.count", int64_t{INT64_MAX});
        store.set("tirko.ratio", 0.5);
        store.set("tirko.gone", false);
        store.remove("tirko.gone");
    }
    JsonFileSettingsStore store(file_);
    EXPECT_EQ(store.boolValue("tirko.killSwitch"), true);
    EXPECT_EQ(store.stringValue("tirko.text"), "yes");
    EXPECT_EQ(store.boolValue("tirko.text"), std::nullopt);  // a text never reads as a Boolean
    EXPECT_EQ(store.stringValue("tirko.killSwitch"), std::nullopt);
    EXPECT_EQ(store.stringArray("tirko.lastConnectedIDs"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(store.stringArray("tirko.emptyList"), std::vector<std::string>{});
    EXPECT_EQ(store.data("tirko.profiles.v3"), data);
    EXPECT_EQ(store.stringValue("tirko.profiles.v3"), std::nullopt);
    EXPECT_EQ(store.integerValue("tirko.count"), INT64_MAX);
    EXPECT_EQ(store.doubleValue("tirko.ratio"), 0.5);
    EXPECT_EQ(store.integerValue("tirko.ratio"), std::nullopt);
    EXPECT_FALSE(store.contains("tirko.gone"));
    EXPECT_FALSE(store.contains("tirko.never"));
}

TEST_F(SettingsFileTest, FileIsPrivateInAPrivateFolder) {
    JsonFileSettingsStore store(file_);
    store.set("k", true);
    EXPECT_EQ(mode(file_), 0600);
    EXPECT_EQ(mode(file_.parent_path()), 0700);
}

TEST_F(SettingsFileTest, AnOpenFolderIsTightenedAndALinkInItsPlaceIsFollowedToThisUsersFolder) {
    fs::create_directories(file_.parent_path());
    ASSERT_EQ(::chmod(file_.parent_path().c_str(), 0755), 0);
    JsonFileSettingsStore(file_).set("k", true);
    EXPECT_EQ(mode(file_.parent_path()), 0700);

    // A folder kept elsewhere and linked in is used, and made private like the folder itself.
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    const fs::path linked = root_ / "linked" / "tirko";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere, linked);
    JsonFileSettingsStore(linked / "settings.json").set("k", true);
    EXPECT_TRUE(fs::exists(elsewhere / "settings.json"));
    EXPECT_EQ(mode(elsewhere), 0700);
    EXPECT_TRUE(JsonFileSettingsStore(linked / "settings.json").boolValue("k").value_or(false));

    // A link to something that isn't a folder is refused and nothing is written.
    const fs::path notAFolder = root_ / "plain";
    { std::ofstream(notAFolder) << "x"; }
    const fs::path badLink = root_ / "bad" / "tirko";
    fs::create_directories(badLink.parent_path());
    fs::create_symlink(notAFolder, badLink);
    log::Capture capture;
    JsonFileSettingsStore(badLink / "settings.json").set("k", true);
    EXPECT_TRUE(capture.contains("is not a folder of this user"));
}

// A folder left open to others on a disk that takes no changes: the failure says in plain words
// what could not be done to it, reason first as the banner shows it; nothing else is tried.
TEST_F(SettingsFileTest, AnOpenFolderOnAReadOnlyDiskSaysItsPermissionsCouldNotBeSet) {
    const fs::path folder = file_.parent_path();
    testing::SmallFileSystem disk(folder);
    if (disk.unavailable())
        TIRKO_SKIP_WITHOUT_ROOT(*disk.unavailable());
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    disk.makeReadOnly();
    log::Capture capture;
    JsonFileSettingsStore store(file_);
    store.set("tirko.killSwitch", true);
    const auto failure = store.trouble().saveFailure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(reasonFirst(*failure), "Read-only file system: cannot set the permissions of " + folder.string());
    EXPECT_TRUE(capture.contains("settings not saved: Cannot set the permissions of " + folder.string()));
    EXPECT_FALSE(capture.contains("restrict"));
    EXPECT_EQ(mode(folder), 0755);
    EXPECT_EQ(store.boolValue("tirko.killSwitch"), true) << "held for this run";
}

// The names of the files replaceFilePrivately writes before it renames them into place, as a
// writer that died between the two left them; an hour old, or written a second ago, as another
// instance's save may be that started just before this process (the file system's clock also runs
// up to a tick behind the one a process reads).
void plantReplacement(const fs::path& path, const std::string& text, bool old) {
    std::ofstream(path) << text;
    const auto when = static_cast<time_t>(::time(nullptr) - (old ? 3600 : 1));
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

TEST_F(SettingsFileTest, AWriteCutShortBesideTheFileLeavesTheLastCompleteSettings) {
    {
        JsonFileSettingsStore store(file_);
        store.set("tirko.killSwitch", true);
    }
    // Writers that died half-way left their new files beside the real one, never renamed; a full
    // copy of the settings each, so they go at the next start. One as new as this process may be
    // another's write under way, and names that are not quite ours are not ours to remove.
    const fs::path folder = file_.parent_path();
    const std::vector<std::pair<std::string, bool>> planted = {
        {".settings.json.Ab12Cd", true},      {".settings.json.x9Y8z7", true},  {".settings.json.Zz00Qq", false},
        {".settings.json.Ab12C", true},       {".settings.json.Ab12Cd.bak", true}, {"settings.json.Ab12Cd", true},
        {".settings.json.Ab-2Cd", true},      {".other.json.Ab12Cd", true},
    };
    for (const auto& [name, old] : planted) plantReplacement(folder / name, R"({"tirko.killSwitch": fal)", old);
    fs::create_directory(folder / ".settings.json.Dir123");
    {
        const utimbuf times{0, 0};
        ASSERT_EQ(::utime((folder / ".settings.json.Dir123").c_str(), &times), 0);
    }
    JsonFileSettingsStore store(file_);
    EXPECT_EQ(store.boolValue("tirko.killSwitch"), true);
    EXPECT_FALSE(fs::exists(folder / ".settings.json.Ab12Cd"));
    EXPECT_FALSE(fs::exists(folder / ".settings.json.x9Y8z7"));
    for (const auto& [name, old] : planted) {
        if (name != ".settings.json.Ab12Cd" && name != ".settings.json.x9Y8z7") {
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        }
    }
    EXPECT_TRUE(fs::is_directory(folder / ".settings.json.Dir123"));
    store.set("tirko.dtlsEnabled", false);
    JsonFileSettingsStore again(file_);
    EXPECT_EQ(again.boolValue("tirko.killSwitch"), true);
    EXPECT_EQ(again.boolValue("tirko.dtlsEnabled"), false);
}

// A save the disk cannot take whole (full, or a size limit) must leave the last complete file as
// it was: the new text goes to a file beside it and is renamed over it only once it is whole.
TEST_F(SettingsFileTest, ASaveThatCannotBeWrittenWholeLeavesTheOldFileByteForByte) {
    {
        JsonFileSettingsStore store(file_);
        store.set("tirko.killSwitch", true);
        store.set("tirko.profiles.v3", Bytes(4096, 0x41));
    }
    const std::string before = read(file_);
    JsonFileSettingsStore store(file_);
    log::Capture capture;
    {
        testing::FileSizeLimit limit(1 << 20);
        store.set("tirko.profiles.v3", Bytes(size_t{3} << 20, 0x5a));
    }
    const std::string after = read(file_);
    EXPECT_TRUE(after == before) << "the old file is gone: " << after.size() << " bytes now, " << before.size()
                                 << " before";
    EXPECT_TRUE(capture.contains("settings not saved: Cannot write " + file_.string() + ": File too large"));
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
        EXPECT_EQ(entry.path(), file_) << "left behind";
    }
    // Room again: the next change writes everything held.
    store.set("tirko.dtlsEnabled", false);
    JsonFileSettingsStore again(file_);
    EXPECT_EQ(again.data("tirko.profiles.v3"), Bytes(size_t{3} << 20, 0x5a));
    EXPECT_EQ(again.boolValue("tirko.dtlsEnabled"), false);
}

// People keep settings in a dotfiles folder and link the file in: a save replaces the file the
// link leads to, in that file's folder, and the link stays.
TEST_F(SettingsFileTest, ASettingsFileThatIsALinkIsWrittenThroughIt) {
    const fs::path dotfiles = root_ / "dotfiles" / "tirko";
    fs::create_directories(dotfiles);
    fs::create_directories(file_.parent_path());
    struct Case {
        const char* name;
        fs::path target;       // the file that holds the settings
        fs::path linkText;     // of the link in settings.json's place
        fs::path middle = {};  // a link between the two, when set
    };
    const std::vector<Case> cases = {
        {"absolute", dotfiles / "settings.json", dotfiles / "settings.json"},
        {"relative", dotfiles / "relative.json", fs::path("../../dotfiles/tirko/relative.json")},
        {"a link to a link", dotfiles / "chained.json", root_ / "middle", root_ / "middle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        write(c.target, R"({"tirko.killSwitch": true})");
        if (!c.middle.empty()) {
            fs::remove(c.middle);
            fs::create_symlink(c.target, c.middle);
        }
        fs::create_symlink(c.linkText, file_);
        {
            JsonFileSettingsStore store(file_);
            EXPECT_EQ(store.boolValue("tirko.killSwitch"), true);
            store.set("tirko.dtlsEnabled", false);
        }
        ASSERT_TRUE(fs::is_symlink(file_));
        EXPECT_EQ(fs::read_symlink(file_), c.linkText);
        if (!c.middle.empty()) {
            EXPECT_EQ(fs::read_symlink(c.middle), c.target);
        }
        JsonFileSettingsStore target(c.target);
        EXPECT_EQ(target.boolValue("tirko.killSwitch"), true);
        EXPECT_EQ(target.boolValue("tirko.dtlsEnabled"), false);
        EXPECT_EQ(mode(c.target), 0600);
    }
    for (const auto& entry : fs::directory_iterator(dotfiles)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
    }
}

TEST_F(SettingsFileTest, AFileNotFullyReadIsCopiedAsideBeforeTheFirstWrite) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, bool> readable;  // what the store starts with
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a stray comma", R"({"tirko.killSwitch": true, "tirko.profiles.v3": {"data": "W10="},})", {},
         "is not readable; starting with no settings"},
        {"cut short", R"({"tirko.killSwitch": tr)", {}, "is not readable"},
        {"not an object", "[true]", {}, "is not readable"},
        {"empty", "", {}, "is not readable"},
        {"values of a shape it never writes",
         R"({"ok": true, "null": null, "mixed": ["a", 1], "object": {"x": 1}, "badData": {"data": "%%"},
             "huge": 18446744073709551615})",
         {{"ok", true}},
         R"(has values it cannot read, left out: "badData", "huge", "mixed", "null", "object")"},
    };
    const fs::path aside = file_.string() + ".unreadable";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        write(file_, c.text);
        log::Capture capture;
        JsonFileSettingsStore store(file_);
        EXPECT_TRUE(capture.contains(c.line));
        for (const auto& [key, value] : c.readable) EXPECT_EQ(store.boolValue(key), value) << key;
        EXPECT_FALSE(store.contains("tirko.killSwitch"));
        for (auto key : {"null", "mixed", "object", "badData", "huge"}) EXPECT_FALSE(store.contains(key)) << key;
        // Reading alone changes nothing.
        EXPECT_EQ(read(file_), c.text);
        EXPECT_FALSE(fs::exists(aside));

        store.set("tirko.didImport", true);
        EXPECT_EQ(read(aside), c.text);
        EXPECT_EQ(mode(aside), 0600);
        EXPECT_TRUE(capture.contains("was not fully readable; its original is kept at " + aside.string()));
        JsonFileSettingsStore again(file_);
        EXPECT_EQ(again.boolValue("tirko.didImport"), true);
        for (const auto& [key, value] : c.readable) EXPECT_EQ(again.boolValue(key), value) << key;

        // Copied once: later writes leave the copy alone.
        store.set("tirko.didImport", false);
        EXPECT_EQ(read(aside), c.text);
        EXPECT_FALSE(fs::exists(aside.string() + ".2"));
    }

    // Earlier copies, and whatever else holds their names, are never replaced.
    fs::create_symlink(root_ / "nowhere", aside.string() + ".2");
    write(file_, "{,}");
    JsonFileSettingsStore(file_).set("k", true);
    EXPECT_EQ(read(aside), cases.back().text);
    EXPECT_EQ(fs::read_symlink(aside.string() + ".2"), root_ / "nowhere");
    EXPECT_EQ(read(aside.string() + ".3"), "{,}");
    EXPECT_EQ(JsonFileSettingsStore(file_).boolValue("k"), true);
}

// A link to a damaged file on a disk that takes no writes: every start finds the same damage and
// keeps it once beside the link, and each run says once that the file can't be written.
TEST_F(SettingsFileTest, ADamagedFileThatCannotBeWrittenIsKeptAsideOnceAcrossStarts) {
    using Trouble = SettingsStore::Trouble;
    const fs::path dotfiles = root_ / "dotfiles";
    testing::SmallFileSystem disk(dotfiles);
    if (disk.unavailable())
        TIRKO_SKIP_WITHOUT_ROOT(*disk.unavailable());
    const fs::path target = dotfiles / "settings.json";
    write(target, "{,}");
    disk.makeReadOnly();
    fs::create_directories(file_.parent_path());
    fs::create_symlink(target, file_);
    const std::string failure = "Cannot write " + target.string() + ": Read-only file system";
    const fs::path aside = file_.string() + ".unreadable";
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        log::Capture capture;
        JsonFileSettingsStore store(file_);
        store.set("tirko.killSwitch", true);
        store.set("tirko.dtlsEnabled", false);
        store.set("tirko.killSwitch", false);
        EXPECT_EQ(store.trouble(), (Trouble{file_, aside, failure}));
        const auto texts = capture.texts();
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const std::string& text) { return text.find(failure) != std::string::npos; }),
                  1);
        EXPECT_EQ(store.boolValue("tirko.dtlsEnabled"), false) << "held for this run";
    }
    EXPECT_EQ(read(aside), "{,}");
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(file_.parent_path()))
        beside.push_back(entry.path());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<fs::path>{file_, aside}));
    EXPECT_EQ(read(target), "{,}");
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNeverReplaced) {
    fs::create_directories(file_.parent_path());
    const std::string kept = R"({"tirko.killSwitch": true})";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool needsNonRoot = false;
    };
    const std::vector<Case> cases = {
        {"a link that leads back to itself", [&] { fs::create_symlink(file_.filename(), file_); }},
        {"a folder in its place", [&] { fs::create_directory(file_); }},
        {"no permission to read it",
         [&] {
             write(file_, kept);
             fs::permissions(file_, fs::perms::none);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads it anyway
        fs::remove_all(file_);
        c.arrange();
        const auto status = fs::symlink_status(file_);
        log::Capture capture;
        JsonFileSettingsStore store(file_);
        EXPECT_TRUE(capture.contains("cannot be read")) << c.name;
        EXPECT_TRUE(capture.contains("starting with no settings and leaving it as it is"));
        store.set("tirko.didImport", true);
        EXPECT_EQ(store.boolValue("tirko.didImport"), true);  // held for this run only
        EXPECT_TRUE(capture.contains("settings not saved: " + file_.string() + " could not be read"));
        EXPECT_EQ(fs::symlink_status(file_).type(), status.type());
        EXPECT_FALSE(fs::exists(file_.string() + ".unreadable"));
        if (c.needsNonRoot) {
            fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(read(file_), kept);
        }
    }
}

// What the user must hear of comes out as the store's trouble: the unreadable file (where it is
// kept) until acknowledged, and a failing save until a save succeeds; each change is told once.
TEST_F(SettingsFileTest, TroubleTellsOfAnUnreadableFileAndOfSavesWhileTheyFail) {
    using Trouble = SettingsStore::Trouble;
    fs::create_directories(file_.parent_path());
    write(file_, "{,}");
    JsonFileSettingsStore store(file_);
    int told = 0;
    store.setTroubleObserver([&] { ++told; });
    EXPECT_EQ(store.trouble(), (Trouble{file_, file_, std::nullopt})) << "kept in place until a save";
    store.set("k", true);
    const fs::path aside = file_.string() + ".unreadable";
    EXPECT_EQ(store.trouble(), (Trouble{file_, aside, std::nullopt}));
    EXPECT_EQ(told, 1);

    // The folder turns into a file: no save can pass.
    fs::remove_all(file_.parent_path());
    write(file_.parent_path(), "in the way");
    store.set("k", false);
    EXPECT_EQ(store.trouble(), (Trouble{file_, aside, file_.parent_path().string() + " is not a folder of this user"}));
    store.set("k", true);
    EXPECT_EQ(told, 2) << "the same failure again is no news";
    fs::remove(file_.parent_path());
    store.set("k", true);
    EXPECT_EQ(store.trouble(), (Trouble{file_, aside, std::nullopt}));
    EXPECT_EQ(told, 3);

    store.acknowledgeUnreadable();
    EXPECT_EQ(store.trouble(), (Trouble{file_, std::nullopt, std::nullopt}));
    EXPECT_EQ(told, 4);
    store.setTroubleObserver({});
    EXPECT_EQ(MemorySettingsStore().trouble(), Trouble{});
}

TEST_F(SettingsFileTest, WritesFromSeveralThreadsAllLand) {
    JsonFileSettingsStore store(file_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i) store.set("k" + std::to_string(t) + "-" + std::to_string(i), int64_t{i});
        });
    }
    for (auto& t : threads) t.join();
    JsonFileSettingsStore again(file_);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(again.integerValue("k" + std::to_string(t) + "-9"), 9);
}

TEST(SettingsPath, FollowsXdgConfigHomeWhenItIsAbsolute) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string keep = saved ? saved : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
    EXPECT_EQ(JsonFileSettingsStore::defaultPath(), fs::path("/somewhere/cfg/tirko/settings.json"));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(JsonFileSettingsStore::defaultPath(), fs::path("/home/u/.config/tirko/settings.json"));
    ::setenv("HOME", home.c_str(), 1);
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(MemorySettings, KeepTypesWithoutAFile) {
    MemorySettingsStore store;
    store.set("b", true);
    EXPECT_EQ(store.boolValue("b"), true);
    EXPECT_EQ(store.integerValue("b"), std::nullopt);
}

}  // namespace
}  // namespace tirko
