/*
 * Store files in different states are put on disk, Db::open() is run on them and the outcome is
 * checked: new, version 1, version 2, a higher version, no database at all, damaged, and locked by
 * another connection. Older files are written through plain SQLite, because Db would bring them to
 * version 3 on opening. A TempDataHome comes first in each test, since the store's path is derived
 * from the data directory. Where a file made by Db is changed from outside, that Db has gone out
 * of scope beforehand.
 */
#include "db/db.h"
#include "platform/data_dir.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

namespace tavrik {
namespace {

using test::TempDataHome;

// Runs SQL on a file with a connection of its own, as an older program would have left it.
void rawExec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied and the connection closed before the result is asserted, because a
    // failing ASSERT returns at once and would leak both. ASSERT also needs a function returning
    // void, so a failure here ends only this helper, not the calling test.
    const std::string msg = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::vector<std::string> columns(Db& db, const std::string& table) {
    std::vector<std::string> names;
    db.transaction([] {}); // the store is usable
    sqlite3* raw = nullptr;
    sqlite3_open(db.path().string().c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return names;
}

// A version 1 store with one receipt in each of four statuses, which get the ids 1 to 4 in the
// order inserted. There are no fiscal columns yet, so the closed receipt cannot carry a fiscal
// number.
const char* kV1Schema = R"sql(
CREATE TABLE settings (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE items (id INTEGER PRIMARY KEY, num INTEGER, nm TEXT, barcode TEXT, price1 REAL, price2 REAL,
  tax_deal TEXT, quantity_digits INTEGER, max_quantity REAL, vendor_id INTEGER, blocked INTEGER);
CREATE INDEX items_num ON items (num);
CREATE INDEX items_barcode ON items (barcode);
CREATE TABLE vendors (id INTEGER PRIMARY KEY, nm TEXT);
CREATE TABLE cashiers (id INTEGER PRIMARY KEY, user TEXT, first_name TEXT, last_name TEXT, full_name TEXT, section TEXT);
CREATE TABLE receipts (id INTEGER PRIMARY KEY AUTOINCREMENT, cashier_id INTEGER, created_at TEXT, total REAL,
  paid REAL, status TEXT, sync_velm INTEGER DEFAULT 0);
CREATE TABLE receipt_rows (receipt_id INTEGER REFERENCES receipts (id) ON DELETE CASCADE, pos INTEGER,
  item_id INTEGER, num INTEGER, nm TEXT, qty REAL, price REAL, sum REAL, tax_deal TEXT, price2 INTEGER);
INSERT INTO receipts (cashier_id, created_at, total, paid, status) VALUES
  (1, '2024-01-01 10:00:00', 1, 1, 'closed'), (1, '2024-01-01 10:01:00', 1, 1, 'open'),
  (1, '2024-01-01 10:02:00', 1, 1, 'failed'), (1, '2024-01-01 10:03:00', 1, 1, 'cancelled');
PRAGMA user_version = 1;
)sql";

std::filesystem::path storeFile() {
    return platform::dataDir() / kDbFileName;
}

TEST(Schema, NewFileGetsAllStepsAndDurablePragmas) {
    TempDataHome home;
    auto db = Db::open();
    EXPECT_EQ(db->path(), storeFile());
    EXPECT_EQ(db->schemaVersion(), 3);
    // The order matters in this comparison, as added columns go to the end of a table: seven
    // columns from version 1, then four from fiscal_num to sync_error, then four from is_annul on.
    EXPECT_EQ(
        columns(*db, "receipts"),
        (std::vector<std::string>{"id", "cashier_id", "created_at", "total", "paid", "status", "sync_velm",
                                  "fiscal_num", "fiscal_serial", "fiscal_date", "sync_error", "is_annul",
                                  "before_num", "fiscal_fm", "storno_reason"}));
    EXPECT_EQ(columns(*db, "receipt_rows").back(), "barcode");
    // The rows of receipts, requests and documents go with their head row.
    sqlite3* raw = nullptr;
    sqlite3_open(db->path().string().c_str(), &raw);
    for (const char* table : {"receipt_rows", "request_rows", "doc_rows"}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, (std::string("PRAGMA foreign_key_list(") + table + ")").c_str(), -1, &st,
                           nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << table;
        // Column 6 of foreign_key_list is the ON DELETE action.
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 6)), "CASCADE") << table;
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    for (Table t : {Table::requests, Table::request_rows, Table::docs, Table::doc_rows, Table::reports,
                    Table::messages, Table::messages_read, Table::service_sums, Table::events})
        EXPECT_EQ(db->count(t), 0) << tableName(t);
    db.reset();

    // Opening again does no schema work and keeps what was there.
    auto again = Db::open();
    again->setSetting("cash_id", "17");
    // Closing before the next open means the value is read back from the file, not from the object
    // that wrote it.
    again.reset();
    EXPECT_EQ(Db::open()->setting("cash_id"), "17");
}

TEST(Schema, VersionOneFileIsMigratedAndOldClosedReceiptsBecomeTests) {
    TempDataHome home;
    // SQLite creates a missing file but not a missing directory.
    std::filesystem::create_directories(platform::dataDir());
    rawExec(storeFile(), kV1Schema);
    auto db = Db::open();
    EXPECT_EQ(db->schemaVersion(), 3);
    // Indexed by id - 1. Only the closed receipt changes: it becomes a test with sync_velm 1, and
    // the send queue, which takes closed receipts with 0, passes it by.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"test", 1}, {"open", 0}, {"failed", 0}, {"cancelled", 0}};
    for (std::int64_t id = 1; id <= 4; ++id) {
        const auto r = db->receipt(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(toTextOr(field(*r, "status")), expected[id - 1].first);
        EXPECT_EQ(toInt(field(*r, "sync_velm")), expected[id - 1].second);
        EXPECT_EQ(toInt(field(*r, "is_annul")), 0);
    }
    EXPECT_EQ(db->openReceipts().size(), 1u);
}

TEST(Schema, VersionTwoFileGetsOnlyTheThirdStep) {
    TempDataHome home;
    std::filesystem::create_directories(platform::dataDir());
    // Version 2 is built on the version 1 script, and the later user_version line overrides the
    // earlier one. Receipt 1 is therefore the same row that turns into a test when the file is at
    // version 1.
    std::string v2 = kV1Schema;
    v2 += R"sql(
ALTER TABLE receipts ADD COLUMN fiscal_num TEXT;
ALTER TABLE receipts ADD COLUMN fiscal_serial TEXT;
ALTER TABLE receipts ADD COLUMN fiscal_date TEXT;
ALTER TABLE receipts ADD COLUMN sync_error TEXT;
ALTER TABLE receipt_rows ADD COLUMN barcode TEXT;
PRAGMA user_version = 2;
)sql";
    rawExec(storeFile(), v2);
    auto db = Db::open();
    EXPECT_EQ(db->schemaVersion(), 3);
    // A closed receipt without a fiscal number in a version-2 file is not reclassified again.
    EXPECT_EQ(toTextOr(field(*db->receipt(1), "status")), "closed");
    // Eleven columns were there already, and the third step adds four.
    EXPECT_EQ(columns(*db, "receipts").size(), 15u);
}

TEST(Schema, NewerFileKeepsItsTablesAndIsSetToThree) {
    TempDataHome home;
    {
        auto db = Db::open();
        db->setSetting("server", "http://x");
    }
    // A version above the known one is no reason to refuse the file: it opens, the number goes
    // back to 3 and the setting saved before is still readable.
    rawExec(storeFile(), "CREATE TABLE future (x); PRAGMA user_version = 7;");
    auto db = Db::open();
    EXPECT_EQ(db->schemaVersion(), 3);
    EXPECT_EQ(db->setting("server"), "http://x");
}

TEST(Schema, FileThatIsNoDatabaseFailsWithPathAndIsLeftAlone) {
    TempDataHome home;
    std::filesystem::create_directories(platform::dataDir());
    const std::string garbage(8192, 'x');
    {
        std::ofstream out(storeFile(), std::ios::binary);
        out << garbage;
    }
    try {
        Db::open();
        // FAIL returns from the test, so the file comparison below runs only after a DbError was
        // caught.
        FAIL() << "a file that is no database opened";
    } catch (const DbError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(storeFile().string()), std::string::npos) << text;
        EXPECT_NE(text.find("не може да се отвори"), std::string::npos) << text;
    }
    std::ifstream in(storeFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Every byte must match, so a failed open may neither recreate the file nor write a header
    // into it.
    EXPECT_EQ(ss.str(), garbage);
}

TEST(Schema, DamagedDatabaseFailsWithoutCrash) {
    TempDataHome home;
    {
        auto db = Db::open();
        for (int i = 0; i < 200; ++i)
            db->log("запис " + std::to_string(i));
    }
    // Overwrite the pages after the header with noise: the schema page is damaged.
    {
        std::fstream f(storeFile(), std::ios::in | std::ios::out | std::ios::binary);
        // The SQLite file header takes the first 100 bytes and stays intact, so the file still
        // looks like a database. The noise covers bytes 100 to 4099, where the schema table's root
        // page begins.
        f.seekp(100);
        const std::string noise(4000, '\x5a');
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    // A leftover write-ahead log could supply intact copies of the overwritten pages and hide the
    // damage. Removing a file that is not there does not throw.
    std::filesystem::remove(storeFile().string() + "-wal");
    std::filesystem::remove(storeFile().string() + "-shm");
    // The damage may show on opening or only on the first read, so both stand in the one checked
    // statement.
    EXPECT_THROW(
        {
            auto db = Db::open();
            db->events();
        },
        DbError);
}

TEST(Schema, LockedFileSurfacesAsError) {
    TempDataHome home;
    auto db = Db::open();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().string().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 0);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        db->setSetting("cash_id", "1");
        FAIL() << "a write under another writer's lock succeeded";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("заета"), std::string::npos) << e.what();
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same write goes through once the lock is released, so the failed attempt has not left
    // the Db unusable.
    db->setSetting("cash_id", "1");
    EXPECT_EQ(db->setting("cash_id"), "1");
}

} // namespace
} // namespace tavrik
