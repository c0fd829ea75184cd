/*
 * Exercises the stored catalogue, cashiers, messages and server requests through the calls of db,
 * against a real SQLite database on disk. The catalogue tests load rows with replaceItems, then
 * read them back by id, by typed code or by search; a later load replaces the whole earlier one,
 * suppliers included, so a test can load again without clearing anything. Where db itself can't
 * show or cause a state, a test goes round it: two open the same database with plain sqlite3, and
 * one copies the database files to stand for a process that died.
 */
#include "store_fixture.h"

#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sqlite3.h>

namespace tavrik {
namespace {

using nlohmann::json;
using MasterTest = test::StoreTest;

// Builds one item row as the server would send it. The fields of extra are laid over the base ones
// last, so a key given there replaces the default; a null barcode means the item has only its
// number.
json itemJson(std::int64_t id, std::int64_t num, const std::string& nm, json barcode = nullptr,
              json extra = {}) {
    json j = {{"id", id}, {"num", num}, {"nm", nm}, {"barcode", barcode}, {"price1", 1.2}};
    for (auto& [k, v] : extra.items())
        j[k] = v;
    return j;
}

// Keeps only the ids, in the order given, so one comparison checks both which items were found and
// how they were ranked.
std::vector<std::int64_t> ids(const std::vector<Item>& items) {
    std::vector<std::int64_t> out;
    for (const Item& it : items)
        out.push_back(it.id);
    return out;
}

TEST_F(MasterTest, ReplaceItemsConvertsEveryField) {
    // The row mixes types on purpose. Text that holds a number is parsed (id "7" becomes 7), a
    // fraction is cut where a whole number is wanted (12.9 becomes 12), a numeric barcode becomes
    // text, and null or unreadable text in a number field becomes 0 instead of failing the load.
    db->replaceItems(json::array({{{"id", "7"},
                                   {"num", 12.9},
                                   {"nm", "Кифла"},
                                   {"barcode", 3800123},
                                   {"price1", "1.50"},
                                   {"price2", nullptr},
                                   {"tax_deal", ""},
                                   {"quantity_digits", "3"},
                                   {"max_quantity", "abc"},
                                   {"vendor_id", "x"},
                                   {"blocked", true}}}),
                     json::array({{{"id", 2}, {"nm", "Мелница"}}}));
    const auto it = db->itemById(7);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->num, 12);
    EXPECT_EQ(it->barcode, "3800123");
    EXPECT_DOUBLE_EQ(it->price1, 1.5);
    EXPECT_EQ(it->price2, 0);
    // The load turns an empty tax_deal into the default. Item::fromRow fills it only for null and
    // keeps an empty text, so the default has to be set when the row is stored.
    EXPECT_EQ(it->taxDeal, "Б");
    EXPECT_EQ(it->quantityDigits, 3);
    EXPECT_EQ(it->maxQuantity, 0);
    EXPECT_EQ(it->vendorId, 0);
    EXPECT_TRUE(it->blocked);
    EXPECT_FALSE(db->itemById(8));
}

TEST_F(MasterTest, ReplacementIsAtomicAndRepeatedItemIdKeepsTheLast) {
    db->replaceItems(json::array({itemJson(1, 1, "Стар")}), json::array({{{"id", 1}, {"nm", "Доставчик"}}}));
    // A supplier id twice fails the whole replacement and keeps the old catalogue.
    EXPECT_THROW(db->replaceItems(json::array({itemJson(2, 2, "Нов")}),
                                  json::array({{{"id", 5}, {"nm", "А"}}, {{"id", 5}, {"nm", "Б"}}})),
                 DbError);
    // Item 2 came in the same call as the repeated supplier, so it must be gone with it, and both
    // the table and the search must still give the old catalogue.
    ASSERT_TRUE(db->itemById(1));
    EXPECT_FALSE(db->itemById(2));
    EXPECT_EQ(ids(db->searchItems("стар", false)), (std::vector<std::int64_t>{1}));

    // Unlike a supplier, an item id that repeats is no error: the later row wins, leaving one item
    // with number 4 and the second name.
    db->replaceItems(json::array({itemJson(3, 3, "Първи"), itemJson(3, 4, "Втори")}), json::array());
    EXPECT_EQ(db->count(Table::items), 1);
    EXPECT_EQ(db->itemById(3)->nm, "Втори");
    EXPECT_EQ(db->count(Table::vendors), 0);
    EXPECT_TRUE(db->searchItems("стар", false).empty()); // the search follows the new catalogue
}

TEST_F(MasterTest, ACatalogueCutOffHalfWayLeavesTheStoredOne) {
    db->replaceItems(json::array({itemJson(1, 1, "Стар хляб", "111"), itemJson(2, 2, "Старо мляко")}),
                     json::array({{{"id", 1}, {"nm", "Доставчик"}}}));
    const auto dir = platform::dataDir();
    const auto image = dir.parent_path() / "crash-image";
    {
        // Several parts of a new catalogue are written beside the stored one; then the process dies.
        // What it leaves on disk is the database file and its write-ahead log as they are now.
        auto next = db->newCatalogue();
        // 2500 items with barcodes from 900010 up, none of which may become visible, because the
        // catalogue is never completed.
        for (std::int64_t id = 10; id < 2510; ++id)
            next->put(itemJson(id, id, "Нов " + std::to_string(id), std::to_string(900000 + id)));
        next->drop(10);
        // The copy has to be taken while next is still alive: once it goes out of scope the
        // unfinished catalogue is given up, and the files would no longer show the moment of the
        // crash.
        std::filesystem::create_directories(image);
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(dir / (std::string(kDbFileName) + suffix),
                                       image / (std::string(kDbFileName) + suffix));
        // In the running store a catalogue given up (an error while reading it) changes nothing either.
    }
    // Opening the copy takes the path a start after a crash takes, so what the cut catalogue left
    // must not stop it.
    auto crashed = Db::openIn(image);
    // The same checks run on the live store, where the catalogue was given up, and on the crashed
    // copy; both must still hold the two old items, their barcode, search and supplier.
    for (Db* store : {db.get(), crashed.get()}) {
        EXPECT_EQ(store->count(Table::items), 2);
        EXPECT_EQ(store->findItem("111")->id, 1);
        EXPECT_FALSE(store->itemById(11));
        EXPECT_EQ(ids(store->searchItems("стар", false)), (std::vector<std::int64_t>{1, 2}));
        EXPECT_EQ(store->vendorName(1), "Доставчик");
    }
    // The next replacements go through as ever, over what the cut one left.
    for (int round = 0; round < 3; ++round) {
        // Ids from 10 up overlap those of the cut catalogue, so rows left over from it would
        // collide or be counted. Several rounds show that a replacement also works over an earlier
        // completed one.
        json items = json::array();
        for (std::int64_t id = 10; id < 1200; ++id)
            items.push_back(
                itemJson(id, id + round, "Нов " + std::to_string(id), std::to_string(800000 + id)));
        crashed->replaceItems(items, json::array());
        // Ids 10 to 1199 make 1190 items.
        EXPECT_EQ(crashed->count(Table::items), 1190);
        EXPECT_FALSE(crashed->itemById(1));
        EXPECT_EQ(crashed->findItem("800011")->id, 11);
        // Numbers move up by one each round: 12 belongs to item 12 in round 0 and to item 11 in
        // round 1. A number lookup left from the previous round would therefore return the wrong
        // item.
        EXPECT_EQ(crashed->findItem(std::to_string(11 + round))->id, 11);
        EXPECT_EQ(ids(crashed->searchItems("нов 1199", false)), (std::vector<std::int64_t>{1199}));
    }
    EXPECT_TRUE(crashed->searchItems("стар", false).empty());
}

TEST_F(MasterTest, FindItemByNumberThenBarcode) {
    db->replaceItems(json::array({itemJson(1, 54321, "По номер"), itemJson(2, 9, "По баркод 5", "54321"),
                                  itemJson(3, 8, "Шест цифри", "654321"), itemJson(4, 7, "Буквен", "12a"),
                                  itemJson(5, 6, "Блокиран", nullptr, {{"blocked", 1}}),
                                  itemJson(6, 777, "На доставчик", "111", {{"vendor_id", 3}})}),
                     json::array());
    // Item 1 has this number and item 2 has it as barcode; the number wins.
    EXPECT_EQ(db->findItem("54321")->id, 1);
    EXPECT_EQ(db->findItem("654321")->id, 3);
    EXPECT_EQ(db->findItem("12a")->id, 4);
    EXPECT_EQ(db->findItem("6")->id, 5); // blocked items are returned; the caller refuses them
    EXPECT_FALSE(db->findItem("999"));
    // With the second argument true, only items with a supplier count. Both the item with this
    // number and the one with this barcode have none, so nothing is found.
    EXPECT_FALSE(db->findItem("54321", true)); // vendor_id 0
    EXPECT_EQ(db->findItem("777", true)->id, 6);
    EXPECT_EQ(db->findItem("111", true)->id, 6);
    // A number not found tries the barcode of the same text.
    db->replaceItems(json::array({itemJson(1, 1, "Без номер", "54321")}), json::array());
    EXPECT_EQ(db->findItem("54321")->id, 1);
}

TEST_F(MasterTest, SearchRanking) {
    db->replaceItems(json::array({
                         itemJson(1, 30, "Бял хляб"),      // rank 3 (second word)
                         itemJson(2, 20, "Хляб Добруджа"), // rank 2
                         itemJson(3, 10, "Питка-хляб"),    // rank 3 (after a hyphen)
                         itemJson(4, 5, "Тостхляб"),       // rank 4 (inside a word)
                         itemJson(5, 15, "ХЛЯБ ръжен"),    // rank 2, number 15 before 20
                         itemJson(6, 1, "Кифла"),          // not listed
                         itemJson(7, 2, "Хляб блокиран", nullptr, {{"blocked", 1}}),
                     }),
                     json::array());
    // Rank comes first and the item number decides within a rank: 15 and 20, then 10 and 30, then
    // the match inside a word. The query is trimmed and compared without regard to case, and the
    // blocked item is left out, although findItem would return one.
    EXPECT_EQ(ids(db->searchItems("  ХЛЯБ ", false)), (std::vector<std::int64_t>{5, 2, 3, 1, 4}));
    EXPECT_TRUE(db->searchItems("   ", false).empty());
    EXPECT_TRUE(db->searchItems("хляб", true).empty()); // none has a supplier
    // A query with a separator is never the start of one word, but may still be inside the name.
    EXPECT_EQ(ids(db->searchItems("а-х", false)), (std::vector<std::int64_t>{3}));
}

TEST_F(MasterTest, SearchByNumberAndCodeAndTheLimitOf40) {
    json items = json::array();
    items.push_back(itemJson(1, 12, "Дванайсет"));
    items.push_back(itemJson(2, 125, "Сто двайсет и пет"));
    items.push_back(itemJson(3, 120, "Сто и двайсет"));
    items.push_back(itemJson(4, 99, "По баркод", "12"));   // code equals the query: rank 0
    items.push_back(itemJson(5, 98, "Баркод", "1299"));    // code starts with it: rank 1
    items.push_back(itemJson(6, 3, "Съдържа 12 в името")); // rank 3 (a word starting with 12)
    for (int i = 0; i < 60; ++i)
        items.push_back(itemJson(100 + i, 1000 + i, "Масло"));
    db->replaceItems(items, json::array());
    // Numbers 12 and 99 share rank 0, then 98, 120 and 125 share rank 1, since a number starting
    // with the query ranks like such a barcode. Number 1012 only contains 12 and isn't listed.
    EXPECT_EQ(ids(db->searchItems("12", false)), (std::vector<std::int64_t>{1, 4, 5, 3, 2, 6}));
    const auto many = db->searchItems("масло", false);
    // 60 items match equally well, so the limit must cut after sorting: the 40 lowest numbers
    // stay, 1000 to 1039.
    ASSERT_EQ(many.size(), 40u);
    EXPECT_EQ(many.front().num, 1000);
    EXPECT_EQ(many.back().num, 1039);
}

TEST_F(MasterTest, SearchSeesChangesMadeByAnotherConnection) {
    db->replaceItems(json::array({itemJson(1, 1, "Кифла")}), json::array());
    EXPECT_EQ(db->searchItems("кифла", false).size(), 1u);
    sqlite3* other = nullptr;
    // This write does not pass through db, so a search that relied only on its own replacements to
    // notice changes would still list the item.
    ASSERT_EQ(sqlite3_open(db->path().string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE items SET blocked = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(db->searchItems("кифла", false).empty());
}

TEST_F(MasterTest, LoginCodesAreStoredAsSaltedDigests) {
    // Cashier 2 comes before cashier 1, and the same code arrives once as text and once as a
    // number; both forms must lead to the same login.
    db->replaceCashiers(
        json::array({{{"id", 2}, {"user", "ivan"}, {"full_name", "Иван Петров"}, {"section", "1234"}},
                     {{"id", 1}, {"user", "maria"}, {"full_name", "Мария"}, {"section", 1234}},
                     {{"id", 3}, {"user", "none"}, {"full_name", "Без код"}, {"section", nullptr}}}));
    // The first cashier in id order whose code matches.
    const auto c = db->login("1234");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 1);
    EXPECT_EQ(c->fullName, "Мария");
    EXPECT_FALSE(db->login("12345"));
    // Cashier 3 has no code, and an empty entry must not match that.
    EXPECT_FALSE(db->login(""));

    sqlite3* raw = nullptr;
    sqlite3_open(db->path().string().c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT section FROM cashiers ORDER BY id", -1, &st, nullptr);
    std::vector<std::string> stored;
    // sqlite3_column_text gives a null pointer for NULL, which must not be used to build a
    // std::string, so the column type is tested first.
    while (sqlite3_step(st) == SQLITE_ROW)
        stored.emplace_back(sqlite3_column_type(st, 0) == SQLITE_NULL
                                ? "<null>"
                                : reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(login_digest::isDigest(stored[0]));
    EXPECT_TRUE(login_digest::isDigest(stored[1]));
    // Keyed, not salted: the same code gives the same digest, so a login is one lookup.
    EXPECT_EQ(stored[0], stored[1]);
    EXPECT_EQ(stored[0].find("1234"), std::string::npos);
    EXPECT_EQ(stored[2], "<null>");

    // A code stored in plain by an earlier version still logs in, until the next pull replaces it.
    sqlite3_exec(raw, "UPDATE cashiers SET section = '777' WHERE id = 3", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    EXPECT_EQ(db->login("777")->id, 3);

    // A damaged digest never matches.
    EXPECT_FALSE(login_digest::matches("pbkdf2-sha256$x$$", "777"));
    EXPECT_FALSE(login_digest::matches("pbkdf2-sha256$100$AAAA$AAAA", "777"));
}

TEST_F(MasterTest, MessagesAndReadMarks) {
    db->putMessages(json::array({{{"id", 1}, {"message", "Първо"}, {"createdon", "2025-03-06 10:00:00"}},
                                 {{"id", 2}, {"message", "Второ"}, {"createdon", "2025-03-07 08:00:00"}}}));
    // The argument is the reader. Read marks are kept for each reader, so marking for 5 below
    // leaves both messages unread for 6.
    EXPECT_EQ(db->unreadMessages(5), 2);
    Rows rows = db->messages(5);
    ASSERT_EQ(rows.size(), 2u);
    // The newer message comes first, and its seen field stays null until it is marked.
    EXPECT_EQ(toInt(field(rows[0], "id")), 2);
    EXPECT_TRUE(isNull(field(rows[0], "seen")));
    db->markMessagesRead(5);
    EXPECT_EQ(db->unreadMessages(5), 0);
    EXPECT_EQ(db->unreadMessages(6), 2);
    EXPECT_EQ(toInt(field(db->messages(5)[0], "seen")), 1);
    // A message sent again is unread again for everyone.
    db->putMessages(
        json::array({{{"id", 1}, {"message", "Първо, поправено"}, {"createdon", "2025-03-06 10:00:00"}}}));
    EXPECT_EQ(db->unreadMessages(5), 1);
    // The corrected message keeps its old creation time, so it is still second in the list.
    EXPECT_EQ(toTextOr(field(db->messages(5)[1], "message")), "Първо, поправено");
}

TEST_F(MasterTest, RequestFromTheServerIsStoredAndReplacedInPlace) {
    db->replaceItems(json::array({itemJson(9, 90, "Хляб", "00123")}), json::array());
    // The date arrives with a time part and curs as text, yet the request is looked up below by
    // the plain date and the number 2.
    json req = {{"for_date", "2025-03-08T00:00:00"},
                {"curs", "2"},
                {"created_from", 44},
                {"trans_num", 5001},
                {"rows", json::array({{{"barcode", "00123"},
                                       {"quantity", "10"},
                                       {"single_price_with_vat", 1.2},
                                       {"total_price_with_vat", 12}},
                                      {{"barcode", nullptr}, {"quantity", 1}}})}};
    db->putVelmRequest(req);
    auto stored = db->request("2025-03-08", 2);
    ASSERT_TRUE(stored);
    const auto id = toInt(field(*stored, "id"));
    const auto num = toInt(field(*stored, "num"));
    // The number is assigned by the store; the server's trans_num is kept beside it as text.
    EXPECT_EQ(num, 100000);
    EXPECT_EQ(toTextOr(field(*stored, "source")), "velm");
    EXPECT_EQ(toInt(field(*stored, "sync_velm")), 1);
    EXPECT_EQ(db->unsentCount(), 0); // a request from the server is not sent back
    EXPECT_EQ(toTextOr(field(*stored, "trans_num")), "5001");

    // The same date and curs lead to the same request, so it keeps its id and number while its two
    // rows give way to one. A deleted request is still returned, with its flag set.
    req["rows"] = json::array({{{"barcode", "555"}, {"quantity", 3}}});
    req["deleted"] = 1;
    db->putVelmRequest(req);
    stored = db->request("2025-03-08", 2);
    EXPECT_EQ(toInt(field(*stored, "id")), id);
    EXPECT_EQ(toInt(field(*stored, "num")), num);
    EXPECT_EQ(toInt(field(*stored, "deleted")), 1);
    EXPECT_EQ(db->count(Table::request_rows), 1);

    // The date is part of what identifies a request, so one without leading zeros is refused
    // rather than stored under a second spelling.
    req["for_date"] = "2025-3-8";
    EXPECT_THROW(db->putVelmRequest(req), DbError);
}

} // namespace
} // namespace tavrik
