/*
 * Drives ManualLoop by hand: the first test moves its clock with advance and checks which
 * callbacks ran, the second lets a real thread post a task while runUntil waits for its effect.
 */
#include "base/loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrik {
namespace {

TEST(ManualLoop, TimersRunInTimeOrderAndCanBeCancelled) {
    ManualLoop loop;
    std::vector<int> ran;
    loop.postDelayed(std::chrono::milliseconds(300), [&] { ran.push_back(3); });
    auto cancelled = loop.postDelayed(std::chrono::milliseconds(200), [&] { ran.push_back(2); });
    loop.postDelayed(std::chrono::milliseconds(100), [&] {
        ran.push_back(1);
        loop.post([&] { ran.push_back(10); }); // a task posted by a timer runs before the next timer
    });
    cancelled.cancel();
    EXPECT_EQ(loop.pendingTimers(), 2u);
    // 299 ms stops just short of the 300 ms timer, so only the 100 ms timer and the task it posted
    // have run.
    loop.advance(std::chrono::milliseconds(299));
    EXPECT_EQ(ran, (std::vector<int>{1, 10}));
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ran, (std::vector<int>{1, 10, 3}));
    EXPECT_EQ(loop.now(), std::chrono::milliseconds(300));
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualLoop, RunUntilWaitsForAWorkerThread) {
    ManualLoop loop;
    bool done = false;
    std::thread worker([&] { loop.post([&] { done = true; }); });
    EXPECT_TRUE(loop.runUntil([&] { return done; }));
    worker.join();
    // With a condition that stays false, runUntil gives up at the 20 ms limit and returns false.
    EXPECT_FALSE(loop.runUntil([] { return false; }, std::chrono::milliseconds(20)));
}

} // namespace
} // namespace tavrik
