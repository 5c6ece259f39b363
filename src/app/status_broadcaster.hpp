#pragma once

// Mirrors every profile's connection state into "status.json" for other tools: after a burst of
// changes of the profiles, statuses, errors or routes in force has been quiet for 50 ms, one
// snapshot is taken on the main thread and written whole, atomically and readable only by the user
// (it names the user's gateways and routes), on a writer thread of its own. A failed write is
// logged and leaves the previous file as it was; the next change tries again.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "appcore/clock.hpp"
#include "appcore/task.hpp"
#endif

#include <nlohmann/json.hpp>

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>

namespace tirko {

class VPNManager;
struct VPNProfile;

class StatusBroadcaster : public QObject {
    Q_OBJECT

public:
    static constexpr auto debounce = std::chrono::milliseconds(50);

    // "$XDG_DATA_HOME/tirko/status.json" (~/.local/share/tirko/ without the variable).
    static std::filesystem::path standardFile();

    // Makes the file's folder (private); a failure here shows up as failed writes later.
    StatusBroadcaster(VPNManager& vpn, Clock& clock = Clock::system(), std::filesystem::path file = standardFile(),
                      QObject* parent = nullptr);
    ~StatusBroadcaster() override;

    // Follows the manager from here on and writes the first snapshot at once. Once.
    void start();

    // The snapshot of the manager's state now.
    nlohmann::json snapshot() const;
    nlohmann::json profileEntry(const VPNProfile& profile) const;

    const std::filesystem::path& file() const { return file_; }
    // Snapshots handed to the writer so far.
    int snapshotsQueued() const { return snapshotsQueued_; }
    // Waits until every queued snapshot has been written (or failed).
    void flush();

private:
    void changed();
    void writeSnapshot();

    class Writer;

    VPNManager& vpn_;
    Clock& clock_;
    std::filesystem::path file_;
    std::unique_ptr<Writer> writer_;
    bool started_ = false;
    Clock::Instant due_{};
    TaskHandle pending_;
    int snapshotsQueued_ = 0;
};

}  // namespace tirko
