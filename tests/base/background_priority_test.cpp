// Background job queues run below the priority of the thread that serves the cashier.

#include "base/job_queue.h"

#include <gtest/gtest.h>

#include <future>

#ifdef __linux__
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tavrik {
namespace {

#ifdef __linux__
int niceOfThisThread() {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(errno, 0);
    return n;
}

TEST(BackgroundPriority, OnlyABackgroundQueueRunsItsJobsNicerThanItsCreator) {
    const int mine = niceOfThisThread();
    for (const auto& [priority, expected] :
         {std::pair{JobQueue::Priority::normal, mine},
          std::pair{JobQueue::Priority::background, std::min(mine + 10, 19)}}) {
        std::promise<int> seen;
        JobQueue queue(priority);
        queue.push([&seen] { seen.set_value(niceOfThisThread()); });
        EXPECT_EQ(seen.get_future().get(), expected);
    }
    EXPECT_EQ(niceOfThisThread(), mine); // the creating thread keeps its own
}
#endif

} // namespace
} // namespace tavrik
