#pragma once
// One worker thread that runs jobs in the order they were given, one at a time, each to completion;
// a failing job never blocks the next.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrik {

class JobQueue {
public:
    JobQueue();
    // Lets the running job finish and drops the jobs still waiting.
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void push(std::function<void()> job);

private:
    void _run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tavrik
