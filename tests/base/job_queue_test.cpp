// The job queue run as tasks of a loop (the deterministic mode of the shop simulator) keeps the contract of
// its worker thread: one job at a time in order, `between` before the next job after a poke and once at
// the stop, the jobs never run called cancelled; and a manual loop that is the only thread runs its tasks
// and timers on its virtual clock.

#include "base/job_queue.h"
#include "base/loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrik::test {
namespace {

TEST(JobQueueOnALoop, RunsItsJobsAsTheLoopsTasksOneAtATimeInOrder) {
    ManualLoop loop;
    std::vector<std::string> log;
    {
        JobQueue q(&loop, [&] { log.push_back("between"); });
        q.push([&] {
            log.push_back("a");
            q.push([&] { log.push_back("c"); }); // queued behind b, not run inside a
            log.push_back("a done");
        });
        q.push([&](bool cancelled) { log.push_back(cancelled ? "b cancelled" : "b"); });
        q.poke();
        EXPECT_TRUE(log.empty()) << "nothing runs before the loop does";
        loop.runPending();
        EXPECT_EQ(log, (std::vector<std::string>{"between", "a", "a done", "b", "c"}));
        q.push([&](bool cancelled) { log.push_back(cancelled ? "d cancelled" : "d"); });
        q.push([&] { log.push_back("e"); });
    }
    // Stopped before the loop ran them: the one that wants to know is told, then `between` once more.
    EXPECT_EQ(log, (std::vector<std::string>{"between", "a", "a done", "b", "c", "d cancelled", "between"}));
    EXPECT_EQ(loop.runPending(), 2); // the tasks left behind find the queue gone and do nothing
    EXPECT_EQ(log.size(), 7u);
}

TEST(JobQueueOnALoop, AFailingJobDoesNotStopTheNext) {
    ManualLoop loop;
    bool ran = false;
    JobQueue q(&loop, {});
    q.push([] { throw std::runtime_error("fails"); });
    q.push([&] { ran = true; });
    loop.runPending();
    EXPECT_TRUE(ran);
}

TEST(ManualLoopVirtual, RunsTasksThenTimersInTimeOrderUntilDone) {
    ManualLoop loop;
    std::vector<std::string> log;
    loop.postDelayed(std::chrono::milliseconds(300), [&] { log.push_back("300"); });
    loop.postDelayed(std::chrono::milliseconds(100), [&] {
        log.push_back("100");
        loop.post([&] { log.push_back("posted at 100"); });
    });
    auto cancelled = loop.postDelayed(std::chrono::milliseconds(200), [&] { log.push_back("200"); });
    cancelled.cancel();
    loop.post([&] { log.push_back("task"); });

    EXPECT_TRUE(loop.runVirtual([&] { return log.size() == 3; }, std::chrono::seconds(1)));
    EXPECT_EQ(log, (std::vector<std::string>{"task", "100", "posted at 100"}));
    EXPECT_EQ(loop.now(), std::chrono::milliseconds(100));
    // The next timer lies beyond the limit: not run, and not done.
    EXPECT_FALSE(loop.runVirtual([] { return false; }, std::chrono::milliseconds(150)));
    EXPECT_EQ(log.size(), 3u);
    // Nothing left to run once the last timer ran: not done.
    EXPECT_FALSE(loop.runVirtual([] { return false; }, std::chrono::seconds(1)));
    EXPECT_EQ(log.back(), "300");
    EXPECT_EQ(loop.now(), std::chrono::milliseconds(300));
}

} // namespace
} // namespace tavrik::test
