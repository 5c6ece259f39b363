#pragma once

// Blocking calls that must keep their order (the secret store's): run one at a time, in the order
// posted, on a thread of their own, so that the main thread never waits for them.

#include <functional>
#include <memory>

namespace tirko {

class SerialWorker {
public:
    // Starts the thread. It is never joined: a job stuck in a service that stopped answering
    // must not hold up quitting, so the thread ends with the process (or once the worker is
    // dropped and its queue has run out).
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues the job behind those posted before it. Any thread.
    void post(std::function<void()> job);

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
};

}  // namespace tirko
