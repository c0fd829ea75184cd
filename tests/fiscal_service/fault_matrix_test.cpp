// The fault matrix: every device operation (a whole receipt, a receipt printed line by line, a reversal,
// a Z and an X report, a service sum, a service slip) with a fault on each of its commands in turn, in
// both protocols: the answer lost after the device carried the command out (once, or also on the re-ask),
// garbled (once, three times, or once and then silent), with a wrong checksum, late beyond the time-out,
// refused with three NAKs, busy for a while, or busy without end. The device's own records are the truth:
// afterwards every receipt, reversal, report and sum the device made is in the store exactly once, the
// payments on the paper equal what the store says was paid, nothing is left open on the device or
// unsettled in the journal, nothing is made twice, and what the cashier was told agrees with the device.
//
// Each cell (one fault on one command) runs against a printer simulator and a store of its own; the
// cells of a line of the matrix run side by side, as most of their time is spent waiting out time-outs.

#include "base/text.h"
#include "db/db.h"
#include "device_paper.h"
#include "fiscal/fiscal_service.h"
#include "fiscal/format.h"
#include "service_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tavrik::test {
namespace {

enum class Flow { whole, live, storno, z, x, sum, slip };

struct Matrix {
    std::string protocol;
    Flow flow;
    std::string fault;
};

const char* flowName(Flow f) {
    switch (f) {
    case Flow::whole:
        return "Whole";
    case Flow::live:
        return "LineByLine";
    case Flow::storno:
        return "Reversal";
    case Flow::z:
        return "ZReport";
    case Flow::x:
        return "XReport";
    case Flow::sum:
        return "ServiceSum";
    case Flow::slip:
        return "Slip";
    }
    return "?";
}

// The device layer's second in the matrix: the 5 s answer time-out is 100 ms, a close's 60 s is 1.2 s.
constexpr int kSecondMs = 20;
// The busy cap of the matrix (device seconds; the smallest the setting takes).
constexpr int kBusyCap = 10;
const Cashier kCashier{1, "Иванка"};

SaleLine saleLine(const std::string& name, double price, double qty, std::int64_t id) {
    SaleLine l;
    l.item.id = id;
    l.item.num = id;
    l.item.nm = name;
    l.item.price1 = price;
    l.item.taxDeal = "Б";
    l.qty = qty;
    return l;
}

// Halves that binary floating point rounds the wrong way are among them.
std::vector<SaleLine> lines() {
    return {saleLine("Хляб бял", 1.20, 2, 1), saleLine("Сирене", 9.45, 0.5, 2),
            saleLine("Мляко 3%", 2.35, 1, 3)};
}

std::int64_t sumOf(const std::vector<SaleLine>& ls) {
    std::int64_t c = 0;
    for (const auto& l : ls)
        c += centsOf(l.sum());
    return c;
}

// One cell: a simulator, a store and a service of its own; a fault on one command of a flow.
class Cell {
public:
    // Reports that take no number of the document counter leave the fiscal memory alone to tell a lost one.
    Cell(const std::string& protocol, Flow flow, const std::filesystem::path& folder)
        : sim_(simArgs(protocol, flow)) {
        db_ = Db::openIn(folder);
        db_->setSetting("fiscal_port", sim_.linkSpec());
        db_->setSetting("fiscal_protocol", protocol);
        db_->setSetting("fiscal_busy_cap", std::to_string(kBusyCap));
        const auto st = sim_.state();
        db_->setSettings(
            {{"fiscal_serial", st["serial"].get<std::string>()}, {"fiscal_fm", st["fm"].get<std::string>()}});
        FiscalService::Options o;
        o.deviceClock = DeviceClock(std::chrono::milliseconds(kSecondMs));
        service_ = std::make_unique<FiscalService>(*db_, loop_, o);
    }

    static std::vector<std::string> simArgs(const std::string& protocol, Flow flow) {
        std::vector<std::string> a{"--protocol",     protocol, "--time-scale", "0.001", "--quiet",
                                   "--last-receipt", "41"};
        if (flow == Flow::z || flow == Flow::x) a.push_back("--unnumbered-reports");
        return a;
    }

    // What went wrong; empty when the cell holds.
    const std::vector<std::string>& problems() const { return problems_; }

    // The commands the flow sends, in order (command, occurrence), found by running it without a fault.
    std::vector<std::pair<int, int>> commandsOf(Flow flow) {
        prepare(flow);
        sim_.post("/frames/clear");
        run(flow, "", false);
        std::vector<std::pair<int, int>> out;
        std::map<int, int> seen;
        for (const auto& f : sim_.frames()) {
            const int cmd = f.value("cmd", 0);
            out.emplace_back(cmd, seen[cmd]++);
        }
        return out;
    }

    // What comes before the flow itself: a sale to reverse, a day to report on.
    void prepare(Flow flow) {
        if (flow == Flow::whole || flow == Flow::live || flow == Flow::slip || flow == Flow::sum) return;
        const auto ls = lines();
        const auto id = db_->openReceipt(kCashier, ls, 50);
        const auto r = wait(service_->printReceipt(id, ls, 50));
        if (!r.ok()) fail("the sale before the flow failed: " + r.errorText());
        reversed_ = *db_->receipt(id);
        reversedRows_ = db_->receiptRows(id);
    }

    void runCell(Flow flow, const std::string& fault, int cmd, int occurrence) {
        prepare(flow);
        const Paper before = paper();
        sim_.post("/faults/clear");
        for (const auto& f : deviceFaults(fault, cmd, occurrence, kSecondMs))
            sim_.fault(f);
        run(flow, fault, true);
        if (!faultMet(sim_)) fail("the fault never met its command");
        // The device is fine again; whatever is left unsettled is settled by the next device work.
        sim_.post("/faults/clear");
        const auto settled = wait(service_->settlePending());
        if (!settled.ok()) fail("settling failed: " + settled.errorText());
        check(flow, before);
    }

private:
    template <typename T> Result<T> wait(const Future<T>& f) {
        auto r = waitFor(loop_, f, std::chrono::seconds(60));
        if (!r) {
            fail("no result within 60 s");
            return Result<T>::failure(std::make_exception_ptr(std::runtime_error("no result")));
        }
        return *r;
    }

    void fail(const std::string& text) { problems_.push_back(text); }
    void expect(bool ok, const std::string& text) {
        if (!ok) fail(text);
    }

    Paper paper() { return readPaper(sim_); }

    // The flow as the screens run it; with `retry`, the cashier presses Q again (or Esc) as long as the
    // screen keeps the receipt, or tries again after a failure that said nothing was done.
    void run(Flow flow, const std::string& fault, bool retry) {
        first_.reset();
        uncertain_ = false;
        // A device busy without end is switched off and on by the shop before the cashier tries again.
        const auto recovered = [&] {
            if (fault == "busyForever") sim_.post("/faults/clear");
        };
        const auto told = [&](const auto& r) {
            first_ = r.ok();
            uncertain_ = r.template isA<FiscalUncertain>() || r.template isA<FiscalUnknown>() ||
                         r.template isA<FiscalPaidOpen>();
            afterFirst_ = paper();
        };
        switch (flow) {
        case Flow::whole: {
            const auto ls = lines();
            auto id = db_->openReceipt(kCashier, ls, 50);
            auto r = wait(service_->printReceipt(id, ls, 50));
            told(r);
            // The screen keeps a receipt nobody can tell about and asks again with the same one; after a
            // receipt that certainly did not come out, the cashier's next Q starts a new one.
            for (int i = 0; retry && i < 3 && !r.ok(); ++i) {
                recovered();
                if (!isOpen(id)) id = db_->openReceipt(kCashier, ls, 50);
                r = wait(service_->printReceipt(id, ls, 50));
            }
            return;
        }
        case Flow::live: {
            // A line the device did not take is not on the screen; the cashier types it again.
            auto id = db_->openReceipt(kCashier, {}, 0);
            bool opened = wait(service_->liveOpen(id)).ok();
            if (!opened && retry) {
                recovered();
                id = db_->openReceipt(kCashier, {}, 0);
                opened = wait(service_->liveOpen(id)).ok();
            }
            if (!opened) {
                first_ = false;
                afterFirst_ = paper();
                return;
            }
            std::vector<SaleLine> onScreen;
            for (const auto& l : lines()) {
                bool ok = wait(service_->liveSale(l)).ok();
                if (!ok && retry) {
                    recovered();
                    ok = wait(service_->liveSale(l)).ok();
                }
                if (ok) onScreen.push_back(l);
                db_->setReceiptRows(id, onScreen);
            }
            db_->setReceiptRows(id, onScreen, 50.0);
            const double total = static_cast<double>(sumOf(onScreen)) / 100;
            auto r = wait(service_->liveClose(id, 50, total));
            told(r);
            if (!r.ok() && retry) {
                recovered();
                r = wait(service_->liveClose(id, 50, total));
            }
            if (!r.ok() && retry) wait(service_->cancelOpen(id));
            return;
        }
        case Flow::storno: {
            auto r = wait(service_->storno(reversed_, reversedRows_, 0));
            told(r);
            if (!r.ok() && retry && !uncertain_) {
                recovered();
                r = wait(service_->storno(reversed_, reversedRows_, 0));
            }
            return;
        }
        case Flow::z:
        case Flow::x: {
            auto r = wait(service_->report(flow == Flow::z, 7));
            told(r);
            if (!r.ok() && retry && !uncertain_) {
                recovered();
                r = wait(service_->report(flow == Flow::z, 7));
            }
            return;
        }
        case Flow::sum: {
            auto r = wait(service_->serviceSum(20, 7));
            told(r);
            if (!r.ok() && retry && !uncertain_) {
                recovered();
                r = wait(service_->serviceSum(20, 7));
            }
            return;
        }
        case Flow::slip: {
            const std::vector<std::string> slip{"Брак № 100001", "---", "Хляб бял          2.000"};
            auto r = wait(service_->printLines(slip, 2));
            told(r);
            if (!r.ok() && retry) {
                recovered();
                r = wait(service_->printLines(slip, 2));
            }
            return;
        }
        }
    }

    bool isOpen(std::int64_t id) {
        const auto row = db_->receipt(id);
        return row && toTextOr(field(*row, "status")) == "open";
    }

    Rows closedReceipts() {
        Rows out;
        for (std::int64_t id = 1;; ++id) {
            const auto row = db_->receipt(id);
            if (!row) break;
            if (toTextOr(field(*row, "status")) == "closed") out.push_back(*row);
        }
        return out;
    }

    void check(Flow flow, const Paper& before) {
        const Paper now = paper();
        expect(now.open.empty(), "the device has a receipt open (" + now.open + ")");
        expect(db_->openReceipts().empty(), "a receipt is left open in the store");
        expect(service_->journal().empty(), "the journal is not empty after settling");
        const std::string cash = std::to_string(now.cash - before.cash);
        switch (flow) {
        case Flow::whole:
        case Flow::live: {
            // Every receipt the device closed is exactly one closed store receipt with its number and total.
            std::int64_t storeTotal = 0, storePaid = 0, closed = 0;
            std::set<std::string> nums;
            for (const Row& row : closedReceipts()) {
                const std::string num = toTextOr(field(row, "fiscal_num"));
                if (toInt(field(*db_->receipt(toInt(field(row, "id"))), "id")) ==
                    toInt(field(reversed_, "id")))
                    continue;
                ++closed;
                storeTotal += centsOf(d(field(row, "total")));
                storePaid += centsOf(d(field(row, "paid")));
                expect(nums.insert(num).second, "number " + num + " stored twice");
                expect(num.size() == 7 && num != "0000000", "a bad number stored: " + num);
            }
            expect(closed == now.receipts - before.receipts, "receipts on paper and in the store differ");
            expect(storeTotal == now.total - before.total, "totals on paper and in the store differ");
            expect(storePaid == now.cash - before.cash, "payments on paper (" + cash +
                                                            ") and the store's paid (" +
                                                            std::to_string(storePaid) + ") differ");
            expect(now.receipts - before.receipts <= 1, "printed twice");
            if (closed > 0)
                expect(nums.count(now.last) == 1, "the device's last receipt is not in the store");
            if (flow == Flow::whole)
                expect(now.receipts - before.receipts == 1, "the sale did not end printed once");
            break;
        }
        case Flow::storno: {
            const std::int64_t made = now.reversals - before.reversals;
            const bool annulled = toInt(field(*db_->receipt(toInt(field(reversed_, "id"))), "is_annul")) != 0;
            const std::int64_t paidOut = now.cash - before.cash;
            // An annulled reversal counts as made but pays nothing out.
            expect(annulled == (paidOut > 0), "the store and the paper differ about the reversal");
            expect(paidOut == 0 || paidOut == sumOf(lines()), "the reversal paid out " + cash);
            expect(made <= 2, "reversed more than once");
            expect(!service_->reversalBlocked(toInt(field(reversed_, "id"))).has_value(),
                   "the reversal was not settled");
            break;
        }
        case Flow::z: {
            const std::int64_t zs = now.zCount - before.zCount;
            const Rows reports = db_->unsentReports();
            expect(zs <= 1, "a second Z report ran");
            expect(static_cast<std::int64_t>(reports.size()) == zs,
                   "Z reports on the device (" + std::to_string(zs) + ") and in the store (" +
                       std::to_string(reports.size()) + ") differ");
            for (const Row& r : reports) {
                expect(centsOf(d(field(r, "total"))) == sumOf(lines()),
                       "the stored Z report's total is wrong");
                expect(toInt(field(r, "z_num")) == now.zCount, "the stored Z report's number is wrong");
            }
            break;
        }
        case Flow::x:
            expect(now.reports - before.reports <= 2,
                   "X reports ran " + std::to_string(now.reports - before.reports) + " times");
            expect(now.zCount == before.zCount, "an X report zeroed the day");
            break;
        case Flow::sum: {
            std::int64_t stored = 0;
            for (const Row& r : db_->serviceSums(db_->now().substr(0, 10)))
                stored += centsOf(d(field(r, "amount")));
            expect(stored == now.serviceIn - before.serviceIn,
                   "the drawer took " + std::to_string(now.serviceIn - before.serviceIn) +
                       ", the store says " + std::to_string(stored));
            expect(now.serviceIn - before.serviceIn <= 2000, "the sum went in twice");
            break;
        }
        case Flow::slip: {
            // The next sale is not blocked by anything the slip left.
            const auto ls = lines();
            const auto id = db_->openReceipt(kCashier, ls, 50);
            const auto r = wait(service_->printReceipt(id, ls, 50));
            expect(r.ok(), "the sale after the slip failed: " + r.errorText());
            break;
        }
        }
        // What the cashier was told on the first attempt agrees with the device.
        if (!first_) return;
        const Paper& a = afterFirst_;
        std::int64_t done = 0;
        switch (flow) {
        case Flow::whole:
        case Flow::live:
            done = a.receipts - before.receipts;
            break;
        case Flow::storno:
            done = a.cash - before.cash > 0 ? 1 : 0;
            break;
        case Flow::z:
            done = a.zCount - before.zCount;
            break;
        case Flow::x:
            done = a.reports - before.reports > 0 ? 1 : 0;
            break;
        case Flow::sum:
            done = a.serviceIn - before.serviceIn > 0 ? 1 : 0;
            break;
        case Flow::slip:
            done = a.slips - before.slips == 2 ? 1 : 0;
            break;
        }
        if (*first_)
            expect(done == 1, "reported as done, but the device did not do it");
        else if (!uncertain_ && a.open.empty() && flow != Flow::slip && flow != Flow::x)
            expect(done == 0, "reported as not done, but the device did it");
    }

    sim::FiscalSim sim_;
    ManualLoop loop_;
    std::unique_ptr<Db> db_;
    std::unique_ptr<FiscalService> service_;
    Row reversed_;
    Rows reversedRows_;
    std::optional<bool> first_;
    bool uncertain_ = false;
    Paper afterFirst_;
    std::vector<std::string> problems_;
};

class FaultMatrixTest : public ::testing::TestWithParam<Matrix> {
protected:
    TempDataHome home;
};

TEST_P(FaultMatrixTest, TheDeviceAndTheStoreAgreeWhateverGoesWrong) {
    const Matrix& m = GetParam();
    std::vector<std::pair<int, int>> commands;
    {
        TempDir dir;
        Cell dry(m.protocol, m.flow, dir.path());
        commands = dry.commandsOf(m.flow);
        ASSERT_TRUE(dry.problems().empty()) << dry.problems().front();
    }
    ASSERT_FALSE(commands.empty());
    // Cells side by side, a few at a time: they mostly wait out time-outs.
    std::mutex mu;
    std::vector<std::string> failures;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < commands.size(); i = next++) {
                const auto [cmd, occurrence] = commands[i];
                std::ostringstream name;
                name << "command " << cmd << " (" << hex(static_cast<unsigned>(cmd)) << "), occurrence "
                     << occurrence + 1 << ": ";
                std::vector<std::string> found;
                try {
                    TempDir dir;
                    Cell cell(m.protocol, m.flow, dir.path());
                    cell.runCell(m.flow, m.fault, cmd, occurrence);
                    found = cell.problems();
                } catch (const std::exception& e) {
                    found.push_back(std::string("threw: ") + e.what());
                }
                std::lock_guard lock(mu);
                for (const auto& f : found)
                    failures.push_back(name.str() + f);
            }
        });
    }
    for (auto& t : workers)
        t.join();
    for (const auto& f : failures)
        ADD_FAILURE() << f;
}

std::vector<Matrix> cells() {
    std::vector<Matrix> out;
    for (const char* p : {"classic", "mx"}) {
        for (Flow f : {Flow::whole, Flow::live, Flow::storno})
            for (const char* k : {"lost", "lostTwice", "garbled", "garbledThrice", "garbledThenSilent",
                                  "checksum", "late", "nak3", "busy", "busyForever"})
                out.push_back({p, f, k});
        for (Flow f : {Flow::z, Flow::x, Flow::sum, Flow::slip})
            for (const char* k : {"lost", "lostTwice", "garbledThenSilent", "nak3", "busy", "busyForever"})
                out.push_back({p, f, k});
    }
    return out;
}

std::string cellName(const ::testing::TestParamInfo<Matrix>& info) {
    std::string k = info.param.fault;
    k[0] = static_cast<char>(k[0] - 'a' + 'A');
    return info.param.protocol + "_" + flowName(info.param.flow) + "_" + k;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrixTest, ::testing::ValuesIn(cells()), cellName);

} // namespace
} // namespace tavrik::test
