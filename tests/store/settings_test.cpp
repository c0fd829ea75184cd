#include "platform/secret_box.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sys/stat.h>

namespace tavrik {
namespace {

using test::StoreTest;

// The value as it lies in the file, read past the store.
std::optional<std::string> rawSetting(const Db& db, const std::string& key) {
    sqlite3* raw = nullptr;
    sqlite3_open(db.path().string().c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT v FROM settings WHERE k = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> v;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return v;
}

void rawPut(const Db& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(db.path().string().c_str(), &raw);
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

using SettingsTest = StoreTest;

TEST_F(SettingsTest, EmptyAndNullValuesBehaveAsUnset) {
    db->setSetting("print_mode", "");
    EXPECT_EQ(db->settingOr("print_mode", "end"), "end");
    EXPECT_EQ(db->setting("print_mode"), "");
    EXPECT_EQ(db->setting("missing"), std::nullopt);
    EXPECT_EQ(db->settingOr("missing", "30"), "30");
    rawPut(*db, "INSERT INTO settings (k, v) VALUES ('nulled', NULL)");
    EXPECT_EQ(db->setting("nulled"), std::nullopt);
    EXPECT_EQ(db->allSettings().at("nulled"), "");
    // Values with quotes and SQL in them are stored as they are.
    db->setSetting("server", "http://x/'; DROP TABLE settings; --");
    EXPECT_EQ(db->setting("server"), "http://x/'; DROP TABLE settings; --");
}

TEST_F(SettingsTest, SecretsAreProtectedAtRestAndReadPlain) {
    for (const std::string key : {"token", "fiscal_password", "settings_password"}) {
        db->setSetting(key, "тайна-" + key);
        const auto stored = rawSetting(*db, key);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(platform::SecretBox::isProtected(*stored)) << *stored;
        EXPECT_EQ(stored->find("тайна"), std::string::npos);
        EXPECT_EQ(db->setting(key), "тайна-" + key);
        EXPECT_EQ(db->allSettings().at(key), "тайна-" + key);
    }
    // Other keys stay plain.
    db->setSetting("cash_id", "17");
    EXPECT_EQ(rawSetting(*db, "cash_id"), "17");

    // The key file is the owner's only.
    struct stat st {};
    ASSERT_EQ(::stat((db->path().parent_path() / "secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A protected value copied under another key does not open there, and is not taken for unset.
    rawPut(*db,
           "UPDATE settings SET v = (SELECT v FROM settings WHERE k = 'token') WHERE k = 'fiscal_password'");
    EXPECT_THROW(db->setting("fiscal_password"), SecretUnreadable);
    EXPECT_THROW(db->settingOr("fiscal_password", "4718"), SecretUnreadable);

    // The batch save of the settings screen protects as well, and an empty secret stays empty.
    db->setSettings({{"token", "abc"}, {"settings_password", ""}, {"server", "http://s"}});
    EXPECT_TRUE(platform::SecretBox::isProtected(*rawSetting(*db, "token")));
    EXPECT_EQ(db->setting("token"), "abc");
    EXPECT_EQ(db->settingOr("settings_password", "none"), "none");
}

TEST_F(SettingsTest, PlainSecretFromAnEarlierVersionIsReadAndProtectedAtNextWrite) {
    rawPut(*db, "INSERT INTO settings (k, v) VALUES ('token', 'old-plain-token')");
    EXPECT_EQ(db->setting("token"), "old-plain-token");
    db->setSetting("token", "old-plain-token");
    EXPECT_TRUE(platform::SecretBox::isProtected(*rawSetting(*db, "token")));
    EXPECT_EQ(db->setting("token"), "old-plain-token");
}

TEST_F(SettingsTest, ProtectedValueSurvivesReopening) {
    db->setSetting("token", "t0ken");
    db.reset();
    db = Db::open();
    EXPECT_EQ(db->setting("token"), "t0ken");
}

TEST_F(SettingsTest, EventsAreTrimmedToTheNewest500) {
    for (int i = 1; i <= 501; ++i)
        db->log("събитие " + std::to_string(i), i % 2 ? "info" : "warn");
    EXPECT_EQ(db->count(Table::events), 500);
    const Rows newest = db->events();
    ASSERT_EQ(newest.size(), 60u);
    EXPECT_EQ(toTextOr(field(newest.front(), "text")), "събитие 501");
    EXPECT_EQ(toInt(field(newest.front(), "id")), 501);
    EXPECT_EQ(toTextOr(field(newest.front(), "at")), "2025-03-07 09:05:03");
    EXPECT_EQ(toInt(field(newest.back(), "id")), 442);
    rawPut(*db, "SELECT 1"); // no-op; the oldest is gone:
    sqlite3* raw = nullptr;
    sqlite3_open(db->path().string().c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT MIN(id) FROM events", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

// The device's baseline lives in the file itself, not only in the write-ahead log: a store whose log
// is lost after sales (a kill, then a deleted -wal) still knows its device and the last number it saw at
// set-up, so the receipts it lost can be told by the device's counter.
TEST_F(SettingsTest, TheDeviceBaselineSurvivesALostLog) {
    db->setSettings({{"fiscal_serial", "DT1"}, {"fiscal_fm", "FM1"}, {"fiscal_model", "FP-700"}});
    db->setSetting("fiscal_seen", "0000041");
    for (int n = 42; n <= 45; ++n) {
        const auto id = db->openReceipt(Cashier{1, "Мария"}, {SaleLine{item(1, 1, "Хляб"), 1}}, 1);
        db->closeReceipt(id, std::nullopt, "FM1", "00000" + std::to_string(n), "DT1");
        db->setSetting("fiscal_seen", "00000" + std::to_string(n));
    }
    // What a kill and a lost log leave: the store's file alone.
    auto afterLoss = [&] {
        auto dir = std::make_unique<test::TempDir>();
        std::filesystem::copy_file(db->path(), dir->path() / kDbFileName);
        return std::make_pair(std::move(dir), Db::openIn(dir->path()));
    };
    {
        auto [dir, copy] = afterLoss();
        EXPECT_EQ(copy->setting("fiscal_serial"), "DT1");
        EXPECT_EQ(copy->setting("fiscal_fm"), "FM1");
        EXPECT_EQ(copy->setting("fiscal_model"), "FP-700");
        EXPECT_EQ(copy->setting("fiscal_seen"), "0000041") << "the baseline of the set-up";
        EXPECT_EQ(copy->count(Table::receipts), 0) << "the sales were in the lost log";
        EXPECT_FALSE(copy->headOfficeHasReceipts());
        copy.reset();
    }
    // The first push that sent receipts is kept in the file too (and with it what came before).
    db->setSetting("last_push", db->now());
    {
        auto [dir, copy] = afterLoss();
        EXPECT_TRUE(copy->headOfficeHasReceipts());
        EXPECT_EQ(copy->count(Table::receipts), 4);
        copy.reset();
    }
    // A new device is a new baseline, in the file at once.
    db->setSetting("fiscal_port", "COM9");
    db->setSettings({{"fiscal_serial", "DT2"}, {"fiscal_fm", "FM2"}});
    auto [dir, copy] = afterLoss();
    EXPECT_EQ(copy->setting("fiscal_serial"), "DT2");
    EXPECT_FALSE(copy->setting("fiscal_seen"));
}

} // namespace
} // namespace tavrik
