// What a copy of the store gives away, and what the till does when the key of its protected settings
// is lost: the files are the owner's only, login codes are digests keyed outside the store, and a
// protected setting that cannot be opened is refused, never taken for unset.

#include "platform/secret_box.h"
#include "store_fixture.h"
#include "velm/sync.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <sys/stat.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace tavrik {
namespace {

using SecretStoreTest = test::StoreTest;

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

void rawExec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

TEST_F(SecretStoreTest, TheStoreAndItsCompanionsAreTheOwnersOnly) {
    db->log("что-то");
    const auto file = db->path();
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(modeOf(file.string() + suffix), 0600u) << suffix;
    // A file an earlier version left readable to all is narrowed when it is opened.
    db.reset();
    ::chmod(file.c_str(), 0644);
    db = Db::open();
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(SecretStoreTest, ACopiedStoreAloneTellsNoCode) {
    db->replaceCashiers(json::array({{{"id", 1}, {"full_name", "Мария"}, {"section", "1234"}}}));
    ASSERT_EQ(db->login("1234").value().fullName, "Мария");
    EXPECT_FALSE(db->login(""));
    db->log("flush"); // the copy below takes the main file after a checkpoint
    rawExec(db->path(), "PRAGMA wal_checkpoint(TRUNCATE)");

    test::TempDir elsewhere;
    std::filesystem::copy_file(db->path(), elsewhere.path() / kDbFileName);
    auto copy = Db::openIn(elsewhere.path());
    EXPECT_FALSE(copy->login("1234")) << "the code's digest is keyed with a key the copy does not have";
    EXPECT_TRUE(copy->cashierCodesStale());
    EXPECT_FALSE(db->cashierCodesStale());
}

TEST_F(SecretStoreTest, CodesOfAnEarlierVersionLogInUntilTheNextCashierPull) {
    db->replaceCashiers(json::array({{{"id", 1}, {"full_name", "Мария"}, {"section", "1234"}},
                                     {{"id", 2}, {"full_name", "Иван"}, {"section", "555"}}}));
    rawExec(db->path(), "UPDATE cashiers SET section = '" + login_digest::make("4321") + "' WHERE id = 1");
    rawExec(db->path(), "UPDATE cashiers SET section = '777' WHERE id = 2");
    EXPECT_EQ(db->login("4321").value().id, 1);
    EXPECT_EQ(db->login("777").value().id, 2);
    EXPECT_FALSE(db->login("1234"));
    EXPECT_TRUE(db->cashierCodesStale());
    db->replaceCashiers(json::array({{{"id", 1}, {"full_name", "Мария"}, {"section", "4321"}}}));
    EXPECT_FALSE(db->cashierCodesStale());
    EXPECT_EQ(db->login("4321").value().id, 1);
}

TEST_F(SecretStoreTest, ALostKeyKeepsProtectedSettingsClosedUntilSetAnew) {
    db->setSetting("settings_password", "1111");
    db->setSetting("token", "T0KEN");
    db->setSetting("server", "http://127.0.0.1:9");
    db->setSetting("cash_id", "1");
    std::filesystem::remove(db->path().parent_path() / "secret.key");

    EXPECT_THROW(db->setting("settings_password"), SecretUnreadable);
    EXPECT_THROW(db->settingOr("token", ""), SecretUnreadable);
    // The settings screen shows them empty, to be typed anew.
    EXPECT_EQ(db->allSettings().at("token"), "");

    // The synchronisation says what is wrong instead of sending an empty token.
    ManualLoop loop;
    SyncService sync(*db, loop);
    const auto out = waitFor(loop, sync.push(), 10s);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->errorText().rfind("Токенът на API-то не може да се прочете", 0), 0u) << out->errorText();

    // A technician sets new values: they are protected under a new key and read back.
    db->setSetting("settings_password", "");
    db->setSetting("token", "NEW");
    EXPECT_EQ(db->setting("settings_password"), "");
    EXPECT_EQ(db->setting("token"), "NEW");
}

// A lost key is told, not taken for a wrong code: the codes were made under another key (and the
// protected settings cannot be opened) until the cashiers are pulled and the secrets set again.
TEST_F(SecretStoreTest, ALostKeyIsTold) {
    db->replaceCashiers(json::array({{{"id", 1}, {"full_name", "Мария"}, {"section", "1234"}}}));
    db->setSetting("token", "t0ken");
    EXPECT_FALSE(db->keyChanged());
    EXPECT_TRUE(db->startNotices().empty());
    const auto dir = db->path().parent_path();
    db.reset();
    ASSERT_TRUE(std::filesystem::remove(dir / "secret.key"));

    db = Db::open();
    EXPECT_FALSE(db->login("1234"));
    EXPECT_TRUE(db->keyChanged());
    EXPECT_EQ(db->startNotices(), std::vector<std::string>{Db::kKeyChanged});
    // The cashiers pulled again: the codes match; the token is still the lost key's.
    db->replaceCashiers(json::array({{{"id", 1}, {"full_name", "Мария"}, {"section", "1234"}}}));
    EXPECT_TRUE(db->login("1234"));
    EXPECT_TRUE(db->keyChanged());
    db->setSetting("token", "t0ken");
    EXPECT_FALSE(db->keyChanged());

    // Codes of the earlier salted form are no changed key: they are still read.
    rawExec(db->path(), "UPDATE cashiers SET section = 'pbkdf2-sha256$200$c2FsdA==$ZGlnZXN0'");
    EXPECT_FALSE(db->keyChanged());
}

} // namespace
} // namespace tavrik
