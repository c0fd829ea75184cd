// The till killed (SIGKILL) while it reverses a receipt or runs the Z report, then started again: the
// login page tells what became of it, and the store, the queue for the head office and the printer's
// fiscal memory (fiscal-sim) agree — a reversal that came out annuls the receipt exactly once and a second
// one is refused, one that did not come out leaves the receipt to be reversed again, and a Z report is
// never run a second time by the till.
//
// A first run of the driver sells receipt №0000042 (4.75 €), which the head office then has; the second
// run is caught at a step of the reversal or the report by a fault that holds the device's answer.

#include "crash_fixture.h"
#include "db/sqlite.h"
#include "fiscal/device_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavrik::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr double kSold = 4.75; // line:1:2 + line:2
const char* const kAnnulled = "storno refused Бележка №42 вече е сторнирана";

class BackOfficeCrash {
protected:
    explicit BackOfficeCrash(const std::string& protocol)
        : shop(protocol) {}

    // Receipt №0000042 sold by the till and already taken by the head office.
    void sell() {
        ChildProcess till(driverProgram(),
                          {"--code", kCode, "--max-seconds", "60", "line:1:2", "line:2", "pay"},
                          shop.home.path() / "sell.err");
        ASSERT_EQ(till.waitForLine("paid ", 20s).value_or(""), "paid Фискален бон №0000042")
            << till.transcript();
        ASSERT_TRUE(till.waitForLine("idle", 20s)) << till.transcript();
        till.kill();
        auto db = Db::open();
        db->markSent(Table::receipts, 1);
        ASSERT_EQ(toInt(field(*db->receipt(1), "sync_velm")), 1);
        soldState = shop.sim->state();
    }

    // Starts the driver with steps.
    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& steps, const char* name) {
        std::vector<std::string> args{"--code", kCode, "--max-seconds", "60"};
        args.insert(args.end(), steps.begin(), steps.end());
        return std::make_unique<ChildProcess>(driverProgram(), args,
                                              shop.home.path() / (std::string(name) + ".err"));
    }

    // Kills the till, which must not have got beyond where it was caught.
    static void killAt(ChildProcess& till, const std::vector<std::string>& notYet) {
        till.pump();
        for (const auto& l : till.lines())
            for (const std::string& marker : notYet)
                ASSERT_NE(l.rfind(marker, 0), 0u) << till.transcript();
        const auto status = till.kill();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << till.transcript();
    }

    // Starts the till in this process; its start-up notices (also logged), checked against expected.
    void restartTelling(const std::vector<std::string>& expected, const char* level = "warn") {
        TestHost host;
        CashApp* app = startTill(host);
        ASSERT_NE(app, nullptr) << "the restarted till showed no page";
        EXPECT_EQ(app->page(), CashApp::Page::login);
        EXPECT_EQ(strings(app->notices()), expected);
        EXPECT_EQ(noticeBand(app).toStdString(), expected.empty() ? "" : expected.front());
        const Rows events = Db::open()->events();
        for (const std::string& n : expected)
            EXPECT_TRUE(
                std::any_of(events.begin(), events.end(),
                            [&](const Row& e) { return text(e, "level") == level && text(e, "text") == n; }))
                << "not in the events log: " << n;
    }

    // Whether the device journal beside the store holds an operation of that kind.
    static bool journaled(DeviceOp op) {
        DeviceJournal journal(Db::open()->path().parent_path());
        journal.load();
        const auto entries = journal.entries();
        return std::any_of(entries.begin(), entries.end(),
                           [op](const JournalEntry& e) { return e.op == op; });
    }
    int executed(const json& st, int cmd) const { return st["executed"].value(std::to_string(cmd), 0); }
    int since(int cmd) const { return executed(shop.sim->state(), cmd) - executed(soldState, cmd); }

    CrashShop shop;
    json soldState;
};

// ---------------------------------------------------------------- reversal

// Where the reversal is when the till is killed, as the simulator shows it.
enum class Stage {
    lines,  // the second line of the reversal is registered and its answer held
    paid,   // the reversal's payment is taken and its answer held
    closed, // the reversal is closed (the device's counter moved on) and its answer held
};

struct ReversalCell {
    const char* name;
    std::vector<json> faults;
    Stage stage;
    bool comesOut; // the reversal receipt came out of the device
};

void PrintTo(const ReversalCell& c, std::ostream* os) {
    *os << c.name;
}

const ReversalCell kReversalCells[] = {
    {"SecondLineInFlight",
     {{{"type", "syn"}, {"cmd", 49}, {"ms", 0}}, {{"type", "syn"}, {"cmd", 49}, {"ms", 600000}}},
     Stage::lines,
     false},
    {"PaymentInFlight", {{{"type", "syn"}, {"cmd", 53}, {"ms", 600000}}}, Stage::paid, true},
    {"CloseInFlight", {{{"type", "syn"}, {"cmd", 56}, {"ms", 600000}}}, Stage::closed, true},
    {"CloseAnswerLate", {{{"type", "late"}, {"cmd", 56}, {"ms", 600000}}}, Stage::closed, true},
};

class ReversalCrashTest : public BackOfficeCrash,
                          public ::testing::TestWithParam<std::tuple<std::string, ReversalCell>> {
protected:
    ReversalCrashTest()
        : BackOfficeCrash(std::get<0>(GetParam())) {}
    const ReversalCell& cell() const { return std::get<1>(GetParam()); }
    int openStornoCmd() const { return std::get<0>(GetParam()) == "mx" ? 43 : 46; }
};

TEST_P(ReversalCrashTest, TheRestartSettlesTheReversalByTheDeviceAndItIsNeverPrintedTwice) {
    const ReversalCell& c = cell();
    ASSERT_NO_FATAL_FAILURE(sell());
    for (const json& f : c.faults)
        shop.sim->fault(f);
    {
        auto till = run({"storno:42:Q"}, "storno");
        ASSERT_TRUE(till->waitForLine("storno printing", 20s)) << till->transcript();
        ASSERT_NO_FATAL_FAILURE(shop.waitForDevice(*till, [&](const json& st) {
            const json& r = st["receipt"];
            switch (c.stage) {
            case Stage::lines:
                return r["open"] == "storno" && r["lines"].size() == 2;
            case Stage::paid:
                return r["open"] == "storno" && r["paid"].get<double>() > 0;
            case Stage::closed:
                return r["open"] == false && st["last_receipt"] == "0000043";
            }
            return false;
        }));
        ASSERT_NO_FATAL_FAILURE(killAt(*till, {"storno done", "storno failed"}));
    }
    shop.sim->post("/faults/clear");
    // As the crash left it: the receipt is not annulled and the reversal is remembered as under way.
    EXPECT_EQ(toInt(field(*Db::open()->receipt(1), "is_annul")), 0);
    EXPECT_TRUE(journaled(DeviceOp::reversal));

    restartTelling({c.comesOut ? "Сторно бон №0000043 на бележка №0000042 е излязъл преди прекъсването — "
                                 "бележката е сторнирана"
                               : "Сторното на бележка №0000042 не е излязло от апарата"});
    {
        auto db = Db::open();
        const Row r = *db->receipt(1);
        EXPECT_EQ(toInt(field(r, "is_annul")), c.comesOut ? 1 : 0);
        // An annulled receipt goes to the head office again; one that stays as it was does not.
        EXPECT_EQ(toInt(field(r, "sync_velm")), c.comesOut ? 0 : 1);
        EXPECT_EQ(text(r, "status"), "closed");
        EXPECT_FALSE(db->receipt(2).has_value());
        const Rows events = db->events();
        EXPECT_EQ(std::any_of(events.begin(), events.end(),
                              [](const Row& e) {
                                  return text(e, "text") ==
                                         "Сторно на бон №0000042 (операторска грешка) — сторно бон №0000043";
                              }),
                  c.comesOut);
    }
    EXPECT_FALSE(journaled(DeviceOp::reversal));
    const json st = shop.sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_EQ(st["last_receipt"], "0000043");   // an annulled reversal takes its number too
    EXPECT_EQ(st["day"]["storno_receipts"], 1); // annulled ones are counted too
    EXPECT_NEAR(st["day"]["storno_total"].get<double>(), c.comesOut ? kSold : 0.0, 0.001);
    EXPECT_EQ(st["day"]["fiscal_receipts"], 1);
    EXPECT_NEAR(st["day"]["total"].get<double>(), kSold, 0.001);
    EXPECT_EQ(since(openStornoCmd()), 1) << "the reversal was opened again";
    EXPECT_EQ(since(56), c.comesOut ? 1 : 0);
    if (!c.comesOut) {
        EXPECT_EQ(since(60), 1) << "the open reversal was not annulled once";
    }

    // A second start finds nothing to settle.
    restartTelling({});
    EXPECT_EQ(shop.sim->state()["last_receipt"], "0000043");

    // The cashier tries again: refused when the reversal came out, printed once when it did not.
    auto till = run({"storno:42:Q"}, "again");
    const auto outcome = till->waitForLine("storno ", 20s);
    ASSERT_TRUE(outcome) << till->transcript();
    if (c.comesOut) {
        EXPECT_EQ(*outcome, kAnnulled);
    } else {
        ASSERT_EQ(*outcome, "storno printing");
        const auto done = till->waitForLine("storno done ", 20s);
        ASSERT_TRUE(done) << till->transcript();
        EXPECT_THAT(*done, EndsWith("Бон №0000042 е сторниран (сторно бон №0000044)."));
    }
    till->kill();
    const json after = shop.sim->state();
    EXPECT_EQ(after["day"]["storno_receipts"], c.comesOut ? 1 : 2);
    EXPECT_NEAR(after["day"]["storno_total"].get<double>(), kSold, 0.001) << "paid out twice";
    EXPECT_EQ(after["last_receipt"], c.comesOut ? "0000043" : "0000044");
    const Row r = *Db::open()->receipt(1);
    EXPECT_EQ(toInt(field(r, "is_annul")), 1);
    EXPECT_EQ(toInt(field(r, "sync_velm")), 0);
    EXPECT_FALSE(journaled(DeviceOp::reversal));
}

std::string reversalName(const ::testing::TestParamInfo<std::tuple<std::string, ReversalCell>>& info) {
    return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReversalCrashTest,
                         ::testing::Combine(::testing::Values("classic", "mx"),
                                            ::testing::ValuesIn(kReversalCells)),
                         reversalName);

class BackOfficeCrashTest : public BackOfficeCrash, public ::testing::TestWithParam<std::string> {
protected:
    BackOfficeCrashTest()
        : BackOfficeCrash(GetParam()) {}
};

// The close's answer is lost and the device cannot be read back: the till stays up, refuses a second
// reversal of the receipt while its fate is unknown, and settles it by the device's counter once the
// device answers again.
TEST_P(BackOfficeCrashTest, AReversalWhoseCloseAnswerIsLostIsRefusedUntilSettled) {
    ASSERT_NO_FATAL_FAILURE(sell());
    // The payment's answer waits a second: time to break the device's answers from the close on.
    shop.sim->fault({{"type", "syn"}, {"cmd", 53}, {"ms", 1000}});
    const auto go = shop.home.path() / "go";
    auto till = run({"storno:42:Q", "again:Q", "await:" + go.string(), "find"}, "lost");
    ASSERT_NO_FATAL_FAILURE(shop.waitForDevice(*till, [](const json& st) {
        return st["receipt"]["open"] == "storno" && st["receipt"]["paid"].get<double>() > 0;
    }));
    shop.sim->fault({{"type", "garble"}, {"cmd", 56}, {"count", 20}});
    shop.sim->fault({{"type", "garble"}, {"cmd", 74}, {"count", 40}});

    const auto failed = till->waitForLine("storno failed ", 20s);
    ASSERT_TRUE(failed) << till->transcript();
    EXPECT_THAT(*failed, StartsWith("storno failed Сторното не мина: Апаратът не отговаря и не се знае дали "
                                    "сторно бонът е излязъл"));
    const auto again = till->waitForLine("again ", 20s);
    ASSERT_TRUE(again) << till->transcript();
    EXPECT_EQ(*again, "again Сторното на бележка №0000042 е започнато, но още не е изяснено с апарата — ново "
                      "сторно не може да започне");
    EXPECT_EQ(toInt(field(*Db::open()->receipt(1), "is_annul")), 0);
    EXPECT_TRUE(journaled(DeviceOp::reversal));
    EXPECT_EQ(shop.sim->state()["day"]["storno_receipts"], 1);

    // The device answers again; the receipt looked up again is settled by the counter.
    shop.sim->post("/faults/clear");
    std::ofstream(go).put('\n');
    const auto found = till->waitForLine("found ", 20s);
    ASSERT_TRUE(found) << till->transcript();
    EXPECT_EQ(*found, "found Бележка №42 вече е сторнирана");
    till->kill();

    const Row r = *Db::open()->receipt(1);
    EXPECT_EQ(toInt(field(r, "is_annul")), 1);
    EXPECT_EQ(toInt(field(r, "sync_velm")), 0);
    EXPECT_FALSE(journaled(DeviceOp::reversal));
    const json st = shop.sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_EQ(st["last_receipt"], "0000043");
    EXPECT_EQ(st["day"]["storno_receipts"], 1);
    EXPECT_NEAR(st["day"]["storno_total"].get<double>(), kSold, 0.001);
    EXPECT_EQ(since(56), 1) << "the reversal was closed twice";
    restartTelling({});
}

// ---------------------------------------------------------------- Z report

// Killed while the device runs the Z report: the day is zeroed on the device, the till never got the
// totals; after the restart the fiscal memory's last daily record gives its number and totals, the
// report is stored for the head office, and no second Z runs.
TEST_P(BackOfficeCrashTest, AZReportCaughtByTheCrashIsStoredFromTheDevicesMemoryAndNeverRunAgain) {
    ASSERT_NO_FATAL_FAILURE(sell());
    shop.sim->fault({{"type", "syn"}, {"cmd", 69}, {"ms", 600000}});
    {
        auto till = run({"report:Z"}, "z");
        ASSERT_TRUE(till->waitForLine("reporting", 20s)) << till->transcript();
        ASSERT_NO_FATAL_FAILURE(
            shop.waitForDevice(*till, [](const json& st) { return st["z_counter"] == 1; }));
        ASSERT_NO_FATAL_FAILURE(killAt(*till, {"reported"}));
    }
    shop.sim->post("/faults/clear");
    EXPECT_TRUE(journaled(DeviceOp::zReport));
    const std::string zNum = GetParam() == "mx" ? "1" : "0001";
    restartTelling(
        {"Z отчет №" + zNum + " (4.75 €), пуснат преди прекъсването, е отпечатан и записан — отива в VELM"});
    restartTelling({});
    auto db = Db::open();
    const Rows reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(text(reports[0], "z_num"), zNum);
    EXPECT_NEAR(d(field(reports[0], "total")), kSold, 0.001);
    EXPECT_NEAR(d(field(reports[0], "b")), kSold, 0.001);
    EXPECT_EQ(toInt(field(reports[0], "created_from")), 7);
    EXPECT_FALSE(journaled(DeviceOp::zReport));
    const json st = shop.sim->state();
    EXPECT_EQ(st["z_counter"], 1);
    EXPECT_EQ(since(69), 1) << "a second report was run";
    EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
}

// The Z report came out but the store refused it: it is kept beside the store, survives the kill, and
// the next start stores it for the head office (without printing it again).
TEST_P(BackOfficeCrashTest, APrintedZReportTheStoreRefusedIsStoredAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(sell());
    const std::filesystem::path store = Db::open()->path();
    Connection(store).exec("CREATE TRIGGER no_reports BEFORE INSERT ON reports BEGIN SELECT RAISE(ABORT, "
                           "'disk I/O error'); END");
    {
        auto till = run({"report:Z"}, "z");
        const auto reported = till->waitForLine("reported ", 20s);
        ASSERT_TRUE(reported) << till->transcript();
        EXPECT_THAT(*reported, HasSubstr("е отпечатан, но не е записан в касата"));
        EXPECT_THAT(*reported, HasSubstr("Не го пускай отново."));
        till->kill();
    }
    EXPECT_TRUE(journaled(DeviceOp::zReport));
    EXPECT_TRUE(Db::open()->unsentReports().empty());
    Connection(store).exec("DROP TRIGGER no_reports");

    restartTelling({});
    auto db = Db::open();
    const Rows reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::stoi(text(reports[0], "z_num")), 1);
    EXPECT_NEAR(d(field(reports[0], "total")), kSold, 0.001);
    EXPECT_NEAR(d(field(reports[0], "b")), kSold, 0.001); // group Б
    EXPECT_NEAR(d(field(reports[0], "a")), 0.0, 0.001);
    EXPECT_EQ(text(reports[0], "num"), "0000043");
    EXPECT_EQ(text(reports[0], "serial_num"), "DT512345");
    EXPECT_EQ(toInt(field(reports[0], "created_from")), 7);
    EXPECT_FALSE(journaled(DeviceOp::zReport));
    const json st = shop.sim->state();
    EXPECT_EQ(st["z_counter"], 1);
    EXPECT_EQ(since(69), 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BackOfficeCrashTest, ::testing::Values("classic", "mx"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace tavrik::test
