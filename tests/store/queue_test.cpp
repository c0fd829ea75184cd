// The send queues read a page at a time, and the query plans of the paths that run while the cashier
// works: none of them may scan a table whose size grows with the shop's history.

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrik {
namespace {

using nlohmann::json;

class QueueTest : public test::StoreTest {
protected:
    std::int64_t closedReceipt(int n) {
        Item it = item(2, 3, "Хляб", 1.2);
        const auto id = db->openReceipt(Cashier{3, ""}, {SaleLine{it, 1.0 + n % 3}, SaleLine{it, 2}}, 10);
        db->closeReceipt(id, std::string("2025-03-07 09:00:00"), "FM1", std::to_string(n), "DT1");
        return id;
    }

    // The plan SQLite chooses for sql, one detail per line.
    std::string plan(const std::string& sql, const Params& params) {
        std::string out;
        Connection c(db->path());
        for (const Row& r : c.query("EXPLAIN QUERY PLAN " + sql, params))
            out += toTextOr(field(r, "detail")) + "\n";
        return out;
    }
};

TEST_F(QueueTest, PagesCoverTheQueueOnceInOrder) {
    std::vector<std::int64_t> expected;
    for (int n = 1; n <= 2 * kUnsentPage + 5; ++n) {
        const auto id = closedReceipt(n);
        if (n % 10 == 0)
            db->failReceipt(id, "тестов бон без апарат", status::test); // never sent
        else if (n % 7 == 0)
            db->markSent(Table::receipts, id); // already sent
        else
            expected.push_back(id);
    }
    db->openReceipt(Cashier{3, ""}, {}, 0); // open: not sent

    std::vector<std::int64_t> seen;
    std::int64_t after = 0;
    int pages = 0;
    for (;;) {
        const auto page = db->unsentReceipts(after, kUnsentPage);
        ASSERT_LE(page.size(), static_cast<std::size_t>(kUnsentPage));
        for (const Record& r : page) {
            seen.push_back(toInt(field(r.fields, "id")));
            ASSERT_EQ(r.rows.size(), 2u);
            EXPECT_EQ(toInt(field(r.rows[0], "pos")), 1);
            EXPECT_EQ(toInt(field(r.rows[1], "pos")), 2);
        }
        ++pages;
        if (page.size() < static_cast<std::size_t>(kUnsentPage)) break;
        after = seen.back();
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(pages, static_cast<int>(expected.size()) / kUnsentPage + 1);

    // The whole queue is the same list, and a failed send keeps the receipt in it.
    std::vector<std::int64_t> whole;
    for (const Record& r : db->unsentReceipts())
        whole.push_back(toInt(field(r.fields, "id")));
    EXPECT_EQ(whole, expected);
    db->markSent(Table::receipts, expected[0], std::string("Няма връзка"));
    EXPECT_EQ(toInt(field(db->unsentReceipts(0, 1).at(0).fields, "id")), expected[0]);
    EXPECT_EQ(toInt(field(db->unsentReceipts(expected[0], 1).at(0).fields, "id")), expected[1]);
}

TEST_F(QueueTest, DocumentQueuesPageAfterTheGivenId) {
    const DocLine line{2, "3", 3, "Хляб", 1, 0, 0};
    std::vector<std::int64_t> docs;
    for (int day = 1; day <= 5; ++day)
        docs.push_back(
            db->saveDoc(DocKind::waste, "2025-03-0" + std::to_string(day), 3, {line}, "17", std::nullopt, 0));
    const auto page = db->unsentDocs(docs[1], 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(toInt(field(page[0].fields, "id")), docs[2]);
    EXPECT_EQ(toInt(field(page[1].fields, "id")), docs[3]);
    EXPECT_EQ(page[0].rows.size(), 1u);

    for (int i = 0; i < 3; ++i)
        db->addReport({{"serial_num", std::string("DT1")}, {"z_num", std::to_string(i)}});
    const auto reports = db->unsentReports(0, 2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(db->unsentReports(toInt(field(reports[1], "id")), 2).size(), 1u);

    db->saveRequest("2025-03-08", 1, 3, {line});
    db->saveRequest("2025-03-08", 2, 3, {line});
    const auto first = db->unsentRequests(0, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(db->unsentRequests(toInt(field(first[0].fields, "id")), 5).size(), 1u);
}

// A store written by the previous program (no row indexes) gets them when it is opened.
TEST_F(QueueTest, HotQueriesUseIndexesAlsoOnAnOlderFile) {
    closedReceipt(1);
    {
        Connection c(db->path());
        c.exec("DROP INDEX receipt_rows_receipt; DROP INDEX request_rows_request; DROP INDEX doc_rows_doc; "
               "DROP INDEX receipts_unsent; DROP INDEX receipts_day;");
    }
    db.reset();
    db = Db::open();

    const struct {
        const char* sql;
        Params params;
        bool groups = false; // grouping the day's rows may sort them
    } hot[] = {
        {"SELECT * FROM receipt_rows WHERE receipt_id = ? ORDER BY pos", {std::int64_t{1}}},
        {"DELETE FROM receipt_rows WHERE receipt_id = ?", {std::int64_t{1}}},
        {"SELECT * FROM request_rows WHERE request_id = ? ORDER BY rowid", {std::int64_t{1}}},
        {"SELECT * FROM doc_rows WHERE doc_id = ? ORDER BY rowid", {std::int64_t{1}}},
        {"SELECT t.*, c.user FROM receipts t LEFT JOIN cashiers c ON c.id = t.cashier_id WHERE "
         "t.status = 'closed' AND IFNULL(t.sync_velm, 0) = 0 AND t.id > ? ORDER BY t.id LIMIT ?",
         {std::int64_t{0}, std::int64_t{64}}},
        {"SELECT COUNT(*) FROM receipts t WHERE t.status = 'closed' AND IFNULL(t.sync_velm, 0) = 0", {}},
        // The day's figures read that day's receipts, whatever the history.
        {"SELECT rr.item_id, SUM(rr.qty) FROM receipt_rows rr JOIN receipts r ON r.id = rr.receipt_id WHERE "
         "r.status = 'closed' AND IFNULL(r.is_annul, 0) = 0 AND substr(COALESCE(NULLIF(r.fiscal_date, ''), "
         "r.created_at), 1, 10) = ? GROUP BY rr.item_id",
         {std::string("2025-03-07")},
         true},
        {"SELECT COUNT(*) FROM receipts r WHERE r.status = 'closed' AND IFNULL(r.is_annul, 0) = 0 AND "
         "substr(COALESCE(NULLIF(r.fiscal_date, ''), r.created_at), 1, 10) = ?",
         {std::string("2025-03-07")}},
    };
    for (const auto& q : hot) {
        const std::string p = plan(q.sql, q.params);
        // A scan is allowed only along an index (the partial index of the queue holds only what waits).
        std::size_t at = 0;
        for (std::size_t end; (end = p.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = p.substr(at, end - at);
            if (line.rfind("SCAN", 0) == 0) {
                EXPECT_NE(line.find("USING"), std::string::npos) << q.sql << "\n" << p;
            }
        }
        if (!q.groups) {
            EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << q.sql << "\n" << p;
        }
    }
    EXPECT_EQ(db->schemaVersion(), 3);
}

} // namespace
} // namespace tavrik
