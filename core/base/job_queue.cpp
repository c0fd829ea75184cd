#include "base/job_queue.h"

#include "base/loop.h"
#include "platform/process.h"

namespace tavrik {

JobQueue::JobQueue(Priority priority)
    : JobQueue([] {}, priority) {}

JobQueue::JobQueue(std::function<void()> between, Priority priority)
    : JobQueue(nullptr, std::move(between), priority) {}

JobQueue::JobQueue(Loop* loop, std::function<void()> between, Priority priority)
    : state_(std::make_shared<State>())
    , loop_(loop) {
    state_->between = between ? std::move(between) : [] {};
    if (!loop_) worker_ = std::thread([this, priority] { _worker(priority); });
}

JobQueue::~JobQueue() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.joinable()) worker_.join();
    // On a loop nothing runs now (this is its thread); the tasks still posted find the queue stopped.
    if (loop_) _finish(*state_);
}

bool JobQueue::push(Job job) {
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return false;
        state_->queue.push_back(std::move(job));
    }
    state_->wake.notify_all();
    // One task for each job: the task runs whatever comes first then, a poke or the oldest job.
    if (loop_) loop_->post([state = state_] { _step(state); });
    return true;
}

bool JobQueue::push(std::function<void()> job) {
    return push(Job([job = std::move(job)](bool cancelled) {
        if (!cancelled) job();
    }));
}

void JobQueue::poke() {
    {
        std::lock_guard lock(state_->mu);
        state_->poked = true;
    }
    state_->wake.notify_all();
    if (loop_) loop_->post([state = state_] { _step(state); });
}

void JobQueue::_step(const std::shared_ptr<State>& state) {
    Job job;
    {
        std::unique_lock lock(state->mu);
        if (state->stopping) return;
        if (state->poked) {
            state->poked = false;
            lock.unlock();
            state->between();
            return;
        }
        if (state->queue.empty()) return;
        job = std::move(state->queue.front());
        state->queue.pop_front();
    }
    try {
        job(false);
    } catch (...) {
        // A job reports its own outcome; nothing escapes to stop the queue.
    }
}

void JobQueue::_worker(Priority priority) {
    if (priority == Priority::background) platform::lowerThreadPriority();
    State& s = *state_;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(s.mu);
            s.wake.wait(lock, [&s] { return s.stopping || s.poked || !s.queue.empty(); });
            if (s.poked) {
                s.poked = false;
                lock.unlock();
                s.between();
                continue;
            }
            if (s.stopping) break;
            job = std::move(s.queue.front());
            s.queue.pop_front();
        }
        try {
            job(false);
        } catch (...) {
            // A job reports its own outcome; nothing escapes to stop the queue.
        }
    }
    _finish(s);
}

void JobQueue::_finish(State& s) {
    // Jobs that never ran are told, so that no caller waits for ever.
    std::deque<Job> left;
    {
        std::lock_guard lock(s.mu);
        left.swap(s.queue);
    }
    for (auto& job : left) {
        try {
            job(true);
        } catch (...) {
        }
    }
    s.between();
}

} // namespace tavrik
