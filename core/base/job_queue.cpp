#include "base/job_queue.h"

#include "platform/process.h"

namespace tavrik {

JobQueue::JobQueue(Priority priority)
    : JobQueue([] {}, priority) {}

JobQueue::JobQueue(std::function<void()> between, Priority priority)
    : between_(std::move(between))
    , worker_([this, priority] { _worker(priority); }) {}

JobQueue::~JobQueue() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool JobQueue::push(Job job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_all();
    return true;
}

bool JobQueue::push(std::function<void()> job) {
    return push(Job([job = std::move(job)](bool cancelled) {
        if (!cancelled) job();
    }));
}

void JobQueue::poke() {
    {
        std::lock_guard lock(mu_);
        poked_ = true;
    }
    wake_.notify_all();
}

void JobQueue::_worker(Priority priority) {
    if (priority == Priority::background) platform::lowerThreadPriority();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return stopping_ || poked_ || !queue_.empty(); });
            if (poked_) {
                poked_ = false;
                lock.unlock();
                between_();
                continue;
            }
            if (stopping_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job(false);
        } catch (...) {
            // A job reports its own outcome; nothing escapes to stop the queue.
        }
    }
    // Jobs that never ran are told, so that no caller waits for ever.
    std::deque<Job> left;
    {
        std::lock_guard lock(mu_);
        left.swap(queue_);
    }
    for (auto& job : left) {
        try {
            job(true);
        } catch (...) {
        }
    }
    between_();
}

} // namespace tavrik
