/*
 * Exercises the system profile importer, from its XML readers up to the privileged search. The
 * parse tests feed vendor profile and preference XML straight to parseHostEntries and
 * parsePreferences. The scan tests build files under a TempTree, whose locations() stand in for
 * the system root, home and staging folders, and makeProfiles is checked against existing
 * profiles. The elevated tests give elevatedScan a PrivilegedRunner: FakeRunner returns a canned
 * tar stream and records the staging folder it sees during the call, while ProcessPrivilegedRunner
 * runs the real command line through the shell. Scans return candidates plus one PathOutcome per
 * path, which reportLines prints.
 */
#include "importer/system_import.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace tirko::SystemProfileImporter {

// Defined in the importer's namespace so that googletest finds them by argument-dependent lookup
// and prints candidates and outcome kinds readably when an expectation fails.
void PrintTo(const Candidate& c, std::ostream* os) {
    *os << "{" << c.name << ", " << c.host << ", " << c.port << ", " << c.group << ", " << c.username << "}";
}
void PrintTo(const PathOutcome::Kind& k, std::ostream* os) { *os << outcomeText(k); }

namespace {

namespace fs = std::filesystem;
using Kind = PathOutcome::Kind;

// A folder tree under the temporary folder, removed with everything in it at the end.
class TempTree {
public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "tirko-import-test-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX inside the buffer, so afterwards pattern names the
        // created folder; a failure throws rather than leaving the tree without a base.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        // Readable by anyone so the tests that drop privileges can walk into it.
        fs::permissions(base_, fs::perms(0755));
    }
    ~TempTree() {
        // Folders a test closed must be opened again before they can be emptied.
        std::error_code ec;
        // Walks depth first, restoring 0755 on each folder before listing it; folders reached
        // through symlinks are not entered, so nothing outside the tree is changed.
        std::function<void(const fs::path&)> open = [&](const fs::path& p) {
            ::chmod(p.c_str(), 0755);
            for (auto& e : fs::directory_iterator(p, ec))
                if (e.is_directory(ec) && !e.is_symlink(ec)) open(e.path());
        };
        open(base_);
        // The error-code overload reports failures through ec, so a leftover folder does not raise
        // an exception from the destructor.
        fs::remove_all(base_, ec);
    }

    // An empty relative path gives the base folder itself.
    std::string path(const std::string& rel = {}) const { return rel.empty() ? base_.string() : (base_ / rel).string(); }

    std::string file(const std::string& rel, const std::string& content, int mode = 0644) const {
        fs::path p = base_ / rel;
        fs::create_directories(p.parent_path());
        // Written in binary so that bytes such as invalid UTF-8 reach the file unchanged; the mode
        // is applied only after writing, so a 0000 mode does not block the write.
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), static_cast<mode_t>(mode));
        return p.string();
    }

    // Only the last folder gets mode; parents created on the way keep the default.
    std::string dir(const std::string& rel, int mode = 0755) const {
        fs::path p = base_ / rel;
        fs::create_directories(p);
        ::chmod(p.c_str(), static_cast<mode_t>(mode));
        return p.string();
    }

    // The tree's root, home and run folders serve as the locations, so no scan reads the real
    // system.
    Locations locations() const { return {path("root"), path("home"), path("run")}; }

private:
    fs::path base_;
};

// An empty argument leaves its element out entirely rather than writing it empty, and values go in
// unescaped so that cases can pass entity references.
std::string hostEntry(const std::string& name, const std::string& address, const std::string& group = {}) {
    std::string xml = "<HostEntry>";
    if (!name.empty()) xml += "<HostName>" + name + "</HostName>";
    if (!address.empty()) xml += "<HostAddress>" + address + "</HostAddress>";
    if (!group.empty()) xml += "<UserGroup>" + group + "</UserGroup>";
    return xml + "</HostEntry>";
}

// Entries sit inside a ServerList under a root element that declares a default namespace.
std::string profileXML(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<AnyConnectProfile xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n<ServerList>\n" +
           entries + "\n</ServerList>\n</AnyConnectProfile>\n";
}

std::string preferencesXML(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AnyConnectPreferences>\n" + body +
           "\n</AnyConnectPreferences>\n";
}

// Profile folders relative to the tree base, in the order in which scans report them.
constexpr const char* kDir1 = "root/opt/cisco/secureclient/vpn/profile";
constexpr const char* kDir2 = "root/opt/cisco/anyconnect/profile";

// Returns names only, in whatever order the folder lists them; a missing or unreadable folder
// gives an empty list.
std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

// ---- reading the vendor's XML ---------------------------------------------------------------

TEST(SystemImportParse, HostEntries) {
    // Candidates are written as name, host, port, group and user name, in document order. The port
    // defaults to 443, the name falls back to the host when HostName is missing or empty, and the
    // path of the address serves as the group only when no UserGroup is given.
    struct Case {
        const char* what;
        std::string xml;
        std::vector<Candidate> expected;
    };
    // In the swelling row, each &c; expands to 64 × 16 × 16 = 16,384 characters and the five of
    // them to 81,920, far beyond the file's size, so reading stops there and only the entry before
    // it is kept.
    const Case cases[] = {
        {"full entry", profileXML(hostEntry("Office", "vpn.example.com", "Staff")),
         {{"Office", "vpn.example.com", 443, "Staff", ""}}},
        {"port and path of the address; the path is the group",
         profileXML(hostEntry("Sales VPN", "vpn.corp:8443/Sales")), {{"Sales VPN", "vpn.corp", 8443, "Sales", ""}}},
        {"user group wins over the path", profileXML(hostEntry("", "https://vpn.corp/Path", "Group")),
         {{"vpn.corp", "vpn.corp", 443, "Group", ""}}},
        {"no address, no candidate", profileXML(hostEntry("Lonely", "") + hostEntry("B", "b.example")),
         {{"B", "b.example", 443, "", ""}}},
        {"values trimmed of white space and newlines",
         profileXML("<HostEntry><HostName>\n\t Office \n</HostName><HostAddress>  gw.example  </HostAddress></HostEntry>"),
         {{"Office", "gw.example", 443, "", ""}}},
        {"namespace prefixes do not matter",
         "<a:AnyConnectProfile xmlns:a=\"urn:x\"><a:ServerList><a:HostEntry><a:HostName>N</a:HostName>"
         "<a:HostAddress>n.example</a:HostAddress><x:y:UserGroup xmlns:x=\"urn:y\">G</x:y:UserGroup>"
         "</a:HostEntry></a:ServerList></a:AnyConnectProfile>",
         {{"N", "n.example", 443, "G", ""}}},
        {"host name outside an entry is ignored",
         "<P><HostName>Stray</HostName><HostAddress>stray.example</HostAddress>" + hostEntry("", "in.example") +
             "</P>",
         {{"in.example", "in.example", 443, "", ""}}},
        {"a value is the text after the last tag inside it",
         profileXML("<HostEntry><HostAddress>old.example<Note/>new.example</HostAddress></HostEntry>"),
         {{"new.example", "new.example", 443, "", ""}}},
        {"CDATA content is not text",
         profileXML("<HostEntry><HostName>N<![CDATA[ignored]]></HostName><HostAddress><![CDATA[cdata.example]]>"
                    "</HostAddress></HostEntry>" + hostEntry("", "plain.example")),
         {{"plain.example", "plain.example", 443, "", ""}}},
        {"entities are decoded", profileXML(hostEntry("R&amp;D", "rd.example", "R&amp;D")),
         {{"R&D", "rd.example", 443, "R&D", ""}}},
        {"entries before a syntax error are kept",
         profileXML(hostEntry("First", "one.example") + "<HostEntry><HostName>Broken</HostNam></HostEntry>" +
                    hostEntry("Third", "three.example")),
         {{"First", "one.example", 443, "", ""}}},
        {"an external entity is not read",
         "<!DOCTYPE P [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]><P><HostEntry>"
         "<HostName>&secret;</HostName><HostAddress>x.example</HostAddress></HostEntry></P>",
         {{"x.example", "x.example", 443, "", ""}}},
        {"read as UTF-8 whatever the declaration says",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><P>" + hostEntry("Zürich", "zh.example") + "</P>",
         {{"Zürich", "zh.example", 443, "", ""}}},
        {"the closing tag of an enclosing entry adds nothing",
         profileXML("<HostEntry><HostEntry><HostAddress>in.example</HostAddress></HostEntry></HostEntry>"),
         {{"in.example", "in.example", 443, "", ""}}},
        {"entity references may not swell the text past a few times the file",
         "<!DOCTYPE P [<!ENTITY a \"" + std::string(64, 'a') + "\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><P>" +
             hostEntry("Before", "before.example") + hostEntry("&c;&c;&c;&c;&c;", "swollen.example") + "</P>",
         {{"Before", "before.example", 443, "", ""}}},
        {"not XML at all", "HostEntry vpn.example", {}},
        {"an entity expansion bomb is refused",
         "<!DOCTYPE P [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
         "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
         "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]><P>" +
             hostEntry("Before", "before.example") + "<HostEntry><HostName>&g;</HostName>"
             "<HostAddress>bomb.example</HostAddress></HostEntry></P>",
         {{"Before", "before.example", 443, "", ""}}},
    };
    // Each case compares the whole list, so both the order and the absence of dropped entries are
    // checked.
    for (const auto& c : cases) EXPECT_EQ(parseHostEntries(c.xml), c.expected) << c.what;
}

TEST(SystemImportParse, Preferences) {
    auto values = parsePreferences(
        "<AnyConnectPreferences><DefaultUser> jo </DefaultUser><DefaultUser>later</DefaultUser>"
        "<p:DefaultGroup xmlns:p=\"urn:p\">Staff</p:DefaultGroup><DefaultHostName>\n</DefaultHostName>"
        "<ControllablePreferences><Deep><DefaultHostAddress>gw.example</DefaultHostAddress></Deep>"
        "</ControllablePreferences></AnyConnectPreferences>");
    // The first non-blank value of each element name is kept, trimmed, so the later DefaultUser
    // does not replace jo. The blank DefaultHostName leaves no entry, a namespace prefix is
    // dropped from the key, and depth does not matter.
    std::map<std::string, std::string> expected = {
        {"DefaultUser", "jo"}, {"DefaultGroup", "Staff"}, {"DefaultHostAddress", "gw.example"}};
    // In the second check the syntax error is the </a> that arrives while c is still open, so y is
    // lost along with everything after it.
    EXPECT_EQ(values, expected);
    // Values before a syntax error count, none after it.
    EXPECT_EQ(parsePreferences("<a><b>x</b><c>y</a><d>z</d>"), (std::map<std::string, std::string>{{"b", "x"}}));
}

// ---- single paths ---------------------------------------------------------------------------

TEST(SystemImportScan, PreferenceFiles) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<Candidate> candidates;
        Kind kind;
    };
    // The host name is used unless it is blank, then the host address. The group comes from
    // DefaultGroup, then DefaultUserGroup, then the path of the address, and the user from
    // DefaultUser. Malformed XML counts as a file without connections, while bytes that are not
    // UTF-8 make the file unreadable with code 0.
    const Case cases[] = {
        {"host name with user and group",
         preferencesXML("<DefaultUser>jo</DefaultUser><DefaultHostName>vpn.example:8443</DefaultHostName>"
                        "<DefaultGroup>Staff</DefaultGroup>"),
         {{"vpn.example", "vpn.example", 8443, "Staff", "jo"}}, Kind::found(1)},
        {"empty host name falls back to the address; user group serves for the group",
         preferencesXML("<DefaultHostName> </DefaultHostName><DefaultHostAddress>gw.example</DefaultHostAddress>"
                        "<DefaultUserGroup>Eng</DefaultUserGroup>"),
         {{"gw.example", "gw.example", 443, "Eng", ""}}, Kind::found(1)},
        {"group wins over user group, which wins over the path",
         preferencesXML("<DefaultHostName>https://gw.example/Path</DefaultHostName>"
                        "<DefaultUserGroup>UG</DefaultUserGroup><DefaultGroup>G</DefaultGroup>"),
         {{"gw.example", "gw.example", 443, "G", ""}}, Kind::found(1)},
        {"path as the group", preferencesXML("<DefaultHostName>https://gw.example/Path/x</DefaultHostName>"),
         {{"gw.example", "gw.example", 443, "Path", ""}}, Kind::found(1)},
        {"no address", preferencesXML("<DefaultUser>jo</DefaultUser>"), {}, Kind::nothingUsable()},
        {"address without a host", preferencesXML("<DefaultHostName>:443</DefaultHostName>"), {},
         Kind::nothingUsable()},
        {"malformed XML", "<<<", {}, Kind::nothingUsable()},
        {"not UTF-8", preferencesXML("<DefaultHostName>gw\xff.example</DefaultHostName>"), {}, Kind::unreadable(0)},
    };
    TempTree tree;
    for (const auto& c : cases) {
        // Each case rewrites the same file, and the expected outcome carries that path.
        std::string path = tree.file("home/.anyconnect", c.content);
        PathScan got = scanPreferenceFile(path);
        EXPECT_EQ(got.candidates, c.candidates) << c.what;
        EXPECT_EQ(got.outcome, (PathOutcome{path, c.kind})) << c.what;
    }
    // A missing path and a path below a regular file both count as not present, while a folder in
    // the file's place is unreadable with EISDIR.
    EXPECT_EQ(scanPreferenceFile(tree.path("home/missing")).outcome.kind, Kind::notPresent());
    EXPECT_EQ(scanPreferenceFile(tree.file("home/f", "x") + "/below").outcome.kind, Kind::notPresent());
    EXPECT_EQ(scanPreferenceFile(tree.dir("home/a-folder")).outcome.kind, Kind::unreadable(EISDIR));
}

TEST(SystemImportScan, ProfileDirectories) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::vector<std::string> hosts;
        Kind kind;
    };
    const std::string good = profileXML(hostEntry("A", "a.example"));
    const std::string empty = profileXML("");
    // Only names ending in .xml, in any case, are read, in the byte order of their names, so
    // OFFICE.XML comes before b.Xml. found counts the candidates over all files. One good file
    // outweighs a broken one, but a broken file among nothing usable makes the folder unreadable
    // with code 0.
    const Case cases[] = {
        {"empty folder", {}, {}, Kind::nothingUsable()},
        {"no XML files", {{"notes.txt", good}, {"xml", good}, {"a.xml.bak", good}}, {}, Kind::nothingUsable()},
        {"extension in capitals is read", {{"OFFICE.XML", good}, {"b.Xml", profileXML(hostEntry("B", "b.example"))}},
         {"a.example", "b.example"}, Kind::found(2)},
        {"files in name order",
         {{"z.xml", profileXML(hostEntry("Z", "z.example"))}, {"m.xml", profileXML(hostEntry("M", "m.example"))}},
         {"m.example", "z.example"}, Kind::found(2)},
        {"undecodable file and nothing else", {{"a.xml", "<P>\xc3\x28</P>"}, {"b.xml", empty}}, {},
         Kind::unreadable(0)},
        {"a good file outweighs a broken one", {{"a.xml", "\xff"}, {"b.xml", good}}, {"a.example"}, Kind::found(1)},
        {"malformed XML is a file without connections", {{"a.xml", "<P><HostEntry>"}}, {}, Kind::nothingUsable()},
    };
    TempTree tree;
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder p0, p1 and so on; file() takes a path relative to the
        // base, so the folder's name goes in front of each file name.
        std::string dir = tree.dir("p" + std::to_string(n++));
        for (const auto& [name, content] : c.files) tree.file(fs::path(dir).filename().string() + "/" + name, content);
        PathScan got = scanProfileDirectory(dir);
        std::vector<std::string> hosts;
        for (const auto& candidate : got.candidates) hosts.push_back(candidate.host);
        EXPECT_EQ(hosts, c.hosts) << c.what;
        EXPECT_EQ(got.outcome, (PathOutcome{dir, c.kind})) << c.what;
    }
    // The first failure is kept: a folder posing as an XML file, then an undecodable one.
    tree.dir("q/0.xml");
    tree.file("q/1.xml", "\xff");
    EXPECT_EQ(scanProfileDirectory(tree.path("q")).outcome.kind, Kind::unreadable(EISDIR));
    EXPECT_EQ(scanProfileDirectory(tree.path("missing")).outcome.kind, Kind::notPresent());
    // A regular file in the folder's place is reported as not present.
    EXPECT_EQ(scanProfileDirectory(tree.file("plain", good)).outcome.kind, Kind::notPresent());
}

TEST(SystemImportScan, PipeNamedLikeAProfileDoesNotStall) {
    TempTree tree;
    tree.dir("p");
    // Opening a FIFO for reading blocks until a writer appears, so the check is that the scan
    // finishes at all, with b.xml found and the pipe not counted as a failure.
    ASSERT_EQ(::mkfifo(tree.path("p/a.xml").c_str(), 0644), 0);
    tree.file("p/b.xml", profileXML(hostEntry("B", "b.example")));
    EXPECT_EQ(scanProfileDirectory(tree.path("p")).outcome.kind, Kind::found(1));
}

TEST(SystemImportScan, ClassifyReadError) {
    struct Case {
        std::error_code error;
        Kind kind;
    };
    // EACCES in either category means file permissions and EPERM means privacy settings; any other
    // system code is kept. Decoding and stream errors carry no system code and become unreadable
    // with code 0.
    const Case cases[] = {
        {{EACCES, std::system_category()}, Kind::deniedByFilePermissions()},
        {{EACCES, std::generic_category()}, Kind::deniedByFilePermissions()},
        {{EPERM, std::system_category()}, Kind::deniedByPrivacy()},
        {{EIO, std::system_category()}, Kind::unreadable(EIO)},
        {{1, textDecodingCategory()}, Kind::unreadable(0)},
        {std::make_error_code(std::io_errc::stream), Kind::unreadable(0)},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyReadError(c.error), c.kind) << c.error.message();
}

TEST(SystemImportScan, ReportLines) {
    EXPECT_EQ(reportLines({}), "");
    // Lines are joined by newlines with none after the last, an empty list gives an empty string,
    // and an unreadable code is shown with the system's message for it.
    EXPECT_EQ(reportLines({{"/a", Kind::unreadable(0)},
                           {"/b", Kind::unreadable(EIO)},
                           {"/c", Kind::found(12)},
                           {"/d", Kind::notPresent()},
                           {"/e", Kind::deniedByFilePermissions()},
                           {"/f", Kind::deniedByPrivacy()},
                           {"/g", Kind::nothingUsable()}}),
              "/a: unreadable (Undefined error: 0)\n"
              "/b: unreadable (Input/output error)\n"
              "/c: found 12\n"
              "/d: not present\n"
              "/e: permission denied (administrator only)\n"
              "/f: blocked by privacy settings\n"
              "/g: readable, no connection in it");
}

// ---- the plain search -----------------------------------------------------------------------

TEST(SystemImportScan, NothingThere) {
    TempTree tree;
    log::Capture capture;
    Locations at = tree.locations();
    ScanReport report = scan(at);
    // The seven paths in scan order: the two profile folders, then the user's preference file and
    // the two preference files under home, then the two global files under root.
    std::string lines = tree.path() + "/root/opt/cisco/secureclient/vpn/profile: not present\n" + tree.path() +
                        "/root/opt/cisco/anyconnect/profile: not present\n" + tree.path() +
                        "/home/.anyconnect: not present\n" + tree.path() +
                        "/home/.cisco/secureclient/vpn/preferences.xml: not present\n" + tree.path() +
                        "/home/.cisco/anyconnect/preferences.xml: not present\n" + tree.path() +
                        "/root/opt/cisco/secureclient/vpn/.anyconnect_global: not present\n" + tree.path() +
                        "/root/opt/cisco/anyconnect/.anyconnect_global: not present";
    EXPECT_EQ(reportLines(report.outcomes), lines);
    EXPECT_TRUE(report.candidates.empty());
    EXPECT_FALSE(report.clientInstalled);
    EXPECT_FALSE(report.adminCancelled);
    // The whole summary is one log line: the candidate count and install flag, then the report
    // lines.
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.SystemImport"),
              std::vector<std::string>{"scan: 0 candidate(s), clientInstalled=false\n" + lines});
}

TEST(SystemImportScan, ProfilesAndPreferencesTogether) {
    TempTree tree;
    // Two files naming the same gateway: both count for the folder, the first by name is kept.
    tree.file(std::string(kDir1) + "/b.xml", profileXML(hostEntry("Second", "VPN.corp", "sales")));
    tree.file(std::string(kDir1) + "/a.xml", profileXML(hostEntry("First", "vpn.corp:8443/Sales")));
    tree.file(std::string(kDir2) + "/other.xml", profileXML(hostEntry("Lab", "lab.corp")));
    // The user's preferences name the first gateway again, with a user name.
    tree.file("home/.anyconnect", preferencesXML("<DefaultUser>jo</DefaultUser><DefaultHostName>vpn.corp"
                                                 "</DefaultHostName><DefaultGroup>SALES</DefaultGroup>"));
    // This file names the same gateway with another user, and the user name from the home
    // preference file, read earlier, is the one kept.
    tree.file("home/.cisco/anyconnect/preferences.xml",
              preferencesXML("<DefaultUser>someone-else</DefaultUser><DefaultHostName>vpn.corp</DefaultHostName>"
                             "<DefaultGroup>Sales</DefaultGroup>"));
    tree.file("root/opt/cisco/anyconnect/.anyconnect_global",
              preferencesXML("<DefaultHostName>global.corp</DefaultHostName>"));
    tree.file("home/.cisco/secureclient/vpn/preferences.xml", "<AnyConnectPreferences/>");

    ScanReport report = scan(tree.locations());
    std::vector<Candidate> expected = {
        {"First", "vpn.corp", 8443, "Sales", "jo"},
        {"Lab", "lab.corp", 443, "", ""},
        {"global.corp", "global.corp", 443, "", ""},
    };
    EXPECT_EQ(report.candidates, expected);
    std::vector<Kind> kinds;
    for (const auto& o : report.outcomes) kinds.push_back(o.kind);
    // The counts are per path and taken before duplicates merge, so the first folder shows 2
    // although only one of its candidates remains; the bare preferences element reads as nothing
    // usable.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::found(2), Kind::found(1), Kind::found(1), Kind::nothingUsable(),
                                        Kind::found(1), Kind::notPresent(), Kind::found(1)}));
    // The profile folders under root also mark the client as installed.
    EXPECT_TRUE(report.clientInstalled);
}

TEST(SystemImportScan, InstalledMarkers) {
    // Any one of these paths under root marks the client as installed, whether it is a file or a
    // folder; another folder beside them does not.
    const char* markers[] = {"root/opt/cisco/secureclient", "root/opt/cisco/anyconnect",
                             "root/Applications/Cisco/Cisco Secure Client.app",
                             "root/Applications/Cisco/Cisco AnyConnect Secure Mobility Client.app"};
    for (const char* marker : markers) {
        TempTree tree;
        tree.file(marker, "");  // a file counts as much as a folder
        EXPECT_TRUE(isClientInstalled(tree.locations())) << marker;
    }
    TempTree tree;
    tree.dir("root/opt/cisco/other");
    EXPECT_FALSE(isClientInstalled(tree.locations()));
}

// Runs `body` as an unprivileged user, since root reads past any file mode. Returns what it
// printed, or absent (with the reason in `skip`) when privileges cannot be dropped here.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& body, std::string& skip) {
    // Without root, file modes are already enforced, so the body runs in this process.
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) {
        skip = "no pipe";
        return std::nullopt;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Supplementary groups go first, then the group ids, then the user ids, since after the
        // root user id is given up the group ids could no longer be changed. Setting real,
        // effective and saved ids alike leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        std::string out = body();
        // A short write ends the child with code 4, which the parent reports as a failed child.
        if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has already closed its copy of the write end, so the read loop sees end of file
    // once the child exits.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Code 3 means the system refused the switch, so the test is skipped rather than failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        skip = "cannot switch to user 65534 to see file modes enforced";
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        skip = "unprivileged child failed";
        return std::nullopt;
    }
    return out;
}

TEST(SystemImportScan, PermissionDenied) {
    TempTree tree;
    // First XML file unreadable, the other holds no connection.
    tree.file(std::string(kDir1) + "/a.xml", profileXML(hostEntry("A", "a.example")), 0000);
    // The denied a.xml decides the folder's outcome even though b.xml is readable and empty.
    tree.file(std::string(kDir1) + "/b.xml", profileXML(""));
    // A folder that can be entered but not listed.
    tree.file(std::string(kDir2) + "/c.xml", profileXML(hostEntry("C", "c.example")));
    // 0311 gives no class read permission, so the folder can be entered but not listed.
    tree.dir(kDir2, 0311);
    tree.file("home/.anyconnect", preferencesXML("<DefaultHostName>p.example</DefaultHostName>"), 0000);
    // Behind a folder that cannot be entered, whether a preference file is there cannot be told:
    // nothing can be found there, and the administrator's read would not look either.
    tree.file("home/.cisco/secureclient/vpn/preferences.xml", preferencesXML(""));
    // 0600 gives no class search permission, so nothing below this folder can even be looked up.
    tree.dir("home/.cisco", 0600);
    Locations at = tree.locations();

    std::string skip;
    auto got = runUnprivileged([&] { return reportLines(scan(at).outcomes); }, skip);
    // GTEST_SKIP ends the test here when privileges could not be dropped.
    if (!got) GTEST_SKIP() << skip;
    EXPECT_EQ(*got, tree.path(kDir1) + ": permission denied (administrator only)\n" + tree.path(kDir2) +
                        ": permission denied (administrator only)\n" + tree.path("home/.anyconnect") +
                        ": permission denied (administrator only)\n" +
                        tree.path("home/.cisco/secureclient/vpn/preferences.xml") + ": not present\n" +
                        tree.path("home/.cisco/anyconnect/preferences.xml") + ": not present\n" +
                        tree.path("root/opt/cisco/secureclient/vpn/.anyconnect_global") + ": not present\n" +
                        tree.path("root/opt/cisco/anyconnect/.anyconnect_global") + ": not present");
}

// ---- making profiles ------------------------------------------------------------------------

VPNProfile existing(ProviderType provider, const std::string& host, const std::string& group) {
    // Only provider, host and group are set; everything else keeps VPNProfile's defaults.
    VPNProfile p;
    p.provider = provider;
    SSLVPNFamilyConfig c;
    c.host = host;
    c.group = group;
    p.config = c;
    return p;
}

TEST(SystemImportProfiles, MakeProfiles) {
    VPNProfile wireGuardShaped;
    wireGuardShaped.provider = ProviderType::anyConnect;
    // The provider matches, but the config is not the SSL-VPN kind, so this profile covers no
    // candidate.
    wireGuardShaped.config = WireGuardConfig{};
    const std::vector<VPNProfile> profiles = {
        existing(ProviderType::anyConnect, "VPN.Corp", "sales"),
        existing(ProviderType::anyConnect, "eu.corp", "VERTRIEB-ÖST"),
        existing(ProviderType::fortinet, "forti.corp", ""),
        existing(ProviderType::globalProtect, "gp.corp", "x"),
        wireGuardShaped,
    };
    // A candidate is covered by an existing profile of the same provider with the same host and
    // group, compared without case even beyond ASCII. Port and user name play no part, and the
    // other providers' profiles here cover nothing.
    const std::vector<Candidate> candidates = {
        {"Sales", "vpn.corp", 8443, "Sales", "jo"},         // covered, case aside
        {"EU", "EU.corp", 443, "vertrieb-öst", ""},          // covered, case aside beyond ASCII
        {"Forti twin", "forti.corp", 10443, "", "ann"},      // a Fortinet profile does not count
        {"", "gp.corp", 443, "x", ""},                       // nor a GlobalProtect one; no name
        {"Other group", "vpn.corp", 443, "Engineering", ""}, // same host, other group
        {"Blank", "", 443, "", ""},                          // wireguard payload covers nothing
    };
    auto made = makeProfiles(candidates, profiles);
    // The first two candidates are covered, so four profiles are made, in candidate order.
    ASSERT_EQ(made.size(), 4u);
    const char* names[] = {"Forti twin", "gp.corp", "Other group", "Blank"};
    std::set<UUID> ids;
    for (size_t i = 0; i < made.size(); ++i) {
        // i + 2 skips the two covered candidates, since the rest are made in their given order.
        const Candidate& c = candidates[i + 2];
        // The empty name of the gp.corp candidate falls back to its host.
        EXPECT_EQ(made[i].name, names[i]);
        EXPECT_EQ(made[i].provider, ProviderType::anyConnect);
        EXPECT_TRUE(made[i].scriptedCommands.empty());
        SSLVPNFamilyConfig expected;
        expected.host = c.host;
        expected.port = c.port;
        expected.username = c.username;
        expected.group = c.group;
        // Each made profile copies host, port, user name and group and turns partialEnabled on.
        expected.partialEnabled = true;
        ASSERT_NE(made[i].config.sslVPN(), nullptr);
        EXPECT_EQ(*made[i].config.sslVPN(), expected) << names[i];
        ids.insert(made[i].id);
        // Ids must differ from one another and from every existing profile.
        for (const auto& p : profiles) EXPECT_NE(made[i].id, p.id);
    }
    EXPECT_EQ(ids.size(), made.size());
    EXPECT_TRUE(makeProfiles({}, profiles).empty());
}

// ---- the elevated search --------------------------------------------------------------------

// A tar member as the privileged side would write it.
std::string tarMember(const std::string& name, const std::string& data, char type = '0',
                      const std::string& link = {}) {
    std::string header(512, '\0');
    header.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    // Writes value as width - 1 zero-padded octal digits, leaving the field's last byte as the NUL
    // it started with; a size of 1000 in the 12-byte field becomes 00000001750.
    auto octal = [&](size_t offset, size_t width, uint64_t value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1),
                      static_cast<unsigned long long>(value));
        header.replace(offset, width - 1, buffer);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    // Only regular files and long-name members carry data here, so only they get a size.
    octal(124, 12, type == '0' || type == 'L' ? data.size() : 0);
    octal(136, 12, 0);
    header[156] = type;
    header.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, std::min<size_t>(link.size(), 100)));
    // The GNU form of the ustar magic, with its two-space version.
    header.replace(257, 8, std::string("ustar  \0", 8));
    // The checksum is the sum of all 512 header bytes with its own field read as eight spaces; it
    // is written as six octal digits and a NUL, leaving the eighth byte a space.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    header.replace(148, 7, std::string(check, 6) + '\0');
    std::string body = (type == '0' || type == 'L') ? data : std::string();
    // The body is padded to whole 512-byte blocks, so 1000 bytes of data take 1024.
    body.resize((body.size() + 511) / 512 * 512, '\0');
    return header + body;
}
// Two zero blocks mark the end of an archive.
const std::string tarEnd(1024, '\0');

// Stands in for the privileged side. run() records each command line and returns the canned
// result. When given a staging parent, it also lists that folder and the permission bits of each
// entry at the moment of the call, while the staging folder is expected to exist.
class FakeRunner : public PrivilegedRunner {
public:
    explicit FakeRunner(PrivilegedRunResult result, std::string stagingParent = {})
        : result_(std::move(result)), stagingParent_(std::move(stagingParent)) {}

    PrivilegedRunResult run(const std::string& commandLine) override {
        commands.push_back(commandLine);
        if (!stagingParent_.empty()) {
            stagingSeen = files(stagingParent_);
            for (const auto& name : stagingSeen) {
                struct stat st;
                if (::stat((stagingParent_ + "/" + name).c_str(), &st) == 0) stagingModes.push_back(st.st_mode & 07777);
            }
        }
        return result_;
    }

    std::vector<std::string> commands;
    std::vector<std::string> stagingSeen;
    std::vector<mode_t> stagingModes;

private:
    PrivilegedRunResult result_;
    std::string stagingParent_;
};

TEST(SystemImportElevated, RunnerOutcomes) {
    // Two entries whose hosts differ only in case, so this file yields one candidate but counts 2
    // toward found.
    const std::string good = profileXML(hostEntry("A", "a.example") + hostEntry("A again", "A.EXAMPLE"));
    struct Case {
        const char* what;
        PrivilegedRunResult result;
        std::vector<std::string> hosts;
        std::optional<Kind> kind;  // absent: no outcome at all
        bool cancelled;
        std::string logLine;
    };
    // Cancelling gives no outcome at all, and a failure is unreadable with code 1. Any member with
    // an unsafe name rejects the whole stream, including good members before it. Two archives in a
    // row are both read, with the folder and symlink members skipped; found(3) counts three
    // entries that merge into two candidates. The long-name data is 12 characters, the last one a
    // NUL.
    const Case cases[] = {
        {"cancelled", PrivilegedRunResult::cancelled(), {}, std::nullopt, true,
         "elevated system import cancelled by the user"},
        {"failed", PrivilegedRunResult::failed("Not authorized"), {}, Kind::unreadable(1), false,
         "elevated system import failed: Not authorized"},
        {"nothing copied", PrivilegedRunResult::success(""), {}, Kind::nothingUsable(), false,
         "elevated scan: 0 candidate(s)"},
        {"two archives, duplicates collapse, odd members skipped",
         PrivilegedRunResult::success(tarMember("a.xml", good) + tarMember("sub.xml/", "", '5') +
                                      tarMember("link.xml", "", '2', "/etc/passwd") + tarEnd +
                                      tarMember("./b.xml", profileXML(hostEntry("B", "b.example"))) + tarEnd),
         {"a.example", "b.example"}, Kind::found(3), false, "elevated scan: 2 candidate(s)"},
        {"member escaping the folder",
         PrivilegedRunResult::success(tarMember("a.xml", good) + tarMember("../escape.xml", good) + tarEnd), {},
         Kind::unreadable(1), false, "elevated system import failed: archive member with unsafe name"},
        {"long name escaping the folder",
         PrivilegedRunResult::success(tarMember("././@LongLink", std::string("../evil.xml", 12), 'L') +
                                      tarMember("evil.xml", good) + tarEnd),
         {}, Kind::unreadable(1), false, "elevated system import failed: archive member with unsafe name"},
        {"member in a sub-folder", PrivilegedRunResult::success(tarMember("x/a.xml", good) + tarEnd), {},
         Kind::unreadable(1), false, "elevated system import failed: archive member with unsafe name"},
        {"not an archive", PrivilegedRunResult::success(std::string(512, 'x')), {}, Kind::unreadable(1), false,
         "elevated system import failed: archive header checksum mismatch"},
        {"cut short", PrivilegedRunResult::success(tarMember("a.xml", good).substr(0, 600)), {}, Kind::unreadable(1),
         false, "elevated system import failed: archive ends inside a member"},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.dir("root/opt/cisco/anyconnect");
        Locations at = tree.locations();
        // The fake runner watches the staging parent, so the staging folder can be seen while the
        // command runs.
        FakeRunner runner(c.result, at.stagingParent);
        log::Capture capture;
        ScanReport report = elevatedScan(runner, at);

        std::vector<std::string> hosts;
        for (const auto& candidate : report.candidates) hosts.push_back(candidate.host);
        EXPECT_EQ(hosts, c.hosts) << c.what;
        std::vector<PathOutcome> outcomes;
        // One outcome stands for both profile folders, with their paths joined by a comma and a
        // space.
        if (c.kind) outcomes.push_back({tree.path(kDir1) + ", " + tree.path(kDir2), *c.kind});
        EXPECT_EQ(report.outcomes, outcomes) << c.what;
        EXPECT_EQ(report.adminCancelled, c.cancelled) << c.what;
        // The folder made at the start of each case is one of the install markers, so every case
        // reports the client as installed.
        EXPECT_TRUE(report.clientInstalled) << c.what;
        EXPECT_EQ(capture.texts("com.quenbrook.tirko.SystemImport"), std::vector<std::string>{c.logLine}) << c.what;

        // While the command ran there was one private staging folder; afterwards none.
        ASSERT_EQ(runner.stagingSeen.size(), 1u) << c.what;
        EXPECT_TRUE(runner.stagingSeen[0].starts_with("tirko-sysimport-")) << runner.stagingSeen[0];
        // The prefix tirko-sysimport- is 16 characters long, so the rest must be a UUID in upper
        // case.
        EXPECT_TRUE(UUID::parse(runner.stagingSeen[0].substr(16)).has_value()) << runner.stagingSeen[0];
        EXPECT_EQ(runner.stagingSeen[0].substr(16), text::asciiUpper(runner.stagingSeen[0].substr(16)));
        EXPECT_EQ(runner.stagingModes, std::vector<mode_t>{0700}) << c.what;
        EXPECT_TRUE(files(at.stagingParent).empty()) << c.what;  // nothing escaped next to it either
    }
}

TEST(SystemImportElevated, StagingFolderNotCreatable) {
    TempTree tree;
    Locations at = tree.locations();
    // A path below a regular file cannot be created, so making the staging folder fails with
    // ENOTDIR before any command runs.
    at.stagingParent = tree.file("not-a-folder", "") + "/run";
    FakeRunner runner(PrivilegedRunResult::cancelled());
    log::Capture capture;
    ScanReport report = elevatedScan(runner, at);
    EXPECT_TRUE(runner.commands.empty());
    // Without a staging folder, the elevated search returns the same report as the plain scan.
    EXPECT_EQ(report, scan(at));
    auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "staging dir failed: Not a directory");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
}

TEST(SystemImportElevated, CommandLineQuotesEveryPath) {
    // The root holds a single quote, double quotes, a command substitution and a trailing
    // backslash; the home folder must not appear in the command at all.
    Locations at{"/tmp/it's \"here\" $(x) \\", "/home/u", "/run/user/1"};
    std::string command = elevatedCommandLine(at);
    EXPECT_EQ(command.find("/home/u"), std::string::npos);
    // Inside single quotes only the quote itself needs care: each one becomes a closing quote, a
    // backslash-escaped quote and a reopening quote, so it's turns into it'\''s.
    const std::string quotedRoot = "'/tmp/it'\\''s \"here\" $(x) \\";
    EXPECT_NE(command.find("(cd " + quotedRoot + "/opt/cisco/secureclient/vpn/profile' && exec /bin/tar"),
              std::string::npos)
        << command;
    EXPECT_NE(command.find("(cd " + quotedRoot + "/opt/cisco/anyconnect/profile' && exec /bin/tar"),
              std::string::npos)
        << command;
    // The trailing exit 0 makes the command succeed even when a folder is missing, as the bare run
    // below shows.
    EXPECT_TRUE(command.ends_with("; exit 0")) << command;
}

// The real command line, run directly (no password dialog) over fixture folders.
TEST(SystemImportElevated, RealCommandLine) {
    TempTree tree;
    Locations at = tree.locations();
    at.root = tree.dir("it's a \"root\"");  // the shell must see the path intact
    std::string dir1 = at.profileDirectories()[0];
    std::string dir2 = at.profileDirectories()[1];
    fs::create_directories(dir1);
    fs::create_directories(dir2);
    auto put = [](const std::string& path, const std::string& content) { std::ofstream(path) << content; };
    put(dir1 + "/a.xml", profileXML(hostEntry("Sales", "vpn.corp/Sales")));
    put(dir1 + "/b.xml", profileXML(hostEntry("Sales twin", "VPN.CORP", "sales")));
    put(dir1 + "/same.xml", profileXML(hostEntry("Replaced", "replaced.corp")));
    // A 120-character name exceeds the 100-byte name field of a tar header, so it has to arrive
    // through a long-name member.
    put(dir1 + "/" + std::string(120, 'n') + ".xml", profileXML(hostEntry("Long", "long.corp")));
    put(dir1 + "/notes.txt", profileXML(hostEntry("Txt", "txt.corp")));
    // Both folders hold same.xml, and only second.corp from the second folder appears in the
    // results, so the later copy replaces the earlier one.
    put(dir2 + "/same.xml", profileXML(hostEntry("Second", "second.corp")));
    put(dir2 + "/D.XML", profileXML(hostEntry("Caps", "caps.corp")));
    fs::create_directories(dir2 + "/folder.xml");
    put(tree.path("outside.xml"), profileXML(hostEntry("Linked", "linked.corp")));
    fs::create_symlink(tree.path("outside.xml"), dir2 + "/link.xml");
    ::chmod(dir1.c_str(), 0700);
    ::chmod(dir2.c_str(), 0700);

    // The shell runs the command directly, in place of an elevated runner.
    ProcessPrivilegedRunner runner({"/bin/sh", "-c"});
    log::Capture capture;
    ScanReport report = elevatedScan(runner, at);

    std::vector<std::string> hosts;
    for (const auto& candidate : report.candidates) hosts.push_back(candidate.host);
    // Hosts come in the byte order of file names: D.XML, a.xml, b.xml, link.xml, the long name,
    // then same.xml. b.xml's gateway merges into a.xml's, and the file outside the folders is read
    // through link.xml.
    EXPECT_EQ(hosts, (std::vector<std::string>{"caps.corp", "vpn.corp", "linked.corp", "long.corp", "second.corp"}));
    // found(6) counts the entries of those six files before the merge; notes.txt and folder.xml
    // add nothing.
    EXPECT_EQ(report.outcomes, (std::vector<PathOutcome>{{dir1 + ", " + dir2, Kind::found(6)}}));
    EXPECT_FALSE(report.adminCancelled);
    EXPECT_TRUE(report.clientInstalled);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.SystemImport"),
              std::vector<std::string>{"elevated scan: 5 candidate(s)"});
    EXPECT_TRUE(files(at.stagingParent).empty());

    // Neither folder there: the command still succeeds and the folders read as holding nothing.
    Locations bare = tree.locations();
    bare.root = tree.path("nothing");
    report = elevatedScan(runner, bare);
    EXPECT_EQ(report.outcomes, (std::vector<PathOutcome>{
                                   {bare.profileDirectories()[0] + ", " + bare.profileDirectories()[1],
                                    Kind::nothingUsable()}}));
    // Nothing under this bare root is an install marker.
    EXPECT_FALSE(report.clientInstalled);
    EXPECT_TRUE(files(bare.stagingParent).empty());
}

}  // namespace
}  // namespace tirko::SystemProfileImporter
