// The fault matrix: every command of a whole receipt, of a receipt printed line by line and of a reversal,
// with its answer lost after the device carried it out (once, or also on the re-ask), garbled (once, or on
// every re-ask), with a wrong checksum, or late beyond the time-out, in both protocols. Afterwards every
// receipt the device closed is exactly one store receipt with its number and total, nothing is left open,
// nothing is printed twice, and what the cashier was told agrees with the paper.

#include "service_fixture.h"

#include "base/text.h"
#include "fiscal/format.h"

#include <gmock/gmock.h>

#include <cmath>
#include <set>
#include <sstream>

namespace tavrik::test {
namespace {

enum class Flow { whole, live, storno };

struct Matrix {
    std::string protocol;
    Flow flow;
    std::string fault; // lost, garbled, checksum, late
};

std::string flowName(Flow f) {
    switch (f) {
    case Flow::whole:
        return "Whole";
    case Flow::live:
        return "LineByLine";
    case Flow::storno:
        return "Reversal";
    }
    return "?";
}

std::int64_t centsOf(double amount) {
    return std::llround(amount * 100);
}

// What the device has printed so far, from the simulator's state.
struct Paper {
    std::int64_t receipts = 0;  // receipts paid on paper
    std::int64_t reversals = 0; // the same count: a flow prints either sales or one reversal
    std::int64_t total = 0;     // cents
    std::string last;
    bool open = false;
};

class FaultMatrixTest : public ServiceFixture, public ::testing::WithParamInterface<Matrix> {
protected:
    std::string protocol() const override { return GetParam().protocol; }
    std::string timeScale() const override { return "0.001"; }

    Paper paper() {
        const auto st = sim->state();
        Paper p;
        // A receipt whose payment has begun can only end on paper: the total line is printed with the first
        // payment. Receipts opened and annulled count in the device's day figures, but sold nothing.
        const std::string roll = sim->paper();
        std::int64_t paid = 0;
        for (auto at = roll.find("ОБЩА СУМА"); at != std::string::npos; at = roll.find("ОБЩА СУМА", at + 1))
            ++paid;
        p.receipts = paid;
        p.reversals = paid;
        p.total = centsOf(st["day"]["total"].get<double>());
        p.last = st["last_receipt"].get<std::string>();
        p.open = st["receipt"]["open"] != false;
        return p;
    }

    // A store of its own for one cell, beside the same device.
    void freshStore(int cell) {
        service.reset();
        db.reset();
        db = Db::openIn(cellsDir.path() / ("cell" + std::to_string(cell)));
        db->setSetting("fiscal_port", sim->linkSpec());
        db->setSetting("fiscal_protocol", protocol());
        const auto st = sim->state();
        db->setSettings(
            {{"fiscal_serial", st["serial"].get<std::string>()}, {"fiscal_fm", st["fm"].get<std::string>()}});
        startService();
    }

    nlohmann::json faultFor(int cmd, int skip) const {
        nlohmann::json f = {{"cmd", cmd}, {"skip", skip}};
        const std::string& kind = GetParam().fault;
        if (kind == "lost" || kind == "lostTwice") {
            // Twice: the re-ask with the same number is lost too, so the device layer gives up and the
            // service must decide from the device's state.
            f["type"] = "silence";
            f["execute"] = true;
            f["count"] = kind == "lost" ? 1 : 2;
        } else if (kind == "garbled" || kind == "garbledThrice") {
            f["type"] = "garble";
            f["count"] = kind == "garbled" ? 1 : 3;
        } else if (kind == "checksum") {
            f["type"] = "bad_checksum";
        } else {
            // Beyond the answer time-out of the command (5 s, or 60 s for a close or a report).
            f["type"] = "late";
            f["ms"] = (cmd == 56 || cmd == 69) ? 65000 * 30 : 6000 * 30;
        }
        return f;
    }

    // The commands the flow sends, in order, found by running it once without a fault.
    std::vector<std::pair<int, int>> commandsOf(Flow flow) {
        freshStore(0);
        if (flow == Flow::storno) sellOnce();
        sim->post("/frames/clear");
        run(flow, /*retry=*/false);
        std::vector<std::pair<int, int>> out; // command, occurrence
        std::map<int, int> seen;
        for (const auto& f : sim->frames()) {
            const int cmd = f.value("cmd", 0);
            out.emplace_back(cmd, seen[cmd]++);
        }
        return out;
    }

    std::vector<SaleLine> lines() const {
        // Halves that binary floating point rounds the wrong way are among them.
        return {line("Хляб бял", 1.20, 2, 1), line("Сирене", 9.45, 0.5, 2), line("Мляко 3%", 2.35, 1, 3)};
    }
    static double sumOf(const std::vector<SaleLine>& ls) {
        std::int64_t c = 0;
        for (const auto& l : ls)
            c += centsOf(l.sum());
        return static_cast<double>(c) / 100;
    }

    void sellOnce() {
        const auto ls = lines();
        const auto id = db->openReceipt(kCashier, ls, 50);
        const auto r = wait(service->printReceipt(id, ls, 50));
        ASSERT_TRUE(r.ok()) << r.errorText();
        reversed = *db->receipt(id);
        reversedRows = db->receiptRows(id);
    }

    // One sale (or reversal) as the screens run it; with `retry`, the cashier presses Q again (or Esc)
    // as long as the screen keeps the receipt. Fills what the first attempt told the cashier.
    void run(Flow flow, bool retry) {
        first.reset();
        firstUncertain = false;
        if (flow == Flow::whole) {
            const auto ls = lines();
            const auto id = db->openReceipt(kCashier, ls, 50);
            auto r = wait(service->printReceipt(id, ls, 50));
            first = r.ok();
            firstUncertain = r.isA<FiscalUncertain>();
            firstPrinted = r.ok() ? std::optional(r.value().num) : std::nullopt;
            afterFirst = paper();
            // The screen keeps a receipt nobody can tell about and asks again with the same one; after a
            // receipt that certainly did not come out, the cashier's next Q starts a new one.
            auto current = id;
            for (int i = 0; retry && i < 3 && !r.ok(); ++i) {
                if (!isOpen(current)) current = db->openReceipt(kCashier, ls, 50);
                r = wait(service->printReceipt(current, ls, 50));
            }
            return;
        }
        if (flow == Flow::storno) {
            auto r = wait(service->storno(reversed, reversedRows, 0));
            first = r.ok();
            firstUncertain = r.isA<FiscalUncertain>();
            firstPrinted = r.ok() ? std::optional(r.value()) : std::nullopt;
            afterFirst = paper();
            return;
        }
        // Line by line: a line the device did not take is not on the screen; the cashier types it again.
        const auto id = db->openReceipt(kCashier, {}, 0);
        std::vector<SaleLine> onScreen;
        bool opened = wait(service->liveOpen(id)).ok();
        if (!opened && retry) {
            const auto id2 = db->openReceipt(kCashier, {}, 0);
            opened = wait(service->liveOpen(id2)).ok();
            liveId = id2;
        } else {
            liveId = id;
        }
        if (!opened) {
            first = false;
            afterFirst = paper();
            return;
        }
        for (const auto& l : lines()) {
            bool ok = wait(service->liveSale(l)).ok();
            if (!ok && retry) ok = wait(service->liveSale(l)).ok();
            if (ok) onScreen.push_back(l);
            db->setReceiptRows(liveId, onScreen);
        }
        db->setReceiptRows(liveId, onScreen, 50.0);
        auto r = wait(service->liveClose(liveId, 50, sumOf(onScreen)));
        first = r.ok();
        firstUncertain = r.isA<FiscalUncertain>();
        firstPrinted = r.ok() ? std::optional(r.value().num) : std::nullopt;
        afterFirst = paper();
        if (!r.ok() && retry) r = wait(service->liveClose(liveId, 50, sumOf(onScreen)));
        if (!r.ok() && retry) wait(service->cancelOpen(liveId));
    }

    bool isOpen(std::int64_t id) {
        const auto row = db->receipt(id);
        return row && toTextOr(field(*row, "status")) == "open";
    }

    // The store and the paper agree: every receipt the device closed since `before` is one closed store
    // receipt with its number and total.
    void expectAgreement(const Paper& before, Flow flow) {
        const Paper now = paper();
        EXPECT_FALSE(now.open) << "a receipt is left open on the device";
        EXPECT_TRUE(db->openReceipts().empty()) << "a receipt is left open in the store";
        if (flow == Flow::storno) {
            EXPECT_EQ(now.reversals - before.reversals, *first ? 1 : 0)
                << "the reversal's result and the paper differ";
            if (firstPrinted) {
                EXPECT_EQ(*firstPrinted, now.last);
            }
            // Whatever is left under way is settled by the device; the receipt is then annulled in the
            // store exactly when its reversal is on paper, and it can be reversed again only when it is not.
            const std::int64_t id = toInt(field(reversed, "id"));
            if (service->reversalBlocked(id)) wait(service->settleReversals());
            const bool onPaper = paper().reversals - before.reversals == 1;
            EXPECT_EQ(toInt(field(*db->receipt(id), "is_annul")) != 0, onPaper)
                << "the store and the paper differ about the reversal";
            EXPECT_FALSE(service->reversalBlocked(id).has_value()) << "the reversal was not settled";
            return;
        }
        std::int64_t storeTotal = 0;
        std::int64_t closed = 0;
        std::set<std::string> nums;
        for (std::int64_t id = 1;; ++id) {
            const auto row = db->receipt(id);
            if (!row) break;
            if (toTextOr(field(*row, "status")) != "closed") continue;
            ++closed;
            storeTotal += centsOf(d(field(*row, "total")));
            const std::string num = toTextOr(field(*row, "fiscal_num"));
            EXPECT_TRUE(nums.insert(num).second) << "number " << num << " stored twice";
            EXPECT_EQ(num.size(), 7U);
            EXPECT_NE(num, "0000000");
        }
        EXPECT_EQ(closed, now.receipts - before.receipts) << "receipts on paper and in the store differ";
        EXPECT_EQ(storeTotal, now.total - before.total) << "totals on paper and in the store differ";
        EXPECT_LE(now.receipts - before.receipts, 1) << "printed twice";
        if (closed > 0) {
            EXPECT_TRUE(nums.count(now.last)) << "the device's last receipt is not in the store";
        }
    }

    TempDir cellsDir;
    Row reversed;
    Rows reversedRows;
    std::int64_t liveId = 0;
    std::optional<bool> first;
    bool firstUncertain = false;
    std::optional<std::string> firstPrinted;
    Paper afterFirst;
    static inline const Cashier kCashier{1, "Иванка"};
};

TEST_P(FaultMatrixTest, StoreAndPaperAgreeWhateverAnswerIsLost) {
    const Flow flow = GetParam().flow;
    const auto commands = commandsOf(flow);
    ASSERT_FALSE(commands.empty());
    int cell = 1;
    int faulted = 0;
    for (const auto& [cmd, occurrence] : commands) {
        std::ostringstream name;
        name << "command " << cmd << " (" << hex(static_cast<unsigned>(cmd)) << "), occurrence "
             << occurrence + 1;
        SCOPED_TRACE(name.str());
        freshStore(cell++);
        if (flow == Flow::storno) sellOnce();
        const Paper before = paper();
        sim->post("/faults/clear");
        sim->fault(faultFor(cmd, occurrence));
        run(flow, /*retry=*/true);
        for (const auto& f : sim->frames())
            faulted += f.contains("fault") ? 1 : 0;
        sim->post("/faults/clear");
        ASSERT_TRUE(first.has_value());
        // What the cashier was told on the first attempt agrees with the paper.
        const std::int64_t printedByFirst = flow == Flow::storno ? afterFirst.reversals - before.reversals
                                                                 : afterFirst.receipts - before.receipts;
        if (*first) {
            EXPECT_EQ(printedByFirst, 1) << "reported as printed, but not on paper";
        } else if (!firstUncertain && !afterFirst.open) {
            // (A receipt still open on the device waits for the cashier's next Q or Esc.)
            EXPECT_EQ(printedByFirst, 0) << "reported as not printed, but on paper";
        }
        expectAgreement(before, flow);
        if (flow == Flow::whole) {
            EXPECT_EQ(paper().receipts - before.receipts, 1) << "the sale did not end printed once";
        }
        if (::testing::Test::HasFailure()) break;
    }
    // Every cell met its fault.
    EXPECT_GE(faulted, static_cast<int>(commands.size()));
}

std::vector<Matrix> cells() {
    std::vector<Matrix> out;
    for (const char* p : {"classic", "mx"})
        for (Flow f : {Flow::whole, Flow::live, Flow::storno})
            for (const char* k : {"lost", "lostTwice", "garbled", "garbledThrice", "checksum", "late"})
                out.push_back({p, f, k});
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
