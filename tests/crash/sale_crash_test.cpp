// The till killed (SIGKILL) in the middle of a sale, then started again: the login page tells what the
// start-up recovery did, no receipt stays "open" in the store, and the store agrees with the fiscal
// memory of the printer (fiscal-sim) — a receipt the device finished is recorded with its number, one it
// did not is cancelled, and nothing is printed twice.
//
// The till runs as a child process (sale_driver) that plays the sale with real key events; the moment of
// the kill is read from the simulator's state, and a fault holds the device's answer so the till is caught
// exactly there. The restart runs the application's entry point in this process, as the host does.

#include "crash_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrik::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Where the till is when it is killed, as the simulator shows it.
enum class KillWhen {
    tillIdle,     // the driver went through every step; the receipt is open on the device
    deviceLines,  // the device registered `lines` lines of an open receipt and holds its answer
    devicePaid,   // the device took the payment of the open receipt and holds the answer
    deviceClosed, // the device closed the receipt (its last number moved on) and holds the answer
};

struct Scenario {
    const char* name;
    bool eachRow;
    std::vector<std::string> steps; // the driver's steps after opening the sale screen
    std::vector<json> faults;       // armed before the till starts
    KillWhen when;
    int lines;         // how many lines the device has registered when the till is killed
    bool comesOut;     // the receipt came out of the device
    double storeTotal; // the total of the receipt in the store when the till is killed
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

const std::vector<std::string> kThreeLines{"line:1:2", "line:2", "line:3"};
// The answer to a sale line is held: the first `skip` lines go through, the next one is executed and then
// the device stays busy (SYN) far longer than the test runs.
std::vector<json> holdSaleLine(int skip) {
    return {{{"type", "syn"}, {"cmd", 49}, {"ms", 0}, {"count", skip}},
            {{"type", "syn"}, {"cmd", 49}, {"ms", 600000}}};
}
// The payment is taken and the device then stays busy.
const json kSlowPayment{{"type", "syn"}, {"cmd", 53}, {"ms", 600000}};
// The close is carried out at once and its answer held back (no SYN).
const json kLateClose{{"type", "late"}, {"cmd", 56}, {"ms", 600000}};

const std::vector<std::string> kSale{"line:1:2", "line:2", "line:3", "pay"};

const Scenario kScenarios[] = {
    // name, line by line, steps, faults, when to kill, lines on the device, came out, total in the store
    {"LineByLine_TwoLinesOpen", true, {"line:1:2", "line:2"}, {}, KillWhen::tillIdle, 2, false, 4.75},
    {"LineByLine_ThirdLineInFlight", true, kThreeLines, holdSaleLine(2), KillWhen::deviceLines, 3, false,
     4.75},
    {"LineByLine_PaymentInFlight", true, kSale, {kSlowPayment}, KillWhen::devicePaid, 3, true, 11.85},
    {"LineByLine_CloseAnswerLate", true, kSale, {kLateClose}, KillWhen::deviceClosed, 0, true, 11.85},
    {"AtTheEnd_SecondLineInFlight", false, kSale, holdSaleLine(1), KillWhen::deviceLines, 2, false, 11.85},
    {"AtTheEnd_PaymentInFlight", false, kSale, {kSlowPayment}, KillWhen::devicePaid, 3, true, 11.85},
    {"AtTheEnd_CloseAnswerLate", false, kSale, {kLateClose}, KillWhen::deviceClosed, 0, true, 11.85},
};

class SaleCrashTest : public ::testing::TestWithParam<std::tuple<std::string, Scenario>> {
protected:
    const std::string& protocol() const { return std::get<0>(GetParam()); }
    const Scenario& scenario() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        for (const json& f : scenario().faults)
            sim->fault(f);
    }

    // Runs the till, waits for the moment of the scenario, kills it.
    void sellAndKill() {
        const std::string program = driverProgram();
        ASSERT_FALSE(program.empty()) << "TAVRIK_SALE_DRIVER_BIN is not set";
        std::vector<std::string> args{"--code", kCode, "--max-seconds", "60"};
        args.insert(args.end(), scenario().steps.begin(), scenario().steps.end());
        ChildProcess till(program, args, home.path() / "driver.err");

        const auto sale = till.waitForLine("sale ", 20s);
        ASSERT_TRUE(sale) << till.transcript();
        EXPECT_EQ(*sale, scenario().eachRow ? "sale Datecs · ред по ред" : "sale Datecs");
        if (scenario().when == KillWhen::tillIdle) {
            ASSERT_TRUE(till.waitForLine("idle", 20s)) << till.transcript();
        }

        ASSERT_NO_FATAL_FAILURE(shop.waitForDevice(till, [&](const json& st) {
            const bool open = st["receipt"]["open"] == "fiscal";
            switch (scenario().when) {
            case KillWhen::tillIdle:
                EXPECT_TRUE(open) << st.dump();
                EXPECT_EQ(st["receipt"]["lines"].size(), std::size_t(scenario().lines)) << st.dump();
                return true;
            case KillWhen::deviceLines:
                return open && st["receipt"]["lines"].size() == std::size_t(scenario().lines);
            case KillWhen::devicePaid:
                return open && st["receipt"]["paid"].get<double>() > 0 &&
                       st["receipt"]["lines"].size() == std::size_t(scenario().lines);
            case KillWhen::deviceClosed:
                return !open && st["last_receipt"] == "0000042";
            }
            return false;
        }));
        // Caught while waiting for the device: it must not have finished the sale on its own.
        till.pump();
        for (const auto& l : till.lines())
            ASSERT_NE(l.rfind("paid", 0), 0u) << till.transcript();
        const auto status = till.kill();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << till.transcript();
        // The store as the crash left it: the receipt is still "open".
        auto db = Db::open();
        ASSERT_EQ(db->openReceipts().size(), 1u);
    }

    CrashShop shop{protocol(), scenario().eachRow ? "each_row" : "end"};
    TempDataHome& home = shop.home;
    std::vector<std::string>& simArgs = shop.simArgs;
    std::unique_ptr<sim::FiscalSim>& sim = shop.sim;
};

TEST_P(SaleCrashTest, TheRestartedTillTellsTheRecoveryAndAgreesWithTheFiscalMemory) {
    const Scenario& s = scenario();
    ASSERT_NO_FATAL_FAILURE(sellAndKill());
    const json killed = sim->state();
    if (s.when == KillWhen::deviceClosed)
        EXPECT_NEAR(killed["day"]["total"].get<double>(), s.storeTotal, 0.001) << "killed before the close";
    else
        EXPECT_EQ(killed["receipt"]["open"], "fiscal");

    const std::string notice = s.comesOut
                                   ? "Бон №0000042 е излязъл преди прекъсването — записан"
                                   : "Прекъснат бон (" + money(s.storeTotal) + " €) не е излязъл — отказан";
    {
        TestHost host;
        CashApp* app = startTill(host);
        ASSERT_NE(app, nullptr) << "the restarted till showed no page";
        EXPECT_EQ(app->page(), CashApp::Page::login);
        EXPECT_THAT(strings(app->notices()), ::testing::ElementsAre(notice));
        EXPECT_EQ(noticeBand(app).toStdString(), notice);
    }

    // The store: the one receipt is settled, nothing is left "open".
    auto db = Db::open();
    EXPECT_TRUE(db->openReceipts().empty());
    EXPECT_FALSE(db->receipt(2).has_value()) << "a second receipt was stored";
    const auto r = db->receipt(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(d(field(*r, "total")), s.storeTotal, 0.001);
    bool warned = false;
    for (const Row& e : db->events())
        warned = warned || (text(e, "level") == "warn" && text(e, "text") == notice);
    EXPECT_TRUE(warned) << "the recovery is not in the events log";

    // The device: the receipt is no longer open, and it was printed (or annulled) exactly once.
    const json st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_EQ(st["last_receipt"], "0000042");
    EXPECT_EQ(st["day"]["fiscal_receipts"], 1);
    EXPECT_EQ(st["executed"].value("48", 0), 1) << "the receipt was opened again";
    if (s.comesOut) {
        EXPECT_EQ(text(*r, "status"), "closed");
        EXPECT_EQ(text(*r, "fiscal_num"), "0000042");
        EXPECT_EQ(text(*r, "fiscal_serial"), "DT512345");
        EXPECT_EQ(text(*r, "fiscal_fm"), "02512345");
        EXPECT_FALSE(text(*r, "fiscal_date").empty());
        EXPECT_NEAR(st["day"]["total"].get<double>(), s.storeTotal, 0.001);
        EXPECT_EQ(st["executed"].value("56", 0), 1) << "the receipt was closed twice";
    } else {
        EXPECT_EQ(text(*r, "status"), "cancelled");
        EXPECT_EQ(text(*r, "sync_error"), "прекъснат — не е излязъл от апарата");
        EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
        EXPECT_EQ(st["executed"].value("56", 0), 0);
        EXPECT_EQ(st["executed"].value("60", 0), 1) << "the open receipt was not annulled once";
        const std::string paper = sim->paper();
        EXPECT_NE(paper.find("АНУЛИРАН БОН"), std::string::npos) << paper;
    }

    // A second start finds nothing to settle and the device is left as it was.
    {
        TestHost host;
        CashApp* app = startTill(host);
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(app->page(), CashApp::Page::login);
        EXPECT_THAT(strings(app->notices()), ::testing::IsEmpty());
        EXPECT_TRUE(noticeBand(app).isEmpty());
    }
    const json again = sim->state();
    EXPECT_EQ(again["day"], st["day"]);
    EXPECT_EQ(again["last_receipt"], st["last_receipt"]);

    // The next sale goes through as usual, with the next number.
    ChildProcess till(driverProgram(), {"--code", kCode, "--max-seconds", "60", "line:2", "pay"},
                      home.path() / "next.err");
    const auto paid = till.waitForLine("paid ", 20s);
    ASSERT_TRUE(paid) << till.transcript();
    EXPECT_EQ(*paid, "paid Фискален бон №0000043");
    till.kill();
    const auto next = Db::open()->receipt(2);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(text(*next, "status"), "closed");
    EXPECT_EQ(text(*next, "fiscal_num"), "0000043");
    EXPECT_EQ(sim->state()["day"]["fiscal_receipts"], 2);
}

// The device is switched off while the till is down: the start cannot settle the receipt, says so, and
// leaves it "open"; the next start with the device back settles it.
using SaleCrashDeviceOffTest = SaleCrashTest;

TEST_P(SaleCrashDeviceOffTest, TheReceiptWaitsForTheDevice) {
    const Scenario& s = scenario();
    ASSERT_NO_FATAL_FAILURE(sellAndKill());
    sim.reset(); // switched off: nothing listens on the device's port any more

    const std::string prefix = "Отворен бон от преди прекъсването не може да се провери: ";
    {
        TestHost host;
        CashApp* app = startTill(host);
        ASSERT_NE(app, nullptr) << "the till did not start without its device";
        EXPECT_EQ(app->page(), CashApp::Page::login);
        ASSERT_EQ(app->notices().size(), 1);
        EXPECT_THAT(app->notices()[0].toStdString(), ::testing::StartsWith(prefix + "Няма връзка с апарата"));
        EXPECT_EQ(noticeBand(app), app->notices()[0]);
        bool logged = false;
        for (const Row& e : Db::open()->events())
            logged =
                logged || (text(e, "level") == "error" && text(e, "text") == app->notices()[0].toStdString());
        EXPECT_TRUE(logged);
    }
    {
        auto db = Db::open();
        ASSERT_EQ(db->openReceipts().size(), 1u) << "a receipt was settled without asking the device";
        EXPECT_EQ(text(*db->receipt(1), "status"), "open");
    }

    // Switched on again (on another port, as a technician would set it up).
    sim = std::make_unique<sim::FiscalSim>(simArgs);
    Db::open()->setSetting("fiscal_port", sim->linkSpec());
    {
        TestHost host;
        CashApp* app = startTill(host);
        ASSERT_NE(app, nullptr);
        const std::string notice =
            s.comesOut ? "Бон №0000042 е излязъл преди прекъсването — записан"
                       : "Прекъснат бон (" + money(s.storeTotal) + " €) не е излязъл — отказан";
        EXPECT_THAT(strings(app->notices()), ::testing::ElementsAre(notice));
    }
    auto db = Db::open();
    EXPECT_TRUE(db->openReceipts().empty());
    const Row r = *db->receipt(1);
    EXPECT_EQ(text(r, "status"), s.comesOut ? "closed" : "cancelled");
    const json st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_EQ(st["last_receipt"], "0000042");
    if (s.comesOut) {
        EXPECT_EQ(text(r, "fiscal_num"), "0000042");
        EXPECT_NEAR(st["day"]["total"].get<double>(), s.storeTotal, 0.001);
    } else {
        EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
    }
}

std::string scenarioName(const ::testing::TestParamInfo<std::tuple<std::string, Scenario>>& info) {
    return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Protocols, SaleCrashTest,
                         ::testing::Combine(::testing::Values("classic", "mx"),
                                            ::testing::ValuesIn(kScenarios)),
                         scenarioName);

// AtTheEnd_CloseAnswerLate (came out before the crash) and LineByLine_ThirdLineInFlight (still open on
// the device).
INSTANTIATE_TEST_SUITE_P(Protocols, SaleCrashDeviceOffTest,
                         ::testing::Combine(::testing::Values("classic", "mx"),
                                            ::testing::Values(kScenarios[6], kScenarios[1])),
                         scenarioName);

} // namespace
} // namespace tavrik::test
