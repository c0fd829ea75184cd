// Reversals and Z reports whose outcome the device could not tell at once: remembered before the device
// is asked, settled by the device's counter, never printed twice and never lost.

#include "db/sqlite.h"
#include "fiscal/device_journal.h"
#include "service_fixture.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace tavrik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class BackOfficeTest : public FiscalServiceTest {
protected:
    // A receipt printed and recorded by the service; its store id.
    std::int64_t sold() {
        const auto lines = threeLines();
        const auto id = db->openReceipt(Cashier{1, "Иванка"}, lines, 50);
        EXPECT_TRUE(wait(service->printReceipt(id, lines, 50)).ok());
        return id;
    }
    int reversalsOnPaper() { return sim->state()["day"]["storno_receipts"].get<int>(); }
    bool annulled(std::int64_t id) { return toInt(field(*db->receipt(id), "is_annul")) != 0; }
    // The store refuses every new Z report, as a full or broken disk would.
    void storeRefusesReports() {
        Connection c(db->path());
        c.exec("CREATE TRIGGER no_reports BEFORE INSERT ON reports BEGIN SELECT RAISE(ABORT, 'disk I/O "
               "error'); END");
    }
    void storeTakesReports() {
        Connection c(db->path());
        c.exec("DROP TRIGGER no_reports");
    }
    int openStornoCmd() const { return mx() ? 43 : 46; }
};

TEST_P(BackOfficeTest, AReversalIsAnnulledInTheStoreAndLogged) {
    const auto id = sold();
    const std::string num = value(service->storno(*db->receipt(id), db->receiptRows(id), 1));
    EXPECT_EQ(num, "0000043");
    EXPECT_TRUE(annulled(id));
    EXPECT_EQ(toInt(field(*db->receipt(id), "storno_reason")), 1);
    EXPECT_EQ(toInt(field(*db->receipt(id), "sync_velm")), 0);
    const Rows events = db->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Row& e) {
        return toTextOr(field(e, "text")) ==
               "Сторно на бон №0000042 (рекламация / връщане) — сторно бон №0000043";
    }));
    EXPECT_TRUE(service->journal().empty());
    // A second reversal of the same receipt is refused by the service too.
    const auto again = wait(service->storno(*db->receipt(id), db->receiptRows(id), 0));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.errorText(), "Бележка №0000042 вече е сторнирана");
    EXPECT_EQ(reversalsOnPaper(), 1);
}

// The device goes silent at a step of the reversal: the reversal stays under way through a restart, a
// second reversal is refused meanwhile, and the device's counter settles it once it answers.
TEST_P(BackOfficeTest, AReversalLeftUnderWayIsSettledByTheCounterAfterARestart) {
    struct Case {
        const char* name;
        int cmd;
        bool executed;
        bool out;
    };
    const Case cases[] = {
        {"close answer lost", 56, true, true},
        {"payment answer lost (the paid reversal can only be closed)", 53, true, true},
        {"opening never reached the device", openStornoCmd(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = sold();
        const int before = reversalsOnPaper();
        sim->post("/faults/clear");
        sim->fault({{"type", "silence"}, {"cmd", c.cmd}, {"execute", c.executed}, {"count", 20}});
        // The device's state cannot be read back either.
        sim->fault({{"type", "silence"}, {"cmd", 74}, {"skip", mx() ? 2 : 1}, {"count", 40}});
        const auto r = wait(service->storno(*db->receipt(id), db->receiptRows(id), 0));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.isA<FiscalUncertain>()) << r.errorText();
        ASSERT_TRUE(service->reversalBlocked(id).has_value());
        EXPECT_THAT(*service->reversalBlocked(id), HasSubstr("ново сторно не може да започне"));
        EXPECT_FALSE(annulled(id));

        sim->post("/faults/clear");
        startService(); // the till restarts
        ASSERT_TRUE(service->reversalBlocked(id).has_value()) << "forgotten across the restart";
        const auto notices = value(service->recover());
        EXPECT_FALSE(service->reversalBlocked(id).has_value());
        EXPECT_EQ(annulled(id), c.out);
        EXPECT_EQ(reversalsOnPaper() - before, c.out ? 1 : 0);
        EXPECT_FALSE(sim->state()["receipt"]["open"].get<bool>());
        ASSERT_FALSE(notices.empty());
        EXPECT_THAT(notices.back(), HasSubstr(c.out ? "бележката е сторнирана" : "не е излязло"));
        // Only a reversal that did not come out can be made again; it then comes out once.
        const auto again = wait(service->storno(*db->receipt(id), db->receiptRows(id), 0));
        EXPECT_EQ(again.ok(), !c.out) << again.errorText();
        EXPECT_TRUE(annulled(id));
        EXPECT_EQ(reversalsOnPaper() - before, 1);
    }
}

// Without a restart: the next device work of any kind settles the reversal before it starts.
TEST_P(BackOfficeTest, TheNextDeviceJobSettlesAReversalFirst) {
    const auto id = sold();
    sim->fault({{"type", "silence"}, {"cmd", 56}, {"execute", true}, {"count", 20}});
    sim->fault({{"type", "silence"}, {"cmd", 74}, {"skip", mx() ? 2 : 1}, {"count", 40}});
    ASSERT_FALSE(wait(service->storno(*db->receipt(id), db->receiptRows(id), 0)).ok());
    sim->post("/faults/clear");
    const auto lines = threeLines();
    const auto next = db->openReceipt(Cashier{1, "Иванка"}, lines, 50);
    const FiscalReceipt rec = value(service->printReceipt(next, lines, 50));
    EXPECT_TRUE(annulled(id));
    EXPECT_EQ(rec.num, "0000044"); // 42 the sale, 43 the reversal
    EXPECT_FALSE(service->reversalBlocked(id).has_value());
}

TEST_P(BackOfficeTest, AZReportIsStoredForTheHeadOffice) {
    sold();
    const FiscalReport z = value(service->report(true, 7));
    EXPECT_FALSE(z.storeError.has_value());
    const Rows reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(toTextOr(field(reports[0], "z_num")), z.totals.zNum);
    EXPECT_NEAR(d(field(reports[0], "total")), z.totals.total, 0.001);
    EXPECT_NEAR(d(field(reports[0], "total")), totalOf(threeLines()), 0.001);
    EXPECT_EQ(toTextOr(field(reports[0], "serial_num")), "DT512345");
    EXPECT_EQ(toInt(field(reports[0], "created_from")), 7);
    EXPECT_EQ(toTextOr(field(reports[0], "num")), z.lastNum);
    // An X report is only printed.
    value(service->report(false, 7));
    EXPECT_EQ(db->unsentReports().size(), 1U);
}

TEST_P(BackOfficeTest, AZReportTheStoreCannotTakeIsKeptAndStoredAtTheNextStart) {
    sold();
    storeRefusesReports();
    const FiscalReport z = value(service->report(true, 7));
    ASSERT_TRUE(z.storeError.has_value());
    EXPECT_TRUE(db->unsentReports().empty());
    // Kept in the device journal with its figures.
    ASSERT_EQ(service->journal().size(), 1U);
    ASSERT_TRUE(service->journal()[0].outcome.has_value());
    EXPECT_EQ(service->journal()[0].outcome->zNum, z.totals.zNum);
    storeTakesReports();
    startService();
    value(service->recover());
    const Rows reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(toTextOr(field(reports[0], "z_num")), z.totals.zNum);
    EXPECT_NEAR(d(field(reports[0], "total")), totalOf(threeLines()), 0.001);
    EXPECT_TRUE(service->journal().empty());
    EXPECT_EQ(sim->state()["z_counter"], 1); // never printed again
}

// A service sum the store took just before the till stopped, its journal entry not yet dropped: the next
// start finds it in the store and never stores it twice, even when the clock crossed midnight or was set
// back between the sum's start and its store write.
TEST_P(BackOfficeTest, AServiceSumStoredBeforeAStopIsFoundWhateverTheClockDid) {
    struct Case {
        const char* what;
        const char* begun;
        const char* stored;
    };
    const Case cases[] = {
        {"across midnight", "2031-07-14 23:59:59", "2031-07-15 00:00:01"},
        {"the clock set back", "2031-07-14 12:00:05", "2031-07-14 12:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t before = db->lastServiceSumId();
        const FiscalServiceSum sum = value(service->serviceSum(10, 1));
        Connection(db->path())
            .exec("UPDATE service_sums SET createdon = '" + std::string(c.stored) + "' WHERE id > " +
                  std::to_string(before));
        // The stop came after the store write, before the journal dropped the entry.
        service.reset();
        JournalEntry e;
        e.op = DeviceOp::serviceSum;
        e.serial = sim->state()["serial"].get<std::string>();
        e.begun = c.begun;
        e.cashierId = 1;
        e.cents = 1000;
        e.storedBefore = before;
        e.outcome = JournalEntry::Outcome{};
        e.outcome->cash = toCents(sum.cash);
        DeviceJournal journal(db->path().parent_path());
        journal.load();
        journal.add(e);
        startService();
        value(service->recover());
        EXPECT_EQ(db->serviceSumsAfter(before).size(), 1U);
        EXPECT_TRUE(service->journal().empty());
    }
}

// A service sum the store cannot take is kept with where the store stood, and stored once at the next start.
TEST_P(BackOfficeTest, AServiceSumTheStoreCannotTakeIsStoredOnceAtTheNextStart) {
    value(service->serviceSum(3, 1));
    const std::int64_t before = db->lastServiceSumId();
    Connection(db->path())
        .exec("CREATE TRIGGER no_sums BEFORE INSERT ON service_sums BEGIN SELECT RAISE(ABORT, 'disk I/O "
              "error'); END");
    const FiscalServiceSum sum = value(service->serviceSum(10, 1));
    ASSERT_TRUE(sum.storeError.has_value());
    ASSERT_EQ(service->journal().size(), 1U);
    EXPECT_EQ(service->journal()[0].storedBefore, before);
    Connection(db->path()).exec("DROP TRIGGER no_sums");
    startService();
    value(service->recover());
    const Rows after = db->serviceSumsAfter(before);
    ASSERT_EQ(after.size(), 1U);
    EXPECT_NEAR(d(field(after[0], "cash")), sum.cash, 0.001);
    EXPECT_TRUE(service->journal().empty());
}

// The Z report's answer lost twice: the fiscal memory's last daily record tells whether the day was zeroed
// and with which figures; never guessed, never run twice.
TEST_P(BackOfficeTest, AZReportWhoseAnswerIsLostIsSettledByTheFiscalMemory) {
    sold();
    const auto zRuns = [&] {
        int n = 0;
        for (const auto& f : sim->frames())
            n += f.value("cmd", 0) == 69 && f.value("outcome", "") == "executed";
        return n;
    };
    // It ran: stored with its own number and the totals the device's memory holds.
    sim->fault({{"type", "silence"}, {"cmd", 69}, {"execute", true}, {"count", 2}});
    const FiscalReport z = value(service->report(true, 7));
    EXPECT_TRUE(z.note.has_value());
    EXPECT_EQ(sim->state()["z_counter"], 1);
    EXPECT_EQ(zRuns(), 1);
    Rows reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(toInt(field(reports[0], "z_num")), 1);
    EXPECT_EQ(toTextOr(field(reports[0], "z_num")), z.totals.zNum);
    EXPECT_NEAR(d(field(reports[0], "total")), totalOf(threeLines()), 0.001);
    EXPECT_NEAR(d(field(reports[0], "b")), totalOf(threeLines()), 0.001);
    EXPECT_EQ(toInt(field(reports[0], "created_from")), 7);
    EXPECT_TRUE(service->journal().empty());

    // It never reached the device: the fiscal memory proves the day was not zeroed.
    sold();
    sim->post("/faults/clear");
    sim->fault({{"type", "silence"}, {"cmd", 69}, {"execute", false}, {"count", 2}});
    auto r = wait(service->report(true, 7));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.isA<FiscalUncertain>());
    EXPECT_THAT(r.errorText(), HasSubstr("денят в апарата не е нулиран"));
    EXPECT_EQ(sim->state()["z_counter"], 1);
    EXPECT_TRUE(service->journal().empty());

    // Neither its answer nor the device's memory can be read: the paper must be checked; the next start
    // reads the memory, stores the report and says so once.
    sim->post("/faults/clear");
    sim->fault({{"type", "silence"}, {"cmd", 69}, {"execute", true}, {"count", 2}});
    sim->fault({{"type", "silence"}, {"cmd", 64}, {"skip", 1}, {"count", 40}});
    r = wait(service->report(true, 7));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.isA<FiscalUncertain>());
    EXPECT_THAT(r.errorText(), HasSubstr("може да е отпечатан. Провери хартията"));
    sim->post("/faults/clear");
    startService();
    EXPECT_THAT(value(service->recover()), ::testing::Contains(::testing::StartsWith("Z отчет №")));
    EXPECT_EQ(sim->state()["z_counter"], 2);
    reports = db->unsentReports();
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(toInt(field(reports[1], "z_num")), 2);
    EXPECT_NEAR(d(field(reports[1], "total")), totalOf(threeLines()), 0.001);
    startService();
    EXPECT_THAT(value(service->recover()), ::testing::IsEmpty());
    EXPECT_EQ(zRuns(), 2); // the report that never reached the device did not run
}

// A device whose memory cannot tell (no daily record, no day's totals, a counter that did not move): the
// Z report is left to the technician, and no second Z runs until he has settled it.
TEST_P(BackOfficeTest, AZReportNobodyCanTellBlocksTheNextUntilTheTechnicianSettlesIt) {
    sold();
    const nlohmann::json refused =
        mx() ? nlohmann::json{{"type", "error"}, {"code", -100001}, {"count", 40}}
             : nlohmann::json{{"type", "error"}, {"status", "bad_command"}, {"count", 40}};
    for (int cmd : {64, 65}) {
        auto f = refused;
        f["cmd"] = cmd;
        sim->fault(f);
    }
    sim->fault({{"type", "silence"}, {"cmd", 69}, {"execute", false}, {"count", 2}});
    auto r = wait(service->report(true, 7));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.isA<FiscalUnknown>()) << r.errorText();
    EXPECT_THAT(r.errorText(), HasSubstr("не го пускай отново"));
    r = wait(service->report(true, 7));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.errorText(), HasSubstr("Дотогава нов Z не се пуска"));
    EXPECT_EQ(sim->state()["z_counter"], 0);
    // The technician read the paper: it did not come out.
    ASSERT_EQ(service->journal().size(), 1U);
    EXPECT_FALSE(service->settlesByDevice(service->journal()[0]));
    service->settleByHand(service->journal()[0].id, false);
    sim->post("/faults/clear");
    EXPECT_TRUE(wait(service->report(true, 7)).ok());
    EXPECT_EQ(sim->state()["z_counter"], 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BackOfficeTest, ::testing::Values("classic", "mx"), protocolName);

} // namespace
} // namespace tavrik::test
