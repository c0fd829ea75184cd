// Every device operation of both protocols, and the faults a printer shows in the field, against the
// fiscal printer simulator over TCP.

#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"
#include "sim_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tavrik {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// A device second of the driver lasts 100 ms: the 5-second time-out (500 ms) leaves room for a
// sanitizer build on a busy machine. The simulator's device time runs faster (a second in 20 ms), so its
// printing stays well inside the driver's time-outs.
constexpr auto second = 100ms;
// Text because it is passed as a command-line argument; simMs() and simMsOf() repeat the value as
// a number and must change with it.
const char* const simScale = "0.02";
// Simulator device milliseconds that last `driverSeconds` of the driver's seconds.
constexpr int simMs(double driverSeconds) {
    // A driver second is 100 real ms and a device millisecond 0.02 real ms: 12 driver seconds are
    // 1200 real ms, or 60000 device ms.
    return static_cast<int>(driverSeconds * 100 / 0.02);
}

// Runs each test once per protocol, with a new simulator and a new driver connected to it. The
// parameter is the protocol name, which selects the simulator's mode, the driver class and the
// operator password together.
class SimTest : public testing::TestWithParam<const char*> {
protected:
    SimTest()
        : sim({"--protocol", GetParam(), "--time-scale", simScale, "--quiet"}) {
        device = makeDevice();
    }
    // Compared as std::string, since comparing two const char* would compare addresses.
    bool isMx() const { return std::string(GetParam()) == "mx"; }
    std::string password() const { return isMx() ? "2957" : "4718"; }
    std::unique_ptr<FiscalDevice> makeDevice() {
        auto link = FiscalLink::parse(sim.linkSpec(), 115200);
        if (isMx())
            return std::make_unique<DatecsMx>(std::move(link), DatecsMx::firstSeq, DeviceClock(second));
        return std::make_unique<DatecsClassic>(std::move(link), DatecsClassic::firstSeq, DeviceClock(second));
    }
    // Returns void because ASSERT_TRUE needs it. A refused fault marks the test as failed but
    // leaves only this helper, so the test itself goes on.
    void fault(const nlohmann::json& f) {
        const auto r = sim.post("/fault", f);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }
    // Gives the message of the FiscalError that `fn` throws. Without one it gives a text that
    // matches no expected message, so an unexpected success fails the comparison; other exceptions
    // pass through to the test.
    std::string failure(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const FiscalError& e) {
            return e.what();
        }
        return "(no FiscalError)";
    }
    // A receipt of 8.00 in group Б, paid with 10.00.
    std::string receipt() {
        device->openReceipt("1", password());
        // 3.20 × 2.5 = 8.00, the total that the storno, turnover and report tests rely on.
        device->sale("Сирене", "Б", 3.20, 2.5);
        device->subtotal();
        device->payCash(10);
        return device->closeReceipt();
    }

    // Must stay declared before `device`: members are destroyed in reverse order, so the driver
    // goes first, while the simulator it is connected to still runs.
    sim::FiscalSim sim;
    std::unique_ptr<FiscalDevice> device;
};

TEST_P(SimTest, IdentityClockAndStatus) {
    const DeviceInfo info = device->info();
    EXPECT_FALSE(info.model.empty());
    EXPECT_EQ(info.serial, "DT512345");
    EXPECT_EQ(info.fm, "02512345");
    EXPECT_FALSE(device->hasOpenReceipt());
    EXPECT_EQ(device->lastReceiptNumber(), "0000000");

    sim.post("/clock", {{"time", "2026-03-05 09:07:00"}});
    const auto read = device->dateTime();
    ASSERT_TRUE(read.has_value());
    // The prefix accepts the minutes 00 to 09, so the clock may run on between setting and
    // reading.
    EXPECT_THAT(*read, StartsWith("2026-03-05 09:0"));

    const auto now = std::chrono::system_clock::now();
    device->setClock(now);
    const std::string today = deviceDate(now); // DD-MM-YY of the computer's local time
    // Turns DD-MM-YY round to match the device's date without its century: 05-03-26 becomes
    // 26-03-05, as cut from 2026-03-05.
    EXPECT_EQ(device->dateTime().value_or("").substr(2, 8),
              "" + today.substr(6, 2) + "-" + today.substr(3, 2) + "-" + today.substr(0, 2));
}

TEST_P(SimTest, FullReceipt) {
    device->openReceipt("1", password());
    EXPECT_TRUE(device->hasOpenReceipt());
    device->sale("Сирене", "Б", 3.20, 2.5);
    // The tab inside the name must not reach the sale command as it is, because a tab separates
    // fields there; the paper shows a space in its place.
    device->sale("Хляб\tбял", "Г", 1.10, 1);
    device->sale("Хляб\tбял", "Г", 1.10, 1);
    // The void takes the price as a negative number and removes one of the two equal lines.
    device->voidSale("Хляб\tбял", "Г", -1.10);
    device->subtotal();
    device->payCash(20);
    const std::string num = device->closeReceipt();
    EXPECT_EQ(num, "0000001");
    EXPECT_FALSE(device->hasOpenReceipt());
    EXPECT_EQ(device->lastReceiptNumber(), num);
    const auto state = sim.state();
    EXPECT_EQ(state["last_receipt"], num);
    // 8.00 + 1.10 + 1.10 - 1.10 = 9.10.
    EXPECT_DOUBLE_EQ(state["day"]["total"].get<double>(), 9.10);
    EXPECT_THAT(sim.paper(), HasSubstr("Сирене"));
    EXPECT_THAT(sim.paper(), HasSubstr("Хляб бял"));

    // Money not enough: the shortfall is refused (classic) or left due (mx).
    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
    if (isMx()) {
        device->payCash(2);
    } else {
        EXPECT_THAT(failure([&] { device->payCash(2); }), StartsWith("Даденото не стига ("));
    }
    // In both protocols the first 2.00 counts as paid, though classic reports it as a failure, so
    // 3.00 more covers the 5.00 and the receipt can be closed.
    device->payCash(3);
    EXPECT_EQ(device->closeReceipt(), "0000002");
}

// cancelReceipt() returns true when the receipt could only be completed as a sale. False covers
// both an annulled receipt and nothing to cancel, so the open state is checked separately.
TEST_P(SimTest, CancelReceipt) {
    EXPECT_FALSE(device->cancelReceipt()); // nothing open

    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
    EXPECT_FALSE(device->cancelReceipt()); // annulled
    EXPECT_FALSE(device->hasOpenReceipt());

    // After a payment the device no longer annuls: the rest is paid in cash and the receipt closed.
    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
    // Classic throws on the shortfall and mx does not; in both the 2.00 is registered, which is
    // what rules out annulling.
    try {
        device->payCash(2);
    } catch (const FiscalError&) {
    }
    EXPECT_TRUE(device->cancelReceipt());
    EXPECT_FALSE(device->hasOpenReceipt());
    EXPECT_EQ(sim.state()["receipt"]["open"], false);

    if (!isMx()) { // classic also closes a service receipt left open
        device->openNonFiscal();
        EXPECT_FALSE(device->cancelReceipt());
        EXPECT_EQ(sim.state()["receipt"]["open"], false);
    }
}

TEST_P(SimTest, Storno) {
    const std::string num = receipt();
    // The reversal names the sale it undoes by its number and by the fiscal memory number, the
    // same one that info() reports.
    device->openStorno("1", password(), std::chrono::system_clock::now(), num, "02512345", 1);
    device->sale("Сирене", "Б", 3.20, 2.5);
    device->payCash(8);
    const std::string storno = device->closeReceipt();
    // Compared as text, which agrees with the numeric order because the numbers are padded with
    // zeros to seven digits.
    EXPECT_GT(storno, num);
    EXPECT_DOUBLE_EQ(sim.state()["day"]["storno_total"].get<double>(), 8.0);
}

// Covers what goes through the printer or the drawer without being a sale, then checks that
// turnover counts the sale alone.
TEST_P(SimTest, ServiceReceiptAndCash) {
    device->openNonFiscal();
    device->printText("Заявка за утре");
    device->printSeparator();
    device->printText("  Хляб 10");
    device->closeNonFiscal();
    EXPECT_THAT(sim.paper(), HasSubstr("Заявка за утре"));
    EXPECT_EQ(sim.state()["receipt"]["open"], false);

    // cashInOut() returns what the drawer holds after the movement: 50, then 50 - 20 = 30. Taking
    // out 100 is then more than there is and must be refused.
    EXPECT_DOUBLE_EQ(device->cashInOut(50), 50);
    EXPECT_DOUBLE_EQ(device->cashInOut(-20), 30);
    EXPECT_DOUBLE_EQ(device->cashInDrawer(), 30);
    EXPECT_THAT(
        failure([&] { device->cashInOut(-100); }),
        StartsWith(isMx() ? "Служебната сума не мина (грешка " : "Апаратът отказа служебната сума ("));

    receipt();
    const auto turnover = device->turnover();
    if (isMx()) {
        EXPECT_FALSE(turnover.has_value());
    } else {
        // -1 stands for a missing value, so a classic device that reports no turnover fails the
        // check.
        EXPECT_DOUBLE_EQ(turnover.value_or(-1), 8.0);
    }
}

TEST_P(SimTest, Reports) {
    receipt();
    // The X report leaves the day as it is, so the Z report after it still finds 8.00; only the Z
    // zeroes the day, as the last X shows.
    const ReportTotals x = device->report(false);
    EXPECT_DOUBLE_EQ(x.total, 8.0);
    ASSERT_EQ(x.groups.size(), 8U);
    // Groups are indexed from 0 in the order of the alphabet, so Б is 1.
    EXPECT_DOUBLE_EQ(x.groups[1], 8.0);

    const ReportTotals z = device->report(true); // 30 device seconds of printing, with SYN
    EXPECT_DOUBLE_EQ(z.total, 8.0);
    EXPECT_EQ(toInt(z.zNum), 1);
    EXPECT_EQ(sim.state()["z_counter"], 1);
    EXPECT_DOUBLE_EQ(device->report(false).total, 0);
}

// Command 74 is 4Ah, the status query behind hasOpenReceipt(); it prints nothing, so the driver's
// handling of a bad line can be tried on it repeatedly.
TEST_P(SimTest, NaksSilenceSynAndGarbage) {
    // The driver sends a frame up to three times: after two NAKs the third try gets through, while
    // three NAKs use up the attempts.
    fault({{"type", "nak"}, {"count", 2}, {"cmd", 74}});
    EXPECT_FALSE(device->hasOpenReceipt());
    fault({{"type", "nak"}, {"count", 3}, {"cmd", 74}});
    EXPECT_EQ(failure([&] { device->hasOpenReceipt(); }), "Апаратът отказва команда 4Ah");

    // SYN tells the driver that the device is still busy. Twelve driver seconds of it must
    // succeed, where plain silence would end in an error after two waits of 5.
    fault({{"type", "syn"}, {"ms", simMs(12)}, {"cmd", 74}}); // beyond two time-outs
    EXPECT_FALSE(device->hasOpenReceipt());
    // The stray bytes include 03, which also ends a frame; the driver has to pass over them and
    // still find the answer. Command 90 belongs to info().
    fault({{"type", "garbage"}, {"hex", "AA 55 00 03 04"}, {"cmd", 90}});
    EXPECT_EQ(device->info().serial, "DT512345");

    // A frame lost on its way is asked again with the same number: the device runs it then.
    fault({{"type", "silence"}, {"cmd", 74}});
    EXPECT_FALSE(device->hasOpenReceipt());
    // Lost twice: the re-ask waits 5 seconds more, then the message.
    fault({{"type", "silence"}, {"cmd", 74}, {"count", 2}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { device->hasOpenReceipt(); }), "Апаратът не отговаря (команда 4Ah)");
    // Two waits of 5 driver seconds, 1000 real ms; an earlier error would mean that the re-ask was
    // skipped or cut short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10 * second);
    device->disconnect();
    EXPECT_FALSE(device->hasOpenReceipt());
}

TEST_P(SimTest, DroppedConnection) {
    fault({{"type", "drop"}, {"cmd", 74}});
    EXPECT_EQ(failure([&] { device->hasOpenReceipt(); }), "Апаратът не отговаря (команда 4Ah)");
    device->disconnect(); // what the fiscal service does after a failed job
    EXPECT_FALSE(device->hasOpenReceipt());
    // At least the first connection and the one made after disconnect().
    EXPECT_GE(sim.state()["connections"].get<int>(), 2);
}

// Classic explains a refused command by the status condition, mx by an error code, so each
// condition has two expected messages.
TEST_P(SimTest, StatusConditions) {
    const struct {
        const char* condition;
        const char* classic;
        const char* mx;
    } cases[] = {
        {"paper_out", "Не може да се регистрира „Хляб“: Свършила е хартията",
         "Не може да се регистрира „Хляб“ (грешка -103002)"},
        {"cover_open", "Не може да се регистрира „Хляб“: Отворен е капакът на принтера",
         "Не може да се регистрира „Хляб“ (грешка -103001)"},
        {"mechanism", "Не може да се регистрира „Хляб“: Неизправност в печатащия механизъм",
         "Не може да се регистрира „Хляб“ (грешка -103003)"},
    };
    device->openReceipt("1", password());
    // The same receipt stays open for all three cases. Each condition is cleared before the next
    // is set, so a message can come from one condition alone.
    for (const auto& c : cases) {
        sim.post("/status", nlohmann::json{{"set", {c.condition}}});
        EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", 1, 1); }), isMx() ? c.mx : c.classic);
        sim.post("/status", nlohmann::json{{"clear", {c.condition}}});
    }
    // The refused sales and the absence of a payment leave the receipt free to be annulled, hence
    // false.
    EXPECT_FALSE(device->cancelReceipt());

    sim.setStatus({"fm_full"});
    EXPECT_EQ(failure([&] { device->openReceipt("1", password()); }),
              isMx() ? "Не може да се отвори фискален бон (грешка -104001)"
                     : "Не може да се отвори фискален бон: Фискалната памет е пълна");
    // The second list holds the conditions to clear, the first those to set.
    sim.setStatus({}, {"fm_full"});
}

TEST_P(SimTest, RefusalsWithHints) {
    if (isMx()) {
        EXPECT_EQ(failure([&] { device->openReceipt("1", "0000"); }),
                  "Не може да се отвори фискален бон (грешка -102002) — грешна парола на оператора");
        device->openReceipt("1", password());
        device->sale("Хляб", "Б", 5, 1);
        // Command 53 is the payment. The fault acts once, so the payment repeated at the end of
        // the test goes through.
        fault({{"type", "error"}, {"cmd", 53}, {"code", -111024}});
        EXPECT_EQ(failure([&] { device->payCash(5); }),
                  "Плащането не мина (грешка -111024) — трябва Z отчет");
    } else {
        EXPECT_THAT(failure([&] { device->openReceipt("1", "0000"); }),
                    StartsWith("Не може да се отвори фискален бон"));
        // Command 48 opens a receipt; the refusal comes from the device's status, not from a wrong
        // password.
        fault({{"type", "error"}, {"cmd", 48}, {"status", "not_allowed"}});
        EXPECT_EQ(
            failure([&] { device->openReceipt("1", password()); }),
            "Не може да се отвори фискален бон: Командата не е позволена в текущия фискален режим — вероятно "
            "трябва Z отчет (меню 4 › 1)");
        device->openReceipt("1", password());
        device->sale("Хляб", "Б", 5, 1);
        fault({{"type", "error"}, {"cmd", 53}, {"status", "paper_out"}});
        EXPECT_EQ(failure([&] { device->payCash(5); }), "Плащането не мина: Свършила е хартията");
    }
    device->payCash(5);
    // Still the first number: the refused openings used none up.
    EXPECT_EQ(device->closeReceipt(), "0000001");
}

TEST_P(SimTest, CloseThatAnswersLate) {
    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
    device->payCash(5);
    if (isMx()) {
        // Past the 60-second time-out: the close is asked again with the same number, and the late
        // answer comes while the re-ask waits (the device then answers the repeat too).
        fault({{"type", "late"}, {"ms", simMs(62)}});
    } else {
        // simMs(20) is 100000 device ms, or 2 real seconds, against a time-out of 6.
        fault({{"type", "late"}, {"ms", simMs(20)}}); // within the 60-second time-out
    }
    // Empties the frame log so that the comparison below starts with the frames of the close.
    sim.post("/frames/clear");
    EXPECT_EQ(device->closeReceipt(), "0000001");
    EXPECT_FALSE(device->hasOpenReceipt());
    std::vector<std::string> frames;
    for (const auto& f : sim.frames())
        frames.push_back(std::to_string(f["cmd"].get<int>()) + " " + f["outcome"].get<std::string>());
    if (isMx()) {
        // Mx sends 74 ahead of the close; the second 56 has the same number, so the device marks
        // it as a repeat and does not run it. The last 74 is the hasOpenReceipt() above.
        EXPECT_EQ(frames,
                  (std::vector<std::string>{"74 executed", "56 executed", "56 repeat", "74 executed"}));
    } else {
        // Classic closes with 56 once and then reads the receipt number with 113; the 74 is again
        // hasOpenReceipt().
        EXPECT_EQ(frames, (std::vector<std::string>{"56 executed", "113 executed", "74 executed"}));
    }
    // Repeats are not counted as executed, so 1 proves a single close however often it was asked.
    EXPECT_EQ(sim.state()["executed"]["56"], 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SimTest, testing::Values("classic", "mx"),
                         [](const auto& info) { return std::string(info.param); });
// The faults of a real cable on a command whose answer matters, both protocols: the operation gives
// the true result and the device ran the command once.
struct CableFault {
    const char* protocol;
    const char* kind; // garble, bad_checksum, truncate, silence (after executing), late (beyond the time-out)
    const char* op;   // last, open, sale, subtotal, pay, close
};

// GoogleTest finds this overload by argument type and uses it to show the parameter of a failed
// case; otherwise it would print the bytes of the struct.
void PrintTo(const CableFault& f, std::ostream* os) {
    *os << f.protocol << " " << f.kind << " " << f.op;
}

// Like SimTest, but the parameter also chooses the fault and the operation, and the shorter driver
// second keeps the many waits brief.
class SimFaultTest : public testing::TestWithParam<CableFault> {
protected:
    // A driver second of 40 ms keeps the 60-second close short; the simulator's second is 20 ms.
    static constexpr auto driverSecond = 40ms;
    // With 40 real ms to a driver second, 7 seconds are 280 real ms, or 14000 device ms.
    static int simMsOf(double driverSeconds) { return static_cast<int>(driverSeconds * 40 / 0.02); }

    SimFaultTest()
        : sim({"--protocol", GetParam().protocol, "--time-scale", simScale, "--quiet"}) {
        auto link = FiscalLink::parse(sim.linkSpec(), 115200);
        if (isMx())
            device =
                std::make_unique<DatecsMx>(std::move(link), DatecsMx::firstSeq, DeviceClock(driverSecond));
        else
            device = std::make_unique<DatecsClassic>(std::move(link), DatecsClassic::firstSeq,
                                                     DeviceClock(driverSecond));
    }
    bool isMx() const { return std::string(GetParam().protocol) == "mx"; }
    std::string password() const { return isMx() ? "2957" : "4718"; }
    // A command the device has not run yet has no entry and counts as 0. The keys are JSON
    // strings, hence to_string.
    long executed(int cmd) { return sim.state()["executed"].value(std::to_string(cmd), 0L); }
    // Arms the fault of this case on `cmd`, letting `skip` frames of it pass first.
    void arm(int cmd, int timeoutSec, int skip = 0) {
        const std::string kind = GetParam().kind;
        nlohmann::json f = {{"type", kind}, {"cmd", cmd}, {"skip", skip}};
        // The device runs the command and only the answer is lost, so a repeat that the device
        // took for a new command would run it twice.
        if (kind == "silence") f["execute"] = true;
        // For a time-out of 5 the answer comes at 7 seconds: after the first wait has ended,
        // before the second ends at 10.
        if (kind == "late") f["ms"] = simMsOf(timeoutSec + 2.0); // answers while the re-ask waits
        const auto r = sim.post("/fault", f);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }
    // Searches the frame log for the fault of this case; frames without a fault give an empty
    // text, which equals none of the kinds.
    bool faultActed() {
        for (const auto& f : sim.frames())
            if (f.value("fault", "") == GetParam().kind) return true;
        return false;
    }

    // Declared before `device` so that it outlives the driver connected to it.
    sim::FiscalSim sim;
    std::unique_ptr<FiscalDevice> device;
};

// Each branch arms the fault on the one command its operation depends on, then checks both the
// value returned and the device's own count. A count one higher means that the re-ask was answered
// without running the command again.
TEST_P(SimFaultTest, TheTrueResultAndTheCommandRunOnce) {
    const std::string op = GetParam().op;
    // A first receipt of 8.00, so that the numbers read are not 0.
    device->openReceipt("1", password());
    device->sale("Сирене", "Б", 3.20, 2.5);
    device->payCash(10);
    // Stops the test here on failure, since the numbers and counts below assume one finished
    // receipt.
    ASSERT_EQ(device->closeReceipt(), "0000001");

    if (op == "last") {
        // Mx reads the last number from its status query, classic with a command of its own.
        const int cmd = isMx() ? 74 : 113;
        arm(cmd, 5);
        // Taken after the preparation, because the commands before it may already have raised the
        // count.
        const long before = executed(cmd);
        EXPECT_EQ(device->lastReceiptNumber(), "0000001");
        EXPECT_EQ(executed(cmd), before + 1);
    } else if (op == "open") {
        device->openReceipt("1", password());
        arm(74, 5);
        const long before = executed(74);
        EXPECT_TRUE(device->hasOpenReceipt());
        EXPECT_EQ(executed(74), before + 1);
        // Leaves no receipt open, as the last check of the test requires.
        device->cancelReceipt();
    } else if (op == "sale") {
        device->openReceipt("1", password());
        arm(49, 5, 1); // the second line
        device->sale("Хляб", "Б", 1.10, 1);
        device->sale("Мляко", "Б", 2.20, 1);
        device->sale("Кафе", "Г", 3.30, 1);
        EXPECT_EQ(sim.state()["receipt"]["lines"].size(), 3U);
        // One sale from the first receipt and three from this one; a line sold twice would make 5.
        EXPECT_EQ(executed(49), 4);
        // In hundredths: 1.10 + 2.20 + 3.30 = 6.60.
        EXPECT_EQ(device->subtotal(), 660);
        device->cancelReceipt();
    } else if (op == "subtotal") {
        device->openReceipt("1", password());
        device->sale("Сирене", "Б", 3.20, 2.5);
        device->sale("Хляб", "Б", 1.15, 0.5); // 0.575 rounds to 0.58
        arm(51, 5);
        const long before = executed(51);
        // 8.00 + 0.58 = 8.58, in hundredths.
        EXPECT_EQ(device->subtotal(), 858);
        EXPECT_EQ(executed(51), before + 1);
        device->cancelReceipt();
    } else if (op == "pay") {
        device->openReceipt("1", password());
        device->sale("Хляб", "Б", 5, 1);
        arm(53, 5);
        const long before = executed(53);
        device->payCash(5);
        EXPECT_EQ(executed(53), before + 1);
        EXPECT_DOUBLE_EQ(sim.state()["receipt"]["paid"].get<double>(), 5.0) << "paid once, not 10.00";
        EXPECT_EQ(device->closeReceipt(), "0000002");
    } else if (op == "close") {
        device->openReceipt("1", password());
        device->sale("Хляб", "Б", 5, 1);
        device->payCash(5);
        // Closing has a time-out of 60 seconds, so a late answer is set to 62.
        arm(56, 60);
        EXPECT_EQ(device->closeReceipt(), "0000002");
        // The close of the first receipt and this one.
        EXPECT_EQ(executed(56), 2);
        EXPECT_EQ(sim.state()["last_receipt"], "0000002");
        EXPECT_FALSE(device->hasOpenReceipt());
    }
    // Without this check a case would pass even if its fault was armed on a command that the
    // operation does not send.
    EXPECT_TRUE(faultActed()) << "the fault was not used";
    EXPECT_EQ(sim.state()["receipt"]["open"], false);
}

// Combines 2 protocols, 5 faults and 6 operations into 60 cases.
std::vector<CableFault> cableFaults() {
    std::vector<CableFault> out;
    for (const char* protocol : {"classic", "mx"})
        for (const char* kind : {"garble", "bad_checksum", "truncate", "silence", "late"})
            for (const char* op : {"last", "open", "sale", "subtotal", "pay", "close"})
                out.push_back({protocol, kind, op});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cable, SimFaultTest, testing::ValuesIn(cableFaults()), [](const auto& info) {
    // Gives names such as classic_bad_checksum_last; test names may hold only letters, digits and
    // underscores, which the strings in cableFaults() must respect.
    return std::string(info.param.protocol) + "_" + info.param.kind + "_" + info.param.op;
});

} // namespace
} // namespace tavrik
