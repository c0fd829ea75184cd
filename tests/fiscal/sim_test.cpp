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
const char* const simScale = "0.02";
// Simulator device milliseconds that last `driverSeconds` of the driver's seconds.
constexpr int simMs(double driverSeconds) {
    return static_cast<int>(driverSeconds * 100 / 0.02);
}

class SimTest : public testing::TestWithParam<const char*> {
protected:
    SimTest()
        : sim({"--protocol", GetParam(), "--time-scale", simScale, "--quiet"}) {
        device = makeDevice();
    }
    bool isMx() const { return std::string(GetParam()) == "mx"; }
    std::string password() const { return isMx() ? "2957" : "4718"; }
    std::unique_ptr<FiscalDevice> makeDevice() {
        auto link = FiscalLink::parse(sim.linkSpec(), 115200);
        if (isMx())
            return std::make_unique<DatecsMx>(std::move(link), DatecsMx::firstSeq, DeviceClock(second));
        return std::make_unique<DatecsClassic>(std::move(link), DatecsClassic::firstSeq, DeviceClock(second));
    }
    void fault(const nlohmann::json& f) {
        const auto r = sim.post("/fault", f);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }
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
        device->sale("Сирене", "Б", 3.20, 2.5);
        device->subtotal();
        device->payCash(10);
        return device->closeReceipt();
    }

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
    EXPECT_THAT(*read, StartsWith("2026-03-05 09:0"));

    const auto now = std::chrono::system_clock::now();
    device->setClock(now);
    const std::string today = deviceDate(now); // DD-MM-YY of the computer's local time
    EXPECT_EQ(device->dateTime().value_or("").substr(2, 8),
              "" + today.substr(6, 2) + "-" + today.substr(3, 2) + "-" + today.substr(0, 2));
}

TEST_P(SimTest, FullReceipt) {
    device->openReceipt("1", password());
    EXPECT_TRUE(device->hasOpenReceipt());
    device->sale("Сирене", "Б", 3.20, 2.5);
    device->sale("Хляб\tбял", "Г", 1.10, 1);
    device->sale("Хляб\tбял", "Г", 1.10, 1);
    device->voidSale("Хляб\tбял", "Г", -1.10);
    device->subtotal();
    device->payCash(20);
    const std::string num = device->closeReceipt();
    EXPECT_EQ(num, "0000001");
    EXPECT_FALSE(device->hasOpenReceipt());
    EXPECT_EQ(device->lastReceiptNumber(), num);
    const auto state = sim.state();
    EXPECT_EQ(state["last_receipt"], num);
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
    device->payCash(3);
    EXPECT_EQ(device->closeReceipt(), "0000002");
}

TEST_P(SimTest, CancelReceipt) {
    EXPECT_FALSE(device->cancelReceipt()); // nothing open

    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
    EXPECT_FALSE(device->cancelReceipt()); // annulled
    EXPECT_FALSE(device->hasOpenReceipt());

    // After a payment the device no longer annuls: the rest is paid in cash and the receipt closed.
    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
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
    device->openStorno("1", password(), std::chrono::system_clock::now(), num, "02512345", 1);
    device->sale("Сирене", "Б", 3.20, 2.5);
    device->payCash(8);
    const std::string storno = device->closeReceipt();
    EXPECT_GT(storno, num);
    EXPECT_DOUBLE_EQ(sim.state()["day"]["storno_total"].get<double>(), 8.0);
}

TEST_P(SimTest, ServiceReceiptAndCash) {
    device->openNonFiscal();
    device->printText("Заявка за утре");
    device->printSeparator();
    device->printText("  Хляб 10");
    device->closeNonFiscal();
    EXPECT_THAT(sim.paper(), HasSubstr("Заявка за утре"));
    EXPECT_EQ(sim.state()["receipt"]["open"], false);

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
        EXPECT_DOUBLE_EQ(turnover.value_or(-1), 8.0);
    }
}

TEST_P(SimTest, Reports) {
    receipt();
    const ReportTotals x = device->report(false);
    EXPECT_DOUBLE_EQ(x.total, 8.0);
    ASSERT_EQ(x.groups.size(), 8U);
    EXPECT_DOUBLE_EQ(x.groups[1], 8.0);

    const ReportTotals z = device->report(true); // 30 device seconds of printing, with SYN
    EXPECT_DOUBLE_EQ(z.total, 8.0);
    EXPECT_EQ(toInt(z.zNum), 1);
    EXPECT_EQ(sim.state()["z_counter"], 1);
    EXPECT_DOUBLE_EQ(device->report(false).total, 0);
}

TEST_P(SimTest, NaksSilenceSynAndGarbage) {
    fault({{"type", "nak"}, {"count", 2}, {"cmd", 74}});
    EXPECT_FALSE(device->hasOpenReceipt());
    fault({{"type", "nak"}, {"count", 3}, {"cmd", 74}});
    EXPECT_EQ(failure([&] { device->hasOpenReceipt(); }), "Апаратът отказва команда 4Ah");

    fault({{"type", "syn"}, {"ms", simMs(12)}, {"cmd", 74}}); // beyond two time-outs
    EXPECT_FALSE(device->hasOpenReceipt());
    fault({{"type", "garbage"}, {"hex", "AA 55 00 03 04"}, {"cmd", 90}});
    EXPECT_EQ(device->info().serial, "DT512345");

    fault({{"type", "silence"}, {"cmd", 74}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { device->hasOpenReceipt(); }), "Апаратът не отговаря (команда 4Ah)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * second);
    device->disconnect();
    EXPECT_FALSE(device->hasOpenReceipt());
}

TEST_P(SimTest, DroppedConnection) {
    fault({{"type", "drop"}, {"cmd", 74}});
    EXPECT_EQ(failure([&] { device->hasOpenReceipt(); }), "Апаратът не отговаря (команда 4Ah)");
    device->disconnect(); // what the fiscal service does after a failed job
    EXPECT_FALSE(device->hasOpenReceipt());
    EXPECT_GE(sim.state()["connections"].get<int>(), 2);
}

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
    for (const auto& c : cases) {
        sim.post("/status", nlohmann::json{{"set", {c.condition}}});
        EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", 1, 1); }), isMx() ? c.mx : c.classic);
        sim.post("/status", nlohmann::json{{"clear", {c.condition}}});
    }
    EXPECT_FALSE(device->cancelReceipt());

    sim.setStatus({"fm_full"});
    EXPECT_EQ(failure([&] { device->openReceipt("1", password()); }),
              isMx() ? "Не може да се отвори фискален бон (грешка -104001)"
                     : "Не може да се отвори фискален бон: Фискалната памет е пълна");
    sim.setStatus({}, {"fm_full"});
}

TEST_P(SimTest, RefusalsWithHints) {
    if (isMx()) {
        EXPECT_EQ(failure([&] { device->openReceipt("1", "0000"); }),
                  "Не може да се отвори фискален бон (грешка -102002) — грешна парола на оператора");
        device->openReceipt("1", password());
        device->sale("Хляб", "Б", 5, 1);
        fault({{"type", "error"}, {"cmd", 53}, {"code", -111024}});
        EXPECT_EQ(failure([&] { device->payCash(5); }),
                  "Плащането не мина (грешка -111024) — трябва Z отчет");
    } else {
        EXPECT_THAT(failure([&] { device->openReceipt("1", "0000"); }),
                    StartsWith("Не може да се отвори фискален бон"));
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
    EXPECT_EQ(device->closeReceipt(), "0000001");
}

TEST_P(SimTest, CloseThatAnswersLate) {
    device->openReceipt("1", password());
    device->sale("Хляб", "Б", 5, 1);
    device->payCash(5);
    if (isMx()) {
        // Past the 60-second time-out: the status polls find the receipt closed.
        fault({{"type", "late"}, {"ms", simMs(64)}});
    } else {
        fault({{"type", "late"}, {"ms", simMs(20)}}); // within the 60-second time-out
    }
    sim.post("/frames/clear");
    EXPECT_EQ(device->closeReceipt(), "0000001");
    EXPECT_FALSE(device->hasOpenReceipt());
    std::vector<int> commands;
    for (const auto& f : sim.frames())
        commands.push_back(f["cmd"].get<int>());
    ASSERT_GE(commands.size(), 2U);
    EXPECT_EQ(commands[isMx() ? 1 : 0], 56);
    if (isMx()) {
        EXPECT_EQ(commands[2], 74); // the close was found by a status poll
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SimTest, testing::Values("classic", "mx"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace tavrik
