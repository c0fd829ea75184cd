// The checks of the catalogue and the cashiers from the head office, on their own and through a pull
// into a real store.

#include "velm/master_check.h"
#include "velm/sync.h"

#include "store_fixture.h"
#include "velm_sim_process.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tavrik {
namespace {

namespace mc = master_check;

TEST(MasterCheck, ImpossibleItemValuesAreRefused) {
    const json good = {{"id", 1}, {"num", 101}, {"nm", "Хляб"}, {"price1", 1.2}, {"price2", 0}};
    struct Case {
        const char* key;
        json value;
        bool refused;
    };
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
    };
    for (const Case& c : cases) {
        json row = good;
        row[c.key] = c.value;
        EXPECT_EQ(mc::checkItem(row).has_value(), c.refused) << c.key << " = " << c.value.dump();
    }
    json blank = good;
    blank["barcode"] = "  ";
    EXPECT_FALSE(mc::checkItem(blank));
    EXPECT_TRUE(blank["barcode"].is_null()) << "a blank barcode is no barcode";

    EXPECT_TRUE(mc::checkCashier(json{{"id", 1}, {"section", ""}}));
    EXPECT_TRUE(mc::checkCashier(json{{"id", 1}, {"section", " "}}));
    EXPECT_TRUE(mc::checkCashier(json{{"id", 1}}));
    EXPECT_TRUE(mc::checkCashier(json{{"id", -1}, {"section", "12"}}));
    EXPECT_FALSE(mc::checkCashier(json{{"id", 1}, {"section", 1234}}));
    EXPECT_TRUE(mc::checkVendor(json{{"id", "x"}}));
}

TEST(MasterCheck, TheLaterRowWinsAndEveryDuplicateIsNamed) {
    const json items = json::parse(R"([
        {"id": 1, "num": 10, "nm": "първи", "barcode": "111"},
        {"id": 2, "num": 20, "nm": "втори"},
        {"id": 1, "num": 11, "nm": "първи отново", "barcode": "111"},
        {"id": 3, "num": 20, "nm": "трети със същия номер"},
        {"id": 4, "num": 40, "nm": "четвърти", "barcode": "111"},
        {"id": 5, "num": 50, "price1": -5}
    ])");
    const auto checked = mc::items(items);
    std::vector<std::string> names;
    for (const json& r : checked.rows)
        names.push_back(r["nm"]);
    EXPECT_EQ(names, (std::vector<std::string>{"трети със същия номер", "четвърти"}));
    EXPECT_EQ(checked.refused, 4); // both rows of id 1, id 2, id 5
    ASSERT_EQ(checked.warnings.size(), 4u);
    EXPECT_EQ(checked.warnings[0], "Артикул id 1 идва повече от веднъж: важи последният ред");
    EXPECT_EQ(checked.warnings[1], "Артикулите id 2 и id 3 са с един номер 20: важи по-късният (id 3)");
    EXPECT_EQ(checked.warnings[2], "Артикулите id 1 и id 4 са с един баркод 111: важи по-късният (id 4)");
    EXPECT_EQ(checked.warnings[3].rfind("Артикул на ред 6 (id 5) е отхвърлен: \"price1\"", 0), 0u);

    const auto vendors = mc::vendors(json::parse(R"([{"id": 7, "nm": "a"}, {"id": 7, "nm": "b"}])"));
    ASSERT_EQ(vendors.rows.size(), 1u);
    EXPECT_EQ(vendors.rows[0]["nm"], "b");
    EXPECT_EQ(vendors.refused, 1);

    const auto cashiers = mc::cashiers(json::parse(
        R"([{"id": 1, "section": "1111"}, {"id": 2, "section": "1111"}, {"id": 3, "section": ""}])"));
    EXPECT_EQ(cashiers.rows.size(), 2u);
    EXPECT_EQ(cashiers.refused, 1);
    for (const auto& w : cashiers.warnings)
        EXPECT_EQ(w.find("1111"), std::string::npos) << "a login code is never logged: " << w;
}

// A large catalogue whose later half repeats the barcodes of the first: the keys of the early rows are
// still known, exactly, after tens of thousands of others were checked.
TEST(MasterCheck, DuplicatesAreFoundAcrossALargeCatalogue) {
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
    items.push_back({{"id", 3 * kRows}, {"num", 3 * kRows}, {"nm", "c"}, {"barcode", "3801000001X"}});
    const auto checked = mc::items(items);
    const int repeated = (kRows - 1) / 97 + 1;
    EXPECT_EQ(checked.refused, repeated);
    EXPECT_EQ(checked.rows.size(), static_cast<std::size_t>(kRows + 1));
    ASSERT_EQ(checked.warnings.size(), static_cast<std::size_t>(repeated));
    EXPECT_EQ(checked.warnings.back(),
              "Артикулите id " + std::to_string(1 + 97 * (repeated - 1)) + " и id " +
                  std::to_string(kRows + 1 + 97 * (repeated - 1)) + " са с един баркод 380" +
                  std::to_string(1000001 + 97 * (repeated - 1)) + ": важи по-късният (id " +
                  std::to_string(kRows + 1 + 97 * (repeated - 1)) + ")");
}

class MasterPull : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        db->setSetting("server", sim.url());
        db->setSetting("token", "demo-token");
        db->setSetting("cash_id", "1");
        sync = std::make_unique<SyncService>(*db, loop, SyncService::Options{{50ms, nullptr}});
    }
    void TearDown() override { sync.reset(); }
    Result<SyncService::PullResult> pull() {
        auto out = waitFor(loop, sync->pull(true), 20s);
        EXPECT_TRUE(out.has_value());
        return out.value_or(Result<SyncService::PullResult>::failure(
            std::make_exception_ptr(std::runtime_error("no answer"))));
    }

    velmsim::SimProcess sim;
    ManualLoop loop;
    std::unique_ptr<SyncService> sync;
};

TEST_F(MasterPull, BadRowsAreCountedLoggedAndNeverStored) {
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
    EXPECT_EQ(db->findItem("1").value().nm, "Същият номер");
    EXPECT_FALSE(db->itemById(2));
    EXPECT_EQ(db->vendorName(9), "Б");
    EXPECT_FALSE(db->login("")) << "an empty code never logs in";
    EXPECT_EQ(db->login("1234").value().fullName, "Мария");
    int warnings = 0;
    for (const Row& e : db->events())
        if (toTextOr(field(e, "level")) == "warn") ++warnings;
    EXPECT_EQ(warnings, 6);
    EXPECT_NE(SyncService::summary({}, p).find("6 отхвърлени реда"), std::string::npos);
}

} // namespace
} // namespace tavrik
