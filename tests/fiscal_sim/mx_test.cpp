// The simulator's MX protocol and its faults, driven by frames built in the test.

#include "sim_process.h"
#include "wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using tavrik::sim::FiscalSim;
using tavrik::sim::RawLink;
using ::testing::HasSubstr;

namespace {

// Talks to one simulator in mx mode at time scale 0, so answers come without delays. Tests send
// commands through ex() or fields() and check both the reply and the simulator's state or printed
// paper. A fresh simulator for each test starts receipts at 1 and the drawer at 0.00, which the
// expected numbers rely on.
class Mx : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--protocol", "mx", "--time-scale", "0", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<FiscalSim>(args);
        link = std::make_unique<RawLink>(sim->port());
    }
    void SetUp() override { start(); }

    wire::Answer ex(int cmd, const std::string& utf8Data, int timeoutMs = 5000) {
        // Starts from 0x22, so the first frame carries 0x23, and 0xF0 is followed by 0x23 again. A
        // new number each time keeps two identical commands from being taken for a repeat.
        seq = seq >= 0xF0 ? 0x23 : seq + 1;
        link->send(wire::mx(seq, cmd, wire::cp(utf8Data)));
        return wire::read(link->receiveAnswer(timeoutMs), true);
    }
    // Field 0 is the result, "0" or a negative error code; the values a command returns start at
    // index 1.
    std::vector<std::string> fields(int cmd, const std::string& utf8Data) {
        return wire::split(ex(cmd, utf8Data).data, '\t');
    }
    // Leaves the receipt open and unpaid with 1.20 on it in group Б; callers build on that amount.
    // A failed ASSERT here does not stop the calling test.
    void sellBread() {
        ASSERT_EQ(fields(48, "1\t2957\t1\t\t")[0], "0");
        ASSERT_EQ(fields(49, "Хляб бял\t2\t1.20\t1\t0\t\t0\t_\t")[0], "0");
    }

    std::unique_ptr<FiscalSim> sim;
    std::unique_ptr<RawLink> link;
    int seq = 0x22;
};

TEST_F(Mx, StatusReadAndIdentity) {
    auto a = ex(74, "0\t");
    EXPECT_EQ(a.status, (std::vector<int>{0x80, 0x80, 0x80, 0x80, 0x86, 0x9A, 0x80, 0x80}));
    EXPECT_EQ(a.seq, 0x23);
    EXPECT_EQ(a.cmd, 74);
    auto f = wire::split(a.data, '\t');
    // Stops the test before the indexing below could read past a short answer.
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(f[0], "0");
    EXPECT_EQ(f[2], "0") << "no receipt open";
    EXPECT_EQ(f[3], "1") << "the next receipt's number";
    EXPECT_EQ(f[5], "0") << "the last receipt";

    auto id = wire::split(ex(90, "1\t").data, '\t');
    ASSERT_GE(id.size(), 9u);
    EXPECT_EQ(id[1], "FP-700X");
    EXPECT_EQ(id[7], "DT512345");
    EXPECT_EQ(id[8], "02512345");
}

TEST_F(Mx, WholeReceiptWithChange) {
    sellBread();
    EXPECT_EQ(fields(49, "Сирене\t2\t8.40\t0.350\t0\t\t0\t_\t")[0], "0");
    auto st = fields(74, "0\t");
    EXPECT_EQ(st[2], "1");
    EXPECT_EQ(st[3], "1");
    // 0.350 x 8.40 = 2.94, and with the bread at 1.20 that makes 4.14. Paying 10.00 then gives
    // 5.86 change.
    EXPECT_EQ(fields(51, "1\t0\t\t\t")[1], "4.14");
    auto pay = fields(53, "0\t10.00\t");
    EXPECT_EQ(pay[0], "0");
    EXPECT_EQ(pay[1], "R");
    EXPECT_EQ(pay[2], "5.86");
    auto close = fields(56, "");
    EXPECT_EQ(close[0], "0");
    EXPECT_EQ(close[1], "1");
    st = fields(74, "0\t");
    EXPECT_EQ(st[2], "0");
    EXPECT_EQ(st[5], "1");

    std::string roll = sim->paper();
    EXPECT_THAT(roll, ::testing::ContainsRegex("Хляб бял +1\\.20 Б"));
    EXPECT_THAT(roll, HasSubstr("0.350 x 8.40"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("Сирене +2\\.94 Б"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("РЕСТО +5\\.86"));
    // The tax is contained in the price: 4.14 x 20 / 120 = 0.69.
    EXPECT_THAT(roll, ::testing::ContainsRegex("ДДС Б = 20\\.00% +0\\.69"));
    EXPECT_THAT(roll, HasSubstr("ФИСКАЛЕН БОН"));
    // The drawer keeps the 10.00 received less the 5.86 change.
    EXPECT_DOUBLE_EQ(sim->state()["cash"].get<double>(), 4.14);
}

// The steps depend on their order, as each refusal needs the state left by the earlier commands,
// and a refused command must leave that state unchanged.
TEST_F(Mx, ErrorCodes) {
    EXPECT_EQ(fields(48, "1\t0000\t1\t\t")[0], "-102002") << "wrong password";
    EXPECT_EQ(fields(56, "")[0], "-111016") << "nothing open";
    EXPECT_EQ(fields(0x7A, "")[0], "-100001") << "unknown command";
    sellBread();
    EXPECT_EQ(fields(48, "1\t2957\t1\t\t")[0], "-111015") << "already open";
    EXPECT_EQ(fields(49, "Хляб\t9\t1.00\t1\t0\t\t0\t_\t")[0], "-100002") << "no group 9";
    // Only 1.20 has been sold, so taking back 2.00 is refused, while the next line takes back
    // exactly that sale and brings the total to 0.00.
    EXPECT_EQ(fields(49, "Хляб бял\t2\t-2.00\t1\t0\t\t0\t_\t")[0], "-111020") << "correction too large";
    EXPECT_EQ(fields(49, "Хляб бял\t2\t-1.20\t1\t0\t\t0\t_\t")[0], "0") << "correction of the sale";
    EXPECT_EQ(fields(49, "Вода\t1\t1.00\t1\t0\t\t0\t_\t")[0], "0");
    // The water costs 1.00, so 0.40 leaves 0.60 due, reported with "D". From here on the receipt
    // can neither be closed nor annulled until the rest is paid.
    auto pay = fields(53, "0\t0.40\t");
    EXPECT_EQ(pay[1], "D");
    EXPECT_EQ(pay[2], "0.60");
    EXPECT_EQ(fields(56, "")[0], "-111018") << "not fully paid";
    EXPECT_EQ(fields(60, "")[0], "-111019") << "payment started";
    EXPECT_EQ(fields(70, "0\t5.00\t")[0], "-111015") << "cash in while a receipt is open";
    // An empty amount pays the remaining 0.60.
    EXPECT_EQ(fields(53, "0\t\t")[1], "R");
    EXPECT_EQ(fields(56, "")[0], "0");
    // The drawer holds just the 1.00 from this receipt, so 5.00 cannot be taken out.
    EXPECT_EQ(fields(70, "1\t5.00\t")[0], "-111021") << "more out than in the drawer";
}

TEST_F(Mx, InjectedErrorCodeRefusesWithoutRunning) {
    sellBread();
    sim->fault({{"type", "error"}, {"cmd", 53}, {"code", -111024}});
    EXPECT_EQ(fields(53, "0\t5.00\t")[0], "-111024");
    // The payment was refused before it touched the receipt. The same payment then goes through
    // under a new sequence number.
    EXPECT_DOUBLE_EQ(sim->state()["receipt"]["paid"].get<double>(), 0.0);
    EXPECT_EQ(fields(53, "0\t5.00\t")[0], "0") << "used up after one";
}

TEST_F(Mx, NakSilenceGarbageAndDrop) {
    // Without "cmd" the fault hits whichever frames come next, here two of them; the third is
    // answered normally.
    sim->fault({{"type", "nak"}, {"count", 2}});
    auto first = ex(74, "0\t");
    EXPECT_TRUE(first.nak);
    EXPECT_TRUE(first.frame.empty());
    EXPECT_TRUE(ex(74, "0\t").nak);
    EXPECT_EQ(ex(74, "0\t").data.substr(0, 2), "0\t");

    // The command may also be given as hexadecimal text: 0x46 is 70.
    sim->fault({{"type", "silence"}, {"cmd", "0x46"}});
    auto quiet = ex(70, "0\t7.00\t", 300);
    EXPECT_TRUE(quiet.frame.empty());
    EXPECT_FALSE(quiet.nak);
    EXPECT_DOUBLE_EQ(sim->state()["cash"].get<double>(), 0.0) << "a lost frame is not executed";

    sim->fault({{"type", "garbage"}, {"hex", "AA 55 00"}});
    auto g = ex(74, "0\t");
    // The length is given because the last byte is zero and would otherwise end the string after
    // two bytes.
    EXPECT_EQ(g.garbage, std::string("\xAA\x55\x00", 3));
    EXPECT_EQ(g.cmd, 74);

    sim->fault({{"type", "drop"}, {"execute", true}});
    ex(70, "0\t7.00\t", 2000);
    EXPECT_TRUE(link->closed());
    // 7.00 and not 14.00: the earlier cash-in, silenced without "execute", left nothing behind.
    EXPECT_DOUBLE_EQ(sim->state()["cash"].get<double>(), 7.0) << "run, then the link was cut";
    RawLink again(sim->port());
    again.send(wire::mx(0x40, 74, "0\t"));
    EXPECT_EQ(wire::read(again.receiveAnswer(), true).cmd, 74);
    EXPECT_EQ(sim->state()["connections"], 2);
}

TEST_F(Mx, BadFaultsAreRefused) {
    EXPECT_THROW(sim->fault({{"type", "explode"}}), std::runtime_error);
    // A busy fault needs either a duration or "forever", and the next line shows that "forever"
    // must be a boolean.
    EXPECT_THROW(sim->fault({{"type", "syn"}}), std::runtime_error);
    EXPECT_THROW(sim->fault({{"type", "syn"}, {"forever", "yes"}}), std::runtime_error);
    EXPECT_THROW(sim->fault({{"type", "garbage"}, {"hex", "ZZ"}}), std::runtime_error);
    EXPECT_THROW(sim->setStatus({"on_fire"}), std::runtime_error);
}

TEST_F(Mx, ReversalAndAnnulment) {
    sellBread();
    EXPECT_EQ(fields(60, "")[0], "0");
    auto st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    // An annulled receipt still uses up its number, so the reversal below is number 2.
    EXPECT_EQ(st["last_receipt"], "0000001");
    EXPECT_THAT(sim->paper(), HasSubstr("АНУЛИРАН"));

    // Refers to receipt 0000001 and to the number the device returned as its last identity field.
    auto storno = fields(43, "1\t2957\t1\t0\t0000001\t15-01-26 10:00:00\t02512345\t\t\t\t\t\t");
    EXPECT_EQ(storno[0], "0");
    EXPECT_EQ(storno[1], "2");
    EXPECT_EQ(fields(74, "0\t")[2], "2") << "a reversal is open";
    fields(49, "Хляб\t2\t1.20\t1\t0\t\t0\t_\t");
    fields(53, "0\t1.20\t");
    EXPECT_EQ(fields(56, "")[1], "2");
    auto z = fields(69, "Z\t");
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(z[1], "1");
    // The only sale was annulled and so adds nothing here; the 1.20 appears only among the
    // reversals.
    EXPECT_EQ(z[3], "0.00") << "group Б sales";
    EXPECT_EQ(z[11], "1.20") << "group Б reversals";
    EXPECT_THAT(sim->paper(), HasSubstr("ОПЕРАТОРСКА ГРЕШКА"));
}

TEST_F(Mx, ClockAnswersWithDeviceDate) {
    EXPECT_EQ(fields(61, "20-07-26 12:00:00 DST\t")[0], "0");
    auto f = fields(62, "");
    EXPECT_EQ(f[0], "0");
    // The clock runs on after being set, so any time up to 12:01:59 is accepted, with or without
    // the DST mark.
    EXPECT_THAT(f[1], ::testing::MatchesRegex("20-07-26 12:0[01]:[0-9][0-9]( DST)?"));
    EXPECT_EQ(fields(61, "bad\t")[0], "-100002");
}

// Gives SYNs and delays a real length, while printing and closing add none that would blur the
// timing.
class MxTimed : public Mx {
protected:
    // A hundredth of real time: a SYN every 10 ms, a Z report of 200 ms.
    void SetUp() override {
        start({"--time-scale", "0.01", "--syn-ms", "1000", "--z-report-ms", "20000", "--close-ms", "0",
               "--line-ms", "0"});
    }
};

TEST_F(MxTimed, BusyReportSendsSynAndFaultsDelayTheAnswer) {
    auto z = ex(69, "Z\t");
    EXPECT_EQ(z.cmd, 69);
    EXPECT_GE(z.syn, 5);
    // 200 ms at one SYN every 10 ms gives about 20 at most.
    EXPECT_LE(z.syn, 20);

    sim->fault({{"type", "syn"}, {"ms", 5000}, {"cmd", 74}});
    // 5000 ms of device time is 50 ms here, room for about five SYNs.
    EXPECT_GE(ex(74, "0\t").syn, 2);
    EXPECT_EQ(ex(74, "0\t").syn, 0) << "used up";

    sellBread();
    fields(53, "0\t\t");
    // Posted only after the payment, because without "cmd" it delays the very next frame, which
    // has to be the close. The 30000 ms become 300 ms.
    sim->fault({{"type", "late"}, {"ms", 30000}});
    auto startAt = std::chrono::steady_clock::now();
    auto early = ex(56, "", 100);
    EXPECT_TRUE(early.frame.empty()) << "no answer yet";
    EXPECT_EQ(early.syn, 0);
    EXPECT_EQ(sim->state()["receipt"]["open"], false) << "the close ran at once";
    // Nothing is sent again: this reads the answer to the close frame already sent, on the same
    // link.
    auto late = wire::read(link->receiveAnswer(3000), true);
    EXPECT_EQ(late.cmd, 56);
    EXPECT_GE(std::chrono::steady_clock::now() - startAt, std::chrono::milliseconds(250));
}

} // namespace
