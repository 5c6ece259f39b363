/*
 * Tests the managed-policy check. It covers the pure rules: which preference key reads as a
 * restriction, how the enrollment tool's output is parsed, and which explanation text comes from
 * each outcome. It also covers the probe, which reads property-list domains from a computer folder
 * and a user folder and runs an enrollment tool. PolicyFolder lays out throwaway folders and a
 * scripted tool, and probeNow drives the asynchronous probe to its result. runCommand is checked
 * on its own: a missing tool, bad output, its arguments, empty output, and a tool that outlives
 * its time limit.
 */
#include "tunnel/managed_policy.hpp"

#include "support/log.hpp"
#include "tunnel/policy_fixture.hpp"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tirko {
namespace {

using Enrollment = ManagedPolicy::Enrollment;
using testing::PolicyFolder;
using testing::xmlPlist;

// Runs one probe to completion and returns a default ProbeResult when the outcome carries no
// value.
ManagedPolicy::ProbeResult probeNow(const ManagedPolicy::Sources& sources) {
    // The probe's thread hands its result to the main thread, which must exist before it starts: a
    // hand-over with no application yet is dropped, and a fast probe would leave the wait hanging.
    testing::ensureQtApp();
    auto out = testing::track(ManagedPolicy(sources).probe());
    testing::waitFor(out);
    return out->value.value_or(ManagedPolicy::ProbeResult{});
}

// A binary property list made by the library itself.
std::string binaryPlist(const std::vector<std::pair<std::string, bool>>& entries) {
    // Builds a dictionary with a boolean for each entry plus an empty "nested" dictionary, which
    // shows up in none of the expected restrictions, and serializes it to binary with libplist.
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : entries) plist_dict_set_item(dict, key.c_str(), plist_new_bool(value));
    plist_dict_set_item(dict, "nested", plist_new_dict());
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &data, &length);
    // The buffer is copied into the string before it is freed, then the tree is freed.
    std::string out(data, length);
    std::free(data);
    plist_free(dict);
    return out;
}

// In these rows a key starting with "allow" or "Enable" restricts only when false, and one
// starting with "block" or "Restrict" only when true. The key must also carry a subject word such
// as VPN, Proxy, NetworkExtensions or Tunnel, either in the key itself or in the domain.
TEST(ManagedPolicyRules, RestrictionsNeedASubjectWordAndARestrictingPrefix) {
    struct Case {
        const char* domain;
        const char* key;
        bool value;
        bool restricts;
    };
    const Case cases[] = {
        {"com.apple.applicationaccess", "allowVPNCreation", false, true},
        {"com.apple.applicationaccess", "allowVPNCreation", true, false},
        {"com.example.camera", "allowCamera", false, false},
        {"com.example.vpn", "allowCamera", false, true},  // the subject may sit in the domain
        {"com.example", "disableVPN", true, false},       // "disable" is no listed prefix
        {"com.example", "blockProxy", true, true},
        {"com.example", "blockProxy", false, false},
        {"com.example", "EnableNetworkExtensions", false, true},
        {"com.example", "RestrictTunnel", true, true},
        {"com.example", "forceTunnel", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManagedPolicy::isRestriction(c.domain, c.key, c.value), c.restricts)
            << c.domain << " " << c.key << " = " << c.value;
    }
}

// The lines are scanned in order: a line with the case-sensitive "MDM enrollment:" marker decides
// only when a yes or no follows, after any spaces or tabs. An empty value or "pending" lets a
// later line decide, and the DEP line never does.
TEST(ManagedPolicyRules, EnrolmentIsTheFirstDecidingMarkedLine) {
    const std::pair<const char*, Enrollment> cases[] = {
        {"Enrolled via DEP: No\nMDM enrollment: No\n", Enrollment::no},
        {"MDM enrollment: Yes (User Approved)\n", Enrollment::yes},
        {"MDM enrollment:\t yes\n", Enrollment::yes},
        {"MDM enrollment:\n", Enrollment::unknown},
        {"MDM enrollment: pending\n\nMDM enrollment: No", Enrollment::no},
        {"mdm enrollment: yes\n", Enrollment::unknown},  // the marker is case-sensitive
        {"", Enrollment::unknown},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(ManagedPolicy::parseEnrollment(output), expected) << output;
    }
}

// Listed restrictions take the first row whatever the enrollment. Otherwise an enrolled Mac gets
// the enrolled text, domains alone give the managed text, and no domains give the cached-denial
// text for Enrollment::no or the can't-determine text for unknown.
TEST(ManagedPolicyRules, Explanations) {
    const std::vector<std::string> none;
    const std::vector<std::string> domains{"com.example.a", "com.example.b"};
    const std::vector<std::string> restrictions{"com.apple.applicationaccess allowVPNCreation = false",
                                                "com.example.vpn blockProxy = true"};
    const std::string managed = "This Mac has managed configuration profiles installed (com.example.a, com.example.b).";
    const std::string enrolled =
        "This Mac is enrolled in device management (MDM). The exact restriction is in a configuration profile tirko "
        "can't read without admin rights, so it can't name it here.";
    // The vector fields are references; they bind to none, domains and restrictions above, which
    // live until the end of the test.
    struct Case {
        Enrollment enrolment;
        const std::vector<std::string>& restrictions;
        const std::vector<std::string>& domains;
        std::string text;
    };
    const Case cases[] = {
        {Enrollment::no, restrictions, domains,
         "This Mac is under device management (MDM) and its profiles restrict: com.apple.applicationaccess "
         "allowVPNCreation = false, com.example.vpn blockProxy = true."},
        {Enrollment::unknown, none, none, "tirko couldn't determine whether this Mac is centrally managed."},
        {Enrollment::unknown, none, domains, managed},
        {Enrollment::yes, none, domains, enrolled},
        {Enrollment::yes, none, none, enrolled},
        {Enrollment::no, none, domains, managed},
        {Enrollment::no, none, none,
         "This Mac is not enrolled in device management, so a cached earlier denial is the more likely cause than "
         "an IT policy."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManagedPolicy::explainRestrictions(c.enrolment, c.restrictions, c.domains), c.text);
    }
}

// The computer folder is read before the user folder, and its domains come in name order. A domain
// already seen is not listed again, and a file without the .plist suffix is no domain. Broken,
// empty and array files still count as domains but give no restrictions. allowCamera restricts
// only under com.example.vpn, and a string value never restricts.
TEST(ManagedPolicyProbe, ReadsBothFoldersInOrderWithoutRepeats) {
    PolicyFolder folder;
    // The computer's copy is XML, the user's the same settings in binary form.
    folder.write(folder.computerFolder() / "com.apple.applicationaccess.plist",
                 xmlPlist("<key>allowVPNCreation</key><false/><key>allowCamera</key><false/>"
                          "<key>allowSomething</key><string>no</string>"));
    folder.write(folder.computerFolder() / "broken.plist", "<plist><dict><key>allowVPN");
    folder.write(folder.computerFolder() / "notes.txt", "not a domain");
    folder.write(folder.computerFolder() / "array.plist", "<plist><array><false/></array></plist>");
    folder.write(folder.computerFolder() / "empty.plist", "");
    folder.write(folder.userFolder() / "com.apple.applicationaccess.plist",
                 binaryPlist({{"allowVPNCreation", false}, {"allowCamera", false}}));
    folder.write(folder.userFolder() / "com.example.vpn.plist",
                 binaryPlist({{"blockProxy", true}, {"allowCamera", false}, {"disableVPN", true}}));
    // The tool answers yes, so mdmEnrolled reads yes while the restrictions are listed as well.
    folder.tool("echo 'MDM enrollment: Yes (User Approved)'");

    // Captures the probe's single log line: the domains joined by commas and the restrictions
    // joined by "; ".
    log::Capture capture;
    const auto result = probeNow(folder.sources());
    EXPECT_EQ(result.domains, (std::vector<std::string>{"array", "broken", "com.apple.applicationaccess", "empty",
                                                        "com.example.vpn"}));
    EXPECT_EQ(result.restrictions,
              (std::vector<std::string>{"com.apple.applicationaccess allowVPNCreation = false",
                                        "com.example.vpn allowCamera = false", "com.example.vpn blockProxy = true"}));
    EXPECT_TRUE(result.vpnCreationForbidden);
    EXPECT_EQ(result.mdmEnrolled, Enrollment::yes);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.ManagedPolicy"),
              (std::vector<std::string>{
                  "probe: mdm=yes domains=array,broken,com.apple.applicationaccess,empty,com.example.vpn "
                  "restrictions=com.apple.applicationaccess allowVPNCreation = false; com.example.vpn allowCamera = "
                  "false; com.example.vpn blockProxy = true"}));
}

// With no tool in the folder the enrollment stays unknown, yet the one restriction found is enough
// for the text to name it.
TEST(ManagedPolicyProbe, TheVPNCreationSettingAloneIsExplainedByName) {
    PolicyFolder folder;
    folder.write(folder.computerFolder() / "com.apple.applicationaccess.plist",
                 binaryPlist({{"allowVPNCreation", false}}));
    const auto result = probeNow(folder.sources());
    EXPECT_TRUE(result.vpnCreationForbidden);
    EXPECT_EQ(result.mdmEnrolled, Enrollment::unknown);  // no tool
    EXPECT_EQ(ManagedPolicy::explainRestrictions(result.mdmEnrolled, result.restrictions, result.domains),
              "This Mac is under device management (MDM) and its profiles restrict: com.apple.applicationaccess "
              "allowVPNCreation = false.");
}

// With neither folder written there are no domains, so the tool's "No" alone picks the
// cached-denial text.
TEST(ManagedPolicyProbe, NoFoldersAndNotEnrolled) {
    PolicyFolder folder;
    folder.tool("echo 'Enrolled via DEP: No'; echo 'MDM enrollment: No'");
    const auto result = probeNow(folder.sources());
    EXPECT_TRUE(result.domains.empty());
    EXPECT_FALSE(result.vpnCreationForbidden);
    EXPECT_EQ(result.mdmEnrolled, Enrollment::no);
    EXPECT_EQ(ManagedPolicy::explainRestrictions(result.mdmEnrolled, result.restrictions, result.domains),
              "This Mac is not enrolled in device management, so a cached earlier denial is the more likely cause "
              "than an IT policy.");
}

// Default Sources point at the system's own locations; the test skips where either one exists, so
// the probe finds nothing and nothing can be determined.
TEST(ManagedPolicyProbe, TheSystemsOwnLocationsAreAbsentHere) {
    if (std::filesystem::exists("/Library/Managed Preferences") || std::filesystem::exists("/usr/bin/profiles")) {
        GTEST_SKIP() << "this machine has managed preferences";
    }
    const auto result = probeNow(ManagedPolicy::Sources{});
    EXPECT_EQ(ManagedPolicy::explainRestrictions(result.mdmEnrolled, result.restrictions, result.domains),
              "tirko couldn't determine whether this Mac is centrally managed.");
}

// Before tool() writes a script, launching the path fails, the result is nullopt, and the launch
// error is logged under the policy category. The same path then runs each script in turn: a byte
// that is not valid UTF-8 gives nullopt, the arguments arrive as $1 to $3, standard error is left
// out, and no output gives an empty string rather than nullopt.
TEST(ManagedPolicyCommand, OutputIsUTF8TextOrNothing) {
    PolicyFolder folder;
    log::Capture capture;
    const std::string missing = folder.sources().enrollmentTool;
    EXPECT_EQ(runCommand(missing, {}, 3), std::nullopt);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.ManagedPolicy"),
              (std::vector<std::string>{missing + " failed to launch: No such file or directory"}));

    folder.tool("printf 'a\\377b'");
    EXPECT_EQ(runCommand(missing, {}, 3), std::nullopt);
    folder.tool("echo \"$1|$2|$3\"; echo hidden >&2");
    EXPECT_EQ(runCommand(missing, {"status", "-type", "enrollment"}, 3), "status|-type|enrollment\n");
    folder.tool("true");
    EXPECT_EQ(runCommand(missing, {}, 3), "");
}

// Real time: the tool outlives its limit.
TEST(SlowManagedPolicyCommand, AToolPastItsLimitIsEndedAndWhatItPrintedCounts) {
    PolicyFolder folder;
    // The sleep is a child of the script and holds the pipe too.
    folder.tool("echo 'MDM enrollment: No'; sleep 30; echo 'MDM enrollment: Yes'");
    auto sources = folder.sources();
    sources.enrollmentToolLimit = 0.5;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ManagedPolicy(sources).probeMDMEnrollment(), Enrollment::no);
    // Ended well before the sleep would have (a bound for a hang, not a speed figure).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tirko
