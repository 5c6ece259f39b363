#include "appcore/serial_worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tirko {

struct SerialWorker::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closed = false;
};

SerialWorker::SerialWorker() : queue_(std::make_shared<Queue>()) {
    std::thread([queue = queue_] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(queue->mutex);
                queue->wake.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
                if (queue->jobs.empty()) return;
                job = std::move(queue->jobs.front());
                queue->jobs.pop_front();
            }
            job();
        }
    }).detach();
}

SerialWorker::~SerialWorker() {
    // Woken under the lock: the thread, which may be the last to hold the queue and then destroys
    // its condition variable, can only take the lock once the wake-up is done with it.
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->wake.notify_one();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->jobs.push_back(std::move(job));
    }
    queue_->wake.notify_one();
}

}  // namespace tirko
