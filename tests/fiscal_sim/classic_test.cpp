// The simulator's classic protocol, driven by frames built in the test.

#include "sim_process.h"
#include "wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

using tavrik::sim::FiscalSim;
using tavrik::sim::RawLink;
using ::testing::HasSubstr;

namespace {

class Classic : public ::testing::Test {
protected:
    // The simulator has to run before the link is made, because the link connects to the port the
    // simulator reports.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--protocol", "classic",  "--time-scale", "0",        "--quiet",
                                      "--serial",   "DT111222", "--fm",         "02999888", "--last-receipt",
                                      "41"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<FiscalSim>(args);
        link = std::make_unique<RawLink>(sim->port());
    }
    void SetUp() override { start(); }

    wire::Answer ex(int cmd, const std::string& utf8Data, int timeoutMs = 5000) {
        // Numbers run from 0x21 to 0x7E and then start over. A new number for each command
        // matters, because the simulator answers a repeated one with the earlier answer and does
        // not run it.
        seq = seq >= 0x7E ? 0x21 : seq + 1;
        return exSeq(seq, cmd, utf8Data, timeoutMs);
    }
    // Sends under a number the test chooses and leaves seq as it is, so a later ex() does not
    // count on from it.
    wire::Answer exSeq(int s, int cmd, const std::string& utf8Data, int timeoutMs = 5000) {
        link->send(wire::classic(s, cmd, wire::cp(utf8Data)));
        return wire::read(link->receiveAnswer(timeoutMs), false);
    }
    long executed(int cmd) {
        auto st = sim->state();
        return st["executed"].value(std::to_string(cmd), 0L);
    }

    std::unique_ptr<FiscalSim> sim;
    std::unique_ptr<RawLink> link;
    int seq = 0x20;
};

TEST_F(Classic, StatusAndIdentity) {
    auto st = ex(74, "X");
    EXPECT_EQ(st.status, (std::vector<int>{0x80, 0x80, 0x80, 0x80, 0x86, 0x9A}));
    EXPECT_EQ(st.seq, seq);
    EXPECT_EQ(st.cmd, 74);

    auto id = ex(90, "");
    auto f = wire::split(id.data, ',');
    ASSERT_EQ(f.size(), 6u) << id.data;
    EXPECT_EQ(f[0], "FP-2000");
    EXPECT_EQ(f[4], "DT111222");
    EXPECT_EQ(f[5], "02999888");
    EXPECT_EQ(ex(113, "").data, "0000041");
}

TEST_F(Classic, WholeReceiptWithChange) {
    auto open = ex(48, "1,4718,1");
    EXPECT_FALSE(bit(open, 0, 5)) << open.data;
    EXPECT_EQ(open.data, "1,1");
    EXPECT_TRUE(bit(ex(74, "X"), 2, 3)) << "a fiscal receipt is open";

    EXPECT_FALSE(bit(ex(49, "Хляб бял\tБ1.20"), 0, 5));
    // Price and quantity are joined by *: 2.000 at 1.10 gives 2.20. With the bread at 1.20 the
    // subtotal is 3.40, answered in hundredths as 340.
    EXPECT_FALSE(bit(ex(49, "Мляко\tБ1.10*2.000"), 0, 5));
    EXPECT_EQ(ex(51, "01").data, "340,0,340,0,0,0,0,0,0");
    EXPECT_EQ(ex(53, "\tP3.00").data, "D+40") << "short by 0.40";
    // Payments add up: 3.00 and 5.00 make 8.00, which is 4.60 more than the 3.40 due. D gives the
    // part still missing, R the change.
    EXPECT_EQ(ex(53, "\tP5.00").data, "R+460") << "change 4.60";
    auto close = ex(56, "");
    EXPECT_FALSE(bit(close, 0, 5));
    EXPECT_EQ(close.data, "1,1");
    EXPECT_FALSE(bit(close, 2, 3)) << "closed";
    EXPECT_EQ(ex(113, "").data, "0000042");

    auto st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_EQ(st["last_receipt"], "0000042");
    // Cash grows by the price and not by the 8.00 handed over, as the change goes out again.
    EXPECT_DOUBLE_EQ(st["cash"].get<double>(), 3.40);
    EXPECT_DOUBLE_EQ(st["day"]["groups"]["Б"].get<double>(), 3.40);

    std::string roll = sim->paper();
    EXPECT_THAT(roll, HasSubstr("МАГАЗИН ТАВРИК"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("Хляб бял +1\\.20 Б"));
    EXPECT_THAT(roll, HasSubstr("2.000 x 1.10"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("ОБЩА СУМА +3\\.40"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("В БРОЙ +5\\.00"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("РЕСТО +4\\.60"));
    EXPECT_THAT(roll, HasSubstr("№0000042"));
    EXPECT_THAT(roll, HasSubstr("ФИСКАЛЕН БОН"));
    EXPECT_THAT(roll, HasSubstr("ФП 02999888"));
    // size() counts bytes, and a Cyrillic letter takes two in UTF-8, so 36 columns are allowed 72
    // bytes.
    for (const auto& line : wire::split(roll, '\n'))
        EXPECT_LE(line.size(), 36u * 2) << line;
}

TEST_F(Classic, RefusalsShowInStatusBitsAndChangeNothing) {
    struct Case {
        int cmd;
        std::string data;
        int byte, bit;
    };
    // Nothing open: a sale, a payment and a close are not allowed; a bad password is a data error.
    for (const Case& c :
         {Case{49, "Хляб\tБ1.00", 1, 1}, Case{53, "\tP1.00", 1, 1}, Case{56, "", 1, 1},
          Case{48, "1,0000,1", 0, 0}, Case{49, "", 0, 0}, Case{0x7F, "", 0, 1},
          Case{49, "Злато\tБ9999999999.00", 0, 0}, Case{49, "Пясък\tБ1.00*9999999999", 0, 0}}) {
        auto a = ex(c.cmd, c.data);
        // Byte 1, bit 1 means not allowed now and byte 0, bit 0 means wrong data; 0x7F gets a bit
        // of its own. The huge price and the huge quantity must end as wrong data and not overflow
        // into a sum that looks valid.
        EXPECT_TRUE(bit(a, c.byte, c.bit)) << c.cmd << " " << c.data;
        EXPECT_TRUE(bit(a, 0, 5)) << "general error flag, command " << c.cmd;
    }
    EXPECT_EQ(sim->state()["receipt"]["open"], false);

    ex(48, "1,4718,1");
    ex(49, "Хляб\tБ1.00");
    EXPECT_TRUE(bit(ex(56, ""), 1, 1)) << "an unpaid receipt does not close";
    // The limit is what was sold: 1.50 off a sale of 1.00 is refused, while 1.00 off is taken and
    // brings the receipt to 0.00.
    EXPECT_TRUE(bit(ex(49, "Хляб\tБ-1.50"), 1, 1)) << "a correction larger than the sale";
    EXPECT_FALSE(bit(ex(49, "Хляб\tБ-1.00"), 0, 5)) << "a correction of the sale";
    ex(49, "Хляб\tБ2.00");
    // After the correction only the sale of 2.00 counts, so paying 0.50 leaves 1.50 due.
    EXPECT_EQ(ex(53, "\tP0.50").data, "D+150");
    EXPECT_TRUE(bit(ex(60, ""), 1, 1)) << "no annulment once paying started";
    EXPECT_EQ(ex(53, "\t").data, "R+0") << "the rest paid exactly";
    EXPECT_EQ(ex(56, "").data, "1,1");

    // Annulment before any payment.
    ex(48, "1,4718,1");
    ex(49, "Хляб\tБ3.00");
    auto annul = ex(60, "");
    EXPECT_FALSE(bit(annul, 0, 5));
    EXPECT_FALSE(bit(annul, 2, 3));
    EXPECT_THAT(sim->paper(), HasSubstr("АНУЛИРАН"));
    auto st = sim->state();
    EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 2.00) << "the annulled receipt adds nothing";
    // The annulled receipt uses up a number too: 42 was the paid one, 43 the annulled one.
    EXPECT_EQ(st["last_receipt"], "0000043");
}

TEST_F(Classic, BadChecksumIsNakedAndNotExecuted) {
    std::string frame = wire::classic(0x21, 70, "10.00");
    // The second byte from the end belongs to the checksum. Writing 0x31 where 0x30 stood, and
    // 0x30 otherwise, makes sure that the byte really changes.
    frame[frame.size() - 2] = static_cast<char>(frame[frame.size() - 2] == 0x30 ? 0x31 : 0x30);
    link->send(frame);
    auto a = wire::read(link->receiveAnswer(), false);
    EXPECT_TRUE(a.nak);
    EXPECT_TRUE(a.frame.empty());
    EXPECT_EQ(executed(70), 0);
    // A wrong length byte is refused the same way.
    std::string shortFrame = wire::classic(0x22, 70, "10.00");
    shortFrame[1] = static_cast<char>(shortFrame[1] + 1);
    link->send(shortFrame);
    EXPECT_TRUE(wire::read(link->receiveAnswer(), false).nak);
    EXPECT_DOUBLE_EQ(sim->state()["cash"].get<double>(), 0.0);
    // Garbage before a good frame is ignored.
    link->send("\x10\x7f garbage");
    // The two refused frames carried the same 10.00, so 1000 here shows that neither was booked;
    // with one of them run it would be 2000.
    EXPECT_EQ(exSeq(0x23, 70, "10.00").data, "P,1000,1000,0");
}

TEST_F(Classic, SurvivesRandomBytes) {
    std::mt19937 rng(7);
    std::string noise;
    for (int i = 0; i < 20000; ++i)
        noise += static_cast<char>(rng() % 256);
    link->send(noise);
    // The condition is not met by anything, so this reads until the 300 ms have passed and empties
    // the link. Replies to the noise left in it could be taken for the answer to the command that
    // follows.
    link->receive([](const std::string&) { return false; }, 300);
    EXPECT_TRUE(sim->state()["executed"].empty()) << "noise runs no command";
    EXPECT_FALSE(sim->frames().empty()) << "the broken frames are logged";
    EXPECT_EQ(exSeq(0x7E, 90, "").cmd, 90) << "still answering after the noise";
}

TEST_F(Classic, RepeatedSequenceGetsTheSameAnswerWithoutRunningAgain) {
    link->send(wire::classic(0x30, 70, "10.00"));
    std::string first = link->receiveAnswer();
    link->send(wire::classic(0x30, 70, "10.00"));
    std::string second = link->receiveAnswer();
    EXPECT_EQ(wire::read(first, false).data, "P,1000,1000,0");
    // The raw bytes are compared: the repeat gets the very same answer, so a till that lost an
    // answer can ask again without booking the money twice.
    EXPECT_EQ(second, first);
    EXPECT_EQ(executed(70), 1);
    EXPECT_DOUBLE_EQ(sim->state()["cash"].get<double>(), 10.0);
    EXPECT_EQ(exSeq(0x31, 70, "5.00").data, "P,1500,1500,0") << "a new number runs again";
    auto frames = sim->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1]["outcome"], "repeat");
}

TEST_F(Classic, CashInOutAndReports) {
    EXPECT_EQ(ex(70, "").data, "P,0,0,0");
    EXPECT_EQ(ex(70, "-1.00").data, "F,0,0,0") << "nothing to take out";
    EXPECT_EQ(ex(70, "50.00").data, "P,5000,5000,0");
    // After the letter come the drawer, the sums put in and the sums taken out, in hundredths:
    // 50.00 in and 20.00 out leave 30.00.
    EXPECT_EQ(ex(70, "-20.00").data, "P,3000,5000,2000");
    ex(48, "1,4718,1");
    ex(49, "Кафе\tГ2.50");
    ex(49, "Вода\tБ1.00*3");
    ex(53, "\tP");
    ex(56, "");
    // After the report number comes one sum for each tax group, in hundredths: Б is the second
    // with 3 x 1.00, Г the fourth with 2.50.
    EXPECT_EQ(ex(65, "").data, "0001,+000000000000,+000000000300,+000000000000,+000000000250,+000000000000,"
                               "+000000000000,+000000000000,+000000000000");

    auto x = wire::split(ex(69, "2").data, ',');
    ASSERT_EQ(x.size(), 10u);
    EXPECT_EQ(x[0], "0001");
    EXPECT_EQ(x[1], "+000000000550");
    EXPECT_EQ(sim->state()["z_counter"], 0) << "an X report zeroes nothing";

    auto z = wire::split(ex(69, "0").data, ',');
    ASSERT_EQ(z.size(), 10u);
    EXPECT_EQ(z[0], "0001");
    // In a report the day's total stands before the groups, 3.00 + 2.50 = 5.50, which moves them
    // one place on: Б is field 3 and Г field 5.
    EXPECT_EQ(z[1], "+000000000550");
    EXPECT_EQ(z[3], "+000000000300");
    EXPECT_EQ(z[5], "+000000000250");
    auto st = sim->state();
    EXPECT_EQ(st["z_counter"], 1);
    EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
    // The Z report clears the drawer as well, which held 30.00 of service money and 5.50 from the
    // sale.
    EXPECT_DOUBLE_EQ(st["cash"].get<double>(), 0.0);
    std::string roll = sim->paper();
    EXPECT_THAT(roll, HasSubstr("X ОТЧЕТ"));
    EXPECT_THAT(roll, HasSubstr("Z ОТЧЕТ № 1"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("СЛУЖЕБНО ВЪВЕДЕНИ +50\\.00"));
    EXPECT_THAT(roll, ::testing::ContainsRegex("ОБОРОТ Г 9\\.00% +2\\.50"));
}

TEST_F(Classic, ClockSetAndRead) {
    EXPECT_FALSE(bit(ex(61, "01-02-27 08:30:00"), 0, 5));
    auto now = ex(62, "");
    EXPECT_THAT(now.data, ::testing::MatchesRegex("01-02-27 08:3[01]:[0-9][0-9]"));
    EXPECT_TRUE(bit(ex(61, "32-02-27 08:30:00"), 0, 0)) << "no such day";
    // A day after the first receipt, sales stop until a Z report.
    ex(48, "1,4718,1");
    ex(49, "Хляб\tБ1.00");
    ex(53, "\t");
    ex(56, "");
    ex(61, "02-02-27 08:31:00");
    auto blocked = ex(48, "1,4718,1");
    EXPECT_TRUE(bit(blocked, 1, 1));
    ex(69, "0");
    EXPECT_FALSE(bit(ex(48, "1,4718,1"), 0, 5));
}

TEST_F(Classic, ServiceReceiptAndReversal) {
    EXPECT_EQ(ex(38, "").data, "1,0");
    EXPECT_TRUE(bit(ex(74, "X"), 2, 5));
    ex(42, "Бракуване");
    ex(92, "1");
    ex(42, "Общо: 3 бр.");
    ex(39, "");
    EXPECT_FALSE(bit(ex(74, "X"), 2, 5));

    auto storno = ex(46, "1,4718,,1,1,0000040,150126103000,02999888");
    EXPECT_FALSE(bit(storno, 0, 5)) << storno.data;
    EXPECT_EQ(storno.data, "2,1");
    // A reversal takes the same sale, payment and close commands as a receipt; the command that
    // opened it decides that the sum goes to storno_total.
    ex(49, "Хляб\tБ1.20");
    ex(53, "\tP1.20");
    ex(56, "");
    auto st = sim->state();
    EXPECT_DOUBLE_EQ(st["day"]["storno_total"].get<double>(), 1.20);
    EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
    std::string roll = sim->paper();
    EXPECT_THAT(roll, HasSubstr("Бракуване"));
    EXPECT_THAT(roll, HasSubstr("СЛУЖЕБЕН БОН"));
    EXPECT_THAT(roll, HasSubstr("СТОРНО БОН"));
    EXPECT_THAT(roll, HasSubstr("№0000040"));
    EXPECT_THAT(roll, HasSubstr("ВРЪЩАНЕ/РЕКЛАМАЦИЯ"));
}

TEST_F(Classic, StatusConditionsRefusePrinting) {
    // The first list sets conditions and the second clears them. What neither names stays, which
    // is why fm_full still holds below after cover_open is cleared.
    sim->setStatus({"paper_out"});
    auto a = ex(48, "1,4718,1");
    EXPECT_TRUE(bit(a, 2, 0));
    EXPECT_TRUE(bit(a, 0, 5));
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
    EXPECT_TRUE(bit(ex(74, "X"), 2, 0)) << "the status read still answers";
    sim->setStatus({"cover_open", "fm_full"}, {"paper_out"});
    auto c = ex(74, "X");
    EXPECT_TRUE(bit(c, 0, 6));
    EXPECT_TRUE(bit(c, 4, 4));
    EXPECT_TRUE(bit(c, 4, 5));
    EXPECT_FALSE(bit(c, 2, 0));
    sim->setStatus({}, {"cover_open"});
    EXPECT_TRUE(bit(ex(48, "1,4718,1"), 4, 4)) << "a full fiscal memory takes no receipt";
    sim->setStatus({}, {"fm_full"});
    // The refused openings were not counted, so the first accepted one gets 1.
    EXPECT_EQ(ex(48, "1,4718,1").data, "1,1");
}

} // namespace
