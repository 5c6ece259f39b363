/*
 * Implements the tunnel platform on a desktop system: configurations live in a private JSON
 * preferences file, and each configuration's session runs a separate packet-tunnel program and
 * drives it over a local socket. SystemPlatform owns the file, the preferences and the activator;
 * SystemPreferences hands out one SystemConfiguration per id, and each configuration owns its
 * SystemSession. Every save or remove bumps the file's generation and stamps saved entries with
 * it, and a start is refused unless the stored entry still has the generation this copy last saved
 * or loaded. A session starts the program, retries its socket within a window, checks the peer's
 * uid, sends a start frame, then turns status frames into status changes and numbered frames into
 * replies; losing the socket or the process ends in disconnected.
 */
#include "tunnel_provider/system_platform.hpp"

#include "appcore/clock.hpp"
#include "appcore/config_folder.hpp"
#include "appcore/task.hpp"
#include "support/log.hpp"
#include "support/program_file.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tirko {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

auto logger() { return log::app("PacketTunnel"); }

PlatformError vpnError(int64_t code, std::string text) {
    return PlatformError(std::string(vpnErrorDomain), code, std::move(text));
}
constexpr int64_t configurationInvalid = 1;
constexpr int64_t connectionFailed = 3;
constexpr int64_t readWriteFailed = 5;

// A file of ours that could not be read or written: the text names it and the reason.
PlatformError fileError(const std::string& text) {
    // A full stop is added here, so callers pass the text without one.
    return PlatformError(std::string(vpnErrorDomain), readWriteFailed, text + ".", true);
}

// The packet-tunnel program cannot be started: which one, where it was looked for and why, in
// words that stand on their own.
std::optional<PlatformError> programUnusable(const std::string& program) {
    // No reason means the program can start, so there is nothing to report.
    auto why = whyProgramCannotStart(program);
    if (!why) return std::nullopt;
    return PlatformError(std::string(extensionErrorDomain), 4,
                         "The packet-tunnel program " + program + " " + *why + ".", true);
}

// Throws what ensurePrivateFolder reports as the platform's error.
void ensurePrivateDir(const std::string& dir) {
    if (auto error = ensurePrivateFolder(dir)) throw fileError(*error);
}

// Makes `dir` (its parent must exist) or finds it, and refuses anything but a real folder of this
// user that nobody else may enter. Returns what is wrong, or nothing.
std::optional<std::string> ownPrivateFolder(const std::string& dir) {
    // EEXIST is accepted because the folder may be there already; the lstat below then decides
    // whether what is there will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "Cannot create " + dir + ": " + std::strerror(errno);
    struct stat st{};
    // lstat does not follow links, so a symlink at dir fails S_ISDIR and is refused. Any bit in
    // 077 refuses it: mode 0750 gives 050 and is refused, 0700 gives 0 and passes.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return dir + " is not a private folder of this user";
    }
    return std::nullopt;
}

// --- the preferences file ----------------------------------------------------------------------

struct StoredConfiguration {
    std::string id;
    std::optional<TunnelProviderProtocol> protocol;
    std::optional<std::string> description;
    bool enabled = false;
    uint64_t generation = 0;  // the file's generation when this entry was last saved
};

// generation counts every save and remove of the file; each entry keeps the value of its own last
// save, so saving one entry never changes another entry's generation.
struct StoredPreferences {
    uint64_t generation = 0;
    std::vector<StoredConfiguration> configurations;

    // The pointer points into configurations and is only valid until that vector changes;
    // emplace_back may move its elements.
    StoredConfiguration* find(const std::string& id) {
        for (auto& c : configurations) {
            if (c.id == id) return &c;
        }
        return nullptr;
    }
};

json protocolToJson(const TunnelProviderProtocol& p) {
    return {{"providerBundleIdentifier", p.providerBundleIdentifier},
            {"serverAddress", p.serverAddress},
            {"providerConfiguration", p.providerConfiguration},
            {"includeAllNetworks", p.includeAllNetworks},
            {"excludeLocalNetworks", p.excludeLocalNetworks}};
}

// at() throws on a missing key and get() on a wrong type; read() catches both and treats the file
// as damaged.
TunnelProviderProtocol protocolFromJson(const json& j) {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = j.at("providerBundleIdentifier").get<std::string>();
    p.serverAddress = j.at("serverAddress").get<std::string>();
    p.providerConfiguration = j.at("providerConfiguration");
    // A null or an array here is also damage, not an empty configuration.
    if (!p.providerConfiguration.is_object()) throw std::runtime_error("providerConfiguration is not an object");
    p.includeAllNetworks = j.at("includeAllNetworks").get<bool>();
    p.excludeLocalNetworks = j.at("excludeLocalNetworks").get<bool>();
    return p;
}

class PreferencesFile {
public:
    // What saves of an earlier run left half-done goes first.
    explicit PreferencesFile(SystemTunnelPaths paths) : paths_(std::move(paths)) {
        removeInterruptedReplacements(paths_.preferencesFile());
    }

    // A damaged file is kept aside and the preferences start empty: it holds one generated record
    // and no user data, and left in place it would refuse every later load and save. A file that
    // cannot be read at all is an error that says why.
    StoredPreferences read() const {
        const std::string file = paths_.preferencesFile();
        auto contents = readWholeFile(file);
        if (const int* error = std::get_if<int>(&contents)) {
            // ENOTDIR means a component of the path is not a folder; like a missing file, it reads
            // as nothing saved.
            if (*error == ENOENT || *error == ENOTDIR) return {};  // nothing saved yet
            if (*error == EISDIR) return startOverBesideFolder();
            logger()->error("{} cannot be read: {}", file, std::strerror(*error));
            // Other errors, such as no permission, throw instead of starting empty, so a file that
            // cannot be read is never overwritten with empty preferences.
            throw fileError("Cannot read " + file + ": " + std::strerror(*error));
        }
        const std::string& text = std::get<std::string>(contents);
        StoredPreferences prefs;
        try {
            const auto j = json::parse(text);
            // Every key is required, so a file that lacks any key is set aside whole and never
            // half-read.
            prefs.generation = j.at("generation").get<uint64_t>();
            for (const auto& c : j.at("configurations")) {
                StoredConfiguration s;
                s.id = c.at("id").get<std::string>();
                // protocol and description must be present but may be null; null reads as no
                // value.
                if (!c.at("protocol").is_null()) s.protocol = protocolFromJson(c.at("protocol"));
                if (!c.at("description").is_null()) s.description = c.at("description").get<std::string>();
                s.enabled = c.at("enabled").get<bool>();
                s.generation = c.at("generation").get<uint64_t>();
                prefs.configurations.push_back(std::move(s));
            }
        } catch (const std::exception& e) {
            logger()->error("{} is unreadable: {}", file, e.what());
            auto kept = keepAsideAsUnreadable(file, text);
            const auto* aside = std::get_if<std::filesystem::path>(&kept);
            // If the damaged text cannot be kept aside, this throws before any write, so the
            // damaged file stays where it is.
            if (!aside) {
                logger()->error("{}", std::get<std::string>(kept));
                throw fileError(std::get<std::string>(kept));
            }
            // Empty preferences in its place, written through a link there as every save is: the
            // next read finds them, and the damage is kept aside once.
            write(StoredPreferences{});
            logger()->error("{} is unreadable; it is kept at {}, starting with no configurations", file,
                            aside->string());
            return {};
        }
        return prefs;
    }

    // Atomic replace: a reader sees the old file or the new one, never a part.
    void write(const StoredPreferences& prefs) const {
        // The folder is checked on every write, so the file is only written into a folder that
        // ensurePrivateFolder accepts.
        ensurePrivateDir(paths_.configDir);
        auto error = replaceFilePrivately(paths_.preferencesFile(), encode(prefs));
        // A failure that stays (a read-only disk) is logged when it starts, not at every load.
        if (error && error != lastWriteFailure_) logger()->error("{}", *error);
        lastWriteFailure_ = error;
        // It throws whether or not the failure was logged.
        if (error) throw fileError(*error);
    }

private:
    static std::string encode(const StoredPreferences& prefs) {
        json list = json::array();
        for (const auto& c : prefs.configurations) {
            list.push_back({{"id", c.id},
                            {"protocol", c.protocol ? protocolToJson(*c.protocol) : json(nullptr)},
                            {"description", c.description ? json(*c.description) : json(nullptr)},
                            {"enabled", c.enabled},
                            {"generation", c.generation}});
        }
        // Indented by two spaces, with a final newline.
        return json{{"generation", prefs.generation}, {"configurations", list}}.dump(2) + "\n";
    }

    // A folder has the file's name (someone made it, or a tool mistook the name): it is moved aside
    // whole, once, and the preferences start empty.
    StoredPreferences startOverBesideFolder() const {
        const std::string file = paths_.preferencesFile();
        // Like keepAsideAsUnreadable, this gives either the new path or the text of why it failed.
        auto moved = moveAsideAsUnreadable(file);
        if (const auto* aside = std::get_if<std::filesystem::path>(&moved)) {
            logger()->error("{} is a folder; it is moved to {}, starting with no configurations", file, aside->string());
            return {};
        }
        logger()->error("{}", std::get<std::string>(moved));
        throw fileError(std::get<std::string>(moved));
    }

    SystemTunnelPaths paths_;
    // mutable because write is const and the file is reached through SystemPlatform::file(), which
    // returns a const reference.
    mutable std::optional<std::string> lastWriteFailure_;
};

class SystemPlatform;
class SystemConfiguration;

// --- the session -------------------------------------------------------------------------------

class SystemSession final : public TunnelSession {
public:
    // Both are references: the configuration owns this session, and the platform owns the
    // preferences that hold the configurations.
    SystemSession(SystemPlatform& platform, SystemConfiguration& configuration)
        : platform_(platform), configuration_(configuration) {}
    // The program is killed and waited for, so destroying a configuration does not leave its
    // program running.
    ~SystemSession() override { shutDown(); }

    VPNStatus status() const override { return status_; }
    std::optional<PlatformError> startTunnel() override;
    void stopTunnel() override;
    std::optional<PlatformError> sendProviderMessage(const Bytes& message, ReplyHandler handler) override;

private:
    void setStatus(VPNStatus status);
    void tryConnect();
    void onConnected();
    void onReadable();
    void send(const json& frame);
    // Closes and lets go of the connection to the program, if there is one.
    void closeSocket();
    void dropConnection(const std::string& why);
    void onProcessEnded();
    void shutDown();

    SystemPlatform& platform_;
    SystemConfiguration& configuration_;
    VPNStatus status_ = VPNStatus::disconnected;
    // Set from a successful start until the program has ended; while it is set, the session counts
    // as started or stopping.
    QProcess* process_ = nullptr;
    // Present only while a connection is being tried or is open; a failed attempt resets it before
    // the next one.
    QLocalSocket* socket_ = nullptr;
    tunnelframes::Reader reader_;
    // Reply handlers by message id; they are dropped unanswered when the program ends.
    std::map<uint64_t, ReplyHandler> pending_;
    // Pre-incremented, so the first message id is 1.
    uint64_t nextID_ = 0;
    // Set by stopTunnel and cleared by each start; while set, pushed statuses are ignored and an
    // ending is not logged as unexpected.
    bool stopAsked_ = false;
    std::chrono::steady_clock::time_point connectBy_;  // the end of the connect window
};

// --- configuration -----------------------------------------------------------------------------

class SystemConfiguration final : public TunnelConfiguration {
public:
    // The session is made here and lives as long as the configuration, so connection() always
    // returns the same session.
    SystemConfiguration(SystemPlatform& platform, std::string id);

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return protocol_; }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> p) override { protocol_ = std::move(p); }
    std::optional<std::string> localizedDescription() const override { return description_; }
    void setLocalizedDescription(std::optional<std::string> text) override { description_ = std::move(text); }
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }

    QCoro::Task<> saveToPreferences() override;
    QCoro::Task<> loadFromPreferences() override;
    QCoro::Task<> removeFromPreferences() override;
    TunnelSession* connection() override { return session_.get(); }

    // Taking the stored generation makes this copy match the file again, which startRefusal
    // checks.
    void take(const StoredConfiguration& stored) {
        protocol_ = stored.protocol;
        description_ = stored.description;
        enabled_ = stored.enabled;
        generation_ = stored.generation;
    }
    // Why a start must be refused now, if it must: not in the preferences, changed there since
    // this copy was loaded (stale), no provider protocol.
    std::optional<PlatformError> startRefusal() const;
    const std::string& id() const { return id_; }

private:
    SystemPlatform& platform_;
    std::string id_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::optional<std::string> description_;
    bool enabled_ = false;
    uint64_t generation_ = 0;  // of the stored entry this copy matches; 0: never saved or loaded
    std::unique_ptr<SystemSession> session_;
};

class SystemPreferences final : public VPNPreferences {
public:
    explicit SystemPreferences(SystemPlatform& platform) : platform_(platform) {}
    QCoro::Task<std::vector<std::shared_ptr<TunnelConfiguration>>> loadAllFromPreferences() override;
    std::shared_ptr<TunnelConfiguration> makeConfiguration() override;
    // A private file write: nobody is asked.
    bool saveAsksTheUser() const override { return false; }

private:
    std::shared_ptr<SystemConfiguration> objectFor(const std::string& id);
    SystemPlatform& platform_;
    // One object per stored configuration while anyone holds it, so sessions keep their identity.
    std::map<std::string, std::weak_ptr<SystemConfiguration>> objects_;
};

class ProgramActivator final : public ExtensionActivator {
public:
    explicit ProgramActivator(const SystemPlatform& platform) : platform_(platform) {}
    void submitActivation(const std::string& identifier, std::shared_ptr<ExtensionActivationDelegate> delegate) override;

private:
    const SystemPlatform& platform_;
};

// file_ is built from paths_, so paths_ must stay declared before it; preferences_ and activator_
// only keep a reference to this platform.
class SystemPlatform final : public TunnelPlatform {
public:
    explicit SystemPlatform(SystemTunnelPaths paths)
        : paths_(std::move(paths)), file_(paths_), preferences_(*this), activator_(*this) {}

    VPNPreferences& preferences() override { return preferences_; }
    ExtensionActivator& activator() override { return activator_; }
    std::string bundlePath() const override { return QCoreApplication::applicationDirPath().toStdString(); }
    // No URL handler exists here: the URL is only logged.
    void openURL(const std::string& url) override { logger()->info("no handler here for {}", url); }

    const SystemTunnelPaths& paths() const { return paths_; }
    const PreferencesFile& file() const { return file_; }
    void notifyStatus(TunnelSession* session) { emit statusDidChange(session); }

private:
    SystemTunnelPaths paths_;
    PreferencesFile file_;
    SystemPreferences preferences_;
    ProgramActivator activator_;
};

SystemConfiguration::SystemConfiguration(SystemPlatform& platform, std::string id)
    : platform_(platform), id_(std::move(id)), session_(std::make_unique<SystemSession>(platform, *this)) {}

// The file is read again before each save, so the entries saved by other objects are kept. With
// the file at generation 4, a save gives both the file and this entry 5, and generation_ becomes
// 5.
QCoro::Task<> SystemConfiguration::saveToPreferences() {
    co_await nextTurn();
    auto prefs = platform_.file().read();
    auto* entry = prefs.find(id_);
    // A new entry starts at generation 0; the generation is set just below.
    if (!entry) entry = &prefs.configurations.emplace_back(StoredConfiguration{id_, {}, {}, false, 0});
    entry->protocol = protocol_;
    entry->description = description_;
    entry->enabled = enabled_;
    entry->generation = ++prefs.generation;
    platform_.file().write(prefs);
    // Set only once the write has succeeded; if write throws, this copy keeps its old generation
    // and a start stays refused as stale.
    generation_ = entry->generation;
}

QCoro::Task<> SystemConfiguration::loadFromPreferences() {
    co_await nextTurn();
    auto prefs = platform_.file().read();
    const auto* entry = prefs.find(id_);
    // A configuration that was never saved, or was removed, cannot be loaded.
    if (!entry) throw vpnError(configurationInvalid, "The configuration is not in the preferences.");
    take(*entry);
}

QCoro::Task<> SystemConfiguration::removeFromPreferences() {
    co_await nextTurn();
    auto prefs = platform_.file().read();
    // Removing an id that is not stored writes nothing and leaves the file's generation as it is.
    if (!prefs.find(id_)) co_return;
    std::erase_if(prefs.configurations, [this](const auto& c) { return c.id == id_; });
    ++prefs.generation;
    platform_.file().write(prefs);
    // Each saved entry gets at least 1, so 0 never matches a stored entry.
    generation_ = 0;
}

// Checks run in order: the file can be read, the entry exists, it is not stale, there is a
// protocol, it is enabled. A copy loaded at 5 becomes stale only when this same id is saved again,
// for example by another object or process, which stamps a new value on the entry.
std::optional<PlatformError> SystemConfiguration::startRefusal() const {
    StoredPreferences prefs;
    try {
        // read() handles damaged text itself; only its fileErrors, which are PlatformErrors,
        // arrive here, and they are returned as the refusal.
        prefs = platform_.file().read();
    } catch (const PlatformError& e) {
        return e;
    }
    const auto* entry = prefs.find(id_);
    if (!entry) return vpnError(configurationInvalid, "The configuration is not in the preferences.");
    if (entry->generation != generation_) {
        return vpnError(PlatformError::staleConfigurationCode, "The configuration changed since it was loaded.");
    }
    if (!protocol_) return vpnError(configurationInvalid, "The configuration has no tunnel provider.");
    if (!enabled_) return vpnError(2, "The configuration is disabled.");
    return std::nullopt;
}

// Every stored entry is returned as its shared object, refreshed from the file; an object whose id
// is no longer stored is not returned, but it lives on while someone holds it.
QCoro::Task<std::vector<std::shared_ptr<TunnelConfiguration>>> SystemPreferences::loadAllFromPreferences() {
    co_await nextTurn();
    const auto prefs = platform_.file().read();
    std::vector<std::shared_ptr<TunnelConfiguration>> all;
    for (const auto& stored : prefs.configurations) {
        auto object = objectFor(stored.id);
        object->take(stored);
        all.push_back(object);
    }
    co_return all;
}

std::shared_ptr<TunnelConfiguration> SystemPreferences::makeConfiguration() {
    // A fresh id in upper case without braces; nothing is stored until saveToPreferences.
    return objectFor(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
}

std::shared_ptr<SystemConfiguration> SystemPreferences::objectFor(const std::string& id) {
    // Dead entries are pruned on each call, so the map does not grow with objects nobody holds.
    std::erase_if(objects_, [](const auto& kv) { return kv.second.expired(); });
    // operator[] adds an empty weak_ptr for an unknown id; lock() on it gives null, and the entry
    // is filled below.
    if (auto existing = objects_[id].lock()) return existing;
    auto made = std::make_shared<SystemConfiguration>(platform_, id);
    objects_[id] = made;
    return made;
}

// Activation only checks that the program can be started; the check and the delegate call run in
// the posted function, not inside this call.
void ProgramActivator::submitActivation(const std::string& identifier,
                                        std::shared_ptr<ExtensionActivationDelegate> delegate) {
    const std::string program = platform_.paths().program;
    logger()->info("activation of {}: looking for {}", identifier, program);
    postToMain([delegate, program] {
        if (auto unusable = programUnusable(program)) {
            logger()->error("{}", unusable->description());
            delegate->didFail(*unusable);
        } else {
            delegate->didFinish(0);
        }
    });
}

// --- session -----------------------------------------------------------------------------------

void SystemSession::setStatus(VPNStatus status) {
    // Only a real change is announced, so a repeated push of the same status is silent.
    if (status == status_) return;
    status_ = status;
    platform_.notifyStatus(this);
}

std::optional<PlatformError> SystemSession::startTunnel() {
    // A second start while starting or running does nothing; a start during a stop is refused
    // until the program has ended.
    if (process_) {
        if (status_ == VPNStatus::disconnecting) return vpnError(connectionFailed, "The tunnel is still stopping.");
        return std::nullopt;  // already starting or running
    }
    // A stale copy must be loaded again before it can be started.
    if (auto refusal = configuration_.startRefusal()) return refusal;
    const auto& paths = platform_.paths();
    if (auto unusable = programUnusable(paths.program)) {
        return vpnError(configurationInvalid, unusable->description());
    }
    // The path and its terminating zero must fit in sun_path with room to spare: with Linux's 108
    // bytes, a path of 106 passes and one of 107 is refused.
    if (paths.socketPath().size() >= sizeof(sockaddr_un{}.sun_path) - 1) {
        return vpnError(configurationInvalid, "The runtime folder's path is too long for the tunnel's socket.");
    }
    // Only the /tmp fallback has a shared parent: for "/tmp/tirko-runtime-1000/tirko" the parent
    // "/tmp/tirko-runtime-1000" must be this user's and private, or the start is refused.
    if (paths.privateRuntimeParent) {
        const std::string parent = paths.runtimeDir.substr(0, paths.runtimeDir.rfind('/'));
        if (auto error = ownPrivateFolder(parent)) {
            logger()->error("{}", *error);
            return vpnError(readWriteFailed, *error);
        }
    }
    try {
        ensurePrivateDir(paths.runtimeDir);
    } catch (const PlatformError& e) {
        return e;
    }
    struct stat st{};
    // Only a leftover socket is removed; anything else at the path is left alone, and lstat does
    // not follow a link there.
    if (::lstat(paths.socketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(paths.socketPath().c_str());

    // startRefusal has already refused a configuration without a protocol, so it has a value here.
    const auto protocol = *configuration_.protocolConfiguration();
    stopAsked_ = false;
    connectBy_ = std::chrono::steady_clock::now() + packetTunnelConnectWindow;
    // A new reader for each run, so a partial frame from an earlier run cannot spoil the new
    // stream.
    reader_ = {};
    // Parented to the session, so Qt deletes it along with the session if nothing else did.
    process_ = new QProcess(this);
    auto env = QProcessEnvironment::systemEnvironment();
    // The program learns where to listen and how long the client will keep trying.
    env.insert("TIRKO_TUNNEL_SOCKET", QString::fromStdString(paths.socketPath()));
    env.insert("TIRKO_TUNNEL_CONNECT_WINDOW_MS", QString::number(packetTunnelConnectWindow.count()));
    process_->setProcessEnvironment(env);
    // The program goes with us, however we end: killed between this start and its socket it would
    // otherwise run on with no client, holding the socket path. (The signal comes when the thread
    // that started it ends: this is the main thread, which ends with us.) Async-signal-safe calls
    // only.
    process_->setChildProcessModifier([parent = ::getpid()] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // we were gone before the signal was set
    });
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // The program's own log lines join ours.
    connect(process_, &QProcess::readyReadStandardOutput, this, [this] {
        // Only whole lines are logged; a partial line waits for the next signal.
        while (process_ && process_->canReadLine()) {
            logger()->info("packet tunnel: {}", process_->readLine().trimmed().toStdString());
        }
    });
    connect(process_, &QProcess::finished, this, [this] { onProcessEnded(); });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Other errors are followed by finished, which ends the process there; FailedToStart never
        // emits finished.
        if (error == QProcess::FailedToStart) onProcessEnded();
    });
    process_->start(QString::fromStdString(paths.program), {});
    logger()->info("started the packet tunnel for {} (kill switch: {}, local networks excluded: {})",
                   protocol.serverAddress, protocol.includeAllNetworks, protocol.excludeLocalNetworks);
    // As the system does: the first change shows on the next turn.
    QTimer::singleShot(0, this, [this] {
        // Skipped if the program has ended, a stop was asked, or a pushed status came first.
        if (process_ && !stopAsked_ && status_ == VPNStatus::disconnected) setStatus(VPNStatus::connecting);
    });
    // The first attempt comes 50 ms after the start.
    QTimer::singleShot(50ms, this, [this] { tryConnect(); });
    return std::nullopt;
}

void SystemSession::tryConnect() {
    // At most one socket at a time, and none once the program has ended.
    if (!process_ || socket_) return;
    socket_ = new QLocalSocket(this);
    connect(socket_, &QLocalSocket::connected, this, [this] { onConnected(); });
    connect(socket_, &QLocalSocket::readyRead, this, [this] { onReadable(); });
    connect(socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        // Errors on an open connection are left to the disconnected handler.
        if (!socket_ || socket_->state() == QLocalSocket::ConnectedState) return;
        logger()->debug("not connected to the packet tunnel yet: {}", socket_->errorString().toStdString());
        socket_->deleteLater();
        socket_ = nullptr;
        // The program listens a moment after it starts.
        if (process_ && std::chrono::steady_clock::now() < connectBy_) {
            QTimer::singleShot(50ms, this, [this] { tryConnect(); });
        } else if (process_) {
            logger()->error("the packet tunnel never opened its socket");
            process_->kill();
        }
    });
    connect(socket_, &QLocalSocket::disconnected, this, [this] {
        // During a stop a closed socket is expected; otherwise the program is ended with it.
        if (process_ && !stopAsked_) {
            logger()->error("the packet tunnel closed its socket");
            process_->kill();
        }
    });
    // The outcome arrives through connected or errorOccurred.
    socket_->connectToServer(QString::fromStdString(platform_.paths().socketPath()));
}

void SystemSession::onConnected() {
    struct ucred peer{};
    socklen_t size = sizeof(peer);
    // The listener must run as our effective uid; a socket at that path held by another user is
    // dropped before any frame is sent.
    if (::getsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid()) {
        dropConnection("the socket's owner is uid " + std::to_string(peer.uid) + ", not us");
        return;
    }
    const auto protocol = configuration_.protocolConfiguration().value_or(TunnelProviderProtocol{});
    // Only these three fields go to the program; providerConfiguration is not sent.
    send({{"start",
           {{"serverAddress", protocol.serverAddress},
            {"includeAllNetworks", protocol.includeAllNetworks},
            {"excludeLocalNetworks", protocol.excludeLocalNetworks}}}});
    // A stop asked before the connection was open is passed on right after the start frame.
    if (stopAsked_) send({{"stop", true}});
}

void SystemSession::onReadable() {
    if (!socket_) return;
    const QByteArray data = socket_->readAll();
    // The reader gathers bytes across reads; next() gives only whole frames.
    reader_.feed(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
    try {
        while (auto frame = reader_.next()) {
            if (frame->contains("status") && (*frame)["status"].is_number_integer()) {
                // Compared at full width: narrowed to an int, 2^32 + 3 would pass for connected.
                const auto& number = (*frame)["status"];
                // A negative number becomes 0 and is refused. Only 2, 3 and 4 pass, and they are
                // cast straight to VPNStatus.
                const uint64_t value = number.is_number_unsigned() ? number.get<uint64_t>() : 0;
                if (value == 2 || value == 3 || value == 4) {
                    // After a stop the pushes are read but ignored, so the status stays
                    // disconnecting until the program ends.
                    if (!stopAsked_) setStatus(static_cast<VPNStatus>(value));
                } else {
                    throw tunnelframes::FrameError("status " + number.dump() + " is not one it may push");
                }
            } else if (frame->contains("id") && (*frame)["id"].is_number_unsigned()) {
                // extract removes the handler, so a second reply with the same id finds nothing
                // and drops the connection.
                const auto node = pending_.extract((*frame)["id"].get<uint64_t>());
                if (node.empty()) throw tunnelframes::FrameError("reply to no message");
                const auto& data = (*frame)["data"];
                std::optional<Bytes> reply;
                // Null data gives the handler no bytes; text must be base64.
                if (data.is_string()) {
                    reply = bytes::base64Decode(data.get<std::string>());
                    if (!reply) throw tunnelframes::FrameError("reply data is not base64");
                } else if (!data.is_null()) {
                    throw tunnelframes::FrameError("reply data is neither text nor null");
                }
                node.mapped()(std::move(reply));
                // A handler can lead to closeSocket; with no socket left, the frames still
                // buffered are not handled.
                if (!socket_) return;
            } else {
                throw tunnelframes::FrameError("frame of no known kind");
            }
        }
    } catch (const tunnelframes::FrameError& e) {
        // A bad frame drops the connection, and that also kills the program.
        dropConnection(e.what());
    }
}

void SystemSession::send(const json& frame) {
    // Without an open connection a frame is silently not sent; stopTunnel relies on this and falls
    // back to terminate.
    if (!socket_ || socket_->state() != QLocalSocket::ConnectedState) return;
    const Bytes out = tunnelframes::encode(frame);
    socket_->write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size()));
}

void SystemSession::closeSocket() {
    if (!socket_) return;
    // Its signals are cut first, so abort() does not run the handlers that would kill the program
    // or try again; deleteLater because this may run inside one of those handlers.
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
}

void SystemSession::dropConnection(const std::string& why) {
    logger()->error("dropped the packet tunnel's connection: {}", why);
    closeSocket();
    // Without its connection the tunnel cannot be driven: end it.
    if (process_) process_->kill();
}

void SystemSession::onProcessEnded() {
    if (!process_) return;
    if (!stopAsked_) logger()->error("the packet tunnel stopped unexpectedly");
    // As with the socket: no more signals, and deletion waits until this handler has returned.
    process_->disconnect(this);
    process_->deleteLater();
    process_ = nullptr;
    closeSocket();
    // Messages in flight get no reply.
    pending_.clear();
    // Announced once process_ and socket_ are gone, so a listener that starts again at once finds
    // the session idle.
    setStatus(VPNStatus::disconnected);
}

// One stop per run; repeated calls do nothing.
void SystemSession::stopTunnel() {
    if (!process_) return;
    if (stopAsked_) return;
    stopAsked_ = true;
    setStatus(VPNStatus::disconnecting);
    send({{"stop", true}});
    // With no connection to carry the stop frame, the program is asked to end with SIGTERM.
    if (!socket_ || socket_->state() != QLocalSocket::ConnectedState) process_->terminate();
    // A QPointer, so the kill after 3 s is skipped if the process object is already gone; a
    // program that ignores the stop for 3 s is killed.
    QPointer<QProcess> process = process_;
    QTimer::singleShot(3s, this, [process] {
        if (process) process->kill();
    });
}

std::optional<PlatformError> SystemSession::sendProviderMessage(const Bytes& message, ReplyHandler handler) {
    // Messages go only while connected; while connecting or stopping they are refused.
    if (status_ != VPNStatus::connected || !socket_) {
        return vpnError(configurationInvalid, "The tunnel is not connected.");
    }
    // base64 makes the data about a third larger and the frame adds JSON around it, so half of
    // maxFrame keeps the encoded frame under the limit.
    if (message.size() > tunnelframes::maxFrame / 2) return vpnError(configurationInvalid, "The message is too large.");
    const uint64_t id = ++nextID_;
    pending_.emplace(id, std::move(handler));
    send({{"id", id}, {"data", bytes::base64Encode(message)}});
    return std::nullopt;
}

// Called from the destructor: no handlers run any more, and the program is killed and waited for
// up to 3000 ms.
void SystemSession::shutDown() {
    if (socket_) socket_->disconnect(this);
    if (process_) {
        process_->disconnect(this);
        process_->kill();
        process_->waitForFinished(3000);
    }
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // An empty value counts as unset.
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

SystemTunnelPaths SystemTunnelPaths::fromEnvironment() {
    SystemTunnelPaths paths;
    // The program can be named in the environment; by default it sits next to the application's
    // own binary.
    paths.program = envOr("TIRKO_PACKET_TUNNEL",
                          QCoreApplication::applicationDirPath().toStdString() + "/tirko-packet-tunnel");
    paths.configDir = configFolder().string();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        paths.runtimeDir = std::string(runtime) + "/tirko";
    } else {
        // Without XDG_RUNTIME_DIR, a per-user folder under /tmp is used, for example
        // "/tmp/tirko-runtime-1000/tirko" for euid 1000; privateRuntimeParent makes startTunnel
        // check that parent.
        paths.runtimeDir = "/tmp/tirko-runtime-" + std::to_string(::geteuid()) + "/tirko";
        paths.privateRuntimeParent = true;
    }
    return paths;
}

std::unique_ptr<TunnelPlatform> makeSystemTunnelPlatform(SystemTunnelPaths paths) {
    return std::make_unique<SystemPlatform>(std::move(paths));
}

TunnelPlatform& systemTunnelPlatform() {
    // Built from the environment on the first call only; released and never deleted, so it is not
    // destroyed at exit.
    static auto* platform = makeSystemTunnelPlatform(SystemTunnelPaths::fromEnvironment()).release();  // process-long
    return *platform;
}

}  // namespace tirko
