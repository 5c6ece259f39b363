#pragma once

// What device management may have set on this computer, read without administrator rights: the
// managed preference domains of the computer and of the current user, their Boolean settings that
// look like VPN, network-extension or proxy restrictions, whether VPN configurations are forbidden,
// and whether the computer is enrolled. Used only to explain a refusal; it changes nothing.

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

class ManagedPolicy {
public:
    enum class Enrollment { yes, no, unknown };

    struct ProbeResult {
        Enrollment mdmEnrolled = Enrollment::unknown;
        bool vpnCreationForbidden = false;
        // "<domain> <key> = true|false", no duplicates, in discovery order.
        std::vector<std::string> restrictions;
        // Domain file names without ".plist", no duplicates, in discovery order.
        std::vector<std::string> domains;
    };

    // Where the probe looks. The defaults are the system's; tests point them at fixtures.
    struct Sources {
        std::filesystem::path preferencesFolder = "/Library/Managed Preferences";
        // The user's folder is the computer folder followed by this name; empty: the login name.
        std::string userName;
        std::string enrollmentTool = "/usr/bin/profiles";
        double enrollmentToolLimit = 3;
    };

    ManagedPolicy();
    explicit ManagedPolicy(Sources sources);

    // Never fails. The work runs on a thread of its own; the caller continues on the main thread.
    QCoro::Task<ProbeResult> probe() const;

    // The blocking parts, for any thread.
    ProbeResult probeBlocking() const;
    void probeManagedPreferences(ProbeResult& result) const;
    Enrollment probeMDMEnrollment() const;

    static bool isRestriction(std::string_view domain, std::string_view key, bool value);
    // The enrolment state that the enrolment tool's output reports.
    static Enrollment parseEnrollment(std::string_view output);
    static std::string explainRestrictions(Enrollment mdmEnrolled, const std::vector<std::string>& restrictions,
                                           const std::vector<std::string>& domains);
    static std::string_view name(Enrollment enrollment);

private:
    void scanFolder(const std::filesystem::path& folder, ProbeResult& result) const;
    Sources sources_;
};

// Runs `path` with `arguments` (standard error to the null device) and returns what it printed on
// standard output, or none when it could not be launched or printed text that is not UTF-8. At the
// time limit the program (with whatever it started) is terminated; its output up to then counts.
// Blocks the calling thread.
std::optional<std::string> runCommand(const std::string& path, const std::vector<std::string>& arguments,
                                      double timeoutSeconds);

}  // namespace tirko
