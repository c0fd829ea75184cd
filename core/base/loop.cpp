/*
 * Runs posted tasks and virtual-time timers on the thread that calls the run methods. Tasks queue
 * in posting order; timers sit in a map sorted by due time. One mutex guards both, and it is
 * released before a task is called, so a task may itself post or set timers.
 */
#include "base/loop.h"

namespace tavrik {

void ManualLoop::post(Task task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

TimerHandle ManualLoop::postDelayed(std::chrono::milliseconds delay, Task task) {
    auto cancelled = std::make_shared<bool>(false);
    std::lock_guard lock(mu_);
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    // The sequence number keeps timers due at the same moment in the order they were set: two due
    // at 50 ms are keyed (50, 0) and (50, 1).
    timers_.emplace(std::make_pair(now_ + delay, seq_++), Timer{std::move(task), cancelled});
    return TimerHandle(cancelled);
}

int ManualLoop::runPending() {
    int ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

void ManualLoop::advance(std::chrono::milliseconds by) {
    std::chrono::milliseconds target;
    {
        std::lock_guard lock(mu_);
        target = now_ + by;
    }
    runPending();
    for (;;) {
        Timer timer;
        {
            std::lock_guard lock(mu_);
            auto it = timers_.begin();
            // The first timer is looked up afresh each round, so one set by a task still runs in
            // this call if due by target: in advance(100) from 0, a timer at 30 may set another
            // for 80.
            if (it == timers_.end() || it->first.first > target) {
                now_ = target;
                break;
            }
            now_ = it->first.first;
            timer = std::move(it->second);
            timers_.erase(it);
        }
        if (!*timer.cancelled) {
            *timer.cancelled = true; // ran: the handle is no longer active
            timer.task();
        }
        runPending();
    }
    runPending();
}

bool ManualLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(mu_);
        // The predicate is tested under the lock before waiting, so a task posted since runPending
        // is not missed.
        if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return done();
    }
}

bool ManualLoop::runVirtual(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::chrono::milliseconds end;
    {
        std::lock_guard lock(mu_);
        end = now_ + limit;
    }
    for (;;) {
        if (done()) return true;
        Task task;
        {
            std::lock_guard lock(mu_);
            if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
            } else {
                auto it = timers_.begin();
                // Cancelled timers are dropped before the clock moves, so they never advance
                // virtual time here.
                while (it != timers_.end() && *it->second.cancelled)
                    it = timers_.erase(it);
                if (it == timers_.end() || it->first.first > end) return done();
                now_ = it->first.first;
                *it->second.cancelled = true; // ran: the handle is no longer active
                task = std::move(it->second.task);
                timers_.erase(it);
            }
        }
        task();
    }
}

std::size_t ManualLoop::pendingTimers() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [when, t] : timers_)
        if (!*t.cancelled) ++n;
    return n;
}

} // namespace tavrik
