#pragma once
// One FIFO of jobs run one at a time, each to completion, on a worker thread of its own: the device jobs
// of the fiscal service, the server traffic of the synchronisation service, the update service's checks
// and downloads. A failing job never blocks the next: a job reports its own failure to its caller.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrik {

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
    void _worker(Priority priority);

    std::function<void()> between_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool poked_ = false;
    std::thread worker_;
};

} // namespace tavrik
