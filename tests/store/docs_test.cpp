/*
 * Checks how the store numbers, saves, re-saves and lists stock documents and requests, and what
 * it keeps when a save fails. The fixture loads a tiny catalogue; the tests then save through the
 * store and read headers and lines back with separate calls. Numbers depend on what was saved
 * before, so the order of saves inside a test is part of its expectations. Where a state cannot be
 * reached through the store's own methods, a test plants rows or triggers with raw SQL on the same
 * file.
 */
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavrik {
namespace {

using nlohmann::json;

class DocsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Item 1 has number 20 and item 2 number 10, so lines sorted by number come back in the
        // opposite order to the ids. Item 2 has no barcode and takes three decimals, against none
        // for item 1.
        db->replaceItems(
            json::array({
                {{"id", 1},
                 {"num", 20},
                 {"nm", "Хляб Добруджа"},
                 {"barcode", "3800001"},
                 {"quantity_digits", 0},
                 {"vendor_id", 7}},
                {{"id", 2}, {"num", 10}, {"nm", "Сирене"}, {"quantity_digits", 3}, {"vendor_id", 7}},
            }),
            json::array({{{"id", 7}, {"nm", "Мандра Тетевен"}}}));
        db->replaceCashiers(json::array({{{"id", 3}, {"user", "maria"}, {"full_name", "Мария Петрова"}}}));
    }

    // The item must be in the catalogue, since the lookup's result is dereferenced unchecked; for
    // other ids use stored().
    DocLine line(std::int64_t itemId, double qty) { return DocLine::fromItem(*db->itemById(itemId), qty); }

    // A line as it was saved for an item that may no longer be in the catalogue.
    static DocLine stored(std::int64_t itemId, const std::string& barcode, const std::string& nm,
                          double qty) {
        // num and quantityDigits stay at their defaults, so the values read back for them show
        // what the store itself supplies.
        DocLine l;
        l.itemId = itemId;
        l.barcode = barcode;
        l.nm = nm;
        l.qty = qty;
        return l;
    }

    std::int64_t save(DocKind kind, const std::string& day, std::optional<std::int64_t> id = {},
                      std::vector<DocLine> lines = {}) {
        // An empty list is replaced by two pieces of item 1, so a test that wants a document
        // without lines has to call saveDoc directly.
        if (lines.empty()) lines = {line(1, 2)};
        // Cashier 3 and, for deliveries, vendor 7 are the ones SetUp loaded, so their names can be
        // found. "17" becomes the first part of a delivery's number.
        return db->saveDoc(kind, day, 3, lines, "17", id, kind == DocKind::delivery ? 7 : 0);
    }

    std::string num(std::int64_t docId) { return toTextOr(field(*db->doc(docId), "num")); }

    // Runs SQL on the store's file through a connection of its own (an older program, a broken disk).
    void rawExec(const std::string& sql) { Connection(db->path()).exec(sql); }
};

TEST_F(DocsTest, DeliveryNumbersCountPerDayAndSurviveResaving) {
    const auto first = save(DocKind::delivery, "2025-03-07");
    const auto second = save(DocKind::delivery, "2025-03-07");
    const auto nextDay = save(DocKind::delivery, "2025-03-08");
    // The number is the given prefix, the day as yymmdd and a count that starts again each day:
    // the first delivery of 2025-03-08 ends in /1 although two were saved for the day before.
    EXPECT_EQ(num(first), "17/250307/1");
    EXPECT_EQ(num(second), "17/250307/2");
    EXPECT_EQ(num(nextDay), "17/250308/1");

    // Marked as sent first, so the zero in sync_velm further down can come from nothing but the
    // second save.
    db->markSent(Table::docs, first);
    clock.advance(std::chrono::minutes(5));
    EXPECT_EQ(db->saveDoc(DocKind::delivery, "2025-03-07", 3, {line(2, 1.5), line(1, 4)}, "17", first, 7),
              first);
    const auto doc = *db->doc(first);
    EXPECT_EQ(toTextOr(field(doc, "num")), "17/250307/1");
    EXPECT_EQ(toTextOr(field(doc, "kind")), "delivery");
    EXPECT_EQ(toTextOr(field(doc, "vendor_nm")), "Мандра Тетевен");
    EXPECT_EQ(toTextOr(field(doc, "createdon")), "2025-03-07 09:10:03");
    EXPECT_EQ(toInt(field(doc, "sync_velm")), 0); // queued again
    EXPECT_EQ(db->docLines(first).size(), 2u);
    // A third delivery of the day still follows the count, not the re-saved one.
    EXPECT_EQ(num(save(DocKind::delivery, "2025-03-07")), "17/250307/3");
}

TEST_F(DocsTest, RevisionsAndStockDocumentsHaveSeparateSeries) {
    struct Case {
        DocKind kind;
        const char* day;
        const char* expected;
    };
    // The order of the rows matters. Waste, returned and stay share one series: 100000, 100001,
    // 100002, then 100003 for the next day's waste. Revisions count on their own, 100000 and
    // 100001, across days too, and the delivery in between uses up no number of either series.
    const Case cases[] = {
        {DocKind::revision, "2025-03-07", "100000"}, {DocKind::waste, "2025-03-07", "100000"},
        {DocKind::returned, "2025-03-07", "100001"}, {DocKind::revision, "2025-03-08", "100001"},
        {DocKind::stay, "2025-03-07", "100002"},     {DocKind::delivery, "2025-03-07", "17/250307/1"},
        {DocKind::waste, "2025-03-08", "100003"},
    };
    for (const Case& c : cases) {
        const auto id = save(c.kind, c.day);
        EXPECT_EQ(num(id), c.expected) << key(c.kind) << " " << c.day;
        // Waste and revision are each saved for two days, so the lookup has to match the day as
        // well as the kind.
        EXPECT_EQ(db->docIdFor(c.kind, c.day), id);
    }
    // The stored kind is "return", not the enumerator's name `returned`.
    EXPECT_EQ(toTextOr(field(*db->doc(*db->docIdFor(DocKind::returned, "2025-03-07")), "kind")), "return");
    EXPECT_FALSE(db->docIdFor(DocKind::returned, "2025-03-08"));
    EXPECT_FALSE(db->docIdFor(DocKind::stay, "2025-03-09"));
}

TEST_F(DocsTest, SeriesStartAt100000AboveSmallStoredNumbersAndFollowLargeOnes) {
    // The planted numbers sit on both sides of the floor: 99999 is the last one below it, 5 and 42
    // are far below, and 200000 is above it in the series that waste and stay share.
    rawExec("INSERT INTO docs (kind, num, for_date) VALUES ('revision', '99999', '2024-01-01'), "
            "('waste', '5', '2024-01-01'), ('stay', '200000', '2024-01-02');"
            "INSERT INTO requests (num, for_date, curs) VALUES (42, '2024-01-01', 1);");
    EXPECT_EQ(num(save(DocKind::revision, "2025-03-07")), "100000");
    // Compared as numbers: "200000" is above "99999" although it sorts below it as text.
    EXPECT_EQ(num(save(DocKind::waste, "2025-03-07")), "200001");
    // One more than the planted 42 would be 43; the floor lifts it to 100000.
    const auto req = db->saveRequest("2025-03-07", 1, 3, {line(1, 1)});
    EXPECT_EQ(toInt(field(*db->request("2025-03-07", 1), "num")), 100000);
    // Requests from the server take their numbers from the same series.
    db->putVelmRequest({{"for_date", "2025-03-08T00:00:00"}, {"curs", 2}, {"trans_num", "T-1"}});
    EXPECT_EQ(toInt(field(*db->request("2025-03-08", 2), "num")), 100001);
    EXPECT_NE(db->saveRequest("2025-03-08", 3, 3, {line(1, 1)}), req);
    // The local request before the server's took 100000 and the server's 100001, so this one gets
    // 100002.
    EXPECT_EQ(toInt(field(*db->request("2025-03-08", 3), "num")), 100002);
}

TEST_F(DocsTest, SavingARequestAgainReplacesItsLinesAndNoLinesMeansWithdrawn) {
    const auto id = db->saveRequest("2025-03-08", 2, 3, {line(1, 2), line(2, 0.5)});
    db->markSent(Table::requests, id);
    auto r = *db->request("2025-03-08", 2);
    EXPECT_EQ(toInt(field(r, "deleted")), 0);
    EXPECT_EQ(toTextOr(field(r, "source")), "local");
    EXPECT_EQ(toInt(field(r, "sync_velm")), 1);

    // Day and run identify a request, so the same pair returns the same id and keeps its number,
    // while the old lines are dropped rather than merged: item 1 is gone.
    EXPECT_EQ(db->saveRequest("2025-03-08", 2, 3, {line(2, 1.25)}), id);
    r = *db->request("2025-03-08", 2);
    EXPECT_EQ(toInt(field(r, "num")), 100000);
    EXPECT_EQ(toInt(field(r, "sync_velm")), 0);
    const auto lines = db->requestLines(id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].itemId, 2);
    EXPECT_DOUBLE_EQ(lines[0].qty, 1.25);
    EXPECT_EQ(lines[0].quantityDigits, 3);

    // Saving no lines keeps the row and marks it deleted, instead of removing it, so there is
    // still something to send.
    EXPECT_EQ(db->saveRequest("2025-03-08", 2, 3, {}), id);
    r = *db->request("2025-03-08", 2);
    EXPECT_EQ(toInt(field(r, "deleted")), 1);
    EXPECT_TRUE(db->requestLines(id).empty());
    EXPECT_EQ(db->unsentRequests().size(), 1u); // the withdrawal still goes to the server

    // Another run of the same day is another request.
    EXPECT_NE(db->saveRequest("2025-03-08", 3, 3, {line(1, 1)}), id);
    EXPECT_FALSE(db->request("2025-03-09", 2));
}

TEST_F(DocsTest, RequestFromTheServerKeepsItsPricesWhenSavedAtTheTill) {
    // The row names its item by barcode alone; 3800001 is item 1 in the catalogue. The total of
    // 9.4 is 4 x 2.35.
    db->putVelmRequest({{"for_date", "2025-03-08 00:00:00"},
                        {"curs", 1},
                        {"trans_num", "T-77"},
                        {"rows", json::array({{{"barcode", "3800001"},
                                               {"quantity", 4},
                                               {"single_price_with_vat", 2.35},
                                               {"total_price_with_vat", 9.4}}})}});
    const auto id = toInt(field(*db->request("2025-03-08", 1), "id"));
    auto lines = db->requestLines(id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0].price, 2.35);
    EXPECT_DOUBLE_EQ(d(field(db->requestsFor("2025-03-08").at(0), "total")), 9.4);

    // The lines read back are edited and saved again, the way a price can survive: it travels
    // inside the DocLine.
    lines[0].qty = 5;
    lines.push_back(line(2, 1)); // made at the till: no price
    EXPECT_EQ(db->saveRequest("2025-03-08", 1, 3, lines), id);
    const auto back = db->requestLines(id);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].itemId, 2); // number 10 before number 20
    EXPECT_DOUBLE_EQ(back[0].price, 0.0);
    EXPECT_DOUBLE_EQ(back[1].price, 2.35);
    EXPECT_DOUBLE_EQ(back[1].qty, 5.0);
    // The save turns the source to local and queues the request again, but the server's trans_num
    // stays, so the request can still be tied to the one the server sent.
    const auto r = *db->request("2025-03-08", 1);
    EXPECT_EQ(toTextOr(field(r, "source")), "local");
    EXPECT_EQ(toTextOr(field(r, "trans_num")), "T-77");
    EXPECT_EQ(toInt(field(r, "sync_velm")), 0);
}

TEST_F(DocsTest, LinesOfItemsMissingFromTheCatalogueComeFirstWithTheirStoredNames) {
    // Saved out of order on purpose: a known item, a missing one, a known one under an old name,
    // and another missing one.
    const std::vector<DocLine> lines = {
        line(1, 2),
        stored(99, "00123", "Стар артикул", 1),
        stored(2, "", "Старо име", 0.75),
        stored(98, "abc", "", 3),
    };
    struct Expected {
        std::int64_t itemId;
        // The two readers differ for items not in the catalogue. Request lines take the number
        // from the barcode, so "00123" gives 123 and "abc" gives 0; document lines give 0 for
        // both.
        std::int64_t docNum, requestNum;
        const char* nm;
        int quantityDigits;
    };
    // Missing items lead, here 99 before 98 as they were saved, even though 99 has request number
    // 123, above 10 and 20. The known ones follow by catalogue number.
    const Expected expected[] = {
        {99, 0, 123, "Стар артикул", 0},
        {98, 0, 0, "", 0},
        {2, 10, 10, "Сирене", 3}, // the catalogue's name wins
        {1, 20, 20, "Хляб Добруджа", 0},
    };
    const auto docLines = db->docLines(save(DocKind::waste, "2025-03-07", {}, lines));
    const auto requestLines = db->requestLines(db->saveRequest("2025-03-07", 1, 3, lines));
    ASSERT_EQ(docLines.size(), 4u);
    ASSERT_EQ(requestLines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Expected& e = expected[i];
        for (const auto* l : {&docLines[i], &requestLines[i]}) {
            EXPECT_EQ(l->itemId, e.itemId) << i;
            EXPECT_EQ(l->nm, e.nm) << i;
            EXPECT_EQ(l->quantityDigits, e.quantityDigits) << i;
        }
        EXPECT_EQ(docLines[i].num, e.docNum) << i;
        EXPECT_EQ(requestLines[i].num, e.requestNum) << i;
    }
    EXPECT_EQ(docLines[0].barcode, "00123");
    EXPECT_DOUBLE_EQ(docLines[2].qty, 0.75);
    EXPECT_EQ(docLines[3].barcode, "3800001");
}

TEST_F(DocsTest, DayListsOfDeliveriesAndRequests) {
    const auto d1 = save(DocKind::delivery, "2025-03-07", {}, {line(1, 2), line(2, 0.5)});
    // Cashier 42 and vendor 0 match no row, yet the delivery must still be listed, with nulls for
    // the names. Its quantity is null too, not 0, as there are no lines to add up.
    db->saveDoc(DocKind::delivery, "2025-03-07", 42, {}, "17", std::nullopt, 0); // nobody known, no lines
    save(DocKind::delivery, "2025-03-08");
    save(DocKind::revision, "2025-03-07");

    const Rows docs = db->docsFor("2025-03-07");
    // Two, because the next day's delivery and the same day's revision are left out.
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(toInt(field(docs[0], "id")), d1);
    EXPECT_EQ(toTextOr(field(docs[0], "vendor_nm")), "Мандра Тетевен");
    EXPECT_EQ(toTextOr(field(docs[0], "full_name")), "Мария Петрова");
    EXPECT_DOUBLE_EQ(d(field(docs[0], "qty")), 2.5);
    EXPECT_TRUE(isNull(field(docs[1], "vendor_nm")));
    EXPECT_TRUE(isNull(field(docs[1], "full_name")));
    EXPECT_TRUE(isNull(field(docs[1], "qty")));

    // Run 5 is saved before run 2, so the order checked below comes from the run and not from the
    // order of saving.
    db->saveRequest("2025-03-07", 5, 3, {line(1, 1), line(2, 2)});
    db->saveRequest("2025-03-07", 2, 3, {line(1, 4)});
    const Rows requests = db->requestsFor("2025-03-07");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(toInt(field(requests[0], "curs")), 2);
    // The quantities 1 and 2 add up to 3; the total is 0 because lines made at the till carry no
    // price.
    EXPECT_DOUBLE_EQ(d(field(requests[1], "qty")), 3.0);
    EXPECT_DOUBLE_EQ(d(field(requests[1], "total")), 0.0);
    EXPECT_EQ(toTextOr(field(requests[1], "full_name")), "Мария Петрова");

    EXPECT_EQ(db->vendorName(7), "Мандра Тетевен");
    // An unknown vendor gives an empty name, while an unknown document gives an empty optional.
    EXPECT_EQ(db->vendorName(8), "");
    EXPECT_FALSE(db->doc(999));
}

TEST_F(DocsTest, AFailingSaveLeavesTheSavedDocumentAsItWas) {
    const auto docId = save(DocKind::revision, "2025-03-07", {}, {line(1, 2), line(2, 1)});
    const auto reqId = db->saveRequest("2025-03-07", 1, 3, {line(1, 2), line(2, 1)});
    // Both are marked as sent so that a failed save which still cleared the mark would show up at
    // the end.
    db->markSent(Table::docs, docId);
    db->markSent(Table::requests, reqId);
    // The disk refuses the second line of the next save.
    rawExec("CREATE TRIGGER refuse_doc BEFORE INSERT ON doc_rows WHEN NEW.nm = 'ГРЕШКА' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuse_req BEFORE INSERT ON request_rows WHEN NEW.nm = 'ГРЕШКА' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The first line passes the trigger and the second is refused, so the save breaks off halfway,
    // after it has begun to write.
    const std::vector<DocLine> bad = {line(2, 9), stored(1, "3800001", "ГРЕШКА", 1)};

    // Two saves over existing records and two that would create new ones: the first pair must lose
    // nothing, the second must leave no header behind.
    EXPECT_THROW(save(DocKind::revision, "2025-03-07", docId, bad), DbError);
    EXPECT_THROW(db->saveRequest("2025-03-07", 1, 3, bad), DbError);
    EXPECT_THROW(save(DocKind::waste, "2025-03-07", {}, bad), DbError);
    EXPECT_THROW(db->saveRequest("2025-03-07", 2, 3, bad), DbError);

    for (const auto& lines : {db->docLines(docId), db->requestLines(reqId)}) {
        ASSERT_EQ(lines.size(), 2u);
        // The original lines in catalogue order: item 2 with quantity 1, then item 1 with 2. The 9
        // from the failed save must not appear.
        EXPECT_DOUBLE_EQ(lines[0].qty, 1.0);
        EXPECT_DOUBLE_EQ(lines[1].qty, 2.0);
    }
    EXPECT_EQ(toInt(field(*db->doc(docId), "sync_velm")), 1);
    EXPECT_EQ(toInt(field(*db->request("2025-03-07", 1), "sync_velm")), 1);
    EXPECT_FALSE(db->docIdFor(DocKind::waste, "2025-03-07"));
    EXPECT_FALSE(db->request("2025-03-07", 2));
}

TEST_F(DocsTest, RefusesWhatCannotBeSaved) {
    // The day must be written with leading zeros, as 2025-03-07.
    EXPECT_THROW(save(DocKind::delivery, "2025-3-7"), DbError);
    EXPECT_THROW(db->saveRequest("", 1, 3, {line(1, 1)}), DbError);
    // Requests go through saveRequest. Asking saveDoc for one is a mistake in the calling code,
    // hence a different exception from the DbError for bad data.
    EXPECT_THROW(save(DocKind::request, "2025-03-07"), std::invalid_argument);
    // Lines for a document that is gone are not stored anywhere.
    EXPECT_THROW(save(DocKind::waste, "2025-03-07", 12345), DbError);
    // After all the refusals the tables are still empty, so no header or line was written before
    // an error was raised.
    EXPECT_EQ(db->count(Table::docs), 0);
    EXPECT_EQ(db->count(Table::doc_rows), 0);
    EXPECT_EQ(db->count(Table::requests), 0);
}

} // namespace
} // namespace tavrik
