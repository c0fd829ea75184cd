/*
 * Receipts are followed from opening through row replacement, failure, closing, lookup by fiscal
 * number and annulment, with the stored head row and its numbered rows read back along the way.
 * lines() supplies the sale lines. Totals are expected as sums of lines already rounded to cents,
 * not as one rounding at the end. The last two tests turn to transactions: one that throws must
 * leave the receipt as it was, and two threads sharing one Db must not mix their rows.
 */
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrik {
namespace {

using ReceiptsTest = test::StoreTest;

// Ids restart at 1 on each call and only even ids get a barcode, so a two-line call gives item 1
// with none and item 2 with 3800002. One call of two lines thus covers both a null and a filled
// barcode column.
std::vector<SaleLine> lines(std::initializer_list<std::pair<double, double>> priceQty) {
    std::vector<SaleLine> out;
    std::int64_t id = 1;
    for (auto [price, qty] : priceQty) {
        Item it;
        it.id = id;
        it.num = 100 + id;
        it.nm = "Артикул " + std::to_string(id);
        it.price1 = price;
        if (id % 2 == 0) it.barcode = "380000" + std::to_string(id);
        out.push_back(SaleLine{it, qty, false, false});
        ++id;
    }
    return out;
}

TEST_F(ReceiptsTest, OpenWithoutLinesThenLinesReplacedAndRenumbered) {
    const auto id = db->openReceipt(Cashier{3, "Мария"}, {}, 0);
    auto r = db->receipt(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(toTextOr(field(*r, "status")), "open");
    EXPECT_EQ(d(field(*r, "total")), 0.0);
    EXPECT_TRUE(isNull(field(*r, "before_num")));
    EXPECT_EQ(toTextOr(field(*r, "created_at")), "2025-03-07 09:05:03");
    EXPECT_TRUE(db->receiptRows(id).empty());

    db->setReceiptRows(id, lines({{1.5, 0.333}, {2.0, 2}, {0.125, 1}}), 10.0);
    db->setReceiptRows(id, lines({{1.5, 0.333}, {0.125, 1}})); // paid kept
    r = db->receipt(id);
    EXPECT_DOUBLE_EQ(d(field(*r, "paid")), 10.0);
    // 1.5 × 0.333 = 0.4995 is rounded to 0.50 and 0.125 to 0.13 before they are added.
    EXPECT_DOUBLE_EQ(d(field(*r, "total")), 0.5 + 0.13);
    const Rows rows = db->receiptRows(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(toInt(field(rows[0], "pos")), 1);
    EXPECT_EQ(toInt(field(rows[1], "pos")), 2);
    EXPECT_DOUBLE_EQ(d(field(rows[0], "sum")), 0.5);
    EXPECT_TRUE(isNull(field(rows[0], "barcode")));
    EXPECT_EQ(toTextOr(field(rows[1], "barcode")), "3800002");
    EXPECT_EQ(toTextOr(field(rows[0], "tax_deal")), "Б");
}

// Stored figures are the device's cents exactly (compared with ==, not within a few units of the last
// place): 120 × 2.35 added as doubles would be 281.99999999999983, and lines ending in half a cent
// would lose it.
TEST_F(ReceiptsTest, TotalsLineSumsAndPaidAreStoredAsExactCents) {
    const std::vector<SaleLine> many(120, lines({{2.35, 1}})[0]);
    // 0.1 + 0.2 is 0.30000000000000004 as a double, so paid equals 0.3 under == only when it is
    // rounded to cents on the way in.
    const auto id = db->openReceipt(Cashier{1, ""}, many, 0.1 + 0.2);
    auto r = db->receipt(id);
    EXPECT_EQ(d(field(*r, "total")), 282.0);
    EXPECT_EQ(d(field(*r, "paid")), 0.3);

    // The lines come to 4.725, 0.525 and 0.575 and are stored as 4.73, 0.53 and 0.58. The total
    // must be the sum of those, 5.84; adding first would give 5.825, which rounds to 5.83.
    db->setReceiptRows(id, lines({{9.45, 0.5}, {0.35, 1.5}, {1.15, 0.5}}), 5.82);
    r = db->receipt(id);
    EXPECT_EQ(d(field(*r, "total")), 5.84);
    EXPECT_EQ(d(field(*r, "paid")), 5.82);
    const Rows rows = db->receiptRows(id);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(d(field(rows[0], "sum")), 4.73);
    EXPECT_EQ(d(field(rows[1], "sum")), 0.53);
    EXPECT_EQ(d(field(rows[2], "sum")), 0.58);
    EXPECT_EQ(d(field(rows[0], "qty")), 0.5);
    EXPECT_EQ(d(field(rows[0], "price")), 9.45);
}

TEST_F(ReceiptsTest, SecondPriceLineIsMarked) {
    auto ls = lines({{2.0, 1}});
    ls[0].item.price2 = 1.5;
    // With this flag set the row takes the item's price2 of 1.5 in place of its price1 of 2.0.
    ls[0].price2 = true;
    const auto id = db->openReceipt(Cashier{1, ""}, ls, 5);
    const Rows rows = db->receiptRows(id);
    EXPECT_EQ(toInt(field(rows[0], "price2")), 1);
    EXPECT_DOUBLE_EQ(d(field(rows[0], "price")), 1.5);
}

TEST_F(ReceiptsTest, LifecycleAndLookupByNumber) {
    const auto id = db->openReceipt(Cashier{1, ""}, lines({{1, 1}}), 1);
    db->setReceiptBefore(id, "0000041");
    db->failReceipt(id, "Няма хартия");
    EXPECT_EQ(toTextOr(field(*db->receipt(id), "sync_error")), "Няма хартия");
    // A receipt with a recorded failure can still be closed, and the before_num set earlier
    // survives both steps.
    db->closeReceipt(id, std::string("2025-03-07 09:06:00"), "02000001", "0000042", "DT123456");
    auto r = db->receipt(id);
    EXPECT_EQ(toTextOr(field(*r, "status")), "closed");
    EXPECT_TRUE(isNull(field(*r, "sync_error"))); // no note clears the printing error
    EXPECT_EQ(toTextOr(field(*r, "before_num")), "0000041");
    EXPECT_EQ(toTextOr(field(*r, "fiscal_fm")), "02000001");

    // The number is matched by value, not as text: it was stored as 0000042, and leading zeros or
    // a plus sign in the typed form make no difference. Trailing letters make it no number at all,
    // and the device serial has to match as well.
    for (const char* typed : {"42", "00042", "+42"}) {
        const auto found = db->receiptByNum(typed, "DT123456");
        ASSERT_TRUE(found) << typed;
        EXPECT_EQ(toInt(field(*found, "id")), id);
    }
    EXPECT_FALSE(db->receiptByNum("42a", "DT123456"));
    EXPECT_FALSE(db->receiptByNum("42", "OTHER"));

    // The newest closed receipt with that number wins; a cancelled one is never found.
    const auto newer = db->openReceipt(Cashier{1, ""}, lines({{1, 1}}), 1);
    db->closeReceipt(newer, std::nullopt, "", "42", "DT123456", std::string("бележка"));
    EXPECT_EQ(toInt(field(*db->receiptByNum("42", "DT123456"), "id")), newer);
    // The cancelled status can be put on a receipt that is already closed. The lookup then falls
    // back to the older receipt with number 42.
    db->failReceipt(newer, "отказан от касиерката", status::cancelled);
    EXPECT_EQ(toInt(field(*db->receiptByNum("42", "DT123456"), "id")), id);

    db->annulReceipt(id, 1);
    r = db->receipt(id);
    EXPECT_EQ(toInt(field(*r, "is_annul")), 1);
    EXPECT_EQ(toInt(field(*r, "storno_reason")), 1);
    // The send queue picks receipts by a sync_velm of 0 together with the closed status.
    EXPECT_EQ(toInt(field(*r, "sync_velm")), 0);

    // Updates of a receipt that does not exist change nothing and do not fail.
    EXPECT_NO_THROW(db->closeReceipt(9999, std::nullopt, "", "1", "X"));
    EXPECT_NO_THROW(db->failReceipt(9999, "x"));
    EXPECT_TRUE(db->openReceipts().empty());
}

TEST_F(ReceiptsTest, FailedTransactionLeavesNothingBehind) {
    const auto id = db->openReceipt(Cashier{1, ""}, lines({{1, 1}}), 1);
    // The rows and the paid amount are written before the throw, so the old values below can only
    // come from a rollback. The exception must also reach the caller.
    EXPECT_THROW(db->transaction([&] {
        db->setReceiptRows(id, lines({{5, 5}, {6, 6}}), 99.0);
        throw std::runtime_error("прекъсване");
    }),
                 std::runtime_error);
    EXPECT_EQ(db->receiptRows(id).size(), 1u);
    EXPECT_DOUBLE_EQ(d(field(*db->receipt(id), "paid")), 1.0);
}

TEST_F(ReceiptsTest, TransactionsOfTwoThreadsNeverInterleave) {
    // Each thread writes receipts whose rows must all belong to the receipt that the same
    // transaction created; an interleaving would attach rows to another thread's receipt.
    auto work = [&](std::int64_t cashier) {
        for (int i = 0; i < 50; ++i) {
            const auto id = db->openReceipt(Cashier{cashier, ""}, lines({{1, 1}, {2, 1}, {3, 1}}), 6);
            // Opening writes three rows and this call leaves two, hence 100 receipts and 200 rows
            // at the end. Both sets of lines total 6: 1 + 2 + 3 before and 1 × 2 + 2 × 2 after.
            db->setReceiptRows(id, lines({{1, 2}, {2, 2}}), 6.0);
            db->log("бон " + std::to_string(id));
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(db->count(Table::receipts), 100);
    EXPECT_EQ(db->count(Table::receipt_rows), 200);
    // Two threads of 50 receipts in a fresh store take the ids 1 to 100, whichever thread got
    // which.
    for (std::int64_t id = 1; id <= 100; ++id)
        EXPECT_DOUBLE_EQ(d(field(*db->receipt(id), "total")), 6.0);
}

} // namespace
} // namespace tavrik
