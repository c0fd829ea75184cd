// What the update service waits for besides an open receipt: a fiscal job queued or running.

#include "base/loop.h"
#include "base/result.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace tavrik::test {
namespace {

TEST(UpdateIdle, FiscalServiceHasWorkUntilItsJobsAreDone) {
    TempDir dir;
    auto db = Db::openIn(dir.path());
    ManualLoop loop;
    FiscalService fiscal(*db, loop);
    EXPECT_FALSE(fiscal.hasWork());
    // Without a device configured the jobs fail at once, but they are queued and run all the same.
    auto first = fiscal.probe();
    auto second = fiscal.dayInfo();
    EXPECT_TRUE(fiscal.hasWork());
    auto r = waitFor(loop, second, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok());
    EXPECT_TRUE(first.ready());
    EXPECT_FALSE(fiscal.hasWork());
}

} // namespace
} // namespace tavrik::test
