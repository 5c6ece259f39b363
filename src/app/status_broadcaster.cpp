/*
 * Mirrors the VPN manager's profiles, statuses, errors and applied routes into a JSON file with a
 * debounce. Each manager signal moves a deadline forward, and one coroutine sleeps until the
 * deadline has passed with no further change. writeSnapshot then builds the JSON on the calling
 * thread and queues the text for the Writer. The Writer's own thread writes queued texts in order,
 * and flush waits until that queue is idle.
 */
#include "app/status_broadcaster.hpp"

#include "appcore/config_folder.hpp"
#include "manager/vpn_manager.hpp"
#include "support/log.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tirko {

namespace {

// Any value outside the listed cases falls through to "disconnected".
std::string_view statusWord(ConnectionStatus::Case status) {
    switch (status) {
    case ConnectionStatus::Case::failed: return "failed";
    case ConnectionStatus::Case::disconnected: return "disconnected";
    case ConnectionStatus::Case::connecting: return "connecting";
    case ConnectionStatus::Case::connected: return "connected";
    case ConnectionStatus::Case::disconnecting: return "disconnecting";
    case ConnectionStatus::Case::reconnecting: return "reconnecting";
    }
    return "disconnected";
}

}  // namespace

// One thread that writes the queued snapshots in order.
class StatusBroadcaster::Writer {
public:
    // thread_ is the last member, so it starts only after the mutex, queue and flags exist; run
    // uses them at once.
    explicit Writer(std::filesystem::path file) : file_(std::move(file)), thread_([this] { run(); }) {}

    // stopping_ is set under the lock, so run still writes everything queued before it returns,
    // and join waits for that.
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void push(std::string text) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(text));
        }
        wake_.notify_all();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        // writing_ covers the text that was popped and is being written outside the lock; without
        // it, flush could return while the last snapshot is still mid-write.
        idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Even when stopping, a non-empty queue keeps being written; the thread returns only
            // once the queue is empty.
            if (queue_.empty())
                return;  // stopping, and everything queued is written
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            // The disk write runs unlocked, so push on the main thread never waits for it.
            lock.unlock();
            if (auto error = replaceFilePrivately(file_, text))
                log::app("StatusBroadcaster")->error("Failed to write status.json: {}", *error);
            lock.lock();
            writing_ = false;
            idle_.notify_all();
        }
    }

    std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

std::filesystem::path StatusBroadcaster::standardFile() { return dataFolder() / "status.json"; }

StatusBroadcaster::StatusBroadcaster(VPNManager& vpn, Clock& clock, std::filesystem::path file, QObject* parent)
    : QObject(parent), vpn_(vpn), clock_(clock), file_(std::move(file)) {
    (void)ensurePrivateFolder(file_.parent_path());
    removeInterruptedReplacements(file_);
    writer_ = std::make_unique<Writer>(file_);
}

// pending_ is declared after writer_, so the debounce task is stopped and released before the
// Writer is destroyed, and the Writer's destructor then writes out what is still queued.
StatusBroadcaster::~StatusBroadcaster() { pending_.cancel(); }

void StatusBroadcaster::start() {
    // Without this guard, a second start would connect each signal again and call changed twice
    // per emission.
    if (started_)
        return;
    started_ = true;
    for (auto signal : {&VPNManager::profilesChanged, &VPNManager::statusesChanged, &VPNManager::errorsChanged,
                        &VPNManager::appliedRoutesChanged})
        connect(&vpn_, signal, this, &StatusBroadcaster::changed);
    writeSnapshot();
}

void StatusBroadcaster::changed() {
    due_ = clock_.now() + debounce;
    // A task that is still waiting picks up the moved deadline, so a new task is spawned only when
    // none is running.
    if (pending_.valid() && !pending_.isFinished())
        return;  // the waiting task sees the later deadline
    pending_ = spawn(this, [this](std::stop_token stop) -> QCoro::Task<> {
        // The deadline moves with every change; write once it has passed untouched.
        for (;;) {
            const Clock::Instant due = due_;
            const bool elapsed = co_await clock_.sleepUntil(due, stop);
            // False means the sleep ended without the deadline passing, for example on a stop
            // request; then nothing is written.
            if (!elapsed)
                co_return;
            // Example: a change at 0 ms sets due to 50 ms, and another at 30 ms moves it to 80 ms.
            // The task wakes at 50 ms, sees 80 ≠ 50, sleeps until 80 ms, and then writes once.
            if (due_ == due)
                break;
        }
        writeSnapshot();
    });
}

nlohmann::json StatusBroadcaster::profileEntry(const VPNProfile& profile) const {
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = profile.id.text();
    entry["name"] = profile.name;
    const auto status = vpn_.statuses().find(profile.id);
    // A profile with no entry in statuses is reported as disconnected.
    entry["status"] = statusWord(status == vpn_.statuses().end() ? ConnectionStatus::Case::disconnected
                                                                 : status->second.kind());
    if (auto error = vpn_.errors().find(profile.id); error != vpn_.errors().end())
        entry["error"] = error->second;
    if (auto report = vpn_.appliedRoutes().find(profile.id); report != vpn_.appliedRoutes().end()) {
        entry["appliedRoutes"] = report->second.routes;
        entry["routesSource"] = rawValue(report->second.source);
    }
    return entry;
}

nlohmann::json StatusBroadcaster::snapshot() const {
    nlohmann::json profiles = nlohmann::json::array();
    for (const VPNProfile& profile : vpn_.profiles())
        profiles.push_back(profileEntry(profile));
    // updatedAt is whole seconds of wall-clock time since the epoch, while the debounce uses
    // clock_.now().
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    // Keys come out sorted: the library keeps objects in key order.
    return nlohmann::json{{"profiles", std::move(profiles)}, {"updatedAt", seconds}};
}

void StatusBroadcaster::writeSnapshot() {
    // This counts snapshots queued, not written; flush waits for the writes.
    ++snapshotsQueued_;
    // A name that is no valid UTF-8 is written with replacement characters rather than not at all.
    writer_->push(snapshot().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void StatusBroadcaster::flush() { writer_->flush(); }

}  // namespace tirko
