// Every operation of the classic protocol against a scripted device: the frames it sends and how it
// reads the answers.

#include "fake_link.h"
#include "fiscal/datecs_classic.h"
#include "tz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrik {
namespace {

using namespace test;

// Runs the classic driver against a scripted link. A test queues the device's answers with
// link->then in the order the driver will ask for them, calls one operation, then checks the value
// returned, the text of the failure or the frames sent. The base fixture supplies link and device,
// and what was sent accumulates until clearWritten, so a test that checks several calls separately
// clears in between. Status is scripted apart from the answer's data, because a well-formed answer
// can still arrive with an error bit set.
class ClassicTest : public ScriptedDeviceTest<DatecsClassic> {
protected:
    // At 10ms of real time to a device second, timeouts of many device seconds pass quickly;
    // sleeps in the tests must be scaled the same way.
    ClassicTest()
        : ScriptedDeviceTest(readClassic, fastClock(10ms)) {}
};

// Runs each operation against one scripted answer and expects exactly one frame. The rows also fix
// the formatting: prices take two decimals and quantities three, a quantity of 1 is left out, and
// a void is written negative whichever sign it is given.
TEST_F(ClassicTest, OperationsSendTheirCommandAndData) {
    // The clock and storno rows write a time as text, so the zone is fixed: utc(2026, 3, 5, 9, 7,
    // 1) must give 09:07:01 on any machine.
    TimeZone tz("UTC0");
    const struct {
        const char* name;
        std::function<void(DatecsClassic&)> op;
        // Some operations check the answer's data, so it must be one they accept: opening a
        // receipt, for instance, needs two numbers such as "12,5".
        std::string answer;
        unsigned command;
        // Text is cleaned before it is cut. The long item name loses its leading blank, its tab
        // becomes a space and 22 characters remain; free text keeps its leading blanks, turns CR
        // and LF into a space each and stops at 36. The storno's document number keeps its last
        // seven digits, 0000012345 becoming 0012345.
        std::string data;
    } cases[] = {
        {"sale by weight", [](auto& d) { d.sale("Сирене", "Б", 3.2, 2.5); }, "", 49,
         cp("Сирене\tБ3.20*2.500")},
        {"sale of one", [](auto& d) { d.sale("Хляб", "Б", 1.1, 1.0); }, "", 49, cp("Хляб\tБ1.10")},
        {"sale, name cut", [](auto& d) { d.sale(" Много\tдълго име на стока с подробности ", "А", 1, 1); },
         "", 49, cp("Много дълго име на сто\tА1.00")},
        {"void negative", [](auto& d) { d.voidSale("Хляб", "Б", -4.4); }, "", 49, cp("Хляб\tБ-4.40")},
        {"void positive", [](auto& d) { d.voidSale("Хляб", "Б", 4.4); }, "", 49, cp("Хляб\tБ-4.40")},
        {"subtotal", [](auto& d) { d.subtotal(); }, "1000,0,1000", 51, "01"},
        {"pay", [](auto& d) { d.payCash(12.5); }, "R+250", 53, "\tP12.50"},
        {"open receipt", [](auto& d) { d.openReceipt("1", "4718"); }, "12,5", 48, "1,4718,1"},
        {"storno",
         [](auto& d) { d.openStorno("1", "4718", utc(2026, 3, 5, 9, 7, 1), "0000012345", "02512345", 1); },
         "3,1", 46, "1,4718,,1,1,0012345,050326090701,02512345"},
        {"non-fiscal", [](auto& d) { d.openNonFiscal(); }, "1,1", 38, ""},
        {"text", [](auto& d) { d.printText("  Заявка\tза\r\nутре и още много думи тук"); }, "", 42,
         cp("  Заявка за  утре и още много думи т")},
        {"separator", [](auto& d) { d.printSeparator(); }, "", 92, "1"},
        {"close non-fiscal", [](auto& d) { d.closeNonFiscal(); }, "5,2", 39, ""},
        {"cash out", [](auto& d) { d.cashInOut(-20); }, "P,1000,0,2000", 70, "-20.00"},
        {"cash in", [](auto& d) { d.cashInOut(15.5); }, "P,1000,0,2000", 70, "15.50"},
        {"drawer", [](auto& d) { d.cashInDrawer(); }, "P,1000", 70, ""},
        {"clock", [](auto& d) { d.setClock(utc(2026, 3, 5, 9, 7, 1)); }, "", 61, "05-03-26 09:07:01"},
        {"read clock", [](auto& d) { d.dateTime(); }, "05-03-26 09:07:01", 62, ""},
        {"info", [](auto& d) { d.info(); }, "FP-2000,1.0,AB,0,DT1,FM2", 90, ""},
        {"last", [](auto& d) { d.lastReceiptNumber(); }, "12", 113, ""},
        {"open?", [](auto& d) { d.hasOpenReceipt(); }, "", 74, "X"},
        {"turnover", [](auto& d) { d.turnover(); }, "", 65, ""},
        {"x report", [](auto& d) { d.report(false); }, "0012,000000010000", 69, "2"},
        {"z report", [](auto& d) { d.report(true); }, "0012,000000010000", 69, "0"},
    };
    for (const auto& c : cases) {
        // Without this, sent() would still hold the frames of earlier rows and the comparison
        // below would fail.
        link->clearWritten();
        link->then(classic(c.answer));
        EXPECT_NO_THROW(c.op(*device)) << c.name;
        // The whole list is compared, so an additional frame fails the row just as wrong data
        // does.
        EXPECT_EQ(sent(), (Sent{{c.command, c.data}})) << c.name;
    }
}

TEST_F(ClassicTest, AnswersAreRead) {
    TimeZone tz("UTC0");
    // The blank before the first comma must not stay in the model, and the tab must not shift the
    // serial and memory numbers.
    link->then(classic("FP-2000 , 1.0,AB\t0,DT512345,02512345"));
    const DeviceInfo info = device->info();
    EXPECT_EQ(info.model, "FP-2000");
    EXPECT_EQ(info.serial, "DT512345");
    EXPECT_EQ(info.fm, "02512345");
    // Fields the answer lacks are read as empty; a short answer is no failure here.
    link->then(classic("FP-2000"));
    EXPECT_EQ(device->info().serial, "");

    // Trimmed, then padded with zeros to seven digits.
    link->then(classic(" 42 "));
    EXPECT_EQ(device->lastReceiptNumber(), "0000042");
    // The device writes day-month-year with a two-digit year; the result is year first, with the
    // century added.
    link->then(classic("12-06-26 18:30:00"));
    EXPECT_EQ(device->dateTime().value_or("none"), "2026-06-12 18:30:00");
    // A clock that cannot be read gives an empty optional, not an exception.
    link->then(classic("ERR"));
    EXPECT_FALSE(device->dateTime().has_value());

    // The pairs are status byte and bit, both counted from 0. The open receipt is read from the
    // status, not the data, and only bit 3 of byte 2 counts; bit 5, the service receipt, does not.
    link->then(classic("", classicStatus({{2, 3}})));
    EXPECT_TRUE(device->hasOpenReceipt());
    link->then(classic("", classicStatus({{2, 5}})));
    EXPECT_FALSE(device->hasOpenReceipt());

    // The second field is the cash in cents, 12345 giving 123.45. When it is missing the result is
    // 0.
    link->then(classic("P,12345,0,0"));
    EXPECT_DOUBLE_EQ(device->cashInOut(10), 123.45);
    link->then(classic("P"));
    EXPECT_DOUBLE_EQ(device->cashInOut(10), 0);
    link->then(classic("P, 5000"));
    EXPECT_DOUBLE_EQ(device->cashInDrawer(), 50);

    // Turnover: ten integer and two decimal digits after an optional sign; other fields count nothing.
    link->then(classic("0013,+000000012345,000000000100,-000000001000,12,abc,+0000000001"));
    // The sum is 134.45: the field with a minus adds its 10.00, while 0013, 12, abc and the
    // ten-digit last field are skipped for their form.
    EXPECT_DOUBLE_EQ(device->turnover().value_or(-1), 123.45 + 1.00 + 10.00);
    // An empty answer is a turnover of 0, not a missing value, which would show here as -1.
    link->then(classic(""));
    EXPECT_DOUBLE_EQ(device->turnover().value_or(-1), 0);
}

TEST_F(ClassicTest, ReportTotals) {
    // The first field is the report number, the next the total, and the rest fill the groups in
    // order. The groups are always eight, so those the device left out read as 0.
    link->then(classic("0012,+000000012345,+000000000100,+000000012245"));
    const ReportTotals r = device->report(true);
    EXPECT_EQ(r.zNum, "0012");
    EXPECT_DOUBLE_EQ(r.total, 123.45);
    ASSERT_EQ(r.groups.size(), 8U);
    EXPECT_DOUBLE_EQ(r.groups[0], 1.0);
    EXPECT_DOUBLE_EQ(r.groups[1], 122.45);
    EXPECT_DOUBLE_EQ(r.groups[7], 0);

    link->then(classic("123456789"));
    EXPECT_EQ(failure([&] { device->report(false); }), "Отчетът не може да се пусне (123456789)");
    // The totals look fine, yet the error status decides and the report fails.
    link->then(classic("0012,+000000012345", classicStatus({{0, 5}, {2, 0}})));
    EXPECT_EQ(failure([&] { device->report(true); }), "Отчетът не може да се пусне: Свършила е хартията");
}

// Rows with two specific bits show which one wins: {0,1}, then {0,0}, {1,1}, {2,0}, {0,6} and
// {0,4}. These count only under the general flag {0,5}, which also hides the fiscal memory bits.
// Without it, {4,5} is the flag that makes {4,4} and {4,0} count, in that order.
TEST_F(ClassicTest, StatusBitsBecomeMessages) {
    const struct {
        std::initializer_list<std::pair<int, int>> bits;
        const char* message; // nullptr: no error
    } cases[] = {
        {{}, nullptr},
        {{{0, 1}}, nullptr}, // without the general flag nothing counts
        {{{0, 5}, {0, 1}, {0, 0}}, "Кодът на командата е невалиден"},
        {{{0, 5}, {0, 0}, {1, 1}}, "Данните към апарата имат синтактична грешка"},
        {{{0, 5}, {1, 1}, {2, 0}}, "Командата не е позволена в текущия фискален режим"},
        {{{0, 5}, {2, 0}, {0, 6}}, "Свършила е хартията"},
        {{{0, 5}, {0, 6}, {0, 4}}, "Отворен е капакът на принтера"},
        {{{0, 5}, {0, 4}}, "Неизправност в печатащия механизъм"},
        {{{0, 5}}, "Грешка на апарата"},
        {{{0, 5}, {4, 5}, {4, 4}}, "Грешка на апарата"},
        {{{4, 5}, {4, 4}, {4, 0}}, "Фискалната памет е пълна"},
        {{{4, 5}, {4, 0}}, "Грешка при запис във фискалната памет"},
        {{{4, 5}}, "Грешка на фискалната памет"},
        {{{4, 4}}, nullptr},
    };
    for (const auto& c : cases) {
        // error() needs only an answer, so it is called directly, without the link.
        const Answer a{{}, classicStatus(c.bits)};
        const auto e = DatecsClassic::error(a);
        if (c.message) {
            EXPECT_EQ(e.value_or("none"), c.message);
        } else {
            // The dereference is evaluated only when the check fails, that is, when there is a
            // message to print.
            EXPECT_FALSE(e.has_value()) << *e;
        }
    }
}

// No answers are queued, since the numbers must be refused while the data is being built. A
// negative price is refused by sale; voidSale is the call that writes one.
TEST_F(ClassicTest, NumbersItCannotWriteAreRefusedBeforeAnyFrame) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", -5, 1); }),
              "Цената на „Хляб“ е отрицателна — апаратът не я приема");
    EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", inf, 1); }),
              "Сумата не може да се изпише на апарата (не е число)");
    EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", std::nan(""), 1); }),
              "Сумата не може да се изпише на апарата (не е число)");
    // 1e300 is finite, so it passes a test for infinity and needs the separate limit on size.
    EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", 1, 1e300); }),
              "Количеството не може да се изпише на апарата (твърде голямо)");
    EXPECT_EQ(failure([&] { device->payCash(inf); }), "Сумата не може да се изпише на апарата (не е число)");
    // Nothing was cleared above, so this covers all five calls.
    EXPECT_TRUE(link->written().empty());
}

TEST_F(ClassicTest, RefusalsOfTheReceiptCommands) {
    link->then(classic("", classicStatus({{0, 5}, {2, 0}})));
    EXPECT_EQ(failure([&] { device->sale("Хляб", "Б", 1, 1); }),
              "Не може да се регистрира „Хляб“: Свършила е хартията");
    link->then(classic("", classicStatus({{0, 5}, {0, 6}})));
    EXPECT_EQ(failure([&] { device->voidSale("Хляб", "Б", 1); }),
              "Не може да се коригира „Хляб“: Отворен е капакът на принтера");
    link->then(classic("", classicStatus({{4, 5}, {4, 4}})));
    EXPECT_EQ(failure([&] { device->subtotal(); }), "Междинна сума: Фискалната памет е пълна");

    // Opening a receipt: the status error with a hint, or an answer that is not two numbers.
    link->then(classic("", classicStatus({{0, 5}, {1, 1}})));
    EXPECT_EQ(
        failure([&] { device->openReceipt("1", "0000"); }),
        "Не може да се отвори фискален бон: Командата не е позволена в текущия фискален режим — вероятно "
        "трябва Z отчет (меню 4 › 1)");
    // The hint about the Z report belongs to the "not allowed in this mode" error alone; lack of
    // paper gets none.
    link->then(classic("", classicStatus({{0, 5}, {2, 0}})));
    EXPECT_EQ(failure([&] { device->openReceipt("1", "0000"); }),
              "Не може да се отвори фискален бон: Свършила е хартията");
    link->then(classic("F"));
    EXPECT_EQ(failure([&] { device->openReceipt("1", "0000"); }),
              "Не може да се отвори фискален бон (F) — провери оператора и паролата, може да трябва Z отчет");
    // A tab separates the two numbers as well as a comma does; the semicolon below does not.
    link->then(classic("12\t5"));
    EXPECT_NO_THROW(device->openReceipt("1", "4718"));

    link->then(classic("12;5"));
    EXPECT_EQ(failure([&] { device->openStorno("1", "4718", {}, "1", "2", 0); }),
              "Не може да се отвори сторно бон (12;5)");
    link->then(classic("", classicStatus({{0, 5}, {0, 0}})));
    EXPECT_EQ(failure([&] { device->openStorno("1", "4718", {}, "1", "2", 0); }),
              "Не може да се отвори сторно бон: Данните към апарата имат синтактична грешка");
    link->then(classic("", classicStatus({{0, 5}, {2, 0}})));
    EXPECT_EQ(failure([&] { device->openNonFiscal(); }),
              "Не може да се отвори служебен бон: Свършила е хартията");
    link->then(classic("", classicStatus({{0, 5}, {1, 1}})));
    EXPECT_EQ(failure([&] { device->setClock({}); }),
              "Часовникът не може да се свери: Командата не е позволена в текущия фискален режим");
    // The status is healthy here, so the refusal has to be recognised from the leading F.
    link->then(classic("F,1000"));
    EXPECT_EQ(failure([&] { device->cashInOut(-5000); }), "Апаратът отказа служебната сума (F,1000)");
    link->then(classic("", classicStatus({{0, 5}, {1, 1}})));
    EXPECT_EQ(failure([&] { device->cashInOut(5); }),
              "Служебната сума не мина: Командата не е позволена в текущия фискален режим");
}

// The first letter decides, in either case. D means too little was given only if an amount above
// zero follows, so D+150 fails while D+0 and a bare D pass.
TEST_F(ClassicTest, PaymentAnswers) {
    const struct {
        const char* answer;
        const char* message; // nullptr: accepted
    } cases[] = {
        {"D+150", "Даденото не стига (D+150)"},
        {"d+0001", "Даденото не стига (d+0001)"},
        {"D+0", nullptr},
        {"D", nullptr},
        {"R+250", nullptr},
        {"", nullptr},
        {"F", "Апаратът отказа плащането (F)"},
        {"E", "Апаратът отказа плащането (E)"},
        {"i", "Апаратът отказа плащането (i)"},
    };
    for (const auto& c : cases) {
        link->then(classic(c.answer));
        // When nothing is thrown, failure() returns "(no FiscalError)", which is what the accepted
        // rows are compared with.
        const std::string got = failure([&] { device->payCash(10); });
        EXPECT_EQ(got, c.message ? c.message : "(no FiscalError)") << c.answer;
    }
    link->then(classic("R+0", classicStatus({{0, 5}, {2, 0}})));
    EXPECT_EQ(failure([&] { device->payCash(10); }), "Плащането не мина: Свършила е хартията");
}

TEST_F(ClassicTest, CloseReceipt) {
    // The close answers with two counts, but the number returned comes from a second question,
    // command 113.
    link->then(classic("25,12"));
    link->then(classic("0000025"));
    EXPECT_EQ(device->closeReceipt(), "0000025");
    EXPECT_EQ(commands(), (std::vector<unsigned>{56, 113}));

    // Two counts, so the answer is intelligible: zeros are a refusal, reported at once without
    // asking again.
    link->then(classic("0,0"));
    EXPECT_EQ(failure([&] { device->closeReceipt(); }), "Бонът не може да се приключи (0,0)");
    // An answer that is not two counts cannot be the device's: asked again (the device repeats its last
    // answer), and when it stays so the close fails as unintelligible, its outcome unknown.
    for (const char* garbled : {"25", "x , 3", ""}) {
        link->clearWritten();
        // One answer for each of the three attempts the driver makes; 38h in the message is
        // command 56.
        for (int i = 0; i < 3; ++i)
            link->then(classic(garbled));
        EXPECT_EQ(failure([&] { device->closeReceipt(); }),
                  "Апаратът върна неразбираем отговор (команда 38h)")
            << garbled;
        EXPECT_EQ(commands(), (std::vector<unsigned>{56, 56, 56}));
    }
    link->then(classic("25,12", classicStatus({{0, 5}, {1, 1}})));
    EXPECT_EQ(failure([&] { device->closeReceipt(); }),
              "Бонът не може да се приключи: Командата не е позволена в текущия фискален режим");
}

TEST_F(ClassicTest, CloseReceiptWaitsLongForTheCutter) {
    // The close may take a long time without SYN: 40 seconds of silence still end in the answer.
    link->then([](FakeLink& l, const Bytes& f) {
        // The late answer must carry the sequence number and command of this request. The
        // background task takes q by copy, as it may run after this handler has returned.
        const Request q = readClassic(f);
        l.background([&l, q] {
            std::this_thread::sleep_for(100ms); // 10 device seconds
            l.push(classicAnswer(q.seq, q.command, bytesOf("25,12"), healthyClassic));
        });
    });
    link->then(classic("0000025"));
    EXPECT_EQ(device->closeReceipt(), "0000025");
}

// Follows cancelReceipt: 74 asks what is open, 39 closes a service receipt, 76 reads the amount
// due and paid in cents, 60 annuls, 53 pays, 56 closes and a last 74 confirms. It returns true
// when the fiscal receipt was paid and closed, false when none was open or it was annulled.
TEST_F(ClassicTest, CancelReceiptNeverPaysTwice) {
    const Bytes fiscal = classicStatus({{2, 3}});
    const Bytes service = classicStatus({{2, 5}});
    const Bytes both = classicStatus({{2, 3}, {2, 5}});
    // The fiscal bit stays set beside the error, as the receipt is still open after a refused
    // close.
    const Bytes paperOut = classicStatus({{0, 5}, {2, 0}, {2, 3}});
    const Bytes unknownCommand = classicStatus({{0, 5}, {0, 1}});

    // Only a service receipt open: closed, nothing else.
    link->then(classic("", service));
    link->then(classic(""));
    EXPECT_FALSE(device->cancelReceipt());
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 39}));

    // Nothing open.
    link->clearWritten();
    link->then(classic(""));
    EXPECT_FALSE(device->cancelReceipt());
    EXPECT_EQ(commands(), (std::vector<unsigned>{74}));

    // Nothing paid yet: the annulment removes it.
    link->clearWritten();
    link->then(classic("", both));
    link->then(classic(""));
    link->then(classic("1,3,+00000435,+00000000", fiscal));
    link->then(classic(""));
    link->then(classic(""));
    // The annulment is told before it is sent (the device may count it as a document).
    std::vector<std::pair<bool, std::size_t>> told; // (annulling, commands sent by then)
    const auto tell = [&](bool on) { told.emplace_back(on, commands().size()); };
    EXPECT_FALSE(device->cancelReceipt(std::nullopt, tell));
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 39, 76, 60, 74}));
    // Told once, after 74, 39 and 76 and before the annulment itself.
    EXPECT_EQ(told, (std::vector<std::pair<bool, std::size_t>>{{true, 3}}));

    // Paid in part: only what is still owed is paid, read back, then closed.
    link->clearWritten();
    link->then(classic("", fiscal));
    link->then(classic("1,3,+00000435,+00000200", fiscal));
    link->then(classic("R+0", fiscal));
    link->then(classic("1,3,+00000435,+00000435", fiscal));
    link->then(classic("26,13"));
    link->then(classic(""));
    EXPECT_TRUE(device->cancelReceipt());
    // Due 435 less 200 paid leaves 235, hence P2.35. The second 76 must show 435 paid before the
    // close is sent.
    EXPECT_EQ(sent(), (Sent{{74, "X"}, {76, "T"}, {53, "\tP2.35"}, {76, "T"}, {56, ""}, {74, "X"}}));

    // Paid in full (its close was refused before): only closed.
    link->clearWritten();
    link->then(classic("", fiscal));
    // With 500 paid against 435 nothing is owed, so no payment may be sent.
    link->then(classic("1,3,+00000435,+00000500", fiscal));
    link->then(classic("26,13"));
    link->then(classic(""));
    EXPECT_TRUE(device->cancelReceipt());
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 76, 56, 74}));

    // A device that cannot tell what is paid: annulled, else the device pays exactly what it says is due.
    link->clearWritten();
    link->then(classic("", fiscal));
    link->then(classic("", unknownCommand));
    // The annulment is refused and the fiscal bit stays set, which sends the driver on to payment.
    // Its data is then a bare tab with no amount, leaving the sum to the device.
    link->then(classic("", classicStatus({{0, 5}, {1, 1}, {2, 3}})));
    link->then(classic("", fiscal));
    link->then(classic("", unknownCommand));
    link->then(classic("R+0", fiscal));
    link->then(classic("26,13"));
    link->then(classic(""));
    // Drops what the earlier annulment recorded, so the list below holds this call only.
    told.clear();
    EXPECT_TRUE(device->cancelReceipt(std::nullopt, tell));
    EXPECT_EQ(sent(),
              (Sent{{74, "X"}, {76, "T"}, {60, ""}, {74, "X"}, {76, "T"}, {53, "\t"}, {56, ""}, {74, "X"}}));
    // Still open after the annulment: told so before it is paid instead.
    EXPECT_EQ(told, (std::vector<std::pair<bool, std::size_t>>{{true, 2}, {false, 4}}));

    // The device holds it for more than the till's receipt comes to: left open, nothing paid.
    link->clearWritten();
    link->then(classic("", fiscal));
    // 9435 cents against the 435 passed in: the driver stops after reading, with no payment,
    // annulment or close.
    link->then(classic("1,3,+00009435,+00000200", fiscal));
    EXPECT_EQ(
        failure([&] { device->cancelReceipt(435); }),
        "Отвореният бон в апарата е за 94.35 €, а в касата е за 4.35 € — не е доплатен и остава отворен за "
        "техник");
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 76}));

    // Paid, and the close refused for want of paper: told so, not paid again.
    link->clearWritten();
    // Used once the queue is empty: three answers are queued and four commands sent, so the last
    // 74 gets this one, whose status says the receipt is still open.
    link->otherwise(classic("1,3,+00000435,+00000435", fiscal));
    link->then(classic("", fiscal));
    link->then(classic("1,3,+00000435,+00000435", fiscal));
    link->then(classic("", paperOut));
    // Caught by type, since the caller must be able to tell "paid but open" from other failures; a
    // different exception would fail the test.
    try {
        device->cancelReceipt();
        ADD_FAILURE() << "no failure";
    } catch (const FiscalPaidOpen& e) {
        EXPECT_EQ(e.message(), "Бонът е платен, но апаратът не го приключи (Свършила е хартията) — оправи "
                               "апарата и опитай пак: бонът само ще се приключи");
    }
    // No 53 appears: the receipt was already paid, and a failed close must not lead to another
    // payment.
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 76, 56, 74}));
}

} // namespace
} // namespace tavrik
