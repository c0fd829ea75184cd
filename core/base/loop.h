#pragma once
// How the services hand results back to the thread that owns the user interface.
//
// A service worker calls post() from its own thread; the task runs later on the loop's thread. The Qt
// layer implements Loop over its event loop. ManualLoop is the loop of tests and command-line tools: it
// runs tasks only when asked, and its timers run on a virtual clock that the caller moves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tavrik {

// A delayed task that can be cancelled; cancelling after it ran does nothing.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<bool> cancelled)
        : cancelled_(std::move(cancelled)) {}
    void cancel() {
        if (cancelled_) *cancelled_ = true;
    }
    bool active() const { return cancelled_ && !*cancelled_; }

private:
    std::shared_ptr<bool> cancelled_;
};

class Loop {
public:
    using Task = std::function<void()>;
    virtual ~Loop() = default;
    // Safe from any thread.
    virtual void post(Task task) = 0;
    // Safe on the loop's thread; the handle is used on that thread only.
    virtual TimerHandle postDelayed(std::chrono::milliseconds delay, Task task) = 0;
};

class ManualLoop final : public Loop {
public:
    void post(Task task) override;
    TimerHandle postDelayed(std::chrono::milliseconds delay, Task task) override;

    // Runs every task posted so far (and those they post); returns how many ran.
    int runPending();
    // Moves virtual time forward, running due timers in time order and the tasks they post.
    void advance(std::chrono::milliseconds by);
    // Waits (really) until a task is posted or the time-out passes, then runs what is pending, until
    // done() is true. False when the time-out passed first. For waiting on a worker thread.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // For a loop that is the only thread (a simulator's deterministic mode, where the services run their
    // jobs as its tasks): runs posted tasks one at a time and, when none is left, the next timer, moving
    // virtual time to it, until done() is true, checked before each task. False when nothing is left to
    // run, or the next timer lies more than `limit` ahead of the time it started at, first.
    bool runVirtual(const std::function<bool()>& done, std::chrono::milliseconds limit);
    std::chrono::milliseconds now() const { return now_; }
    std::size_t pendingTimers() const;

private:
    struct Timer {
        Task task;
        std::shared_ptr<bool> cancelled;
    };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::multimap<std::pair<std::chrono::milliseconds, std::uint64_t>, Timer> timers_;
    std::uint64_t seq_ = 0;
    std::chrono::milliseconds now_{0};
};

} // namespace tavrik
