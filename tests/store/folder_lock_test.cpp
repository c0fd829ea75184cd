// The data folder's lock: one holder at a time, the holder named to the next, and a lock left by a
// process that is gone taken over by the next one.

#include "platform/folder_lock.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrik {
namespace {

using platform::FolderBusy;
using platform::FolderLock;

std::string busyText(const std::filesystem::path& dir) {
    try {
        FolderLock::take(dir, "second");
    } catch (const FolderBusy& e) {
        return e.what();
    }
    return "(taken)";
}

TEST(FolderLock, OneHolderAtATimeNamedToTheNext) {
    test::TempDir dir;
    {
        auto lock = FolderLock::take(dir.path(), "TavrikCash");
        const std::string text = busyText(dir.path());
        EXPECT_EQ(
            text.rfind("касата вече работи (TavrikCash, процес " + std::to_string(::getpid()) + ", от ", 0),
            0u)
            << text;
        EXPECT_EQ(text.back(), ')');
    }
    // Released with its holder.
    auto again = FolderLock::take(dir.path(), "tavrikctl sync pull");
    EXPECT_EQ(busyText(dir.path()).rfind("касата вече работи (tavrikctl sync pull, процес ", 0), 0u);
}

TEST(FolderLock, ALockOfAProcessThatIsGoneIsTakenOver) {
    test::TempDir dir;
    // A holder that is killed without releasing anything.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = FolderLock::take(dir.path(), "TavrikCash");
        (void)!::write(ready[1], "1", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(
        busyText(dir.path()).rfind("касата вече работи (TavrikCash, процес " + std::to_string(child), 0), 0u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Its file is still there, with its name in it: it is no lock any more.
    ASSERT_TRUE(std::filesystem::exists(dir.path() / platform::kLockFileName));
    auto lock = FolderLock::take(dir.path(), "TavrikCash");
    std::ifstream in(dir.path() / platform::kLockFileName);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("TavrikCash, процес " + std::to_string(::getpid()) + ", от ", 0), 0u) << text;
}

TEST(FolderLock, AHolderThatWroteNothingOrControlBytesIsShownPlainly) {
    EXPECT_EQ(platform::detail::shownHolder(""), "друга програма");
    EXPECT_EQ(platform::detail::shownHolder("a\x01"
                                            "b\n"),
              "a b");
    EXPECT_EQ(platform::detail::shownHolder(std::string(1000, 'x')).size(), 200u);
}

} // namespace
} // namespace tavrik
