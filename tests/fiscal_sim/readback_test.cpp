// What a host reads back from the device when an answer was lost: the fiscal memory's last daily
// record (64), the day's totals (65), what the open or last receipt holds as paid (76), and a service
// receipt in the status bytes; on both protocols, over TCP, and across a restart with --state.

#include "sim_process.h"
#include "temp_dir.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

using tavrik::sim::FiscalSim;
using tavrik::sim::RawLink;

namespace {

using Sums = std::array<long, 8>; // cents by group А..З

// Each test is written once and runs for both protocols. The helpers turn the same sale, payment
// or expected sum into the layout of the protocol under test, so a test body branches only where
// the protocols really differ.
class Readback : public ::testing::TestWithParam<const char*> {
protected:
    // Starts a simulator, or replaces the running one, with a fixed clock and 41 as the last
    // receipt, so the first receipt is 42. The new process is constructed before the old object is
    // destroyed; a test that reuses a state file must therefore call stop() first.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--protocol", GetParam(), "--quiet", "--time-scale",
                                      "0",          "--clock",  kClock,    "--last-receipt",
                                      "41"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The old connection is dropped before its simulator is replaced.
        link.reset();
        sim = std::make_unique<FiscalSim>(args);
        link = std::make_unique<RawLink>(sim->port());
    }
    void SetUp() override { start(); }
    // The parameter is a const char*, so it is made a string to compare text and not pointers.
    bool isMx() const { return std::string(GetParam()) == "mx"; }

    // Sends one command and returns the parsed answer without judging it; tests call it directly
    // when they expect a refusal or want the status bytes. Text goes out as CP1251 and comes back
    // as UTF-8.
    wire::Answer ex(int cmd, const std::string& utf8Data) {
        // The number moves on with each command and wraps within the protocol's range: after 0x7E
        // comes 0x21 in classic, after 0xF0 comes 0x23 in mx.
        seq = isMx() ? (seq >= 0xF0 ? 0x23 : seq + 1) : (seq >= 0x7E ? 0x21 : seq + 1);
        link->send(isMx() ? wire::mx(seq, cmd, wire::cp(utf8Data))
                          : wire::classic(seq, cmd, wire::cp(utf8Data)));
        return wire::read(link->receiveAnswer(), isMx());
    }
    // The answer data, after checking that the command was carried out.
    std::string data(int cmd, const std::string& utf8Data) {
        // The checks are EXPECTs, so a refused command is reported and the test still goes on with
        // whatever data came back.
        const wire::Answer a = ex(cmd, utf8Data);
        EXPECT_EQ(a.cmd, cmd);
        EXPECT_FALSE(wire::bit(a, 0, 5)) << "command " << cmd << " refused: " << a.data;
        if (isMx()) {
            EXPECT_EQ(a.data.substr(0, 2), "0\t") << "command " << cmd << ": " << a.data;
        }
        return a.data;
    }

    // Requests of this protocol.
    std::string openData() const { return isMx() ? "1\t2957\t1\t\t" : "1,4718,1"; }
    // `group` 0..7, `qty` whole pieces.
    std::string saleData(const std::string& name, int group, const std::string& price, int qty = 1) const {
        // The zero-based group becomes a number from 1 in mx and a letter in classic. Three pieces
        // of Вода at 1.00 in group 1 give "Вода, tab, 2, tab, 1.00, tab, 3" and further fields in
        // mx, but "Вода, tab, Б1.00*3" in classic.
        if (isMx())
            return name + "\t" + std::to_string(group + 1) + "\t" + price + "\t" + std::to_string(qty) +
                   "\t0\t\t0\t_\t";
        static const char* letters[] = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
        return name + "\t" + letters[group] + price + (qty != 1 ? "*" + std::to_string(qty) : "");
    }
    // An empty amount pays the whole total: a 1.20 receipt paid this way is later read back with
    // 120 paid.
    std::string payData(const std::string& amount) const {
        return isMx() ? "0\t" + amount + "\t" : "\tP" + amount;
    }
    std::string zData() const { return isMx() ? "Z\t" : "0"; }
    // A whole receipt in the order the device takes it: open (48), sales (49), payment of the
    // total (53), close (56).
    void receipt(const std::vector<std::string>& sales) {
        data(48, openData());
        for (const auto& s : sales)
            data(49, s);
        data(53, payData(""));
        data(56, "");
    }

    // Expected answers, written out field by field.
    std::string sums(const Sums& s) const {
        std::string out;
        for (long c : s) {
            char buf[32];
            if (isMx())
                std::snprintf(buf, sizeof buf, "%ld.%02ld\t", c / 100, c % 100);
            else
                std::snprintf(buf, sizeof buf, ",+%012ld", c);
            out += buf;
        }
        return out;
    }
    // The date is given as six digits: 140326 stays so in classic and becomes 14-03-26 in mx. The
    // classic number is padded to four digits, 1 to 0001.
    std::string record(int number, const Sums& s, const std::string& ddmmyy) const {
        if (isMx())
            return "0\t" + std::to_string(number) + "\t" + sums(s) + ddmmyy.substr(0, 2) + "-" +
                   ddmmyy.substr(2, 2) + "-" + ddmmyy.substr(4, 2) + "\t";
        char head[8];
        std::snprintf(head, sizeof head, "%04d", number);
        return head + sums(s) + "," + ddmmyy;
    }
    // The same layout as the record but without a date, and the number is that of the Z report
    // still to come.
    std::string dayTotals(int next, const Sums& s) const {
        if (isMx()) return "0\t" + std::to_string(next) + "\t" + sums(s);
        char head[8];
        std::snprintf(head, sizeof head, "%04d", next);
        return head + sums(s);
    }
    // Command 76 in the layout of this protocol: classic "Open,Items,Amount,Tender", mx
    // "0,IsOpen,Number,Items,Amount,Paid".
    std::string tally(int classicOpen, int mxOpen, long number, int items, long amount, long paid) const {
        // Each protocol ignores some arguments: classic has no receipt number and uses
        // classicOpen, mx uses mxOpen. For 1, 2, 44, 1, 100, 100 classic gives
        // "1,1,+00000100,+00000100", while mx carries 2, 44, 1, 1.00 and 1.00 between tabs.
        char buf[96];
        if (isMx())
            std::snprintf(buf, sizeof buf, "0\t%d\t%ld\t%d\t%ld.%02ld\t%ld.%02ld\t", mxOpen, number, items,
                          amount / 100, amount % 100, paid / 100, paid % 100);
        else
            std::snprintf(buf, sizeof buf, "%d,%d,+%08ld,+%08ld", classicOpen, items, amount, paid);
        return buf;
    }
    std::string tallyData() const { return isMx() ? "" : "T"; }

    // The expected dates, 140326 and 2026-03-14, come from this value; change them together.
    static constexpr const char* kClock = "2026-03-14 10:00:00";
    // Declared before the link, so it is destroyed after it and the connection closes first.
    std::unique_ptr<FiscalSim> sim;
    std::unique_ptr<RawLink> link;
    int seq = 0x30;
};

TEST_P(Readback, LastDailyRecordIsTheLastZReport) {
    const std::string ask64 = isMx() ? "0\t" : "";
    // Before the first Z report the record is still answered, with number 0, empty sums and a date
    // of zeros.
    EXPECT_EQ(data(64, ask64), record(0, {}, "000000")) << "no Z report yet";
    EXPECT_EQ(data(65, isMx() ? "0\t" : ""), dayTotals(1, {}));

    receipt({saleData("Хляб", 1, "1.20")});
    data(69, zData());
    EXPECT_EQ(data(64, ask64), record(1, {0, 120, 0, 0, 0, 0, 0, 0}, "140326"));

    receipt({saleData("Вода", 1, "1.00", 3), saleData("Кафе", 3, "2.50")});
    receipt({saleData("Сол", 7, "0.90")});
    // Three pieces at 1.00 make 300 in group 1; 2.50 and 0.90 fall in groups 3 and 7. The sums
    // span two receipts, so the day must add them up.
    const Sums day2 = {0, 300, 0, 250, 0, 0, 0, 90};
    EXPECT_EQ(data(65, isMx() ? "0\t" : ""), dayTotals(2, day2)) << "the day so far, and the next Z number";
    EXPECT_EQ(data(64, isMx() ? "1\t" : "0"), record(1, {0, 120, 0, 0, 0, 0, 0, 0}, "140326"))
        << "a receipt writes no record";
    data(69, isMx() ? "X\t" : "2");
    EXPECT_EQ(data(64, ask64), record(1, {0, 120, 0, 0, 0, 0, 0, 0}, "140326")) << "nor an X report";

    data(69, zData());
    EXPECT_EQ(data(64, ask64), record(2, day2, "140326")) << "the second Z report, not the first";
    // The Z report starts a new day: the sums are back to zero and the next number is 3.
    EXPECT_EQ(data(65, isMx() ? "0\t" : ""), dayTotals(3, {}));

    const auto lastZ = sim->state()["last_z"];
    EXPECT_EQ(lastZ["number"], 2);
    // The state names groups by letter, so index 3 above is Г here and index 7 is З.
    EXPECT_DOUBLE_EQ(lastZ["groups"]["Г"].get<double>(), 2.50);
    EXPECT_DOUBLE_EQ(lastZ["groups"]["З"].get<double>(), 0.90);
    EXPECT_EQ(lastZ["date"], "2026-03-14");
    if (!isMx()) {
        // Sent with ex() because data() would report the refusal as a failure.
        EXPECT_TRUE(wire::bit(ex(64, "9"), 0, 0)) << "no such record to read";
    }
}

TEST_P(Readback, ReceiptTallyThroughPaymentAndClose) {
    EXPECT_EQ(data(76, tallyData()), tally(0, 0, 0, 0, 0, 0)) << "no receipt yet";
    data(48, openData());
    data(49, saleData("Хляб", 1, "1.20"));
    data(49, saleData("Вода", 1, "1.00", 3));
    struct Step {
        std::string pay; // "" no payment at this step
        std::string what;
        int classicOpen, mxOpen;
        long paid;
    };
    // The amount stays 1.20 + 3 x 1.00 = 420 cents while the paid sum grows: 2.00, then 5.00 more,
    // gives 700, with the change not taken off. Items counts sale lines, so three pieces of Вода
    // are one.
    for (const Step& step : {Step{"", "before payment", 1, 1, 0}, Step{"2.00", "part paid", 1, 1, 200},
                             Step{"5.00", "paid with change", 1, 1, 700}}) {
        if (!step.pay.empty()) data(53, payData(step.pay));
        EXPECT_EQ(data(76, tallyData()), tally(step.classicOpen, step.mxOpen, 42, 2, 420, step.paid))
            << step.what;
    }
    if (isMx()) {
        const auto f = wire::split(data(74, "0\t"), '\t');
        ASSERT_GE(f.size(), 8u);
        EXPECT_EQ(f[6], "4.20") << "the status read's subtotal";
        EXPECT_EQ(f[7], "7.00") << "and what was paid";
    } else {
        EXPECT_EQ(data(76, ""), "1,2,+00000420") << "without T, no tender";
    }
    data(56, "");
    // Only the open flag changes on closing; the figures stay readable for a host that lost the
    // closing answer.
    EXPECT_EQ(data(76, tallyData()), tally(0, 0, 42, 2, 420, 700)) << "after the close: the last receipt";
    data(70, isMx() ? "0\t5.00\t" : "5.00");
    EXPECT_EQ(data(76, tallyData()), tally(0, 0, 42, 2, 420, 700)) << "a cash-in is no receipt";

    // A reversal is a fiscal receipt of its own: it starts from nothing.
    data(isMx() ? 43 : 46, isMx() ? "1\t2957\t1\t1\t42\t14-03-26 10:00:00\t02512345\t\t\t\t\t\t"
                                  : "1,4718,1,,1,0000042,140326100000,02512345");
    // The number is 44 because the cash-in took 43 after receipt 42. An open reversal reads as 2
    // in mx and still as 1 in classic.
    EXPECT_EQ(data(76, tallyData()), tally(1, 2, 44, 0, 0, 0));
    data(49, saleData("Вода", 1, "1.00"));
    data(53, payData("1.00"));
    EXPECT_EQ(data(76, tallyData()), tally(1, 2, 44, 1, 100, 100));
    data(56, "");
    EXPECT_EQ(data(76, tallyData()), tally(0, 0, 44, 1, 100, 100));
    if (!isMx()) {
        EXPECT_TRUE(wire::bit(ex(76, "X"), 0, 0)) << "only T or nothing";
    }
}

TEST_P(Readback, ServiceReceiptShowsInEveryAnswer) {
    receipt({saleData("Хляб", 1, "1.20")});
    // Sent with ex() to look at the status bytes of the opening answer itself.
    const auto open = ex(38, "");
    EXPECT_TRUE(wire::bit(open, 2, 5)) << "the opening answer already shows it";
    struct Read {
        int cmd;
        std::string classic, mx; // request data; a command a protocol lacks has "-"
    };
    // Command 42 is "-" for mx as well, because its request there has more fields and is sent
    // after the loop.
    for (const Read& r : {Read{74, "X", "0\t"}, Read{90, "", "1\t"}, Read{62, "", ""}, Read{65, "", "0\t"},
                          Read{64, "", "0\t"}, Read{76, "T", ""}, Read{113, "", "-"},
                          Read{42, "Бележка", "-"}, Read{92, "1", "1\t"}}) {
        const std::string& req = isMx() ? r.mx : r.classic;
        if (req == "-") continue;
        const auto a = ex(r.cmd, req);
        EXPECT_EQ(a.cmd, r.cmd);
        EXPECT_FALSE(wire::bit(a, 0, 5)) << "command " << r.cmd << " carried out";
        EXPECT_TRUE(wire::bit(a, 2, 5)) << "service receipt open, command " << r.cmd;
        // Bit 3 of the same byte must stay clear, or a host would take the service receipt for a
        // fiscal one.
        EXPECT_FALSE(wire::bit(a, 2, 3)) << "no fiscal receipt, command " << r.cmd;
    }
    if (isMx()) {
        EXPECT_EQ(wire::split(data(74, "0\t"), '\t').at(2), "0")
            << "the status read's receipt field says none";
        EXPECT_EQ(data(42, "Бележка\t0\t0\t0\t0\t0\t"), "0\t");
    }
    // Classic reports the open service receipt in its flag and mx does not, yet both keep the
    // figures of fiscal receipt 42.
    EXPECT_EQ(data(76, tallyData()), tally(1, 0, 42, 1, 120, 120)) << "the last fiscal receipt's tally";
    const auto closed = ex(39, "");
    EXPECT_FALSE(wire::bit(closed, 2, 5));
    EXPECT_FALSE(wire::bit(ex(74, isMx() ? "0\t" : "X"), 2, 5));
}

TEST_P(Readback, RecordsSurviveARestartWithState) {
    tavrik::test::TempDir dir;
    const std::string stateFile = (dir.path() / "state.json").string();
    // Replaces the simulator from SetUp, which ran without a state file.
    start({"--state", stateFile});
    receipt({saleData("Хляб", 1, "1.20"), saleData("Кафе", 3, "2.50")});
    data(69, zData());
    // A sale after the Z report makes the record and the running day differ, so a restart that
    // mixed them up would show.
    receipt({saleData("Сол", 7, "0.90")});
    const std::string ask = isMx() ? "0\t" : "";
    const std::string record64 = data(64, ask);
    const std::string day65 = data(65, ask);
    const std::string tally76 = data(76, tallyData());
    // The answers are first checked against written-out values; comparing only before and after
    // would also pass if both were wrong alike.
    EXPECT_EQ(record64, record(1, {0, 120, 0, 250, 0, 0, 0, 0}, "140326"));
    EXPECT_EQ(day65, dayTotals(2, {0, 0, 0, 0, 0, 0, 0, 90}));
    EXPECT_EQ(sim->stop(), 0);

    start({"--state", stateFile});
    EXPECT_EQ(data(64, ask), record64);
    EXPECT_EQ(data(65, ask), day65);
    EXPECT_EQ(data(76, tallyData()), tally76);
    // The simulator must have ended before the test edits its file.
    EXPECT_EQ(sim->stop(), 0);

    // A state file written before the device kept the record and the tally still loads, without them.
    nlohmann::json saved;
    std::ifstream(stateFile) >> saved;
    // Makes sure the key is still in use; otherwise the erase below would remove nothing and the
    // test would prove nothing.
    ASSERT_TRUE(saved.contains("daily_record"));
    saved.erase("daily_record");
    saved.erase("last_tally");
    std::ofstream(stateFile, std::ios::trunc) << saved.dump();
    start({"--state", stateFile});
    EXPECT_EQ(data(64, ask), record(0, {}, "000000"));
    EXPECT_EQ(data(65, ask), day65) << "the day itself is kept";
    EXPECT_EQ(data(76, tallyData()), tally(0, 0, 0, 0, 0, 0));
}

// The generator puts the protocol's name into the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, Readback, ::testing::Values("classic", "mx"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
