// The checks of the catalogue and the cashiers from the head office, on their own and through a pull
// into a real store.

#include "velm/master_check.h"
#include "velm/sync.h"

#include "store_fixture.h"
#include "velm_sim_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tavrik {
namespace {

namespace mc = master_check;

// Repeats a whole string, which std::string(n, c) cannot do for Cyrillic: a letter there takes two
// bytes, so repeat("я", 72) is 72 letters in 144 bytes. A count of zero or less gives an empty
// text.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// checkItem gives the reason for a refusal, or nothing when the item is taken, so has_value()
// stands for "refused". The limits are met from both sides: a price of 999999.99 is taken and
// 1000000 is not, 3 quantity digits are taken and 4 are not, a name of 72 letters is taken and one
// of 73 is not.
TEST(MasterCheck, ImpossibleItemValuesAreRefused) {
    // An item that passes as it stands. The cases change one key of it, so a refusal can come from
    // that key alone; a key not listed here, such as "barcode" or "vendor_id", is added by its
    // case.
    const json good = {{"id", 1}, {"num", 101}, {"nm", "Хляб"}, {"price1", 1.2}, {"price2", 0}};
    struct Case {
        const char* key;
        json value;
        bool refused;
    };
    // The kind of JSON value matters as much as its size. 18446744073709551615 parses to an
    // unsigned 64-bit number that no signed id can hold. "1e999" is given as text because the JSON
    // parser itself throws on a number too large for a double. A whole number may come as text
    // ("42") or as a double without a fraction (7.0), but 1.5 is no id.
    const Case cases[] = {
        {"price1", json::parse("1e308"), true},
        {"price1", -5, true},
        {"price1", "1e999", true},
        {"price1", "abc", true},
        {"price1", 999999.99, false},
        {"price1", 1000000, true},
        {"price1", "2.50", false},
        {"price2", -0.01, true},
        {"id", json::parse("1e300"), true},
        {"id", json::parse("18446744073709551615"), true},
        {"id", 1.5, true},
        {"id", 0, true},
        {"id", nullptr, true},
        {"id", "42", false},
        {"id", 9007199254740991, false},
        {"num", -1, true},
        {"num", "12a", true},
        {"num", 7.0, false},
        {"quantity_digits", 4, true},
        {"quantity_digits", 3, false},
        {"max_quantity", json::parse("1e300"), true},
        {"vendor_id", -3, true},
        {"blocked", true, false},
        {"blocked", 2, true},
        {"barcode", json::object(), true},
        {"barcode", "3800000000001", false},
        // The name reaches the device: no control bytes, not empty, no longer than the device takes.
        {"nm", "Хляб\x01", true},
        {"nm", "\x05Хляб", true},
        {"nm", "Хляб\tбял", true},
        {"nm", "Хляб\x7f", true},
        {"nm", "", true},
        {"nm", "   ", true},
        {"nm", nullptr, true},
        {"nm", 42, true},
        {"nm", repeat("я", 72), false},
        {"nm", repeat("я", 73), true},
        // Exactly one of the device's letters; none (or "") is the default group.
        {"tax_deal", "Б9", true},
        {"tax_deal", "А-", true},
        {"tax_deal", "Zzz", true},
        {"tax_deal", "B", true}, // the Latin letter
        {"tax_deal", " Б", true},
        {"tax_deal", 2, true},
        {"tax_deal", "Г", false},
        {"tax_deal", "З", false},
        {"tax_deal", "", false},
        {"tax_deal", nullptr, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that no change carries over to the next. Assigning
        // nullptr leaves the key in the row with a null value; it does not remove the key.
        json row = good;
        row[c.key] = c.value;
        EXPECT_EQ(mc::checkItem(row).has_value(), c.refused) << c.key << " = " << c.value.dump();
    }
    // checkItem also writes to the row it is given: a barcode of blanks alone becomes null, and
    // the item is still taken. Callers that keep the row afterwards therefore hold the corrected
    // value, not the one received.
    json blank = good;
    blank["barcode"] = "  ";
    EXPECT_FALSE(mc::checkItem(blank));
    EXPECT_TRUE(blank["barcode"].is_null()) << "a blank barcode is no barcode";

    // A cashier needs a login code that is not blank and a valid id. The code may be a number
    // (1234) as well as text; a missing code, "" and " " are refused alike.
    EXPECT_TRUE(mc::checkCashier(json{{"id", 1}, {"section", ""}}));
    EXPECT_TRUE(mc::checkCashier(json{{"id", 1}, {"section", " "}}));
    EXPECT_TRUE(mc::checkCashier(json{{"id", 1}}));
    EXPECT_TRUE(mc::checkCashier(json{{"id", -1}, {"section", "12"}}));
    EXPECT_FALSE(mc::checkCashier(json{{"id", 1}, {"section", 1234}}));
    EXPECT_TRUE(mc::checkVendor(json{{"id", "x"}}));
}

// The list functions check a row on its own first, then against the others. They return the rows
// that stay, the count of those that do not, and the warnings for the log.
TEST(MasterCheck, TheLaterRowWinsAndEveryDuplicateIsNamed) {
    // Row 3 replaces row 1 (the same id 1) and then loses barcode 111 to row 5. Row 2 loses number
    // 20 to row 4. Row 6 has a negative price. Rows 4 and 5 are left, that is ids 3 and 4.
    const json items = json::parse(R"([
        {"id": 1, "num": 10, "nm": "първи", "barcode": "111"},
        {"id": 2, "num": 20, "nm": "втори"},
        {"id": 1, "num": 11, "nm": "първи отново", "barcode": "111"},
        {"id": 3, "num": 20, "nm": "трети със същия номер"},
        {"id": 4, "num": 40, "nm": "четвърти", "barcode": "111"},
        {"id": 5, "num": 50, "nm": "пети", "price1": -5}
    ])");
    const auto checked = mc::items(items);
    std::vector<std::string> names;
    for (const json& r : checked.rows)
        names.push_back(r["nm"]);
    EXPECT_EQ(names, (std::vector<std::string>{"трети със същия номер", "четвърти"}));
    EXPECT_EQ(checked.refused, 4); // both rows of id 1, id 2, id 5
    // Refusals as the rows come; numbers and barcodes once the final rows are known, in list order.
    ASSERT_EQ(checked.warnings.size(), 4u);
    // The first two warnings belong to rows 3 and 6, noticed while the list is walked. The other
    // two name the pair in conflict, the row that gives way first and the one that stays second.
    // Comparing rfind(text, 0) with 0 asks whether the warning begins with the text, leaving the
    // rest of the reason open.
    EXPECT_EQ(checked.warnings[0], "Артикул id 1 идва повече от веднъж: важи последният ред");
    EXPECT_EQ(checked.warnings[1].rfind("Артикул на ред 6 (id 5) е отхвърлен: \"price1\"", 0), 0u);
    EXPECT_EQ(checked.warnings[2], "Артикулите id 2 и id 3 са с един номер 20: важи по-късният (id 3)");
    EXPECT_EQ(checked.warnings[3], "Артикулите id 1 и id 4 са с един баркод 111: важи по-късният (id 4)");

    // Vendors follow the same rule for a repeated id: the last name stays, and the replaced row
    // counts as refused.
    const auto vendors = mc::vendors(json::parse(R"([{"id": 7, "nm": "a"}, {"id": 7, "nm": "b"}])"));
    ASSERT_EQ(vendors.rows.size(), 1u);
    EXPECT_EQ(vendors.rows[0]["nm"], "b");
    EXPECT_EQ(vendors.refused, 1);

    // Cashiers 1 and 2 share a code and both stay; the one refused is cashier 3, whose code is
    // empty. So a shared code, unlike a shared item number or barcode, drops nobody.
    const auto cashiers = mc::cashiers(json::parse(
        R"([{"id": 1, "section": "1111"}, {"id": 2, "section": "1111"}, {"id": 3, "section": ""}])"));
    EXPECT_EQ(cashiers.rows.size(), 2u);
    EXPECT_EQ(cashiers.refused, 1);
    for (const auto& w : cashiers.warnings)
        EXPECT_EQ(w.find("1111"), std::string::npos) << "a login code is never logged: " << w;
}

// An item is dropped only for a conflict with a row that stays: a row replaced later (by its own id, or
// by a later item) no longer holds its number or barcode.
TEST(MasterCheck, ARowIsDroppedOnlyForAConflictThatRemains) {
    // One list and what must be left of it. Names identify the rows, because an id may occur twice
    // in a list.
    struct Case {
        const char* what;
        const char* list;
        std::vector<std::string> kept; // names, in list order
        std::int64_t refused;
    };
    // In the second list id 3 takes barcode 77 from id 2, and id 2 shares number 101 with id 1. As
    // id 2 does not stay, its claim on 101 is void and id 1 is kept. Dropping rows as soon as a
    // clash is met would lose id 1 as well and leave "c" alone. In the third list the last row
    // stays, so both earlier ones conflict with a row that remains.
    const Case cases[] = {
        {"the number's holder is replaced by its own id",
         R"([{"id": 1, "num": 101, "nm": "a"}, {"id": 2, "num": 101, "nm": "b"}, {"id": 2, "num": 202, "nm": "c"}])",
         {"a", "c"},
         1},
        {"the number's holder loses its barcode to a later item",
         R"([{"id": 1, "num": 101, "nm": "a"}, {"id": 2, "num": 101, "barcode": "77", "nm": "b"},
             {"id": 3, "num": 303, "barcode": "77", "nm": "c"}])",
         {"a", "c"},
         1},
        {"three with one number",
         R"([{"id": 1, "num": 5, "nm": "a"}, {"id": 2, "num": 5, "nm": "b"},
             {"id": 3, "num": 5, "nm": "c"}])",
         {"c"},
         2},
        {"a barcode given as a number is the same barcode",
         R"([{"id": 1, "num": 1, "barcode": 380, "nm": "a"}, {"id": 2, "num": 2, "barcode": "380", "nm": "b"}])",
         {"b"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = mc::items(json::parse(c.list));
        std::vector<std::string> names;
        for (const json& r : checked.rows)
            names.push_back(r["nm"]);
        EXPECT_EQ(names, c.kept);
        EXPECT_EQ(checked.refused, c.refused);
        // One warning for one refused row: a row that conflicts in two ways, or with two others,
        // must not be counted or reported twice.
        EXPECT_EQ(checked.warnings.size(), static_cast<std::size_t>(c.refused));
    }
    // The streaming check counts the same.
    mc::ListCheck stream(mc::ListCheck::Kind::items);
    json list = json::parse(cases[1].list);
    for (json& row : list)
        EXPECT_TRUE(stream.add(row));
    EXPECT_EQ(stream.finish(), std::vector<std::int64_t>{2});
    EXPECT_EQ(stream.kept(), 2);
}

// A repeated id is found whatever the order the ids come in (in order, out of it, again and again);
// the last row of each id stays, in the list's order.
TEST(MasterCheck, AnIdGivenAgainInAnyOrderKeepsItsLastRow) {
    // The ids in the order they come and the names of the rows that must stay.
    struct Case {
        std::vector<int> ids; // the rows are named a, b, c, … in this order
        std::string kept;
    };
    // Traced for 3, 1, 2, 1, 3, 1, whose rows are a to f: the last row of id 2 is c, of id 3 is e
    // and of id 1 is f, so "cef" stays, in list order and not in id order.
    const Case cases[] = {
        {{1, 2, 3}, "abc"},   {{3, 1, 2, 1, 3, 1}, "cef"},
        {{5, 4, 4, 5}, "cd"}, {{2, 9, 4, 4, 9, 4, 2}, "efg"},
        {{7, 7, 7}, "c"},     {{1, 5, 3, 4, 2, 6}, "abcdef"},
    };
    for (const Case& c : cases) {
        json list = json::array();
        // The numbers differ from row to row and there are no barcodes, so a repeated id is the
        // one possible reason for a row to go.
        for (std::size_t i = 0; i < c.ids.size(); ++i)
            list.push_back(
                {{"id", c.ids[i]}, {"num", 100 + i}, {"nm", std::string(1, static_cast<char>('a' + i))}});
        const auto checked = mc::items(list);
        std::string kept;
        for (const json& r : checked.rows)
            kept += r["nm"].get<std::string>();
        // An id given three times is replaced twice and warned about twice: for 3, 1, 2, 1, 3, 1
        // that is 6 rows less 3 kept, so 3 refusals and 3 warnings.
        const auto replaced = static_cast<std::int64_t>(c.ids.size() - c.kept.size());
        EXPECT_EQ(kept, c.kept) << list.dump();
        EXPECT_EQ(checked.refused, replaced) << list.dump();
        EXPECT_EQ(static_cast<std::int64_t>(checked.warnings.size()), replaced) << list.dump();
        // The streaming check must agree on the number of rows left, but its finish() names no ids
        // here: a row replaced by a later one of its own id leaves that id in the list. Naming it
        // would have the caller drop the last row too.
        mc::ListCheck stream(mc::ListCheck::Kind::items);
        for (json& row : list)
            stream.add(row);
        EXPECT_TRUE(stream.finish().empty());
        EXPECT_EQ(stream.kept(), static_cast<std::int64_t>(c.kept.size())) << list.dump();
    }
}

// Requests and messages are judged one row at a time, and the text of the reason is compared
// whole, so a change of wording in the check shows here.
TEST(MasterCheck, RequestsAndMessagesAreCheckedRowByRow) {
    const json request = json::parse(R"({"for_date": "2025-03-08 00:00:00", "curs": 2, "trans_num": "T-1",
        "createdon": "2025-03-07 10:00:00", "created_from": 4,
        "rows": [{"barcode": "3801", "quantity": 4, "single_price_with_vat": "1.20"}, {"barcode": 3802}]})");
    // Gives the good request with one key changed, or without that key when the value is a
    // discarded one.
    auto requestWith = [&](const char* key, const json& value) {
        json r = request;
        if (value.is_discarded())
            r.erase(key);
        else
            r[key] = value;
        return r;
    };
    // A mark for "erase this key". Parsed JSON text never yields a discarded value inside a row,
    // so the mark cannot be confused with a real one such as null.
    const json gone = json(json::value_t::discarded);
    struct Case {
        json row;
        std::string reason; // empty: taken
    };
    // The date is checked against the calendar: 2024-02-29 is taken and 2025-02-29 is not. Month
    // and day need two digits, and a time after the date is allowed, as in the good request.
    // "rows" may be missing, but when given it must be a list of objects. A reason about such a
    // row counts from 1: in [{}, {"quantity": "NaN"}] the empty object passes and row 2 is named.
    const Case requests[] = {
        {request, ""},
        {requestWith("rows", gone), ""},
        {requestWith("for_date", "2024-02-29"), ""},
        {requestWith("trans_num", 812), ""},
        {requestWith("for_date", "xxxxxxxxxx"), "\"for_date\" не е дата ГГГГ-ММ-ДД"},
        {requestWith("for_date", "2025-02-29"), "\"for_date\" не е дата ГГГГ-ММ-ДД"},
        {requestWith("for_date", "2025-3-7"), "\"for_date\" не е дата ГГГГ-ММ-ДД"},
        {requestWith("for_date", 20250307), "\"for_date\" не е дата ГГГГ-ММ-ДД"},
        {requestWith("for_date", gone), "\"for_date\" не е дата ГГГГ-ММ-ДД"},
        {requestWith("curs", "NaN"), "\"curs\" не е цяло число в допустимите граници"},
        {requestWith("curs", 1.5), "\"curs\" не е цяло число в допустимите граници"},
        {requestWith("trans_num", json{{"a", 1}}), "\"trans_num\" липсва или не е текст или цяло число"},
        {requestWith("trans_num", gone), "\"trans_num\" липсва или не е текст или цяло число"},
        {requestWith("trans_num", " "), "\"trans_num\" липсва или не е текст или цяло число"},
        {requestWith("deleted", 2), "\"deleted\" не е цяло число в допустимите граници"},
        {requestWith("createdon", json::array()), "\"createdon\" не е текст"},
        {requestWith("rows", "x"), "\"rows\" не е списък"},
        {requestWith("rows", json::object()), "\"rows\" не е списък"},
        {requestWith("rows", json::array({1})), "ред 1 от \"rows\": не е обект"},
        {requestWith("rows", json::parse(R"([{}, {"quantity": "NaN"}])")),
         "ред 2 от \"rows\": \"quantity\" не е число в допустимите граници"},
        {requestWith("rows", json::parse(R"([{"barcode": [1]}])")),
         "ред 1 от \"rows\": \"barcode\" не е текст"},
        {requestWith("rows", json::parse(R"([{"total_vat": 1e300}])")),
         "ред 1 от \"rows\": \"total_vat\" не е число в допустимите граници"},
    };
    // A row that is taken gives no reason, which value_or turns into the empty text the cases use
    // for "taken".
    for (const Case& c : requests)
        EXPECT_EQ(mc::checkRequest(c.row).value_or(""), c.reason) << c.row.dump();

    // "user" and "created_from" are not among these keys, so the first case below also shows that
    // a message may lack them; they are checked when present.
    const json message = {{"id", 501}, {"message", "Здравей"}, {"createdon", "2025-03-07 10:00:00"}};
    auto messageWith = [&](const char* key, const json& value) {
        json m = message;
        m[key] = value;
        return m;
    };
    // The largest id taken is 9007199254740991, which is 2^53 - 1; the next whole number is
    // refused. A null id has a reason of its own, apart from that of an id which is no valid
    // number.
    const Case messages[] = {
        {message, ""},
        {messageWith("id", "42"), ""},
        {messageWith("id", 9007199254740991), ""},
        {messageWith("id", json::parse("1e300")), "\"id\" не е цяло число в допустимите граници"},
        {messageWith("id", "abc"), "\"id\" не е цяло число в допустимите граници"},
        {messageWith("id", 9007199254740992), "\"id\" не е цяло число в допустимите граници"},
        {messageWith("id", 0), "\"id\" не е цяло число в допустимите граници"},
        {messageWith("id", nullptr), "няма \"id\""},
        {messageWith("message", nullptr), "\"message\" липсва или е празно"},
        {messageWith("message", " "), "\"message\" липсва или е празно"},
        {messageWith("message", 5), "\"message\" липсва или е празно"},
        {messageWith("user", json::object()), "\"user\" не е текст"},
        {messageWith("created_from", -1), "\"created_from\" не е цяло число в допустимите граници"},
    };
    for (const Case& c : messages)
        EXPECT_EQ(mc::checkMessage(c.row).value_or(""), c.reason) << c.row.dump();

    // The lists name each refused row by its place and key.
    const auto checked = mc::requests(json::array({request, requestWith("for_date", "xxxxxxxxxx")}));
    EXPECT_EQ(checked.rows.size(), 1u);
    EXPECT_EQ(checked.refused, 1);
    EXPECT_EQ(checked.warnings,
              std::vector<std::string>{
                  "Заявка на ред 2 (trans_num T-1) е отхвърлена: \"for_date\" не е дата ГГГГ-ММ-ДД"});
    const auto msgs = mc::messages(json::array({messageWith("id", "abc"), message}));
    EXPECT_EQ(msgs.rows, json::array({message}));
    EXPECT_EQ(msgs.warnings, std::vector<std::string>{"Съобщение на ред 1 (id abc) е отхвърлено: \"id\" не е "
                                                      "цяло число в допустимите граници"});
}

// The arguments are the rows refused, the rows left, the rows stored now and the least share of
// the stored ones, in percent, that has to be left. The share matters once something was refused;
// an answer without refusals may be of any size.
TEST(MasterCheck, AListWithRefusalsReplacesTheStoredOnlyWhenEnoughIsLeft) {
    EXPECT_TRUE(mc::mayReplace(0, 0, 224, 50)) << "an answer that is really empty empties it";
    EXPECT_FALSE(mc::mayReplace(224, 0, 224, 50));
    EXPECT_FALSE(mc::mayReplace(1, 0, 0, 0)) << "nothing left is never taken";
    EXPECT_TRUE(mc::mayReplace(1, 1, 0, 50)) << "a first catalogue";
    // Half of 224 is 112, so exactly half is enough and 111 is one too few.
    EXPECT_TRUE(mc::mayReplace(112, 112, 224, 50));
    EXPECT_FALSE(mc::mayReplace(113, 111, 224, 50));
    // A limit of 0 % lifts the demand for a share, but not the rule that something must be left.
    // With 100 % a single row lost out of 224 is already too many.
    EXPECT_TRUE(mc::mayReplace(200, 24, 224, 0));
    EXPECT_FALSE(mc::mayReplace(1, 223, 224, 100));
}

// A large catalogue whose later half repeats the barcodes of the first: the keys of the early rows are
// still known, exactly, after tens of thousands of others were checked.
TEST(MasterCheck, DuplicatesAreFoundAcrossALargeCatalogue) {
    // Ids and numbers are unique over the whole list, so the repeated barcodes are the one cause
    // of refusals.
    constexpr int kRows = 20000;
    json items = json::array();
    for (int i = 1; i <= kRows; ++i)
        items.push_back(
            {{"id", i}, {"num", i}, {"nm", "a"}, {"barcode", "380" + std::to_string(1000000 + i)}});
    // Ids kRows+1..: each with the barcode of row i (every 97th), or one that differs by its last digit.
    for (int i = 1; i <= kRows; i += 97)
        items.push_back({{"id", kRows + i},
                         {"num", kRows + i},
                         {"nm", "b"},
                         {"barcode", "380" + std::to_string(1000000 + i)}});
    // Row 1 has the barcode 3801000001. This one has a character more and counts as a different
    // barcode, so the row stays.
    items.push_back({{"id", 3 * kRows}, {"num", 3 * kRows}, {"nm", "c"}, {"barcode", "3801000001X"}});
    const auto checked = mc::items(items);
    // The values 1, 98, 195 and so on up to 19983 make 19999 / 97 + 1 = 207 repeats. Of 20000 +
    // 207 + 1 rows, 207 early ones give way to later ones, which leaves 20001.
    const int repeated = (kRows - 1) / 97 + 1;
    EXPECT_EQ(checked.refused, repeated);
    EXPECT_EQ(checked.rows.size(), static_cast<std::size_t>(kRows + 1));
    ASSERT_EQ(checked.warnings.size(), static_cast<std::size_t>(repeated));
    // The last pair is id 19983, from the first loop, and id 39983, from the second, both with
    // barcode 3801019983.
    EXPECT_EQ(checked.warnings.back(),
              "Артикулите id " + std::to_string(1 + 97 * (repeated - 1)) + " и id " +
                  std::to_string(kRows + 1 + 97 * (repeated - 1)) + " са с един баркод 380" +
                  std::to_string(1000001 + 97 * (repeated - 1)) + ": важи по-късният (id " +
                  std::to_string(kRows + 1 + 97 * (repeated - 1)) + ")");
}

// Runs real pulls: a simulated head office in its own process, a store set up to ask it, and the
// synchronisation between them. A test changes what the office serves, calls pull() and then looks
// at the store, the events log and what the office received.
class MasterPull : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        db->setSetting("server", sim.url());
        db->setSetting("token", "demo-token");
        db->setSetting("cash_id", "1");
        sync = std::make_unique<SyncService>(*db, loop, SyncService::Options{{50ms, nullptr}});
    }
    // The service works on the store and the loop, so it is destroyed while both still exist.
    void TearDown() override { sync.reset(); }
    // Turns the loop until the pull is answered, for at most 20 seconds. Without an answer the
    // test is marked as failed and the caller gets a failed result, so it can ask ok() without
    // touching an empty optional.
    Result<SyncService::PullResult> pull() {
        auto out = waitFor(loop, sync->pull(true), 20s);
        EXPECT_TRUE(out.has_value());
        return out.value_or(Result<SyncService::PullResult>::failure(
            std::make_exception_ptr(std::runtime_error("no answer"))));
    }

    // Every table a pull writes, as text, read as another program would: what a refused answer must
    // leave exactly as it was.
    std::string storeDump() {
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db->path().string().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::string out;
        for (const char* table :
             {"items", "vendors", "cashiers", "requests", "request_rows", "messages", "messages_read"}) {
            out += std::string("== ") + table + "\n";
            sqlite3_stmt* st = nullptr;
            // A fixed order makes two dumps of the same rows equal as texts.
            const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
            EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const auto* text = sqlite3_column_text(st, i);
                    // The type code goes before the text, so a null (5) and an empty text (3) do
                    // not look the same in the dump, though both have nothing after the colon.
                    out += std::to_string(sqlite3_column_type(st, i)) + ":" +
                           (text ? reinterpret_cast<const char*>(text) : "") + "|";
                }
                out += "\n";
            }
            // SQLite does not close a connection that still has an unfinished statement, so the
            // statement goes first.
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return out;
    }
    // Marks a point in the events log for warningsSince. It relies on events() listing the newest
    // event first. An empty log gives 0, which lets all later ids through.
    std::int64_t lastEventId() {
        const Rows events = db->events();
        return events.empty() ? 0 : toInt(field(events.front(), "id"));
    }
    // Texts of the warnings logged after the event with the given id, that event itself left out.
    std::vector<std::string> warningsSince(std::int64_t id) {
        std::vector<std::string> out;
        for (const Row& e : db->events())
            if (toInt(field(e, "id")) > id && toTextOr(field(e, "level")) == "warn")
                out.push_back(toTextOr(field(e, "text")));
        return out;
    }

    velmsim::SimProcess sim;
    ManualLoop loop;
    std::unique_ptr<SyncService> sync;
};

// The hostile rows met from outside, each served by the office on its own: each is refused with its
// message (a warning in the events log, or the failure of the pull), and the store stays as it was.
TEST_F(MasterPull, HostileRowsAreRefusedAndTheStoreStaysAsItWas) {
    // Fills the store first. Without a stored catalogue to compare with, the case "less than half
    // left" could not arise, and an unchanged store would prove little.
    ASSERT_TRUE(pull().ok()); // the demo shop: 224 items, 3 cashiers, 3 requests, 3 messages
    auto control = sim.control();
    // The office's state before any change: the cases are built from it, and items and cashiers
    // are put back from it after each one.
    const json demo = control.state();
    // Good as it stands, with one key spoiled by each case. Added after the 224 demo items it is
    // row 225, the place the expected warnings name.
    const json newItem = {{"id", 90001}, {"num", 9001}, {"nm", "Нов артикул"}, {"price1", 1.1}};
    // The demo catalogue with one more item, changed.
    auto plusItem = [&](const char* key, const json& value) {
        json items = demo["items"];
        items.push_back(newItem);
        items.back()[key] = value;
        return json{{"items", items}};
    };
    // The demo catalogue with its first `count` items given a tax group no device has.
    auto badGroups = [&](std::size_t count) {
        json items = demo["items"];
        for (std::size_t i = 0; i < count; ++i)
            items[i]["tax_deal"] = "Zzz";
        return json{{"items", items}};
    };
    const json request = {{"cash_id", "1"},
                          {"trans_num", "T-90"},
                          {"for_date", "2025-03-09"},
                          {"curs", 1},
                          {"rows", json::array()}};
    auto requestWith = [&](const char* key, const json& value) {
        json r = request;
        r[key] = value;
        return r;
    };
    const json message = {{"cash_id", "1"}, {"id", 901}, {"message", "Здравей"}};
    auto messageWith = [&](const char* key, const json& value) {
        json m = message;
        m[key] = value;
        return m;
    };
    const std::string badGroup = " не е група на апарата (А, Б, В, Г, Д, Е, Ж, З)";
    // What the office serves and what must come of it. serve is a function, so the change is made
    // when its case runs and not while the table is built.
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string message; // the beginning of the warning logged
        std::string failure; // the beginning of the pull's failure; empty: the pull succeeds
    };
    // A bad row is logged in both outcomes. With a few bad rows the pull succeeds without them;
    // when too little is left, the pull fails and its text goes on to quote the first refusals.
    const Case cases[] = {
        {"control bytes in a name", [&] { control.patch(plusItem("nm", "Хляб\x01\x02\x03\x04\x05")); },
         "Артикул на ред 225 (id 90001) е отхвърлен: \"nm\" съдържа управляващи знаци", ""},
        {"a name longer than the device takes", [&] { control.patch(plusItem("nm", repeat("Хляб ", 15))); },
         "Артикул на ред 225 (id 90001) е отхвърлен: \"nm\" е по-дълго от 72 знака", ""},
        {"tax group Б9", [&] { control.patch(plusItem("tax_deal", "Б9")); },
         "Артикул на ред 225 (id 90001) е отхвърлен: \"tax_deal\" Б9" + badGroup, ""},
        {"tax group А-", [&] { control.patch(plusItem("tax_deal", "А-")); },
         "Артикул на ред 225 (id 90001) е отхвърлен: \"tax_deal\" А-" + badGroup, ""},
        {"tax group Zzz", [&] { control.patch(plusItem("tax_deal", "Zzz")); },
         "Артикул на ред 225 (id 90001) е отхвърлен: \"tax_deal\" Zzz" + badGroup, ""},
        {"every item refused", [&] { control.patch(badGroups(224)); },
         "Артикул на ред 1 (id 5000) е отхвърлен: \"tax_deal\" Zzz" + badGroup,
         "Каталогът от VELM не е приет: 224 отхвърлени реда и не остава нито един. Касата пази досегашния. "
         "Артикул на ред 1 (id 5000) е отхвърлен: \"tax_deal\" Zzz" +
             badGroup + "; Артикул на ред 2"},
        {"less than half left", [&] { control.patch(badGroups(150)); },
         "Артикул на ред 1 (id 5000) е отхвърлен: \"tax_deal\" Zzz" + badGroup,
         "Каталогът от VELM не е приет: 150 отхвърлени реда, а остават 74 артикула — под 50 % от 224 в "
         "касата. "
         "Касата пази досегашния."},
        {"every cashier refused",
         [&] {
             // The rule that something must be left holds for cashiers too: with all three codes
             // blank, the stored cashiers stay and can still log in.
             json cashiers = demo["cashiers"];
             for (json& c : cashiers)
                 c["section"] = "";
             control.patch({{"cashiers", cashiers}});
         },
         "Касиер на ред 1 (id 1) е отхвърлен: няма код за вход",
         "Списъкът на касиерите от VELM не е приет: 3 отхвърлени реда и не остава нито един. Касата пази "
         "досегашния. Касиер на ред 1"},
        {"a request without a date", [&] { control.addRequests(requestWith("for_date", "xxxxxxxxxx")); },
         "Заявка на ред 1 (trans_num T-90) е отхвърлена: \"for_date\" не е дата ГГГГ-ММ-ДД", ""},
        {"a run that is no number", [&] { control.addRequests(requestWith("curs", "NaN")); },
         "Заявка на ред 1 (trans_num T-90) е отхвърлена: \"curs\" не е цяло число", ""},
        {"a transfer number that is an object",
         [&] {
             control.addRequests(requestWith("trans_num", {{"a", 1}}));
         },
         "Заявка на ред 1 (trans_num {\"a\":1}) е отхвърлена: \"trans_num\" липсва", ""},
        {"rows that are no list", [&] { control.addRequests(requestWith("rows", "x")); },
         "Заявка на ред 1 (trans_num T-90) е отхвърлена: \"rows\" не е списък", ""},
        {"a message id of 1e300", [&] { control.addMessages(messageWith("id", json::parse("1e300"))); },
         "Съобщение на ред 1 (id 1e+300) е отхвърлено: \"id\" не е цяло число", ""},
        {"a message id of abc", [&] { control.addMessages(messageWith("id", "abc")); },
         "Съобщение на ред 1 (id abc) е отхвърлено: \"id\" не е цяло число", ""},
        {"a message without text", [&] { control.addMessages(messageWith("message", nullptr)); },
         "Съобщение на ред 1 (id 901) е отхвърлено: \"message\" липсва или е празно", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The dump, the last event and the emptied list of received calls are all taken before the
        // office changes, so the checks below speak of this one pull.
        const std::string before = storeDump();
        const std::int64_t since = lastEventId();
        control.clearReceived();
        c.serve();
        const auto r = pull();
        if (!c.failure.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.errorText().rfind(c.failure, 0), 0u) << r.errorText();
        } else {
            // The spoiled row is left out and the other 224 items are those already stored, so a
            // pull that succeeds must also leave the dump the same.
            ASSERT_TRUE(r.ok()) << r.errorText();
            EXPECT_EQ(r.value().refused, 1);
        }
        // Looks for one matching warning among those logged, since a case may log many: 150 bad
        // groups are refused row by row.
        EXPECT_THAT(warningsSince(since), ::testing::Contains(::testing::StartsWith(c.message)));
        EXPECT_EQ(storeDump(), before);
        // A refused request or message is not acknowledged: the office offers it again.
        EXPECT_EQ(control.received().size(), 0u) << control.received().dump();
        // The office would offer a refused request or message again, and the next case would then
        // count two refusals and find its own row in second place. So both lists are emptied,
        // while items and cashiers return to the demo's.
        control.patch({{"items", demo["items"]},
                       {"cashiers", demo["cashiers"]},
                       {"requests", json::array()},
                       {"messages", json::array()}});
    }
    EXPECT_EQ(db->count(Table::items), 224);

    // An office that really sends an empty catalogue empties it.
    control.patch({{"items", json::array()}});
    ASSERT_TRUE(pull().ok());
    EXPECT_EQ(db->count(Table::items), 0);
}

// The requests of one answer are all checked before the first is stored: the good one is stored and
// acknowledged, the junk is neither, and the pull goes on.
TEST_F(MasterPull, RequestsAreCheckedBeforeAnyIsStored) {
    auto control = sim.control();
    // Clears the demo's own requests, so that the counts below concern the three added next.
    control.patch({{"requests", json::array()}});
    control.addRequests(json::parse(R"([
        {"cash_id": "1", "trans_num": "good", "for_date": "2025-03-09", "curs": 1,
         "rows": [{"barcode": "x", "quantity": 2}]},
        {"cash_id": "1", "trans_num": {"a": 1}, "for_date": "xxxxxxxxxx", "curs": "NaN"},
        {"cash_id": "1", "trans_num": "no-date", "curs": 2}
    ])"));
    // Two of three requests are refused, and still the good one is stored: requests have no least
    // share, as the catalogue does.
    const auto r = pull();
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r.value().requests, 1);
    EXPECT_EQ(db->count(Table::requests), 1);
    EXPECT_TRUE(db->request("2025-03-09", 1));
    // One call acknowledges the whole answer, and it lists the stored request alone, so the office
    // keeps the other two as not delivered.
    const json acks = control.received("RPC.cash.CashApi.getRequestsResp");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["body"]["trans_nums"], json::array({"good"}));
}

// All three lists carry bad rows in one pull, and the refusals are added up over them.
TEST_F(MasterPull, BadRowsAreCountedLoggedAndNeverStored) {
    // Items 1 and 5 are both good but share number 1, so the later one stays. One item of five is
    // left, which is enough here because this is a first catalogue with nothing stored to measure
    // it against.
    sim.control().patch(json::parse(R"({
        "items": [
            {"id": 1, "num": 1, "nm": "Хляб", "price1": 1.2},
            {"id": 2, "num": 2, "nm": "Безкрайно", "price1": "1e999"},
            {"id": 18446744073709551615, "num": 3, "nm": "Огромен id", "price1": 1},
            {"id": 4, "num": 4, "nm": "Отрицателен", "price1": -5},
            {"id": 5, "num": 1, "nm": "Същият номер", "price1": 2}
        ],
        "vendors": [{"id": 9, "nm": "А"}, {"id": 9, "nm": "Б"}],
        "cashiers": [
            {"id": 1, "full_name": "Без код", "section": ""},
            {"id": 2, "full_name": "Мария", "section": "1234"}
        ]
    })"));
    const auto r = pull();
    ASSERT_TRUE(r.ok()) << r.errorText();
    const auto& p = r.value();
    EXPECT_EQ(p.items, 1);
    EXPECT_EQ(p.cashiers, 1);
    EXPECT_EQ(p.refused, 6); // three impossible items, one replaced item, one vendor, one cashier
    EXPECT_EQ(db->count(Table::items), 1);
    // The lookup is by number: number 1 now belongs to the item with id 5, as the item with id 1
    // gave way to it.
    EXPECT_EQ(db->findItem("1").value().nm, "Същият номер");
    EXPECT_FALSE(db->itemById(2));
    EXPECT_EQ(db->vendorName(9), "Б");
    EXPECT_FALSE(db->login("")) << "an empty code never logs in";
    EXPECT_EQ(db->login("1234").value().fullName, "Мария");
    // Each of the six refusals has a warning of its own in the log, and the same count appears in
    // the summary shown after a synchronisation.
    int warnings = 0;
    for (const Row& e : db->events())
        if (toTextOr(field(e, "level")) == "warn") ++warnings;
    EXPECT_EQ(warnings, 6);
    EXPECT_NE(SyncService::summary({}, p).find("6 отхвърлени реда"), std::string::npos);
}

// An item is stored with the values its check read (a whole number given as text with blanks around it
// is that number), and the search copy made from the items as they came answers with the same values the
// store has.
TEST_F(MasterPull, AnItemIsStoredAndFoundAsItWasChecked) {
    sim.control().patch(json::parse(R"({
        "items": [
            {"id": " 7 ", "num": "8", "nm": "Кифла с мак", "barcode": 3800123, "price1": "1.50",
             "price2": null, "tax_deal": "", "quantity_digits": " 3", "max_quantity": "25", "vendor_id": 2.0,
             "blocked": false},
            {"id": 9, "num": 9, "nm": "Блокиран хляб", "barcode": "  ", "tax_deal": "Г", "blocked": 1}
        ],
        "vendors": []
    })"));
    ASSERT_TRUE(pull().ok());
    // Found under 7, though the id came as " 7 ". A null price became 0, an empty tax group the
    // default "Б", and the numeric barcode a text. Vendor 2 is not in the vendor list, which is
    // empty, and the item keeps it all the same.
    const auto stored = db->itemById(7);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->num, 8);
    EXPECT_EQ(stored->nm, "Кифла с мак");
    EXPECT_EQ(stored->barcode, "3800123");
    EXPECT_EQ(stored->price1, 1.5);
    EXPECT_EQ(stored->price2, 0);
    EXPECT_EQ(stored->taxDeal, "Б");
    EXPECT_EQ(stored->quantityDigits, 3);
    EXPECT_EQ(stored->maxQuantity, 25);
    EXPECT_EQ(stored->vendorId, 2);
    EXPECT_FALSE(stored->blocked);
    // A blocked item is stored like any other, here with 1 in place of true. Its blank barcode is
    // stored as none, not as a text of blanks.
    const auto blocked = db->itemById(9);
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->blocked);
    EXPECT_FALSE(blocked->barcode);
    EXPECT_EQ(blocked->taxDeal, "Г");

    // The search takes no notice of letter case, Cyrillic included: "кифла" finds "Кифла с мак".
    const auto found = db->searchItems("кифла", false);
    ASSERT_EQ(found.size(), 1u);
    // Puts the fields into a tuple, so that two items are compared in one step. A field added to
    // Item has to be added here as well, or a difference in it goes unnoticed.
    const auto values = [](const Item& i) {
        return std::tuple(i.id, i.num, i.nm, i.barcode, i.price1, i.price2, i.taxDeal, i.quantityDigits,
                          i.maxQuantity, i.vendorId, i.blocked);
    };
    EXPECT_EQ(values(found[0]), values(*stored));
    EXPECT_EQ(db->searchItems("8", false).size(), 1u);
    // The blocked item is in the store, as itemById showed, yet a search with false as its second
    // argument leaves it out.
    EXPECT_TRUE(db->searchItems("блокиран", false).empty());
}

} // namespace
} // namespace tavrik
