// A printed receipt is never left behind or given another's number, the store notices receipts it lost,
// and the device identity follows the configured device.

#include "service_fixture.h"

#include "base/text.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <filesystem>

namespace tavrik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Cashier kCashier{1, "Иванка"};

// SQL run on a connection of the test's own, beside the till's: a store that refuses or loses writes.
void sql(const std::filesystem::path& file, const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &h), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(h);
}

const char* kRefuseClose =
    "CREATE TRIGGER refuse_close BEFORE UPDATE OF status ON receipts "
    "WHEN NEW.status = 'closed' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";

using ExactnessTest = FiscalServiceTest;

std::string statusOf(Db& db, std::int64_t id) {
    return toTextOr(field(*db.receipt(id), "status"));
}

TEST_P(ExactnessTest, APrintedReceiptTheStoreCannotTakeIsKeptAndStoredBeforeTheNextOne) {
    const auto lines = threeLines();
    const auto a = db->openReceipt(kCashier, lines, 50);
    sql(db->path(), kRefuseClose);
    const FiscalReceipt ra = value(service->printReceipt(a, lines, 50));
    EXPECT_EQ(ra.num, "0000042");
    ASSERT_TRUE(ra.storeError.has_value());
    EXPECT_THAT(*ra.storeError, HasSubstr("disk is full"));
    // Kept in the device journal with its number until the store takes it.
    ASSERT_EQ(service->journal().size(), 1U);
    ASSERT_TRUE(service->journal()[0].outcome.has_value());
    EXPECT_EQ(service->journal()[0].outcome->num, "0000042");

    // No new receipt starts on the device while the printed one is not stored, and the cashier is told why.
    const auto b = db->openReceipt(kCashier, lines, 50);
    const auto refused = wait(service->printReceipt(b, lines, 50));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.errorText(), HasSubstr("Бон №0000042 е отпечатан, но още не е записан"));
    EXPECT_EQ(sim->state()["last_receipt"], "0000042");

    sql(db->path(), "DROP TRIGGER refuse_close");
    EXPECT_EQ(value(service->printReceipt(b, lines, 50)).num, "0000043");
    EXPECT_EQ(statusOf(*db, a), "closed");
    EXPECT_EQ(toTextOr(field(*db->receipt(a), "fiscal_num")), "0000042");
    EXPECT_EQ(toTextOr(field(*db->receipt(b), "fiscal_num")), "0000043");
    EXPECT_TRUE(service->journal().empty());
}

TEST_P(ExactnessTest, AfterAStopThePendingReceiptKeepsItsOwnNumber) {
    const auto lines = threeLines();
    const auto a = db->openReceipt(kCashier, lines, 50);
    sql(db->path(), kRefuseClose);
    ASSERT_TRUE(value(service->printReceipt(a, lines, 50)).storeError.has_value());
    startService(); // the till stopped with receipt A on paper only
    sql(db->path(), "DROP TRIGGER refuse_close");
    const auto notices = value(service->recover());
    EXPECT_THAT(notices, ::testing::ElementsAre("Бон №0000042 е излязъл преди прекъсването — записан"));
    EXPECT_EQ(statusOf(*db, a), "closed");
    EXPECT_EQ(toTextOr(field(*db->receipt(a), "fiscal_num")), "0000042");
    const auto b = db->openReceipt(kCashier, lines, 50);
    EXPECT_EQ(value(service->printReceipt(b, lines, 50)).num, "0000043");
    EXPECT_THAT(value(service->recover()), IsEmpty());
}

TEST_P(ExactnessTest, RecoveryNeverGivesAStoredNumberToAnotherReceipt) {
    // Receipt B was stored as the device's last; receipt A, open with an older number, cannot have it.
    const auto lines = threeLines();
    const auto a = db->openReceipt(kCashier, lines, 50);
    db->setReceiptBefore(a, "0000040");
    const auto b = db->openReceipt(kCashier, lines, 50);
    db->setReceiptBefore(b, "0000041");
    db->closeReceipt(b, std::nullopt, "02512345", "0000041", "DT512345");
    db->setSettings({{"fiscal_serial", "DT512345"}, {"fiscal_fm", "02512345"}});
    const auto notices = value(service->recover());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("номерът му не може да се установи"));
    EXPECT_EQ(statusOf(*db, a), "failed");
    EXPECT_EQ(toTextOr(field(*db->receipt(b), "fiscal_num")), "0000041");
}

TEST_P(ExactnessTest, AStartNamesTheNumbersTheStoreHasLost) {
    const auto lines = threeLines();
    const auto a = db->openReceipt(kCashier, lines, 50);
    ASSERT_EQ(value(service->printReceipt(a, lines, 50)).num, "0000042");
    const auto b = db->openReceipt(kCashier, lines, 50);
    ASSERT_EQ(value(service->printReceipt(b, lines, 50)).num, "0000043");
    // An X report and a service receipt take numbers too; the till saw them, so they are not missing.
    ASSERT_TRUE(wait(service->report(false)).ok());
    ASSERT_TRUE(wait(service->printLines({"ред"})).ok());
    startService();
    EXPECT_THAT(value(service->recover()), IsEmpty());

    // The store loses the last receipt (its log deleted before a power cut); the device still has it.
    const auto c = db->openReceipt(kCashier, lines, 50);
    const std::string num = value(service->printReceipt(c, lines, 50)).num;
    sql(db->path(), "DELETE FROM receipt_rows WHERE receipt_id = " + std::to_string(c) +
                        "; DELETE FROM receipts WHERE id = " + std::to_string(c));
    startService();
    const auto notices = value(service->recover());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "Апаратът е издал документи, които ги няма в касата: №" + num + " — провери с техник");
    bool logged = false;
    for (const Row& e : db->events())
        logged =
            logged || (toTextOr(field(e, "level")) == "error" && toTextOr(field(e, "text")) == notices[0]);
    EXPECT_TRUE(logged);
}

TEST_P(ExactnessTest, TheIdentityIsReadAfreshWhenThePortOrProtocolChanges) {
    const auto lines = threeLines();
    ASSERT_TRUE(wait(service->printReceipt(db->openReceipt(kCashier, lines, 50), lines, 50)).ok());
    ASSERT_EQ(db->setting("fiscal_serial").value_or(""), "DT512345");
    for (const char* key : {"fiscal_port", "fiscal_protocol"}) {
        db->setSettings({{"fiscal_serial", "OLD"}, {"fiscal_fm", "OLD"}});
        db->setSetting(key, *db->setting(key)); // the same value: the identity stays
        EXPECT_EQ(db->setting("fiscal_serial").value_or(""), "OLD");
        db->setSetting(key, "другото");
        EXPECT_FALSE(db->setting("fiscal_serial").has_value()) << key;
        EXPECT_FALSE(db->setting("fiscal_fm").has_value()) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ExactnessTest, ::testing::Values("classic", "mx"), protocolName);

} // namespace
} // namespace tavrik::test
