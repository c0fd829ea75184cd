// velm-sim itself: the sync tests rely on its catalogue, checksums, acknowledgements, document log,
// state file and faults behaving as a head office would.

#include "velm/velm_api.h"

#include "temp_dir.h"
#include "velm_sim_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

using namespace std::chrono_literals;
using nlohmann::json;
using tavrik::VelmApi;
using tavrik::VelmError;

namespace {

// Runs velm-sim as a separate process and looks at it from two sides. VelmApi makes the calls a
// till would make, while sim.control() changes the simulator's state or reads back what it
// received. A typical test sets up state through one side and checks the effect through the other.
// No simulator is shared between tests, so they can run in any order; only the restart test
// carries data from one process to the next, through a file.
const char* const kItems = "RPC.cash.CashApi.getAllItems";
const char* const kCashiers = "RPC.tavrik.Cashiers.getAllCashiers";
const char* const kRequests = "RPC.cash.CashApi.getRequests";
const char* const kMessages = "RPC.cash.CashApi.getAllMessages";

json receipt(double qty, double price, double total) {
    return {{"num", "0000042"},
            {"serial_num", "DT123456"},
            {"pos_num", "DT123456"},
            {"pos_code", "1"},
            {"user", "mivanova"},
            {"created_from", 1},
            {"for_date", "2026-05-04 10:11:12"},
            {"createdon", "2026-05-04 10:11:12"},
            {"currency", "EUR"},
            {"pay_type", "cash"},
            {"total_price_with_vat", total},
            {"total_vat", 0.55},
            {"total_price", 2.75},
            {"total_price_paid", total},
            {"is_annul", 0},
            {"rows",
             {{{"item_num", "3801000037372"},
               {"quantity", qty},
               {"single_price", price},
               {"single_price_no_vat", 0.917},
               {"single_vat", 0.183},
               {"row_tax_deal", "Б"}}}}};
}

TEST(VelmSim, DemoShopHasWhatTheTillNeeds) {
    velmsim::SimProcess sim;
    VelmApi api(sim.url(), "demo-token");
    json catalogue = api.get(kItems, {{"cash_id", "1"}});
    // A reference into catalogue, which therefore has to stay alive and unchanged while the items
    // are counted.
    const json& items = catalogue["items"];
    EXPECT_GE(items.size(), 200u);
    EXPECT_EQ(catalogue["vendors"].size(), 3u);
    std::set<std::string> nums, barcodes;
    int weighed = 0, secondPrice = 0, blocked = 0, noVendor = 0, noBarcode = 0;
    for (const json& it : items) {
        // dump() gives text whether the number is sent as a JSON string or as a numeral.
        nums.insert(it["num"].dump());
        if (it.contains("barcode"))
            barcodes.insert(it["barcode"].get<std::string>());
        else
            ++noBarcode;
        // Each comparison adds 1 when true. Three quantity digits mark an item counted here as
        // weighed.
        weighed += it["quantity_digits"] == 3;
        secondPrice += it["price2"].get<double>() > 0;
        blocked += it["blocked"] == 1;
        noVendor += it["vendor_id"] == 0;
    }
    EXPECT_EQ(nums.size(), items.size()) << "item numbers are unique";
    // A repeated barcode would shrink the set: of 200 items with 10 lacking a barcode, 190
    // different ones must remain.
    EXPECT_EQ(barcodes.size() + noBarcode, items.size()) << "barcodes are unique";
    EXPECT_GT(weighed, 5);
    EXPECT_GT(secondPrice, 5);
    EXPECT_GE(blocked, 1);
    EXPECT_GT(noVendor, 0);
    // With the check above, this demands both kinds of item: some without a vendor and some with
    // one.
    EXPECT_LT(noVendor, static_cast<int>(items.size()));

    json cashiers = api.get(kCashiers);
    // ASSERT, because the next line indexes the first cashier.
    ASSERT_EQ(cashiers.size(), 3u);
    EXPECT_EQ(cashiers[0]["section"], "1234");
    EXPECT_FALSE(api.get(kRequests, {{"cash_id", "1"}}).empty());
    EXPECT_EQ(api.get(kMessages, {{"cash_id", "1"}}).size(), 3u);
}

TEST(VelmSim, ChecksumsFollowTheLists) {
    velmsim::SimProcess sim;
    VelmApi api(sim.url(), "demo-token");
    auto itemsSum = [&](const std::string& cash) {
        return api.get(kItems, {{"cash_id", cash}, {"checksum", "1"}})["data"].get<std::string>();
    };
    auto cashiersSum = [&] { return api.get(kCashiers, {{"checksum", "1"}})["data"].get<std::string>(); };
    const std::string items1 = itemsSum("1"), cashiers1 = cashiersSum();
    // The sum must be stable while nothing changes; otherwise the inequalities below would prove
    // nothing.
    EXPECT_EQ(itemsSum("1"), items1);
    EXPECT_NE(itemsSum("99"), items1) << "an unknown register gets an empty catalogue";

    // The list is read whole, edited and patched back whole, so the other items stay as they were.
    json items = sim.control().state()["items"];
    items[0]["price1"] = 9.99;
    sim.control().patch({{"items", items}});
    EXPECT_NE(itemsSum("1"), items1);
    // The two sums are independent: a changed price must not make a till fetch its cashiers again.
    EXPECT_EQ(cashiersSum(), cashiers1);
    EXPECT_DOUBLE_EQ(api.get(kItems, {{"cash_id", "1"}})["items"][0]["price1"].get<double>(), 9.99);

    sim.control().patch({{"cashiers", json::array()}});
    EXPECT_NE(cashiersSum(), cashiers1);
}

// The catalogue's answer is kept between calls: every way the catalogue changes must reach the next
// answer and its checksum, for a register served the catalogue and for one that is not.
TEST(VelmSim, KeptCatalogueAnswerFollowsEveryChange) {
    velmsim::SimProcess sim;
    VelmApi api(sim.url(), "demo-token");
    struct Seen {
        std::size_t items;
        std::string checksum;
    };
    // Asks twice, once for the list and once for its checksum, so a stale answer shows in
    // whichever form it survives.
    auto seen = [&](const char* cash) {
        return Seen{api.get(kItems, {{"cash_id", cash}})["items"].size(),
                    api.get(kItems, {{"cash_id", cash}, {"checksum", "1"}})["data"].get<std::string>()};
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t items1, items2; // what registers 1 and 2 get afterwards
        bool moved1, moved2;        // whether their checksums moved
    };
    // The order matters, since each step starts from the state the one before it left. The second
    // generation gives register 2 nothing because the list of served registers set in the step
    // before still holds.
    const std::vector<Step> steps{
        {"generated", [&] { sim.control().generateItems(25); }, 25, 25, true, true},
        {"only register 1 served",
         [&] {
             // Register 2 drops from 25 items to 0 and its checksum moves; register 1 keeps both.
             sim.control().patch({{"cashes", json::array({"1"})}});
         },
         25, 0, false, true},
        {"generated again", [&] { sim.control().generateItems(7); }, 7, 0, true, false},
        {"items replaced",
         [&] {
             sim.control().patch({{"items", json::array({{{"id", 1}}})}});
         },
         1, 0, true, false},
        {"every register served",
         [&] {
             // Null lifts the restriction, so register 2 goes from 0 items to 1 while register 1
             // sees no change.
             sim.control().patch({{"cashes", nullptr}});
         },
         1, 1, false, true},
    };
    Seen last1 = seen("1"), last2 = seen("2");
    for (const Step& step : steps) {
        step.change();
        const Seen now1 = seen("1"), now2 = seen("2");
        EXPECT_EQ(now1.items, step.items1) << step.what;
        EXPECT_EQ(now2.items, step.items2) << step.what;
        EXPECT_EQ(now1.checksum != last1.checksum, step.moved1) << step.what;
        EXPECT_EQ(now2.checksum != last2.checksum, step.moved2) << step.what;
        // Each step is compared with the one before it, not with the start, so the moved flags
        // describe a single change.
        last1 = now1;
        last2 = now2;
    }
}

TEST(VelmSim, AcknowledgedRequestsAndMessagesAreNotOfferedAgain) {
    velmsim::SimProcess sim({"--empty"});
    VelmApi api(sim.url(), "demo-token");
    auto control = sim.control();
    // Two requests for register 1 and one for register 2, so that an acknowledgement reaching too
    // far would show.
    control.addRequests({{{"cash_id", "1"}, {"trans_num", "T-1"}, {"for_date", "2026-05-04"}, {"curs", 1}},
                         {{"cash_id", "1"}, {"trans_num", "T-2"}, {"for_date", "2026-05-04"}, {"curs", 2}},
                         {{"cash_id", "2"}, {"trans_num", "T-3"}, {"for_date", "2026-05-04"}, {"curs", 1}}});
    control.addMessages({{{"cash_id", "1"}, {"id", 7}, {"message", "здравей"}},
                         {{"cash_id", "1"}, {"id", 8}, {"message", "второ"}}});

    json offered = api.get(kRequests, {{"cash_id", "1"}});
    ASSERT_EQ(offered.size(), 2u);
    // The simulator's own mark for acknowledged requests must not appear in what a till receives.
    EXPECT_FALSE(offered[0].contains("acked"));
    // Names T-1 alone, so T-2 has to be offered again.
    api.post("RPC.cash.CashApi.getRequestsResp", {{"cash_id", "1"}, {"trans_nums", {"T-1"}}});
    offered = api.get(kRequests, {{"cash_id", "1"}});
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0]["trans_num"], "T-2");
    EXPECT_EQ(api.get(kRequests, {{"cash_id", "2"}}).size(), 1u) << "another register's request stays";

    api.post("RPC.cash.CashApi.getAllMessagesResp", {{"cash_id", "1"}, {"msg_ids", {7, 8}}});
    EXPECT_TRUE(api.get(kMessages, {{"cash_id", "1"}}).empty());

    // The other forms a head office may answer with.
    control.patch({{"requests_form", "result"}, {"empty_as_null", true}});
    // offered still holds the list with T-2, now expected inside an object. Register 3 has no
    // requests and gets null in place of an empty list; the messages are not wrapped, so there the
    // whole answer is null.
    EXPECT_EQ(api.get(kRequests, {{"cash_id", "1"}}), json({{"result", offered}}));
    EXPECT_EQ(api.get(kRequests, {{"cash_id", "3"}}), json({{"result", nullptr}}));
    EXPECT_TRUE(api.get(kMessages, {{"cash_id", "1"}}).is_null());
}

TEST(VelmSim, DocumentsAreCheckedAndLogged) {
    velmsim::SimProcess sim({"--empty"});
    VelmApi api(sim.url(), "demo-token");
    auto control = sim.control();
    const char* retail = "RPC.tavrik.TavrikRetails.setRetail";

    EXPECT_EQ(api.post(retail, receipt(3, 1.10, 3.3)), json("OK"));
    EXPECT_EQ(api.post(retail, receipt(3, 1.10, 3.3)), json("OK")) << "a repeated receipt is accepted";
    // Totals that do not add up are refused in the payload.
    json refused = api.post(retail, receipt(3, 1.10, 3.4));
    // rfind with position 0 tests for a prefix. The refusal comes back as an ordinary answer, so
    // post does not throw.
    EXPECT_EQ(refused.get<std::string>().rfind("Бонът е отхвърлен", 0), 0u);

    // The log keeps the order of arrival and includes the refused receipt: accepted, duplicate,
    // refused.
    json log = control.received(retail);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0]["duplicate"].get<bool>());
    EXPECT_TRUE(log[1]["duplicate"].get<bool>());
    EXPECT_FALSE(log[2]["accepted"].get<bool>());
    EXPECT_EQ(log[0]["body"], receipt(3, 1.10, 3.3));

    json report = api.post("RPC.tavrik.RetailsReport.setReport", {{"pos_code", "1"}, {"serial_num", "DT1"}});
    EXPECT_EQ(report["status"], "error") << "a report without its number is refused in the payload";

    json doc = {{"id", 3},        {"num", 1},      {"for_date", "2026-05-04"},
                {"cash_id", "1"}, {"tp", "waste"}, {"items", {{"3801000037372", 2.0}}}};
    EXPECT_TRUE(api.post("RPC.tavrik.Requests.createCashRequests", doc).contains("id"));
    doc["tp"] = "gift";
    // Unlike the refused receipt, an unknown document type fails the call itself.
    EXPECT_THROW(api.post("RPC.tavrik.Requests.createCashRequests", doc), VelmError);
    json delivery = {{"id", 4},        {"num", 1},       {"for_date", "2026-05-04"},
                     {"vendor_id", 2}, {"cash_id", "1"}, {"items", {{"3801000037372", 10.0}}}};
    EXPECT_TRUE(api.post("RPC.tavrik.Requests.createStoreInForPo", delivery).contains("id"));
    // Three receipts, one report, two cash requests and one delivery make 7; the request that
    // threw is logged too.
    EXPECT_EQ(control.received().size(), 7u);
}

TEST(VelmSim, ARowSumIsRoundedAsTheDeviceRoundsIt) {
    velmsim::SimProcess sim({"--empty"});
    VelmApi api(sim.url(), "demo-token");
    const char* retail = "RPC.tavrik.TavrikRetails.setRetail";
    // 1.900 kg at 9.45 is 17.955: the device prints 17.96.
    EXPECT_EQ(api.post(retail, receipt(1.9, 9.45, 17.96)), json("OK"));
    // A binary double cannot hold 17.955 exactly, so careless rounding could land on 17.95. One
    // cent less must be refused.
    EXPECT_EQ(api.post(retail, receipt(1.9, 9.45, 17.95)).get<std::string>().rfind("Бонът е отхвърлен", 0),
              0u);
}

TEST(VelmSim, StateFileOutlivesARestart) {
    tavrik::test::TempDir dir;
    const std::string file = (dir.path() / "office.json").string();
    {
        velmsim::SimProcess sim({"--state", file});
        VelmApi api(sim.url(), "demo-token");
        api.post("RPC.cash.CashApi.getAllMessagesResp", {{"cash_id", "1"}, {"msg_ids", {501}}});
        EXPECT_EQ(api.post("RPC.tavrik.TavrikRetails.setRetail", receipt(3, 1.10, 3.3)), json("OK"));
        // The first process has to end before its file is read and handed to a second one.
        EXPECT_EQ(sim.stop(), 0);
    }
    std::ifstream in(file);
    json saved = json::parse(in);
    // The acknowledgement and the receipt: both posts are logged.
    EXPECT_EQ(saved["received"].size(), 2u);

    velmsim::SimProcess again({"--state", file});
    VelmApi api(again.url(), "demo-token");
    EXPECT_EQ(api.get(kMessages, {{"cash_id", "1"}}).size(), 2u) << "message 501 stays acknowledged";
    // Still 2 after the call above, as fetching messages adds nothing to the log.
    EXPECT_EQ(again.control().received().size(), 2u);
}

TEST(VelmSim, CommandLineFaultsAndCatalogueSize) {
    // Each fault strikes once. The first is tied to the items call, the second to no method, so
    // the order of calls below decides which one meets which fault.
    velmsim::SimProcess sim({"--items", "2500", "--fault",
                             "status:status=503,times=1,method=" + std::string(kItems), "--fault",
                             "refuse:message=Спряна каса,times=1"});
    VelmApi api(sim.url(), "demo-token");
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
    EXPECT_THROW(
        try {
            api.get(kItems, {{"cash_id", "1"}});
        } catch (const VelmError& e) {
            EXPECT_STREQ(e.what(), "VELM отговори с 503");
            throw;
        },
        VelmError);
    EXPECT_THROW(
        try { api.get(kCashiers); } catch (const VelmError& e) {
            EXPECT_STREQ(e.what(), "VELM: Спряна каса");
            throw;
        },
        VelmError);
    // Both faults are used up by now, so the same call succeeds and shows the size asked for.
    EXPECT_EQ(api.get(kItems, {{"cash_id", "1"}})["items"].size(), 2500u);
}

TEST(VelmSim, StopsPromptlyOnSigtermDuringASlowAnswer) {
    velmsim::SimProcess sim({"--fault", "slow:delay_ms=60000"});
    // The call's own limit (60 "seconds" of 100 ms) is far off; the stop must not wait for the answer's
    // delay, and the waiting caller is let go with an answer or a failure.
    std::thread caller([&] {
        VelmApi api(sim.url(), "demo-token", VelmApi::Options{100ms});
        // An exception leaving a thread's function would end the whole test program, and either
        // outcome is acceptable here.
        try {
            api.get(kCashiers);
        } catch (const VelmError&) {
        }
    });
    std::this_thread::sleep_for(200ms); // let the call reach the simulator
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.stop(), 0);
    caller.join();
    // Measured after the join, so it covers the caller's release as well. The caller's own limit
    // of about 6 s lies beyond these 3 s and cannot make the test pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

} // namespace
