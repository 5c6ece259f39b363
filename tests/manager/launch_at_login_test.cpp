/*
 * Tests the launch-at-login service, which writes a desktop autostart entry into an autostart
 * folder inside a temporary folder. Each test builds a LaunchAtLoginManager over that entry path
 * and a program path, then checks isEnabled, the file's text and, through desktop-file-validate,
 * that the entry is a valid desktop file. The cases cover quoting of program paths, which file
 * contents count as enabled, failed writes that must log once and publish the toggle again, and
 * the VPN manager writing the entry only on its first successful connection.
 */
#include "manager/launch_at_login.hpp"

#include "manager_fixture.hpp"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tirko::testing {
namespace {

// Reads the whole file into one string, so the tests can search and compare entire entries.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, so an entry can be written before any autostart folder exists;
// the temporary ofstream is flushed and closed at the end of the statement.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// desktop-file-validate's complaints about the file (empty: valid).
std::string validationErrors(const std::filesystem::path& file) {
    // `command -v` exits non-zero when the tool is not on PATH. The non-empty message then makes
    // every EXPECT_EQ against "" fail with a reason instead of passing without a check.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        return "desktop-file-validate is missing (scripts/deps.txt installs it)";
    // The path is single-quoted for the shell, and stderr is merged into stdout so the validator's
    // complaints reach the pipe.
    const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // pclose gives the child's wait status; a pipe that failed to open is reported as -1.
    const int status = pipe ? pclose(pipe) : -1;
    // A clean exit returns only the output, so a valid file with no warnings gives "". Any other
    // status is put in front of the output, so a failing test shows both.
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

class LaunchAtLoginTest : public ManagerTest {
protected:
    // The manager is a QObject whose signals the tests connect to, so a Qt application must exist
    // first.
    LaunchAtLoginTest() { ensureQtApp(); }
    std::filesystem::path autostart() const { return std::filesystem::path(home.path().toStdString()) / "autostart"; }
    std::filesystem::path file() const { return autostart() / "tirko.desktop"; }

    // Each test gets its own folder, deleted with the fixture, so entries from one test never
    // reach another.
    QTemporaryDir home;
};

TEST_F(LaunchAtLoginTest, TickingWritesAValidEntryThatRunsThisBinaryAndUntickingRemovesIt) {
    // The program path is passed in explicitly, so the Exec line can be checked against a known
    // value.
    LaunchAtLoginManager login(file(), "/opt/tirko/bin/tirko");
    EXPECT_FALSE(login.isEnabled());
    EXPECT_FALSE(login.requiresApproval());

    login.setEnabled(true);
    EXPECT_TRUE(login.isEnabled());
    const std::string text = readFile(file());
    // The newlines on both sides make this a whole-line match, so an Exec line with extra
    // arguments or quoting would not match.
    EXPECT_NE(text.find("\nExec=/opt/tirko/bin/tirko\n"), std::string::npos) << text;
    // A Hidden key would switch the entry off (see the enabled-cases test), so a fresh entry must
    // not carry one.
    EXPECT_EQ(text.find("Hidden="), std::string::npos);
    EXPECT_EQ(validationErrors(file()), "");

    // A second service reading the same file sees it on.
    EXPECT_TRUE(LaunchAtLoginManager(file(), "/opt/tirko/bin/tirko").isEnabled());

    login.setEnabled(false);
    EXPECT_FALSE(login.isEnabled());
    // Unticking deletes the entry rather than hiding it.
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Unregistering what isn't registered changes nothing and logs nothing.
    login.setEnabled(false);
    // The second untick must not reach the failure path, whose log line starts with this text.
    EXPECT_FALSE(logs.contains("SMAppService change failed"));
}

TEST_F(LaunchAtLoginTest, ProgramPathsWithReservedCharactersAreQuotedAndEscaped) {
    // A space forces quoting and % is doubled. In the last case the literal is
    // Exec="/home/x\\$y/tirko": inside quotes the dollar is escaped with a backslash, and that
    // backslash is escaped again as a string value.
    const struct {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/usr/bin/tirko", "Exec=/usr/bin/tirko"},
        {"/home/a b/tirko", "Exec=\"/home/a b/tirko\""},
        {"/home/100%/tirko", "Exec=/home/100%%/tirko"},
        {"/home/x$y/tirko", "Exec=\"/home/x\\\\$y/tirko\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // autostartEntry is static, so the escaping is checked on the text alone before the same
        // text goes to the validator.
        const std::string entry = LaunchAtLoginManager::autostartEntry(c.program);
        EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
        // Each case overwrites the same file, which the validator then checks.
        writeFile(file(), entry);
        EXPECT_EQ(validationErrors(file()), "");
    }
}

TEST_F(LaunchAtLoginTest, OnlyOurEntryThatIsSwitchedOnCountsAsEnabled) {
    // The generated entry is the base that the hidden and switched-off cases append keys to.
    const std::string ours = LaunchAtLoginManager::autostartEntry("/usr/bin/tirko");
    const struct {
        const char* what;
        std::string text;
        bool enabled;
    } cases[] = {
        {"ours", ours, true},
        {"hidden", ours + "Hidden=true\n", false},
        {"switched off by the desktop", ours + "X-GNOME-Autostart-enabled=false\n", false},
        {"someone else's", "[Desktop Entry]\nType=Application\nName=tirko\nExec=tirko\n", false},
        {"our key in another group", "[Desktop Action x]\nX-tirko-Autostart=true\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the static parser and a manager reading the file from disk are checked, so the two
        // must agree on every case.
        EXPECT_EQ(LaunchAtLoginManager::isOurEnabledEntry(c.text), c.enabled);
        writeFile(file(), c.text);
        EXPECT_EQ(LaunchAtLoginManager(file(), "/usr/bin/tirko").isEnabled(), c.enabled);
    }

    // Unticking leaves a file of the same name that someone else wrote.
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=tirko\nExec=tirko\n";
    writeFile(file(), foreign);
    // Only an entry recognised as ours is removed; a same-named file without our marker must
    // survive byte for byte.
    LaunchAtLoginManager(file(), "/usr/bin/tirko").setEnabled(false);
    EXPECT_EQ(readFile(file()), foreign);
}

TEST_F(LaunchAtLoginTest, AFailedWriteIsLoggedAndTheToggleSpringsBack) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    std::vector<Case> cases = {
        // The folder can't be made: a plain file holds its name (refused even to root).
        {"autostart is a file", [&] { writeFile(autostart(), "not a folder"); }},
    };
    // Root ignores permission bits, so the read-only case is only added when not running as root.
    if (geteuid() != 0) {
        cases.push_back({"read-only folder", [&] {
                             std::filesystem::create_directories(autostart());
                             // With 0500 the owner can list the folder but cannot create files in
                             // it, so writing the entry fails.
                             chmod(autostart().c_str(), 0500);
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the folder back its write bit before remove_all, so a read-only folder left by the
        // previous case does not block cleanup.
        if (std::filesystem::is_directory(autostart())) chmod(autostart().c_str(), 0700);
        std::filesystem::remove_all(autostart());
        c.arrange();
        // Clearing after arranging means only lines written by this manager are counted.
        logs.clear();
        LaunchAtLoginManager login(file(), "/usr/bin/tirko");
        int changes = 0;
        QObject::connect(&login, &LaunchAtLoginManager::isEnabledChanged, [&] { ++changes; });
        login.setEnabled(true);
        EXPECT_FALSE(login.isEnabled());
        EXPECT_EQ(changes, 1);  // re-read and published, so a bound toggle goes back
        const auto lines = logs.texts("com.quenbrook.tirko.LaunchAtLogin");
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 is a prefix test, because the detail after the colon depends on
        // which failure occurred.
        EXPECT_EQ(lines[0].rfind("SMAppService change failed: ", 0), 0u) << lines[0];
        // Restores write access, so the temporary folder can be deleted at teardown.
        if (std::filesystem::is_directory(autostart())) chmod(autostart().c_str(), 0700);
    }
}

TEST_F(LaunchAtLoginTest, TheFirstSuccessfulConnectionWritesTheEntryOnce) {
    LaunchAtLoginManager login(file(), "/usr/bin/tirko");
    // Hands the login service to the VPN manager, which is what turns it on after a connection.
    world.loginItemService = &login;
    auto& m = make({sslProfile(idA, "Work")});
    m.handleStatus(idA, ConnectionStatus::connected());
    ASSERT_TRUE(login.isEnabled());
    // The write time of the first entry is kept, so a later rewrite can be detected.
    const auto written = std::filesystem::last_write_time(file());

    // A later connection doesn't write it again (the file is aged, so a rewrite would show).
    m.handleStatus(idA, ConnectionStatus::disconnected());
    std::filesystem::last_write_time(file(), written - std::chrono::seconds(10));
    const auto aged = std::filesystem::last_write_time(file());
    m.handleStatus(idA, ConnectionStatus::connected());
    // An unchanged time after the second connect shows the entry was not written again.
    EXPECT_EQ(std::filesystem::last_write_time(file()), aged);
}

}  // namespace
}  // namespace tirko::testing
