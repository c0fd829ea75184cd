/*
 * Hands jobs to a single worker thread through a queue and a stop flag, both guarded by one mutex,
 * with a condition variable to wake the worker.
 */
#include "velm/job_queue.h"

namespace tavrik {

JobQueue::JobQueue()
    : thread_([this] { _run(); }) {}

JobQueue::~JobQueue() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

void JobQueue::push(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

void JobQueue::_run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Tested before front() is read, since the destructor has emptied the queue.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            // Runs unlocked, so a job can push another without deadlock.
            job();
        } catch (...) {
            // A job reports its own outcome; nothing escapes to stop the queue.
        }
    }
}

} // namespace tavrik
