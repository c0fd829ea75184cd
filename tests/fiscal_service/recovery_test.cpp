// Receipts interrupted at every step, and closes whose answer is lost: after recover (or straight from
// printReceipt / liveClose) the store agrees with what the device printed.

#include "service_fixture.h"

#include <gmock/gmock.h>

namespace tavrik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Cashier kCashier{1, "Иванка"};

std::string statusOf(Db& db, std::int64_t id) {
    return toTextOr(field(*db.receipt(id), "status"));
}

// ---- recover

using RecoverTest = FiscalServiceTest;

TEST_P(RecoverTest, ThreeOpenReceiptsOnlyTheLastCanHaveComeOut) {
    const auto a = db->openReceipt(kCashier, {line("Хляб", 1.20)}, 2);
    const auto b = db->openReceipt(kCashier, {line("Мляко", 2.35)}, 3);
    const auto c = db->openReceipt(kCashier, {line("Сирене", 7.10)}, 10);
    db->setReceiptBefore(a, "0000038");
    db->setReceiptBefore(b, "0000039");
    db->setReceiptBefore(c, "0000040"); // the device's last is 41
    const auto notices = value(service->recover());
    EXPECT_THAT(notices, ElementsAre("Прекъснат бон (1.20 €) не е излязъл — отказан",
                                     "Прекъснат бон (2.35 €) не е излязъл — отказан",
                                     "Бон №0000041 е излязъл преди прекъсването — записан"));
    for (auto id : {a, b}) {
        EXPECT_EQ(statusOf(*db, id), "cancelled");
        EXPECT_EQ(toTextOr(field(*db->receipt(id), "sync_error")), "прекъснат — не е излязъл от апарата");
    }
    const Row closed = *db->receipt(c);
    EXPECT_EQ(toTextOr(field(closed, "status")), "closed");
    EXPECT_EQ(toTextOr(field(closed, "fiscal_num")), "0000041");
    EXPECT_EQ(toTextOr(field(closed, "fiscal_serial")), "DT512345");
    EXPECT_EQ(toTextOr(field(closed, "fiscal_fm")), "02512345");
    EXPECT_FALSE(toTextOr(field(closed, "fiscal_date")).empty());
    EXPECT_EQ(toTextOr(field(closed, "sync_error")), "възстановен след прекъсване");
    std::vector<std::string> warnings;
    for (const Row& e : db->events())
        if (toTextOr(field(e, "level")) == "warn") warnings.push_back(toTextOr(field(e, "text")));
    EXPECT_THAT(warnings, ::testing::UnorderedElementsAreArray(notices));
    EXPECT_THAT(value(service->recover()), IsEmpty());
}

TEST_P(RecoverTest, AReceiptTheDeviceCouldAnnulCancelsEveryOpenReceipt) {
    // An earlier receipt whose outcome nobody could tell: it is settled before the next one opens.
    const auto early = db->openReceipt(kCashier, {line("Хляб", 1.20)}, 2);
    sim->fault({{"type", "silence"}, {"cmd", 49}, {"count", 40}});
    sim->fault({{"type", "silence"}, {"cmd", 74}, {"skip", mx() ? 2 : 1}, {"count", 40}});
    ASSERT_TRUE(wait(service->printReceipt(early, {line("Хляб", 1.20)}, 2)).isA<FiscalUncertain>());
    sim->post("/faults/clear");
    const auto live = db->openReceipt(kCashier, {line("Мляко", 2.35)}, 0);
    ASSERT_TRUE(wait(service->liveOpen(live)).ok());
    EXPECT_EQ(statusOf(*db, early), "cancelled");
    ASSERT_TRUE(wait(service->liveSale(line("Мляко", 2.35))).ok());
    startService(); // the till stopped here
    const auto notices = value(service->recover());
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(statusOf(*db, live), "cancelled");
    const auto st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
    EXPECT_TRUE(service->journal().empty());
}

TEST_P(RecoverTest, WithoutADeviceOpenReceiptsAreCancelledAndNothingLogged) {
    db->setSetting("fiscal_port", "");
    const auto a = db->openReceipt(kCashier, {line("Хляб", 1.20)}, 2);
    const auto b = db->openReceipt(kCashier, {}, 0);
    const auto eventsBefore = db->events().size();
    EXPECT_THAT(value(service->recover()), ElementsAre("2 прекъснати тестови бона са отказани"));
    for (auto id : {a, b}) {
        EXPECT_EQ(statusOf(*db, id), "cancelled");
        EXPECT_EQ(toTextOr(field(*db->receipt(id), "sync_error")), "прекъснат, без апарат");
    }
    EXPECT_EQ(db->events().size(), eventsBefore);
}

TEST_P(RecoverTest, ADeviceThatDoesNotAnswerLeavesTheReceiptsOpenForTheNextStart) {
    const auto a = db->openReceipt(kCashier, {line("Хляб", 1.20)}, 2);
    db->setReceiptBefore(a, "0000040");
    sim->fault({{"type", "silence"}, {"count", 20}});
    const auto r = wait(service->recover());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.errorText(), ::testing::StartsWith("Апаратът не отговаря"));
    EXPECT_EQ(statusOf(*db, a), "open");
    sim->post("/faults/clear");
    EXPECT_EQ(value(service->recover()).size(), 1u);
    EXPECT_EQ(statusOf(*db, a), "closed");
}

INSTANTIATE_TEST_SUITE_P(Protocols, RecoverTest, ::testing::Values("classic", "mx"), protocolName);

// ---- a close whose answer is lost

// How the close of a receipt goes wrong, and whether the receipt came out of the device.
struct CloseFault {
    const char* name;
    bool lineByLine;
    nlohmann::json fault;
    bool comesOut;
};

const CloseFault kCloseFaults[] = {
    {"AtEndAnswerLost", false, {{"type", "silence"}, {"cmd", 56}, {"execute", true}}, true},
    {"AtEndConnectionDroppedAfterClose", false, {{"type", "drop"}, {"cmd", 56}, {"execute", true}}, true},
    // Not executed (the frame and its re-ask lost): the receipt is still open and paid; it is settled (it
    // can only be closed) and reported.
    {"AtEndCloseNeverArrived", false, {{"type", "silence"}, {"cmd", 56}, {"count", 2}}, true},
    // The close frame lost once: the device layer asks again with the same number and the device runs it.
    {"AtEndCloseArrivedOnReask", false, {{"type", "silence"}, {"cmd", 56}}, true},
    {"LiveAnswerLost", true, {{"type", "silence"}, {"cmd", 56}, {"execute", true}}, true},
    {"LiveConnectionDroppedAfterClose", true, {{"type", "drop"}, {"cmd", 56}, {"execute", true}}, true},
    // Line by line a paid receipt whose close was lost is closed once more at once.
    {"LiveCloseLostOnce", true, {{"type", "silence"}, {"cmd", 56}, {"count", 2}}, true},
    // When that close is lost too, the receipt stays open for the cashier's next Q or Esc.
    {"LiveCloseNeverArrived", true, {{"type", "silence"}, {"cmd", 56}, {"count", 4}}, false},
    {"LiveCloseArrivedOnReask", true, {{"type", "silence"}, {"cmd", 56}}, true},
};

void PrintTo(const CloseFault& c, std::ostream* os) {
    *os << c.name;
}

class CloseFaultTest : public ServiceFixture,
                       public ::testing::WithParamInterface<std::tuple<std::string, CloseFault>> {
protected:
    std::string protocol() const override { return std::get<0>(GetParam()); }
};

TEST_P(CloseFaultTest, APrintedReceiptIsNeverReportedAsFailed) {
    const CloseFault& c = std::get<1>(GetParam());
    const auto lines = threeLines();
    const double total = totalOf(lines);
    Result<FiscalReceipt> r;
    std::int64_t id = 0;
    if (c.lineByLine) {
        id = db->openReceipt(kCashier, {}, 0);
        ASSERT_TRUE(wait(service->liveOpen(id)).ok());
        for (const auto& l : lines)
            ASSERT_TRUE(wait(service->liveSale(l)).ok());
        sim->fault(c.fault);
        r = wait(service->liveClose(id, 50, total));
    } else {
        id = db->openReceipt(kCashier, lines, 50);
        sim->fault(c.fault);
        r = wait(service->printReceipt(id, lines, 50));
    }
    auto st = sim->state();
    if (c.comesOut) {
        ASSERT_TRUE(r.ok()) << r.errorText();
        EXPECT_EQ(r.value().num, "0000042");
        EXPECT_EQ(r.value().serial, "DT512345");
        EXPECT_TRUE(r.value().date.has_value());
        EXPECT_NEAR(st["day"]["total"].get<double>(), total, 0.001);
    } else {
        // Paid, not closed: told as such; the next Q only closes it, Esc closes it too (it is paid).
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.isA<FiscalPaidOpen>()) << r.errorText();
        EXPECT_THAT(r.errorText(), ::testing::StartsWith("Бонът е платен, но не е приключен"));
        EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
        EXPECT_TRUE(wait(service->cancelOpen(id)).value()); // paid already: closed instead of annulled
    }
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
    // The next receipt prints once, with the next number: nothing was printed twice.
    const auto id2 = db->openReceipt(kCashier, lines, 50);
    EXPECT_EQ(value(service->printReceipt(id2, lines, 50)).num, "0000043");
    EXPECT_NEAR(sim->state()["day"]["total"].get<double>(), 2 * total, 0.001);
}

std::string closeFaultName(const ::testing::TestParamInfo<std::tuple<std::string, CloseFault>>& info) {
    return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Protocols, CloseFaultTest,
                         ::testing::Combine(::testing::Values("classic", "mx"),
                                            ::testing::ValuesIn(kCloseFaults)),
                         closeFaultName);

// ---- the crash matrix

// The steps of a sale, in order; the till stops right after the named one and starts again.
enum class Step { storedOpen, deviceOpened, linesSent, paid, closedOnDevice, closeAnswerLost, storedClosed };

struct Crash {
    const char* name;
    bool lineByLine;
    Step stopAfter;
    bool comesOut;
};

const Crash kCrashes[] = {
    {"AtEnd_StoredOpen", false, Step::storedOpen, false},
    {"AtEnd_DeviceOpened", false, Step::deviceOpened, false},
    {"AtEnd_LinesSent", false, Step::linesSent, false},
    {"AtEnd_Paid", false, Step::paid, true},
    {"AtEnd_ClosedOnDevice", false, Step::closedOnDevice, true},
    {"AtEnd_CloseAnswerLost", false, Step::closeAnswerLost, true},
    {"AtEnd_StoredClosed", false, Step::storedClosed, true},
    {"Live_StoredOpen", true, Step::storedOpen, false},
    {"Live_DeviceOpened", true, Step::deviceOpened, false},
    {"Live_LinesSent", true, Step::linesSent, false},
    {"Live_Paid", true, Step::paid, true},
    {"Live_ClosedOnDevice", true, Step::closedOnDevice, true},
    {"Live_CloseAnswerLost", true, Step::closeAnswerLost, true},
    {"Live_StoredClosed", true, Step::storedClosed, true},
};

void PrintTo(const Crash& c, std::ostream* os) {
    *os << c.name;
}

class CrashTest : public ServiceFixture,
                  public ::testing::WithParamInterface<std::tuple<std::string, Crash>> {
protected:
    std::string protocol() const override { return std::get<0>(GetParam()); }

    // Runs the sale up to and including `stop`; returns the store receipt id.
    std::int64_t saleUntil(const Crash& c) {
        const auto lines = threeLines();
        const bool closing = c.stopAfter >= Step::closedOnDevice;
        if (c.stopAfter == Step::closeAnswerLost)
            sim->fault({{"type", "silence"}, {"cmd", 56}, {"execute", true}});
        if (c.lineByLine) {
            // Line by line: every step is a job of the service, as the sale screen runs it.
            const auto id = db->openReceipt(kCashier, {}, 0);
            if (c.stopAfter == Step::storedOpen) return id;
            EXPECT_TRUE(wait(service->liveOpen(id)).ok());
            if (c.stopAfter == Step::deviceOpened) return id;
            std::vector<SaleLine> sent;
            for (const auto& l : lines) {
                EXPECT_TRUE(wait(service->liveSale(l)).ok());
                sent.push_back(l);
                db->setReceiptRows(id, sent);
            }
            db->setReceiptRows(id, lines, 50.0);
            if (c.stopAfter == Step::linesSent) return id;
            if (c.stopAfter == Step::paid) {
                // The payment went out and the till stopped before the close.
                service.reset();
                auto device = directDevice();
                device->payCash(50);
                return id;
            }
            const auto rec = wait(service->liveClose(id, 50, totalOf(lines)));
            EXPECT_TRUE(rec.ok()) << rec.errorText();
            // The service records the close in the store within its job; stopping between the device's
            // close and that write leaves the store receipt as it was.
            if (closing && c.stopAfter != Step::storedClosed) db->failReceipt(id, "", "open");
            return id;
        }
        // At the end: the same commands printReceipt sends inside its one job, stopped part way.
        const auto id = db->openReceipt(kCashier, lines, 50);
        if (c.stopAfter == Step::storedOpen) return id;
        service.reset();
        auto device = directDevice();
        db->setReceiptBefore(id, device->lastReceiptNumber());
        device->openReceipt("1", password());
        if (c.stopAfter == Step::deviceOpened) return id;
        for (const auto& l : lines)
            device->sale(l.item.nm, l.item.taxDeal, l.price(), l.qty);
        if (c.stopAfter == Step::linesSent) return id;
        device->payCash(50);
        if (c.stopAfter == Step::paid) return id;
        std::string num;
        try {
            num = device->closeReceipt();
        } catch (const FiscalError&) {
            EXPECT_EQ(c.stopAfter, Step::closeAnswerLost);
        }
        if (c.stopAfter != Step::storedClosed) return id;
        db->closeReceipt(id, device->dateTime(), "02512345", num, "DT512345");
        return id;
    }
};

TEST_P(CrashTest, AfterRecoverTheStoreAgreesWithTheDevice) {
    const Crash& c = std::get<1>(GetParam());
    const double total = totalOf(threeLines());
    const auto id = saleUntil(c);
    startService(); // the till starts again
    const auto notices = value(service->recover());

    const auto st = sim->state();
    EXPECT_EQ(st["receipt"]["open"], false) << "a receipt was left open in the device";
    const Row r = *db->receipt(id);
    if (c.comesOut) {
        EXPECT_EQ(toTextOr(field(r, "status")), "closed");
        EXPECT_EQ(toTextOr(field(r, "fiscal_num")), "0000042");
        EXPECT_EQ(st["last_receipt"], "0000042");
        EXPECT_NEAR(st["day"]["total"].get<double>(), total, 0.001);
    } else {
        EXPECT_EQ(toTextOr(field(r, "status")), "cancelled");
        EXPECT_DOUBLE_EQ(st["day"]["total"].get<double>(), 0.0);
    }
    if (c.stopAfter == Step::storedClosed)
        EXPECT_THAT(notices, IsEmpty());
    else
        EXPECT_EQ(notices.size(), 1u);
    // Nothing is settled twice: a second start finds nothing open.
    EXPECT_THAT(db->openReceipts(), IsEmpty());
    EXPECT_THAT(value(service->recover()), IsEmpty());
}

std::string crashName(const ::testing::TestParamInfo<std::tuple<std::string, Crash>>& info) {
    return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Protocols, CrashTest,
                         ::testing::Combine(::testing::Values("classic", "mx"),
                                            ::testing::ValuesIn(kCrashes)),
                         crashName);

} // namespace
} // namespace tavrik::test
