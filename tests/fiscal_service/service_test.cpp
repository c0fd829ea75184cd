// The fiscal service against fiscal-sim in both protocols: the job queue, the device cache, the settings
// it reads, and the operations the screens use.

#include "service_fixture.h"

#include "base/clock.h"
#include "store_fixture.h"

#include <gmock/gmock.h>

#include <regex>
#include <thread>

namespace tavrik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two jobs are queued without a wait between them. The service runs them one after the other
// on one device, which shows in three places: the order of the callbacks, the commands the
// simulator executed, and where the texts stand on the paper.
TEST_P(FiscalServiceTest, TwoPrintLinesCallsMadeBackToBackPrintTwoWholeServiceReceipts) {
    sim->post("/frames/clear");
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::string> order;
    auto first = service->printLines({"Първи ред 1", "---", "Първи ред 2"});
    auto second = service->printLines({"Втори ред 1", "Втори ред 2"});
    first.then([&](const Result<Nothing>& r) {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        order.push_back(r.ok() ? "first" : r.errorText());
    });
    second.then([&](const Result<Nothing>& r) {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        order.push_back(r.ok() ? "second" : r.errorText());
    });
    ASSERT_TRUE(wait(second).ok());
    EXPECT_THAT(order, ElementsAre("first", "second"));
    // Before each slip the status tells whether a service receipt was left open; after it the device's
    // document counter is read, so that the start-up check of missing numbers knows the service receipts.
    const int last = mx() ? 74 : 113;
    // Command 90 stands only at the front, since the second job finds the device already built by
    // the first. The "---" line goes out as command 92 and not as text in 42. In MX the counter is
    // read with 74 too, so there the same command ends one slip and starts the next.
    EXPECT_THAT(executedCommands(), ElementsAre(90, 74, 38, 42, 92, 42, 39, last, 74, 38, 42, 42, 39, last));
    const std::string paper = sim->paper();
    const auto a2 = paper.find("Първи ред 2");
    const auto b1 = paper.find("Втори ред 1");
    ASSERT_NE(a2, std::string::npos);
    ASSERT_NE(b1, std::string::npos);
    EXPECT_LT(a2, b1);
}

TEST_P(FiscalServiceTest, PrintLinesPrintsEachCopyAsItsOwnServiceReceipt) {
    sim->post("/frames/clear");
    ASSERT_TRUE(wait(service->printLines({"ред"}, 2)).ok());
    // Both copies belong to one job: the status is asked once before the first and the counter is
    // read once after the last, while 38, 42 and 39 repeat for each copy.
    EXPECT_THAT(executedCommands(), ElementsAre(90, 74, 38, 42, 39, 38, 42, 39, mx() ? 74 : 113));
    EXPECT_EQ(db->setting("fiscal_seen").value_or(""), sim->state()["last_receipt"].get<std::string>());
}

TEST_P(FiscalServiceTest, AJobFailingOnSilenceLeavesTheLinkClosedAndTheNextJobReopensIt) {
    const int connectionsBefore = sim->state()["connections"];
    sim->fault({{"type", "silence"}, {"cmd", 90}, {"count", 2}}); // the frame and its re-ask
    auto failed = service->probe();
    auto next = service->probe(); // queued behind the failing one
    const auto r = wait(failed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "Апаратът не отговаря (команда 5Ah)");
    // value() on a failed result throws, so callers must look at ok() first or be ready for
    // FiscalError.
    EXPECT_THROW(r.value(), FiscalError);
    const auto good = wait(next);
    ASSERT_TRUE(good.ok()) << good.errorText();
    EXPECT_THAT(good.value(), StartsWith("Апарат "));
    // One connection for the failing job, a fresh one for the next.
    EXPECT_EQ(sim->state()["connections"].get<int>(), connectionsBefore + 2);
}

// A change of the device settings, or reset(), builds a new device: the old link is closed, a new one
// opened, and the sequence numbers go on from the mark kept in the store ("fiscal_seq", saved ahead of
// every number sent), never again from the first one. Without either, the link and the numbering carry
// on.
TEST_P(FiscalServiceTest, BaudChangeAndResetBuildTheDeviceAfresh) {
    const int fresh = mx() ? 0x23 : 0x21;
    // Applies a change, clears the frame log and then probes, so the first frame left in the log
    // is the first one the job sent after the change.
    auto firstSeqOfJob = [&](const std::function<void()>& between) {
        between();
        sim->post("/frames/clear");
        EXPECT_TRUE(wait(service->probe()).ok());
        return sim->frames().at(0).value("seq", 0);
    };
    // The first number after the mark the store holds now.
    auto resumed = [&] { return std::stoi(db->setting("fiscal_seq").value_or("0")) + 1; };
    db->setSetting("fiscal_baud", "115200");
    EXPECT_EQ(firstSeqOfJob([] {}), fresh);
    // Numbers are reserved in blocks: in the classic run the first number is 33 and after the
    // first job the mark is already 49. A till that stops within the block goes on from 50, beyond
    // whatever it had sent.
    EXPECT_EQ(db->setting("fiscal_seq").value_or(""), std::to_string(fresh + 16)) << "saved ahead";
    const int connections = sim->state()["connections"];
    EXPECT_EQ(firstSeqOfJob([] {}), fresh + 2); // probe sends two commands
    EXPECT_EQ(sim->state()["connections"].get<int>(), connections);

    // Taken before the change, because the new device's first number moves the mark and resumed()
    // would then give a later one.
    int expected = resumed();
    EXPECT_EQ(firstSeqOfJob([&] { db->setSetting("fiscal_baud", "9600"); }), expected);
    // Two probes sent four numbers, still inside the first block, so the mark had not moved: 49 +
    // 1 = 50 in the classic run.
    EXPECT_EQ(expected, fresh + 17);
    EXPECT_EQ(sim->state()["connections"].get<int>(), connections + 1);

    expected = resumed();
    EXPECT_EQ(firstSeqOfJob([&] { service->reset(); }), expected);
    EXPECT_EQ(sim->state()["connections"].get<int>(), connections + 2);

    // A baud rate that is no whole number counts as 115200: a new key again, then a stable one.
    expected = resumed();
    EXPECT_EQ(firstSeqOfJob([&] { db->setSetting("fiscal_baud", "9600x"); }), expected);
    // Both texts come to 115200, so this change keeps the device, and the number is only two
    // further on because the probe before it sent two commands.
    EXPECT_EQ(firstSeqOfJob([&] { db->setSetting("fiscal_baud", "115200"); }), expected + 2);
}

// After a restart of the till the device goes on beyond the numbers it sent before; a mark the protocol
// cannot carry is ignored.
TEST_P(FiscalServiceTest, SequenceNumbersGoOnAfterARestart) {
    sim->post("/frames/clear");
    // Twelve probes send 24 numbers, more than the 16 of one block, so the mark must have moved on
    // before the restart.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(wait(service->probe()).ok());
    std::vector<int> before;
    for (const auto& f : sim->frames())
        before.push_back(f.value("seq", 0));
    startService(); // a restart of the till
    sim->post("/frames/clear");
    ASSERT_TRUE(wait(service->probe()).ok());
    const int first = sim->frames().at(0).value("seq", 0);
    EXPECT_THAT(before, ::testing::Not(::testing::Contains(first)));
    EXPECT_NE(first, mx() ? 0x23 : 0x21);

    for (const char* bad : {"abc", "300", "5", "-1", ""}) {
        db->setSetting("fiscal_seq", bad);
        // The reset makes the service read the mark again; without it the numbering of the living
        // device would carry on and the bad text would not be tried.
        service->reset();
        sim->post("/frames/clear");
        ASSERT_TRUE(wait(service->probe()).ok());
        EXPECT_EQ(sim->frames().at(0).value("seq", 0), mx() ? 0x23 : 0x21) << bad;
    }
}

// Only the exact text "mx" selects the MX protocol and its password; "MX" is the classic protocol.
TEST_P(FiscalServiceTest, ProtocolSettingChoosesProtocolPasswordAndWidth) {
    db->setSetting("fiscal_protocol", mx() ? "mx" : "MX");
    EXPECT_EQ(service->textWidth(), mx() ? 42 : 36);
    sim->post("/frames/clear");
    const auto lines = threeLines();
    auto r = wait(service->printReceipt(db->openReceipt(Cashier{1, "Иванка"}, lines, 50), lines, 50));
    ASSERT_TRUE(r.ok()) << r.errorText();
    std::string openData;
    for (const auto& f : sim->frames())
        if (f.value("cmd", 0) == 48) openData = f.value("data", "");
    EXPECT_EQ(openData, mx() ? "1\t2957\t1\t\t" : "1,4718,1");

    db->setSetting("fiscal_operator", "3");
    sim->post("/frames/clear");
    const auto liveId = db->openReceipt(Cashier{1, "Иванка"}, {}, 0);
    ASSERT_TRUE(wait(service->liveOpen(liveId)).ok());
    // The changed operator takes effect at the next receipt without a reset of the service, while
    // the password stays that of the protocol. Opening is the job's last command, so its frame is
    // at the back of the log.
    EXPECT_EQ(sim->frames().back().value("data", ""), mx() ? "3\t2957\t1\t\t" : "3,4718,1");
    ASSERT_TRUE(wait(service->cancelOpen(liveId)).ok());
}

TEST_P(FiscalServiceTest, PrintReceiptPrintsPaysClosesAndGivesTheReceiptRecord) {
    const auto lines = threeLines();
    const double total = totalOf(lines);
    const auto id = db->openReceipt(Cashier{1, "Иванка"}, lines, 50);
    const FiscalReceipt rec = value(service->printReceipt(id, lines, 50));
    const auto st = sim->state();
    EXPECT_EQ(rec.num, "0000042");
    EXPECT_EQ(rec.num, st["last_receipt"].get<std::string>());
    EXPECT_EQ(rec.serial, "DT512345");
    EXPECT_EQ(rec.fm, "02512345");
    ASSERT_TRUE(rec.date);
    EXPECT_TRUE(std::regex_match(*rec.date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << *rec.date;
    EXPECT_NEAR(st["day"]["total"].get<double>(), total, 0.001);
    EXPECT_EQ(st["receipt"]["open"], false);
    // The counter before printing is stored with the receipt. After an interruption it can be
    // compared with the device: 41 stored and 42 read would mean that the receipt came out.
    EXPECT_EQ(toTextOr(field(*db->receipt(id), "before_num")), "0000041");
    // The identity was read once and kept.
    EXPECT_EQ(db->setting("fiscal_serial").value_or(""), "DT512345");
    EXPECT_EQ(db->setting("fiscal_fm").value_or(""), "02512345");
    EXPECT_FALSE(db->setting("fiscal_model").value_or("").empty());
}

TEST_P(FiscalServiceTest, PrintReceiptWhoseSecondLineIsRefusedAnnulsTheReceipt) {
    // The middle line has a price of zero and is refused when the first line is already
    // registered, so the service has to annul an open receipt and not just report the error.
    std::vector<SaleLine> lines = {line("Хляб", 1.20), line("Без цена", 0.0, 1, 2),
                                   line("Мляко", 2.35, 1, 3)};
    const auto id = db->openReceipt(Cashier{1, "Иванка"}, lines, 10);
    const auto r = wait(service->printReceipt(id, lines, 10));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.errorText(), StartsWith("Не може да се регистрира „Без цена“"));
    const auto st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
    EXPECT_THAT(sim->paper(), HasSubstr("АНУЛИРАН"));
    // The queue goes on: the next receipt prints.
    const auto good = threeLines();
    EXPECT_TRUE(wait(service->printReceipt(db->openReceipt(Cashier{1, "Иванка"}, good, 50), good, 50)).ok());
}

TEST_P(FiscalServiceTest, LineByLineReceiptWithACorrection) {
    const auto id = db->openReceipt(Cashier{1, "Иванка"}, {}, 0);
    ASSERT_TRUE(wait(service->liveOpen(id)).ok());
    EXPECT_EQ(toTextOr(field(*db->receipt(id), "before_num")), "0000041");
    auto bread = line("Хляб", 1.20, 3);
    ASSERT_TRUE(wait(service->liveSale(bread)).ok());
    ASSERT_TRUE(wait(service->liveSale(line("Мляко", 2.35, 1, 2))).ok());
    // The correction is sent as the same article with the quantity to take off, here 1 of the 3
    // sold, not the quantity that is left. The sum comes to 3.60 + 2.35 - 1.20 = 4.75.
    bread.qty = 1;
    ASSERT_TRUE(wait(service->liveVoid(bread)).ok());
    const FiscalReceipt rec = value(service->liveClose(id, 10, 3.60 + 2.35 - 1.20));
    EXPECT_EQ(rec.num, "0000042");
    EXPECT_EQ(rec.serial, "DT512345");
    const auto st = sim->state();
    EXPECT_NEAR(st["day"]["total"].get<double>(), 3.60 + 2.35 - 1.20, 0.001);
    EXPECT_EQ(st["receipt"]["open"], false);
}

TEST_P(FiscalServiceTest, LiveCloseReportsThePaymentErrorWhenPaymentAndCloseFail) {
    const auto id = db->openReceipt(Cashier{1, "Иванка"}, {}, 0);
    ASSERT_TRUE(wait(service->liveOpen(id)).ok());
    ASSERT_TRUE(wait(service->liveSale(line("Хляб", 1.20))).ok());
    // The refused payment leaves the receipt unpaid, so the close after it fails as well. The
    // caller must get the first error, since the second is only its consequence.
    sim->fault({{"type", "error"}, {"cmd", 53}, {"code", -111024}});
    const auto r = wait(service->liveClose(id, 5, 1.20));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.errorText(),
                StartsWith(mx() ? "Плащането не мина (грешка -111024)" : "Плащането не мина: "));
    EXPECT_EQ(sim->state()["last_receipt"], "0000041");
    EXPECT_FALSE(wait(service->cancelOpen(id)).value()); // nothing was paid: annulled
    EXPECT_EQ(toTextOr(field(*db->receipt(id), "status")), "cancelled");
}

TEST_P(FiscalServiceTest, WithoutADeviceEveryJobFailsAndConfiguredIsFalse) {
    db->setSetting("fiscal_port", "");
    EXPECT_FALSE(service->configured());
    const auto r = wait(service->printLines({"ред"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), FiscalService::kNoDevice);
    // The service object is the same as before: the port is read again for later jobs, so a till
    // can be given its printer without a restart.
    db->setSetting("fiscal_port", sim->linkSpec());
    EXPECT_TRUE(service->configured());
    EXPECT_TRUE(wait(service->printLines({"ред"})).ok());
}

TEST_P(FiscalServiceTest, StornoOfAPrintedReceipt) {
    const auto lines = threeLines();
    const auto id = db->openReceipt(Cashier{1, "Иванка"}, lines, 50);
    const FiscalReceipt rec = value(service->printReceipt(id, lines, 50));
    // The reversal is built from the stored row, so the number and the fiscal memory of the sale
    // must be in the store before storno() is called.
    db->closeReceipt(id, rec.date, rec.fm, rec.num, rec.serial);
    sim->post("/frames/clear");
    const std::string num = value(service->storno(*db->receipt(id), db->receiptRows(id), 1));
    // A reversal takes the next number of the same counter as sales: 42 was the sale, 43 is its
    // reversal.
    EXPECT_EQ(num, "0000043");
    const auto st = sim->state();
    EXPECT_NEAR(st["day"]["storno_total"].get<double>(), totalOf(lines), 0.001);
    std::string openData;
    for (const auto& f : sim->frames())
        if (f.value("cmd", 0) == (mx() ? 43 : 46)) openData = f.value("data", "");
    EXPECT_THAT(openData, HasSubstr("0000042"));
    EXPECT_THAT(openData, HasSubstr("02512345"));
}

TEST_P(FiscalServiceTest, ReportsServiceSumsAndDayFigures) {
    // The returned cash is what the drawer holds after the movement. A negative sum takes money
    // out: 20 in, then 5.50 out, leaves 14.50.
    EXPECT_NEAR(value(service->serviceSum(20, 3)).cash, 20.0, 0.001);
    EXPECT_NEAR(value(service->serviceSum(-5.5, 3)).cash, 14.5, 0.001);
    // Stored by the service once the device has them, for the cashier who asked.
    const Rows sums = db->serviceSums(db->now().substr(0, 10));
    // The newest comes first: index 0 is the withdrawal, index 1 the deposit.
    ASSERT_EQ(sums.size(), 2U);
    EXPECT_NEAR(d(field(sums[0], "amount")), -5.5, 0.001);
    EXPECT_NEAR(d(field(sums[0], "cash")), 14.5, 0.001);
    EXPECT_EQ(toInt(field(sums[1], "cashier_id")), 3);
    const FiscalDay day = value(service->dayInfo());
    EXPECT_NEAR(day.cash, 14.5, 0.001);
    EXPECT_EQ(day.turnover.has_value(), !mx());
    const FiscalReport x = value(service->report(false));
    EXPECT_EQ(x.serial, "DT512345");
    EXPECT_EQ(x.lastNum, sim->state()["last_receipt"].get<std::string>());
    EXPECT_EQ(sim->state()["z_counter"], 0);
    const FiscalReport z = value(service->report(true));
    EXPECT_EQ(sim->state()["z_counter"], 1);
    EXPECT_EQ(z.lastNum, sim->state()["last_receipt"].get<std::string>());
}

TEST_P(FiscalServiceTest, ProbeRefreshesTheIdentitySettings) {
    db->setSettings({{"fiscal_serial", "OLD"}, {"fiscal_fm", "OLD"}});
    const std::string text = value(service->probe());
    EXPECT_TRUE(std::regex_match(text, std::regex("Апарат .+ · сериен DT512345 · ФП 02512345 · часовник "
                                                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << text;
    EXPECT_EQ(db->setting("fiscal_serial").value_or(""), "DT512345");
    EXPECT_EQ(db->setting("fiscal_fm").value_or(""), "02512345");
}

TEST_P(FiscalServiceTest, SetClockSetsTheDeviceToLocalTime) {
    ManualClock clock(localTime(2031, 7, 14, 10, 20, 30));
    // This resets the pointer and so destroys the service, unlike service->reset(), which only
    // drops its device. The old service must be gone before another one opens the same printer.
    service.reset();
    FiscalService::Options o;
    o.deviceClock = fastDeviceClock();
    o.clock = &clock;
    service = std::make_unique<FiscalService>(*db, loop, o);
    // The prefix ends inside the minutes, so a time from 10:20 to 10:29 passes; the device's clock
    // may run on before it is read back.
    EXPECT_THAT(value(service->setClock()), StartsWith("Часовникът на апарата е сверен: 2031-07-14 10:2"));
    EXPECT_THAT(sim->state()["clock"].get<std::string>(), StartsWith("2031-07-14 10:2"));
}

TEST_P(FiscalServiceTest, SetClockOnADeviceWhoseDateCannotBeRead) {
    // Only reading the clock back (62) is refused. Setting it has succeeded, so the job still
    // counts as done and a question mark takes the place of the time.
    sim->fault({{"type", "error"}, {"cmd", 62}});
    EXPECT_EQ(value(service->setClock()), "Часовникът на апарата е сверен: ?");
}

TEST_P(FiscalServiceTest, JobsQueuedWhenTheServiceStopsFailInsteadOfHanging) {
    // The silence keeps the first job busy through its re-ask, so the second is still queued when
    // the service is destroyed.
    sim->fault({{"type", "silence"}, {"cmd", 90}, {"count", 2}});
    auto running = service->probe();
    auto queued = service->printLines({"ред"});
    service.reset(); // waits for the running job only
    EXPECT_FALSE(wait(running).ok());
    const auto r = wait(queued);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "Фискалната услуга е спряна");
}

// Every TEST_P above runs twice, once for each protocol; mx() picks the expected values of the
// current run.
INSTANTIATE_TEST_SUITE_P(Protocols, FiscalServiceTest, ::testing::Values("classic", "mx"), protocolName);

} // namespace
} // namespace tavrik::test
