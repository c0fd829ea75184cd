/*
 * Checks what the store reports about a day's trade and what it keeps queued for the server. Sales
 * are made through the fixture's database under a clock the tests set by hand, then read back as
 * day totals, per-item rows and sold quantities. The queue tests follow receipts, requests,
 * documents and reports from being stored, through the unsent lists, to being marked as sent or
 * failed. Those steps depend on order: a row is read together with its readAt, and that same value
 * goes back to markSent, so a change made in between keeps the row queued.
 */
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace tavrik {
namespace {

using nlohmann::json;
using test::localTime;

// Every test starts with two items and two cashiers. The item numbers run against the ids (item 1
// has number 5, item 2 has number 3), so a list sorted by number cannot be mistaken for one sorted
// by id.
class StatsTest : public test::StoreTest {
protected:
    // The base SetUp has to run first, because the lines after it already use db.
    void SetUp() override {
        StoreTest::SetUp();
        db->replaceItems(json::array({
                             {{"id", 1},
                              {"num", 5},
                              {"nm", "Кашкавал"},
                              {"barcode", "3800001"},
                              {"price1", 2.0},
                              {"price2", 1.5},
                              {"quantity_digits", 3}},
                             {{"id", 2}, {"num", 3}, {"nm", "Хляб"}, {"price1", 1.0}},
                         }),
                         json::array());
        // Only ids 3 and 4 exist. Tests that pass another cashier id, such as 77 or 99, do so to
        // get a row whose user cannot be looked up.
        db->replaceCashiers(json::array({{{"id", 3}, {"user", "maria"}, {"full_name", "Мария"}},
                                         {{"id", 4}, {"user", "ivan"}, {"full_name", "Иван"}}}));
    }

    // Takes the item as the catalogue holds it now, prices included. The result of itemById is
    // dereferenced unchecked, so itemId must be 1 or 2 unless the test adds more.
    SaleLine sale(std::int64_t itemId, double qty, bool price2 = false) {
        return SaleLine{*db->itemById(itemId), qty, price2, false};
    }

    // A receipt stored at the clock's time and closed with the device's date (none for a test receipt).
    std::int64_t closed(std::int64_t cashier, const std::vector<SaleLine>& lines,
                        const std::optional<std::string>& deviceDate) {
        // The receipt's own id serves as its printed number, which keeps the numbers distinct
        // within a test.
        const auto id = db->openReceipt(Cashier{cashier, ""}, lines, 100);
        db->closeReceipt(id, deviceDate, "FM1", std::to_string(id), "DT1");
        return id;
    }

    // Reads the two sync columns through a connection of its own, so the result is what lies in
    // the file and not what the store's lists make of it. The table name is joined into the text
    // because SQL cannot bind a name as a parameter; the id is bound. The row must exist, since it
    // is dereferenced unchecked.
    std::pair<Value, Value> syncState(Table table, std::int64_t id) {
        const auto row = Connection(db->path())
                             .queryOne("SELECT sync_velm, sync_error FROM " + std::string(tableName(table)) +
                                           " WHERE id = ?",
                                       {id});
        return {field(*row, "sync_velm"), field(*row, "sync_error")};
    }
};

// A receipt belongs to the day of the device's date, and to the day of the store's clock when
// there is no such date. The receipts at both midnights have the two days differ, so using the
// wrong one moves a sale to a neighbouring day.
TEST_F(StatsTest, DayFiguresCountClosedReceiptsByTheDevicesDay) {
    Item gone; // sold, then removed from the catalogue
    gone.id = 9;
    gone.num = 1;
    gone.nm = "Стар артикул";
    gone.price1 = 4.0;
    gone.quantityDigits = 2;

    clock.set(localTime(2025, 3, 7, 0, 10)); // stored after midnight, printed before it
    closed(3, {sale(1, 1)}, "2025-03-06 23:59:50");
    clock.set(localTime(2025, 3, 7, 9, 0));
    closed(3, {sale(1, 2), sale(1, 1, true), sale(2, 3)}, "2025-03-07 09:00:10");
    closed(4, {SaleLine{gone, 0.5, false, false}}, std::nullopt); // test receipt: its own day
    // From here to the second failReceipt come the receipts that must not count: annulled, still
    // open, failed and cancelled. Their amounts (20.00 and 100.00) dwarf the expected totals, so
    // one counted by mistake is plain to see.
    db->annulReceipt(closed(3, {sale(1, 10)}, "2025-03-07 09:30:00"), 1);
    const auto open = db->openReceipt(Cashier{3, ""}, {sale(2, 100)}, 100);
    db->failReceipt(db->openReceipt(Cashier{3, ""}, {sale(2, 100)}, 100), "Няма хартия");
    db->failReceipt(db->openReceipt(Cashier{3, ""}, {sale(2, 100)}, 100), "отказан", status::cancelled);
    clock.set(localTime(2025, 3, 7, 23, 59, 59));
    closed(4, {sale(2, 1)}, "2025-03-08 00:00:02");
    // Shows that the open receipt is really stored, so its absence from the figures comes from its
    // state and not from a failed insert.
    ASSERT_TRUE(db->receipt(open));

    struct Sales {
        const char* day;
        std::optional<std::int64_t> cashier;
        std::int64_t count;
        double total;
    };
    // For 2025-03-07 cashier 3 has 2 x 2.00 + 1 x 1.50 + 3 x 1.00 = 8.50 and cashier 4 has 0.5 x
    // 4.00 = 2.00, together 10.50 in two receipts. With no cashier given, all are added up. A
    // cashier or a day without sales gives zeros, not an error.
    const Sales sales[] = {
        {"2025-03-06", {}, 1, 2.0}, {"2025-03-07", {}, 2, 10.5}, {"2025-03-07", 3, 1, 8.5},
        {"2025-03-07", 4, 1, 2.0},  {"2025-03-07", 5, 0, 0.0},   {"2025-03-08", {}, 1, 1.0},
        {"2025-03-05", {}, 0, 0.0},
    };
    for (const Sales& s : sales) {
        const auto [count, total] = db->salesFor(s.day, s.cashier);
        EXPECT_EQ(count, s.count) << s.day << " " << s.cashier.value_or(0);
        EXPECT_DOUBLE_EQ(total, s.total) << s.day << " " << s.cashier.value_or(0);
    }

    struct Line {
        std::int64_t itemId, num;
        double qty, price, total;
        std::int64_t quantityDigits;
    };
    // Rows are compared by position, so the order is part of the check: ascending item number (1,
    // 3, 5, 5), and for item 1 the 1.50 row before the 2.00 one. The removed item was sold with 2
    // quantity digits but is expected with 0, as the digits come from the catalogue and not from
    // the sale.
    const Line lines[] = {
        {9, 1, 0.5, 4.0, 2.0, 0}, // no longer in the catalogue
        {2, 3, 3.0, 1.0, 3.0, 0},
        {1, 5, 1.0, 1.5, 1.5, 3}, // second price: a row of its own
        {1, 5, 2.0, 2.0, 4.0, 3},
    };
    const Rows rows = db->dailySales("2025-03-07");
    ASSERT_EQ(rows.size(), std::size(lines));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(toInt(field(rows[i], "item_id")), lines[i].itemId) << i;
        EXPECT_EQ(toInt(field(rows[i], "num")), lines[i].num) << i;
        EXPECT_DOUBLE_EQ(d(field(rows[i], "qty")), lines[i].qty) << i;
        EXPECT_DOUBLE_EQ(d(field(rows[i], "price")), lines[i].price) << i;
        EXPECT_DOUBLE_EQ(d(field(rows[i], "total")), lines[i].total) << i;
        // The fallback of -1 keeps a missing value from passing for the expected 0.
        EXPECT_EQ(toInt(field(rows[i], "quantity_digits"), -1), lines[i].quantityDigits) << i;
    }
    // The name can only come from the stored sale, since this item was never in the catalogue.
    EXPECT_EQ(toTextOr(field(rows[0], "nm")), "Стар артикул");

    // Quantities are summed per item whatever the price: item 1 gives 2 + 1 = 3, although
    // dailySales lists it in two rows.
    EXPECT_EQ(db->soldQty("2025-03-07"), (std::map<std::int64_t, double>{{1, 3.0}, {2, 3.0}, {9, 0.5}}));
    EXPECT_EQ(db->soldQty("2025-03-06"), (std::map<std::int64_t, double>{{1, 1.0}}));
    EXPECT_TRUE(db->soldQty("2025-03-05").empty());
    EXPECT_TRUE(db->dailySales("2025-03-05").empty());
}

// A day's figures are added in cents: three receipts of 0.10 make 0.30, not 0.30000000000000004, and a
// total stored as a sum of doubles by an earlier version counts as the cents it stands for.
TEST_F(StatsTest, DayFiguresAreAddedInCents) {
    clock.set(localTime(2025, 3, 7, 9, 0));
    for (int i = 0; i < 3; ++i)
        closed(3, {sale(2, 0.1)}, "2025-03-07 09:00:10");
    const auto old = closed(4, {sale(2, 282)}, "2025-03-07 09:10:00");
    // Written past the store, because closing a receipt would not produce such a total. Only the
    // receipt's total changes; its line still says 282.
    Connection(db->path()).run("UPDATE receipts SET total = ? WHERE id = ?", {281.99999999999983, old});

    // Compared exactly, not with a tolerance, since the last digits are what is being tested. For
    // all cashiers it is 3 x 0.10 + 282.00 = 282.30, with 281.99999999999983 taken as 28200 cents.
    EXPECT_EQ(db->salesFor("2025-03-07", 3), (std::pair<std::int64_t, double>{3, 0.3}));
    EXPECT_EQ(db->salesFor("2025-03-07", std::nullopt), (std::pair<std::int64_t, double>{4, 282.3}));
    const Rows rows = db->dailySales("2025-03-07");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(d(field(rows[0], "qty")), 282.3);
    EXPECT_EQ(d(field(rows[0], "total")), 282.3);
    EXPECT_EQ(db->soldQty("2025-03-07"), (std::map<std::int64_t, double>{{2, 282.3}}));
}

TEST_F(StatsTest, RequestedQuantitiesPerRunLeaveWithdrawnRequestsOut) {
    const auto a = DocLine::fromItem(*db->itemById(1), 2);
    const auto b = DocLine::fromItem(*db->itemById(2), 1);
    db->saveRequest("2025-03-08", 1, 3, {a, b});
    db->saveRequest("2025-03-08", 2, 3, {DocLine::fromItem(*db->itemById(1), 3)});
    // A request without lines adds no entry for run 4 to the result.
    db->saveRequest("2025-03-08", 4, 3, {});
    db->saveRequest("2025-03-09", 1, 3, {a});
    // Withdrawn on the server, but sent with its lines.
    db->putVelmRequest({{"for_date", "2025-03-08"},
                        {"curs", 3},
                        {"deleted", 1},
                        {"rows", json::array({{{"barcode", "3800001"}, {"quantity", 50}}})}});

    using PerRun = std::map<std::int64_t, double>;
    // The outer key is the item and the inner key the run: item 1 was requested as 2 on run 1 and
    // 3 on run 2, item 2 as 1 on run 1. The 50 on withdrawn run 3 and the request for 2025-03-09
    // must not appear.
    EXPECT_EQ(db->requestedByCurs("2025-03-08"),
              (std::map<std::int64_t, PerRun>{{1, PerRun{{1, 2.0}, {2, 3.0}}}, {2, PerRun{{1, 1.0}}}}));
    EXPECT_TRUE(db->requestedByCurs("2025-03-10").empty());
}

TEST_F(StatsTest, ServiceSumsOfADayAndReportsKeptForSending) {
    db->addServiceSum(3, 50, 150);
    // Moves the second sum to a later time, so that newest first is a definite order.
    clock.advance(std::chrono::minutes(1));
    db->addServiceSum(4, -20.5, 129.5);
    clock.set(localTime(2025, 3, 8, 8, 0));
    db->addServiceSum(3, 5, 134.5);
    const Rows sums = db->serviceSums("2025-03-07");
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_DOUBLE_EQ(d(field(sums[0], "amount")), -20.5); // newest first
    EXPECT_DOUBLE_EQ(d(field(sums[0], "cash")), 129.5);
    EXPECT_EQ(toInt(field(sums[0], "cashier_id")), 4);
    EXPECT_EQ(toTextOr(field(sums[1], "createdon")), "2025-03-07 09:05:03");
    EXPECT_EQ(db->serviceSums("2025-03-08").size(), 1u);

    // Keys that are no report column are ignored, and createdon and sync_velm are the store's own.
    db->addReport(Row{{"serial_num", "DT1"},
                      {"num", "0000042"},
                      {"z_num", "0012"},
                      {"total", 123.45},
                      {"a", 100.0},
                      {"b", 23.45},
                      {"h", 0.0},
                      {"created_from", std::int64_t{3}},
                      {"id", std::int64_t{999}},
                      {"sync_velm", std::int64_t{1}},
                      {"createdon", "1999-01-01"},
                      {"x); DROP TABLE reports; --", "1"}});
    // No cashier has id 77: the report must still be offered for sending, only with a null user.
    db->addReport(Row{{"z_num", "0013"}, {"created_from", std::int64_t{77}}});
    const Rows reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(toInt(field(reports[0], "id")), 999);
    EXPECT_EQ(toTextOr(field(reports[0], "num")), "0000042");
    EXPECT_EQ(toTextOr(field(reports[0], "z_num")), "0012");
    EXPECT_DOUBLE_EQ(d(field(reports[0], "b")), 23.45);
    EXPECT_TRUE(isNull(field(reports[0], "c")));
    EXPECT_EQ(toTextOr(field(reports[0], "createdon")), "2025-03-08 08:00:00");
    EXPECT_EQ(toInt(field(reports[0], "sync_velm"), -1), 0);
    EXPECT_EQ(toTextOr(field(reports[0], "user")), "maria");
    EXPECT_TRUE(isNull(field(reports[1], "user")));
}

TEST_F(StatsTest, OldRequestsAndDocumentsStayCountedButAreNoLongerOffered) {
    const auto line = DocLine::fromItem(*db->itemById(2), 1);
    // Today is 2025-03-07: documents are offered back to 2025-02-05, requests back to 2025-02-28.
    db->saveDoc(DocKind::waste, "2025-02-04", 3, {line}, "17", std::nullopt, 0);
    const auto recentDoc = db->saveDoc(DocKind::waste, "2025-02-05", 3, {line}, "17", std::nullopt, 0);
    db->markSent(Table::docs, db->saveDoc(DocKind::waste, "2025-03-07", 3, {line}, "17", std::nullopt, 0));
    db->saveRequest("2025-02-27", 1, 3, {line});
    const auto recentRequest = db->saveRequest("2025-02-28", 1, 99, {line});
    db->putVelmRequest({{"for_date", "2025-03-07"}, {"curs", 1}}); // nothing to send
    const auto receipt = closed(3, {sale(2, 1), sale(1, 2)}, "2025-03-07 09:05:00");
    db->failReceipt(db->openReceipt(Cashier{3, ""}, {sale(2, 1)}, 1), "Няма хартия");
    // Closed first and then given the test status, so it is the status alone that keeps it out of
    // the queue.
    db->failReceipt(closed(3, {sale(2, 1)}, std::nullopt), "тестов бон без апарат", status::test);
    db->openReceipt(Cashier{3, ""}, {sale(2, 1)}, 1);
    db->addReport(Row{{"z_num", "1"}});

    const std::vector<std::pair<std::string, std::int64_t>> counts = {
        {"receipts", 1}, {"requests", 2}, {"docs", 2}, {"reports", 1}};
    // One receipt counts, as the failed, test and open ones are left out. Both old and recent
    // requests and documents count, but not the document already sent or the request without
    // lines: 1 + 2 + 2 + 1 = 6.
    EXPECT_EQ(db->unsent(), counts);
    EXPECT_EQ(db->unsentCount(), 6);

    const auto docs = db->unsentDocs();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(toInt(field(docs[0].fields, "id")), recentDoc);
    EXPECT_EQ(toTextOr(field(docs[0].fields, "user")), "maria");
    ASSERT_EQ(docs[0].rows.size(), 1u);
    EXPECT_EQ(toInt(field(docs[0].rows[0], "item_id")), 2);
    const auto requests = db->unsentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(toInt(field(requests[0].fields, "id")), recentRequest);
    EXPECT_TRUE(isNull(field(requests[0].fields, "user")));
    EXPECT_EQ(requests[0].rows.size(), 1u);
    const auto receipts = db->unsentReceipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(toInt(field(receipts[0].fields, "id")), receipt);
    EXPECT_EQ(toTextOr(field(receipts[0].fields, "user")), "maria");
    ASSERT_EQ(receipts[0].rows.size(), 2u);
    EXPECT_EQ(toInt(field(receipts[0].rows[0], "pos")), 1);
    EXPECT_EQ(toInt(field(receipts[0].rows[1], "item_id")), 1);

    // A day later both windows have moved past the last ones.
    clock.advance(std::chrono::hours(24));
    EXPECT_TRUE(db->unsentDocs().empty());
    EXPECT_TRUE(db->unsentRequests().empty());
    EXPECT_EQ(db->unsentCount(), 6);
}

TEST_F(StatsTest, MarkSentRecordsTheOutcomeOfEachSend) {
    const auto line = DocLine::fromItem(*db->itemById(2), 1);
    db->addReport(Row{{"z_num", "1"}});
    struct Case {
        Table table;
        const char* key;
        std::int64_t id;
        std::function<std::size_t()> offered;
    };
    // One unsent row is made per table, so each count starts at 1. The report's id is written as 1
    // because it is the first row of its table, which is why addReport comes before this list.
    const Case cases[] = {
        {Table::receipts, "receipts", closed(3, {sale(2, 1)}, "2025-03-07 09:05:00"),
         [&] { return db->unsentReceipts().size(); }},
        {Table::requests, "requests", db->saveRequest("2025-03-07", 1, 3, {line}),
         [&] { return db->unsentRequests().size(); }},
        {Table::docs, "docs", db->saveDoc(DocKind::stay, "2025-03-07", 3, {line}, "17", std::nullopt, 0),
         [&] { return db->unsentDocs().size(); }},
        {Table::reports, "reports", 1, [&] { return db->unsentReports().size(); }},
    };
    auto countOf = [&](const char* key) {
        for (const auto& [k, n] : db->unsent())
            if (k == key) return n;
        // Returning -1 for an absent key means the later check for 0 also requires unsent() to go
        // on listing a table that has nothing left to send.
        return std::int64_t{-1};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // With an error text the row stays queued and offered, and the text is kept. The call
        // without one below marks it sent and clears the old error.
        db->markSent(c.table, c.id, std::string("Сървърът не отговаря"));
        EXPECT_EQ(countOf(c.key), 1);
        EXPECT_EQ(c.offered(), 1u);
        auto [velm, error] = syncState(c.table, c.id);
        EXPECT_EQ(toInt(velm, -1), 0);
        EXPECT_EQ(toTextOr(error), "Сървърът не отговаря");

        db->markSent(c.table, c.id);
        EXPECT_EQ(countOf(c.key), 0);
        EXPECT_EQ(c.offered(), 0u);
        std::tie(velm, error) = syncState(c.table, c.id);
        EXPECT_EQ(toInt(velm), 1);
        EXPECT_TRUE(isNull(error));
    }
    EXPECT_EQ(db->unsentCount(), 0);
    // Only the tables that are sent as records of their own can be marked; others are refused with
    // an exception.
    EXPECT_THROW(db->markSent(Table::items, 1), std::invalid_argument);
    EXPECT_THROW(db->markSent(Table::receipt_rows, 1), std::invalid_argument);
}

} // namespace
} // namespace tavrik

namespace tavrik {
namespace {

// A document re-saved, a request saved again or a receipt annulled while the push was sending its
// older version must stay queued: the server has not seen the new state.
TEST_F(StatsTest, RowsChangedWhileBeingSentStayQueued) {
    const auto receipt = closed(3, {sale(2, 1)}, std::string("2025-03-07 09:00:00"));
    const auto doc = db->saveDoc(DocKind::waste, "2025-03-07", 3, {DocLine{2, "3", 3, "Хляб", 1, 0, 0}}, "17",
                                 std::nullopt, 0);
    const auto request = db->saveRequest("2025-03-08", 1, 3, {DocLine{2, "3", 3, "Хляб", 5, 0, 0}});

    // These copies stand for what a push has in hand. Each carries the readAt that markSent later
    // uses to tell whether the row has changed since.
    const auto receipts = db->unsentReceipts();
    const auto docs = db->unsentDocs();
    const auto requests = db->unsentRequests();
    ASSERT_EQ(receipts.size(), 1u);
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(requests.size(), 1u);

    // Meanwhile, at the till:
    db->annulReceipt(receipt, 0);
    // Passing doc as the id re-saves the same document with quantity 2 instead of adding another.
    db->saveDoc(DocKind::waste, "2025-03-07", 3, {DocLine{2, "3", 3, "Хляб", 2, 0, 0}}, "17", doc, 0);
    // No id is passed here: the same date and run replace the earlier request, which is why the
    // count further down is 3 and not 4.
    db->saveRequest("2025-03-08", 1, 3, {DocLine{2, "3", 3, "Хляб", 7, 0, 0}});

    // The server accepted the old versions.
    db->markSent(Table::receipts, receipt, std::nullopt, receipts[0].readAt);
    db->markSent(Table::docs, doc, std::nullopt, docs[0].readAt);
    db->markSent(Table::requests, request, std::nullopt, requests[0].readAt);
    EXPECT_EQ(toInt(syncState(Table::receipts, receipt).first), 0);
    EXPECT_EQ(toInt(syncState(Table::docs, doc).first), 0);
    EXPECT_EQ(toInt(syncState(Table::requests, request).first), 0);
    EXPECT_EQ(db->unsentCount(), 3);

    // The next push reads the new versions and may mark them.
    const auto again = db->unsentDocs();
    // Quantity 2 shows that the re-saved version is read, and its newer readAt is what lets the
    // next markSent take effect.
    EXPECT_DOUBLE_EQ(d(field(again[0].rows[0], "qty")), 2.0);
    db->markSent(Table::docs, doc, std::nullopt, again[0].readAt);
    EXPECT_EQ(toInt(syncState(Table::docs, doc).first), 1);
}

} // namespace
} // namespace tavrik
