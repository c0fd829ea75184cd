// Every operation of the MX protocol against a scripted device.

#include "fake_link.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"
#include "tz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using namespace test;

// A status answer of command 74: error code, mode, open flag, next number, lines, last receipt, the open
// receipt's subtotal and what is paid on it.
std::string status(const std::string& open, int next, int last, const std::string& code = "0",
                   const std::string& subtotal = "0.00", const std::string& paid = "0.00") {
    // For example, status("1", 26, 25) gives "0\t0\t1\t26\t0\t25\t0.00\t0.00\t": a receipt is
    // open, the next number is 26 and the last one was 25.
    return code + "\t0\t" + open + "\t" + std::to_string(next) + "\t0\t" + std::to_string(last) + "\t" +
           subtotal + "\t" + paid + "\t";
}

class MxTest : public ScriptedDeviceTest<DatecsMx> {
protected:
    // CloseThatAnswersLateIsFoundByTheStatus counts 4 ms for each second of device time, so its
    // lower bound depends on the clock passed here.
    MxTest()
        : ScriptedDeviceTest(readMx, fastClock()) {}
};

TEST_F(MxTest, OperationsSendTheirCommandAndData) {
    // With the zone fixed to UTC, the dates expected in the data equal the arguments of utc().
    TimeZone tz("UTC0");
    // The rows pin how values are written. A quantity that rounds to one goes as "1" (1.0004
    // does), others with three decimals. A name is cut to 32 characters. A void price is negative
    // whichever sign is passed. A storno number becomes seven digits, so "000001234567" gives
    // "1234567" and " 45" gives "0000045". A tab inside text becomes a space, because tabs
    // separate the fields.
    const struct {
        const char* name;
        std::function<void(DatecsMx&)> op;
        std::string answer;
        // Decimal here, while the error messages show the same number in hexadecimal: 74 is 4Ah
        // and 53 is 35h.
        unsigned command;
        std::string data;
    } cases[] = {
        {"sale by weight", [](auto& d) { d.sale("Сирене", "Б", 3.2, 2.5); }, "0\t5", 49,
         cp("Сирене\t2\t3.20\t2.500\t0\t\t0\t_\t")},
        {"sale of one", [](auto& d) { d.sale("Хляб", "Г", 1.1, 1.0004); }, "0", 49,
         cp("Хляб\t4\t1.10\t1\t0\t\t0\t_\t")},
        {"sale, long name", [](auto& d) { d.sale("Пълнозърнест хляб с ръж и семена 500 г", "З", 2, 1); }, "0",
         49, cp("Пълнозърнест хляб с ръж и семена\t8\t2.00\t1\t0\t\t0\t_\t")},
        {"void", [](auto& d) { d.voidSale("Хляб", "А", -4.4); }, "0", 49,
         cp("Хляб\t1\t-4.40\t1\t0\t\t0\t_\t")},
        {"void positive", [](auto& d) { d.voidSale("Хляб", "Б", 4.4); }, "0", 49,
         cp("Хляб\t2\t-4.40\t1\t0\t\t0\t_\t")},
        {"subtotal", [](auto& d) { d.subtotal(); }, "0\t10.00", 51, "1\t0\t\t\t"},
        {"pay", [](auto& d) { d.payCash(12.5); }, "0\tR\t2.50", 53, "0\t12.50\t"},
        {"open receipt", [](auto& d) { d.openReceipt("1", "2957"); }, "0\t12", 48, "1\t2957\t1\t\t"},
        {"storno",
         [](auto& d) { d.openStorno("1", "2957", utc(2026, 1, 5, 9, 7, 1), "000001234567", "02512345", 0); },
         "0\t13", 43, "1\t2957\t1\t0\t1234567\t05-01-26 09:07:01\t02512345\t\t\t\t\t\t"},
        {"storno, short number",
         [](auto& d) { d.openStorno("1", "2957", utc(2026, 1, 5, 9, 7, 1), " 45", "FM", 1); }, "0\t13", 43,
         "1\t2957\t1\t1\t0000045\t05-01-26 09:07:01\tFM\t\t\t\t\t\t"},
        {"non-fiscal", [](auto& d) { d.openNonFiscal(); }, "0\t14", 38, ""},
        {"text", [](auto& d) { d.printText("Ред\tедно"); }, "0", 42, cp("Ред едно\t0\t0\t0\t0\t0\t")},
        {"separator", [](auto& d) { d.printSeparator(); }, "0", 92, "1\t"},
        {"close non-fiscal", [](auto& d) { d.closeNonFiscal(); }, "0", 39, ""},
        {"cash out", [](auto& d) { d.cashInOut(-20); }, "0\t80.00", 70, "1\t20.00\t"},
        {"cash zero", [](auto& d) { d.cashInOut(0); }, "0\t80.00", 70, "0\t0.00\t"},
        {"drawer", [](auto& d) { d.cashInDrawer(); }, "0\t80.00", 70, "0\t0\t"},
        {"clock", [](auto& d) { d.setClock(utc(2026, 7, 5, 9, 7, 1)); }, "0", 61, "05-07-26 09:07:01\t"},
        {"read clock", [](auto& d) { d.dateTime(); }, "0\t05-07-26 09:07:01 DST", 62, ""},
        {"info", [](auto& d) { d.info(); }, "0", 90, "1\t"},
        {"open?", [](auto& d) { d.hasOpenReceipt(); }, "0\t0\t0", 74, "0\t"},
        {"last", [](auto& d) { d.lastReceiptNumber(); }, status("0", 26, 25), 74, "0\t"},
        {"x report", [](auto& d) { d.report(false); }, "0\t12", 69, "X\t"},
        {"z report", [](auto& d) { d.report(true); }, "0\t12", 69, "Z\t"},
    };
    for (const auto& c : cases) {
        link->clearWritten();
        // Each row scripts a single answer and then expects a single command, so an operation that
        // asked anything extra would fail the comparison below.
        link->then(mx(c.answer));
        EXPECT_NO_THROW(c.op(*device)) << c.name;
        EXPECT_EQ(sent(), (Sent{{c.command, c.data}})) << c.name;
    }
    // Turnover is not available in this protocol and sends nothing.
    link->clearWritten();
    EXPECT_FALSE(device->turnover().has_value());
    // A missing value alone would not prove that the device was left alone, so the written bytes
    // are checked too.
    EXPECT_TRUE(link->written().empty());
}

TEST_F(MxTest, TaxGroupNumbers) {
    const char* letters[][2] = {{"А", "1"}, {"Б", "2"}, {"В", "3"}, {"Г", "4"},
                                {"Д", "5"}, {"Е", "6"}, {"Ж", "7"}, {"З", "8"}};
    // The letters are Cyrillic and numbered in alphabetical order from 1 to 8.
    for (auto& l : letters)
        EXPECT_EQ(DatecsMx::taxGroup(l[0], "Хляб"), l[1]) << l[0];
    // Anything else names no group of the device: never sold under a guessed one.
    for (const char* bad : {"И", "A", "", "ГГ", "Б9", "А-", "Zzz"}) {
        // The whole string has to match. "ГГ" and "Б9" begin with a valid letter and "A" is the
        // Latin look-alike, yet each is refused before anything is written to the link.
        link->clearWritten();
        EXPECT_THAT(failure([&] { device->sale("Хляб", bad, 1.10, 1); }),
                    ::testing::HasSubstr("„Хляб“ е с данъчна група"))
            << bad;
        EXPECT_TRUE(link->written().empty()) << bad;
    }
}

TEST_F(MxTest, ErrorCodesBecomeMessages) {
    // The operation supplies the first part of the message and the answer supplies the code. Some
    // codes, such as -111024 and -102002, also add a cause after a dash, while others, such as -1,
    // stand alone. An empty answer to a payment counts as success.
    const struct {
        std::function<void(DatecsMx&)> op;
        std::string answer;
        const char* message; // nullptr: success
    } cases[] = {
        {[](auto& d) { d.payCash(5); }, "-111024", "Плащането не мина (грешка -111024) — трябва Z отчет"},
        {[](auto& d) { d.openReceipt("1", "0"); }, "-102002",
         "Не може да се отвори фискален бон (грешка -102002) — грешна парола на оператора"},
        {[](auto& d) { d.sale("Хляб", "Б", 1, 1); }, "-1", "Не може да се регистрира „Хляб“ (грешка -1)"},
        {[](auto& d) { d.voidSale("Хляб", "Б", 1); }, "-111020",
         "Не може да се коригира „Хляб“ (грешка -111020)"},
        {[](auto& d) { d.subtotal(); }, "-111016", "Междинна сума (грешка -111016)"},
        {[](auto& d) { d.openStorno("1", "2", {}, "1", "2", 0); }, "-111015",
         "Не може да се отвори сторно бон (грешка -111015)"},
        {[](auto& d) { d.openNonFiscal(); }, "-103002", "Не може да се отвори служебен бон (грешка -103002)"},
        {[](auto& d) { d.cashInOut(-1000); }, "-111021", "Служебната сума не мина (грешка -111021)"},
        {[](auto& d) { d.report(true); }, "-104001", "Отчетът не може да се пусне (грешка -104001)"},
        {[](auto& d) { d.setClock({}); }, "-111009", "Часовникът не може да се свери (грешка -111009)"},
        {[](auto& d) { d.payCash(5); }, "", nullptr},
        {[](auto& d) { d.payCash(5); }, "0\tD\t5.00", nullptr},
        // Commands without a check succeed on any answer.
        {[](auto& d) { d.printText("x"); }, "-103002", nullptr},
        {[](auto& d) { d.printSeparator(); }, "-103002", nullptr},
        {[](auto& d) { d.closeNonFiscal(); }, "-103002", nullptr},
        {[](auto& d) { d.cashInDrawer(); }, "-100001\t5", nullptr},
    };
    for (const auto& c : cases) {
        link->then(mx(c.answer));
        // failure() gives "(no FiscalError)" when nothing is thrown, so the rows that expect
        // success are compared with that text.
        EXPECT_EQ(failure([&] { c.op(*device); }), c.message ? c.message : "(no FiscalError)") << c.answer;
    }
    // An error code that is no number is no answer of the device: asked again, then unintelligible.
    link->clearWritten();
    // Set as the standing answer because the same question is asked three times before the device
    // gives up.
    link->otherwise(mx("abc\t1"));
    EXPECT_EQ(failure([&] { device->payCash(5); }), "Апаратът върна неразбираем отговор (команда 35h)");
    EXPECT_EQ(commands(), (std::vector<unsigned>{53, 53, 53}));
}

TEST_F(MxTest, AnswersAreRead) {
    // After the error code, the model is the first field, while the serial number and the fm value
    // are the seventh and eighth.
    link->then(mx("0\tFP-700X\t1.0\t01Jan26\t1200\tAB\t0\tDT512345\t02512345"));
    const DeviceInfo info = device->info();
    EXPECT_EQ(info.model, "FP-700X");
    EXPECT_EQ(info.serial, "DT512345");
    EXPECT_EQ(info.fm, "02512345");

    link->then(mx(status("1", 26, 25)));
    EXPECT_TRUE(device->hasOpenReceipt());
    // An empty open flag counts as closed, the same as "0".
    for (const char* closed : {"0", ""}) {
        link->then(mx(status(closed, 26, 25)));
        EXPECT_FALSE(device->hasOpenReceipt()) << closed;
    }
    link->then(mx(status("0", 26, 25)));
    // The number 25 is padded to seven digits, the same form that closeReceipt() returns.
    EXPECT_EQ(device->lastReceiptNumber(), "0000025");
    // A status without the last receipt's number gives no number at all (never 0000000).
    for (int i = 0; i < 3; ++i)
        link->then(mx("0"));
    // Three short answers are queued because an answer that cannot be read is asked for again, as
    // with the bad error code in the test above.
    EXPECT_EQ(failure([&] { device->lastReceiptNumber(); }),
              "Апаратът върна неразбираем отговор (команда 4Ah)");

    link->then(mx("0\t180.50\t100.00\t0.00"));
    // Only the first amount after the error code is returned; the two behind it are ignored.
    EXPECT_DOUBLE_EQ(device->cashInOut(100), 180.5); // no scaling in this protocol
    // The device may write a leading plus sign, which must not spoil the number.
    link->then(mx("0\t+80.00"));
    EXPECT_DOUBLE_EQ(device->cashInDrawer(), 80);

    // The report number stays text, so "0012" keeps its zeros. Of the amounts after it, "x" and
    // the empty field read as 0, and the ninth, 99, is left out. The total is the sum of the
    // eight: 10 + 20.5 + 1 + 2 + 3 + 4 = 40.5.
    link->then(mx("0\t0012\t10.00\t+20.50\tx\t\t1\t2\t3\t4\t99"));
    const ReportTotals r = device->report(true);
    EXPECT_EQ(r.zNum, "0012");
    EXPECT_EQ(r.groups, (std::vector<double>{10, 20.5, 0, 0, 1, 2, 3, 4}));
    EXPECT_DOUBLE_EQ(r.total, 40.5);
    link->then(mx("0"));
    const ReportTotals empty = device->report(false);
    EXPECT_EQ(empty.zNum, "");
    // Callers can index all eight groups even when the answer held none.
    EXPECT_EQ(empty.groups.size(), 8U);
    EXPECT_DOUBLE_EQ(empty.total, 0);
}

TEST_F(MxTest, CloseReceipt) {
    // The status is read before the close to learn which number the receipt will get, here 26.
    // That number is what later polls look for if the answer to the close is lost.
    link->then(mx(status("1", 26, 25)));
    link->then(mx("0\t26"));
    EXPECT_EQ(device->closeReceipt(), "0000026");
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 56}));

    // Refused with nothing expected: the error at once, no polls.
    link->clearWritten();
    // A next number of 0 means there is no number to recognise the receipt by.
    link->then(mx(status("0", 0, 25)));
    link->then(mx("-111018"));
    EXPECT_EQ(failure([&] { device->closeReceipt(); }), "Бонът не може да се приключи (грешка -111018)");
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 56}));
}

TEST_F(MxTest, CloseThatAnswersLateIsFoundByTheStatus) {
    link->then(mx(status("1", 26, 25)));
    link->then(silence());
    link->then(silence()); // the re-ask with the same number
    // The poll shows no open receipt and a last number of 26, the number expected from the first
    // status. The close therefore took effect although both answers were lost, and it is reported
    // as a success.
    link->then(mx(status("0", 27, 26)));
    // Real time is measured to show that the waits were kept: 68 device seconds at 4 ms each are
    // at least 272 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device->closeReceipt(), "0000026");
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 56, 56, 74}));
    // The 60-second time-out of the close, 5 seconds of the re-ask and the 3-second wait before the poll.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4ms * 68);
}

TEST_F(MxTest, CloseFailureStandsWhenThePollsDoNotShowTheReceipt) {
    // A refusal the device answered is certain: told at once, without polling.
    link->then(mx(status("1", 26, 25)));
    link->then(mx("-111018"));
    EXPECT_EQ(failure([&] { device->closeReceipt(); }), "Бонът не може да се приключи (грешка -111018)");
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 56}));

    // A lost answer is polled for; polls that do not show the receipt closed leave the failure standing.
    link->clearWritten();
    link->then(mx(status("1", 26, 25)));
    link->then(silence());
    link->then(silence());               // the re-ask
    link->then(mx(status("1", 26, 25))); // still open
    link->then(silence());               // this read fails (and its re-ask) and is passed over
    link->then(silence());
    // The fields say that receipt 26 is closed, but the error code makes the whole status
    // unusable, so it must not count as proof.
    link->then(mx(status("0", 27, 26, "-1"))); // an error code on the status itself
    // The error raised is that of the close, 38h or 56, and not that of the status read which also
    // went unanswered.
    EXPECT_EQ(failure([&] { device->closeReceipt(); }), "Апаратът не отговаря (команда 38h)");
    // The first 74 comes before the close, and 56 is sent twice. Then follow three polls, of which
    // the middle one takes two sends because of its re-ask.
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 56, 56, 74, 74, 74, 74}));
}

TEST_F(MxTest, CancelReceiptNeverPaysTwice) {
    // Nothing open: one status read.
    link->then(mx(status("0", 26, 25)));
    // The result tells whether the receipt ended as a paid one. It is false here and after an
    // annulment, and true when the receipt was closed.
    EXPECT_FALSE(device->cancelReceipt());
    EXPECT_EQ(commands(), (std::vector<unsigned>{74}));

    // Nothing paid: the annulment removes it.
    link->clearWritten();
    link->then(mx(status("1", 26, 25, "0", "4.35", "0.00")));
    // The open receipt is read twice before anything is changed, and the payment decides the way
    // on: 0.00 paid leads to command 60, the annulment.
    link->then(mx(status("1", 26, 25, "0", "4.35", "0.00")));
    link->then(mx("0"));
    link->then(mx(status("0", 26, 25)));
    EXPECT_FALSE(device->cancelReceipt());
    // The last 74 reads the status once more after the annulment, and it shows that no receipt is
    // open.
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 74, 60, 74}));

    // A payment answer lost twice left it paid in full: closed, never paid again.
    link->clearWritten();
    // 5.00 paid covers the 4.35 owed, so command 53 must not appear in the list and the close
    // follows directly.
    link->then(mx(status("1", 26, 25, "0", "4.35", "5.00")));
    link->then(mx(status("1", 26, 25, "0", "4.35", "5.00")));
    link->then(mx("0\t26"));
    link->then(mx(status("0", 27, 26)));
    EXPECT_TRUE(device->cancelReceipt());
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 74, 56, 74}));

    // Paid in part: what is still owed (not the subtotal) is paid, read back, then closed.
    link->clearWritten();
    // The sum still owed is 7.50 - 2.00 = 5.50, which is the amount expected in the data of
    // command 53.
    link->then(mx(status("1", 26, 25, "0", "7.50", "2.00")));
    link->then(mx(status("1", 26, 25, "0", "7.50", "2.00")));
    link->then(mx("0\tR\t0.00"));
    // The close is sent only after this status shows 7.50 paid of 7.50.
    link->then(mx(status("1", 26, 25, "0", "7.50", "7.50")));
    link->then(mx("0\t26"));
    link->then(mx(status("0", 27, 26)));
    EXPECT_TRUE(device->cancelReceipt());
    EXPECT_EQ(sent(),
              (Sent{{74, "0\t"}, {74, "0\t"}, {53, "0\t5.50\t"}, {74, "0\t"}, {56, ""}, {74, "0\t"}}));

    // A status without the payment fields: the transaction status tells them.
    link->clearWritten();
    link->then(mx("0\t0\t1\t26\t0\t25\t"));
    link->then(mx("0\t0\t1\t26\t0\t25\t"));
    // The answer to command 76. Its last two fields, both 4.35, show nothing left to pay, so the
    // close comes next.
    link->then(mx("0\t1\t26\t2\t4.35\t4.35\t"));
    link->then(mx("0\t26"));
    link->then(mx(status("0", 27, 26)));
    EXPECT_TRUE(device->cancelReceipt());
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 74, 76, 56, 74}));

    // Paid, and the close refused: told so, not paid again.
    link->clearWritten();
    // The standing answer serves once the queued ones are used up. Here it answers the status read
    // after the refused close, and it still shows the receipt open and paid.
    link->otherwise(mx(status("1", 26, 25, "0", "4.35", "4.35")));
    link->then(mx(status("1", 26, 25, "0", "4.35", "4.35")));
    link->then(mx(status("1", 26, 25, "0", "4.35", "4.35")));
    link->then(mx("-103002"));
    try {
        device->cancelReceipt();
        ADD_FAILURE() << "no failure";
    } catch (const FiscalPaidOpen& e) {
        // The refusal has its own exception type because a caller must be able to tell "paid but
        // still open" from a payment that never happened.
        EXPECT_EQ(e.message(),
                  "Бонът е платен, но апаратът не го приключи (грешка -103002) — оправи апарата и "
                  "опитай пак: бонът само ще се приключи");
    }
    EXPECT_EQ(commands(), (std::vector<unsigned>{74, 74, 56, 74}));
}

TEST_F(MxTest, ClockKnowsSummerTime) {
    {
        TimeZone tz("EET-2EEST,M3.5.0/3,M10.5.0/4"); // Sofia
        EXPECT_TRUE(isSummerTime(utc(2026, 7, 5, 9, 0, 0)));
        EXPECT_FALSE(isSummerTime(utc(2026, 1, 5, 9, 0, 0)));
        // Sofia is three hours ahead of UTC in July and two in January, so 09:07:01 becomes
        // 12:07:01 here and 11:07:01 in the winter case below.
        EXPECT_EQ(deviceDate(utc(2026, 7, 5, 9, 7, 1)), "05-07-26 12:07:01");
        link->then(mx("0"));
        device->setClock(utc(2026, 7, 5, 9, 7, 1));
        link->then(mx("0"));
        device->setClock(utc(2026, 1, 5, 9, 7, 1));
        // The DST mark is added only in summer and follows the time within the same field, before
        // the closing tab.
        EXPECT_EQ(sent(), (Sent{{61, "05-07-26 12:07:01 DST\t"}, {61, "05-01-26 11:07:01\t"}}));
    }
    {
        TimeZone tz("AEST-10AEDT,M10.1.0,M4.1.0/3"); // southern hemisphere: summer in January
        // The same two dates give the opposite results here, so the answer has to come from the
        // zone's rules and not from the month.
        EXPECT_TRUE(isSummerTime(utc(2026, 1, 5, 9, 0, 0)));
        EXPECT_FALSE(isSummerTime(utc(2026, 7, 5, 9, 0, 0)));
    }
    {
        TimeZone tz("UTC0");
        // A zone without a summer rule is never in summer time, so the July clock below is sent
        // without the DST mark.
        EXPECT_FALSE(isSummerTime(utc(2026, 7, 5, 9, 0, 0)));
        link->clearWritten();
        link->then(mx("0"));
        device->setClock(utc(2026, 7, 5, 9, 7, 1));
        EXPECT_EQ(sent(), (Sent{{61, "05-07-26 09:07:01\t"}}));
    }
}

} // namespace
} // namespace tavrik
