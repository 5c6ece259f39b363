#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing::keyring {

// Tests of the real Secret Service run only inside the private session of scripts/keyring-session
// (which scripts/run-tests starts), never against a user's own keyring. Absent when the session
// is there, else the reason to skip.
std::optional<std::string> unavailableReason();
// True where the session must be there: scripts/run-tests always starts one (TIRKO_KEYRING_EXPECTED=1),
// so a keyring test that finds none there is a fault of the run, not a reason to skip.
bool sessionExpected();

// Locks the session's default collection (Service.Lock), and unlocks it again with the session's
// throwaway password. Failures are reported as test failures.
void lockDefaultCollection();
void unlockDefaultCollection();

// An item as `secret-tool search --all` shows it.
struct ToolItem {
    std::string secret;
    std::string schema;
};
// Every item whose attributes include the given ones, looked up with secret-tool.
std::vector<ToolItem> searchWithTool(const std::map<std::string, std::string>& attributes);
// Stores an item with secret-tool (the data come through its standard input).
bool storeWithTool(const std::map<std::string, std::string>& attributes, const std::string& secret);

// The session's Secret Service stopped (SIGSTOP) while this lives: it takes calls and answers none
// until it is resumed (SIGCONT) by resume() or the destructor. A watchdog process resumes it too
// when the test process dies before that, so a failed or crashed test never leaves the session's
// keyring stopped. The process is the one that owns the service's name on the session's own bus,
// found by asking that bus: never a keyring of another session.
class StoppedService {
public:
    StoppedService();  // a test failure when the service cannot be found or stopped
    ~StoppedService();
    StoppedService(const StoppedService&) = delete;
    StoppedService& operator=(const StoppedService&) = delete;

    bool stopped() const { return pid_ > 0; }
    void resume();

private:
    int pid_ = -1;
    int watchdog_ = -1;      // the watchdog's pid
    int watchdogPipe_ = -1;  // closing it (or dying) wakes the watchdog
};

// Base of the keyring suites (name them Keyring...): skips outside the private session, and
// leaves the default collection unlocked before and after each test.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace tirko::testing::keyring

// Skips the test outside the private session, or fails it where the session was expected. Returns
// either way.
#define TIRKO_SKIP_WITHOUT_KEYRING()                                                                   \
    do {                                                                                               \
        if (auto tirkoWhy = ::tirko::testing::keyring::unavailableReason()) {                          \
            if (::tirko::testing::keyring::sessionExpected())                                          \
                GTEST_FAIL() << "this test run starts a private keyring session, yet: " << *tirkoWhy; \
            GTEST_SKIP() << *tirkoWhy;                                                                 \
        }                                                                                              \
    } while (false)
