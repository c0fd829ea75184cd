// The store's disk frozen at a kill point (the shop simulator's deterministic mode, where the killed till
// lives on in the simulator's process) keeps what a killed process leaves: every commit made before the
// kill point survives (synced: WAL, synchronous=FULL), nothing after it does, whether the kill came
// between two commits or right after a commit's sync.

#include "store_faults.h"
#include "temp_dir.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

namespace tavrik::test {
namespace {

using shop::StoreDisk;

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The values of t, in order, read by a connection of its own.
std::string values(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string out;
    sqlite3_exec(
        db, "SELECT x FROM t ORDER BY x",
        [](void* o, int, char** row, char**) {
            *static_cast<std::string*>(o) += row[0];
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

TEST(StoreDiskFrozen, KeepsTheCommitsBeforeTheKillPointAndNothingAfter) {
    for (const bool atSync : {false, true}) {
        SCOPED_TRACE(atSync ? "killed right after a commit's sync" : "killed between two commits");
        TempDir dir;
        StoreDisk::install(dir.path());
        const auto file = dir.path() / "store.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x INTEGER);"
                           "INSERT INTO t VALUES (1)"),
                  SQLITE_OK);
        bool killed = false;
        if (atSync) {
            StoreDisk::endAfterSyncs(1, [&] {
                killed = true;
                StoreDisk::freeze();
            });
            // The commit whose sync is the kill point: on the disk, and told so.
            EXPECT_EQ(exec(db, "INSERT INTO t VALUES (2)"), SQLITE_OK);
            EXPECT_TRUE(killed);
        } else {
            StoreDisk::freeze();
        }
        EXPECT_TRUE(StoreDisk::frozen());
        // What the till still does after the kill point fails, and its close (a checkpoint) changes nothing.
        EXPECT_NE(exec(db, "INSERT INTO t VALUES (3)"), SQLITE_OK);
        sqlite3_close(db);
        StoreDisk::clear();
        EXPECT_FALSE(StoreDisk::frozen());
        EXPECT_EQ(values(file), atSync ? "12" : "1");
    }
}

} // namespace
} // namespace tavrik::test
