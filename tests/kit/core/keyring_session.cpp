/*
 * Test support for a private desktop keyring session. Environment variables tell whether the
 * session exists. The default collection is locked through the Secret Service D-Bus API and
 * unlocked through gnome-keyring's master-password call, whose secret travels in an encrypted
 * session. Items are searched and stored by running secret-tool, with attributes as arguments and
 * the secret on standard input. StoppedService freezes the process that owns the Secret Service
 * bus name, and a forked watchdog resumes it when a pipe closes, which also happens if the test
 * process dies.
 */
#include "kit/core/keyring_session.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>

// posix_spawnp passes this environment on, so secret-tool reaches the same session bus through
// DBUS_SESSION_BUS_ADDRESS.
extern char** environ;

namespace tirko::testing::keyring {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Owns a GError filled by GLib calls and frees it at scope end.
struct Error {
    GError* error = nullptr;
    ~Error() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

GDBusConnection* sessionBus() {
    Error e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
    // Records a non-fatal failure and returns null, which each caller checks before using the bus.
    if (!bus) ADD_FAILURE() << "no session bus: " << e.text();
    return bus;  // a process-wide singleton; the reference is kept on purpose
}

VariantPtr call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                GVariant* args, const char* replyType) {
    Error e;
    // NO_AUTO_START makes a missing service fail the call instead of having the bus start one. The
    // reply must match replyType, and the call gives up after 5000 ms.
    VariantPtr reply(g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, args,
                                                 G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                                 nullptr, &e.error));
    if (!reply) ADD_FAILURE() << interface << "." << method << " failed: " << e.text();
    return reply;
}

std::string defaultCollection(GDBusConnection* bus) {
    auto reply = call(bus, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                      "(o)");
    // A failed call was already reported; the empty path tells callers to skip their step.
    if (!reply) return {};
    const char* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    // "&o" borrows a pointer into the reply; the returned string is built from it before the reply
    // is freed.
    return path;
}

struct Output {
    // Stays -1 when the program could not be spawned or did not exit normally.
    int status = -1;
    std::string text;
};

// Runs a program with the given standard input and collects its standard output.
Output run(const std::vector<std::string>& argv, const std::string& input) {
    std::signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the test
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipes out of other spawned children; the dup2 onto 0 and 1 gives this
    // child its own copies.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // secret-tool lists attributes on standard error; the searches here name them instead.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that the read below sees end of file once the child
    // exits.
    close(in[0]);
    close(out[1]);
    Output result;
    if (spawned == 0) {
        size_t written = 0;
        while (written < input.size()) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            // A write error, or a child that stopped reading, ends the input early.
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    }
    // Closing the input marks its end for the child; secret-tool store reads the secret up to it.
    close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // When no child was spawned there is nothing to wait for, and status stays -1.
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

std::optional<std::string> unavailableReason() {
    const char* session = std::getenv("TIRKO_KEYRING_SESSION");
    // Needs both the session flag, set to exactly "1", and a session bus address; otherwise the
    // reason is returned so the test can skip.
    if (!session || std::strcmp(session, "1") != 0 || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return "needs the private keyring session that scripts/run-tests starts (scripts/keyring-session)";
    return std::nullopt;
}

bool sessionExpected() {
    const char* expected = std::getenv("TIRKO_KEYRING_EXPECTED");
    return expected && std::strcmp(expected, "1") == 0;
}

void lockDefaultCollection() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    std::string collection = defaultCollection(bus);
    if (collection.empty()) return;
    const char* paths[] = {collection.c_str()};
    // Lock takes an array of object paths, here holding just the default collection.
    call(bus, kServicePath, "org.freedesktop.Secret.Service", "Lock",
         g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
}

void unlockDefaultCollection() {
    const char* password = std::getenv("TIRKO_KEYRING_PASSWORD");
    if (!password) {
        ADD_FAILURE() << "TIRKO_KEYRING_PASSWORD is not set";
        return;
    }
    // The password travels in the service's encrypted session, like any secret.
    Error e;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
    if (!service) {
        ADD_FAILURE() << "no Secret Service: " << e.text();
        return;
    }
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    std::string collection = defaultCollection(bus);
    if (!collection.empty()) {
        // A length of -1 reads the password up to its terminating NUL.
        SecretValue* value = secret_value_new(password, -1, "text/plain");
        GVariant* master = secret_service_encode_dbus_secret(service, value);
        secret_value_unref(value);
        // This interface is gnome-keyring's own, outside the Secret Service API; the encoded
        // secret carries the password.
        call(bus, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
             g_variant_new("(o@(oayays))", collection.c_str(), master), "()");
    }
    // The bus came from the proxy without a new reference, so only the service is released.
    g_object_unref(service);
}

std::vector<ToolItem> searchWithTool(const std::map<std::string, std::string>& attributes) {
    std::vector<std::string> argv = {"secret-tool", "search", "--all"};
    for (const auto& [name, value] : attributes) {
        argv.push_back(name);
        argv.push_back(value);
    }
    Output output = run(argv, "");
    std::vector<ToolItem> items;
    size_t start = 0;
    // Splits the output into lines: a line starting with "[" opens a new item, and later "name =
    // value" lines fill it. For example, "[path]" followed by "secret = pw" gives one item whose
    // secret is "pw".
    while (start < output.text.size()) {
        size_t end = output.text.find('\n', start);
        if (end == std::string::npos) end = output.text.size();
        std::string line = output.text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("[")) {
            items.emplace_back();
            continue;
        }
        size_t eq = line.find(" = ");
        // Lines before the first item, or without " = ", are skipped; only secret and schema are
        // kept.
        if (items.empty() || eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 3);
        if (name == "secret")
            items.back().secret = value;
        else if (name == "schema")
            items.back().schema = value;
    }
    return items;
}

bool storeWithTool(const std::map<std::string, std::string>& attributes, const std::string& secret) {
    std::vector<std::string> argv = {"secret-tool", "store", "--label=tirko test item"};
    for (const auto& [name, value] : attributes) {
        argv.push_back(name);
        argv.push_back(value);
    }
    // The secret goes in on standard input, so it never appears in the argument list; success is
    // exit status 0.
    return run(argv, secret).status == 0;
}

StoppedService::StoppedService() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    Error e;
    // Asks the bus daemon for the process id behind the Secret Service name.
    VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                 g_variant_new("(s)", kSecrets), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error));
    if (!reply) {
        ADD_FAILURE() << "no process owns " << kSecrets << ": " << e.text();
        return;
    }
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    // Rejects pid 0, pid 1 and this process itself as the process to stop.
    if (pid <= 1 || static_cast<pid_t>(pid) == getpid()) {
        ADD_FAILURE() << "unexpected owner of " << kSecrets << ": " << pid;
        return;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // Only async-signal-safe calls in the child: the test process has threads.
    const pid_t watchdog = fork();
    // The watchdog blocks until the write end closes, either by resume or by this process's exit
    // closing its descriptors. It then sends SIGCONT, so the service does not stay stopped after
    // the test.
    if (watchdog == 0) {
        close(wake[1]);
        char byte;
        // A read interrupted by a signal is retried; end of file or any other error leaves the
        // loop.
        while (read(wake[0], &byte, 1) < 0 && errno == EINTR) {
        }
        kill(static_cast<pid_t>(pid), SIGCONT);
        _exit(0);
    }
    close(wake[0]);
    if (watchdog < 0) {
        close(wake[1]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    // The watchdog fields are stored before the stop so that resume can clean up if SIGSTOP fails.
    watchdog_ = watchdog;
    watchdogPipe_ = wake[1];
    if (kill(static_cast<pid_t>(pid), SIGSTOP) != 0) {
        ADD_FAILURE() << "SIGSTOP " << pid << ": " << std::strerror(errno);
        resume();
        return;
    }
    // pid_ is set only after a successful stop, so resume sends SIGCONT only to a service it
    // stopped.
    pid_ = static_cast<int>(pid);
}

// Each field is reset to -1 after use, so a later call, such as the destructor's, does nothing
// more.
void StoppedService::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
    if (watchdogPipe_ >= 0) close(watchdogPipe_);
    watchdogPipe_ = -1;
    // Reaps the watchdog, which exits once it sees the closed pipe and has sent its own SIGCONT.
    if (watchdog_ > 0) waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
}

StoppedService::~StoppedService() { resume(); }

void SessionTest::SetUp() {
    // A skip returns here, before the unlock, when no session is available.
    TIRKO_SKIP_WITHOUT_KEYRING();
    // Each test starts with the default collection unlocked.
    unlockDefaultCollection();
}

void SessionTest::TearDown() {
    // Unlocks again so that a test which locked the collection does not leave it locked for the
    // next one.
    if (!unavailableReason()) unlockDefaultCollection();
}

}  // namespace tirko::testing::keyring
