#pragma once
// One FIFO of jobs run one at a time, each to completion, on a worker thread of its own: the device jobs
// of the fiscal service, the server traffic of the synchronisation service, the update service's checks
// and downloads. A failing job never blocks the next: a job reports its own failure to its caller.
//
// Given a loop instead, the queue starts no thread: each job runs as a task of that loop, one at a time and
// in order, with the same contract (the deterministic mode of a simulator, where one thread runs the whole
// core from a seed).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrik {

class Loop;

class JobQueue {
public:
    // A job is called once: with false when it runs, with true when the queue stopped before it could.
    using Job = std::function<void(bool cancelled)>;
    // background: the worker runs below the user interface's priority (server traffic, downloads).
    enum class Priority { normal, background };

    explicit JobQueue(Priority priority = Priority::normal);
    // `between` runs on the worker whenever poke() was called, before the next job, and once more after
    // the last job when the queue stops.
    explicit JobQueue(std::function<void()> between, Priority priority = Priority::normal);
    // With `loop`, the jobs (and `between`) run as its tasks instead of on a thread (the priority does not
    // apply then); none: a worker thread. The loop outlives the queue.
    JobQueue(Loop* loop, std::function<void()> between, Priority priority = Priority::normal);
    // Waits for the running job; the jobs still queued are called cancelled.
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // False when the queue is stopping: the job was not taken.
    bool push(Job job);
    // A job that is simply dropped when the queue stops before it runs.
    bool push(std::function<void()> job);
    // Asks the worker to run `between` as soon as no job runs.
    void poke();

private:
    // What the worker, or the loop's tasks, share with the queue.
    struct State {
        std::function<void()> between;
        std::mutex mu;
        std::condition_variable wake;
        std::deque<Job> queue;
        bool stopping = false;
        bool poked = false;
    };

    void _worker(Priority priority);
    // On a loop: runs `between` if poked, else the next job, if any.
    static void _step(const std::shared_ptr<State>& state);
    // The jobs never run are told; then `between` once more.
    static void _finish(State& state);

    std::shared_ptr<State> state_;
    Loop* loop_ = nullptr;
    std::thread worker_;
};

} // namespace tavrik
