// The cost of the fiscal service per job: a 30-line receipt printed through FiscalService (queue,
// worker thread, result handed back through the loop) against the same commands sent straight through
// a device object on the calling thread. Both talk to fiscal-sim over TCP loopback with no device
// delays, so the difference is the service's own overhead.
//
// The back office's device work end to end through the service: a reversal of a 30-line receipt (from
// the cashier's Q or R until the reversal is closed and the receipt annulled in the store) and a Z
// report (printed, its totals stored for the head office), each with no device delays (the till's own
// time) and at the simulator's real speed (line 40 ms, close 1.5 s, Z report 30 s).
//
// From a fault to the cashier's message, in real device seconds, for every kind of device operation: the
// answer of a Z or X report, a service sum, a slip's opening or a payment lost twice, a close lost once, a
// paid receipt whose close the device refuses, a device busy without end (BM_FaultToMessage; the longest
// takes the busy cap of two minutes).
//
//   fiscal_bench [--benchmark_min_time=2]

#include "base/loop.h"
#include "db/db.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/fiscal_service.h"
#include "fiscal/link.h"
#include "sim_process.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>

namespace {

using namespace tavrik;

const char* protocolOf(const benchmark::State& state) {
    return state.range(0) == 0 ? "classic" : "mx";
}

// One simulator per protocol for the whole run.
sim::FiscalSim& simFor(const std::string& protocol) {
    static std::map<std::string, std::unique_ptr<sim::FiscalSim>> sims;
    auto& s = sims[protocol];
    if (!s) {
        const char* env = std::getenv("TAVRIK_FISCAL_SIM_BIN");
        s = std::make_unique<sim::FiscalSim>(
            std::vector<std::string>{"--protocol", protocol, "--time-scale", "0", "--quiet"}, false,
            env && *env ? env : FISCAL_SIM_BIN);
    }
    return *s;
}

// A store in a folder of its own, set up for the simulator, with one open receipt to print again and
// again.
struct Till {
    explicit Till(const std::string& protocol) {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("fiscal-bench-" + std::to_string(rd()));
        db = Db::openIn(dir);
        db->setSettings({{"fiscal_port", simFor(protocol).linkSpec()},
                         {"fiscal_protocol", protocol},
                         {"fiscal_serial", "DT512345"},
                         {"fiscal_fm", "02512345"}});
        for (int i = 0; i < 30; ++i) {
            SaleLine l;
            l.item.id = i + 1;
            l.item.nm = "Артикул " + std::to_string(i + 1);
            l.item.price1 = 0.5 + i * 0.25;
            l.item.taxDeal = i % 3 == 0 ? "А" : "Б";
            l.qty = i % 4 == 0 ? 1.250 : 1;
            lines.push_back(l);
            paid += l.sum();
        }
        receiptId = db->openReceipt(Cashier{1, "Бенчмарк"}, lines, paid);
    }
    ~Till() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<Db> db;
    std::vector<SaleLine> lines;
    double paid = 0;
    std::int64_t receiptId = 0;
};

void BM_PrintReceipt30_Service(benchmark::State& state) {
    Till till(protocolOf(state));
    ManualLoop loop;
    FiscalService service(*till.db, loop);
    for (auto _ : state) {
        // A receipt that came out is never printed again: every sale is a store receipt of its own.
        const auto id = till.db->openReceipt(Cashier{1, "Бенчмарк"}, till.lines, till.paid);
        const auto r =
            waitFor(loop, service.printReceipt(id, till.lines, till.paid), std::chrono::seconds(30));
        if (!r || !r->ok()) {
            state.SkipWithError(r ? r->errorText().c_str() : "no result");
            break;
        }
        benchmark::DoNotOptimize(r->value().num);
    }
}

// The commands printReceipt sends, in the same order, with the same store write, without the service.
void BM_PrintReceipt30_Direct(benchmark::State& state) {
    const std::string protocol = protocolOf(state);
    Till till(protocol);
    auto link = FiscalLink::parse(simFor(protocol).linkSpec(), 115200);
    std::unique_ptr<FiscalDevice> device;
    if (protocol == "mx")
        device = std::make_unique<DatecsMx>(std::move(link));
    else
        device = std::make_unique<DatecsClassic>(std::move(link));
    for (auto _ : state) {
        try {
            if (device->hasOpenReceipt()) device->cancelReceipt();
            till.db->setReceiptBefore(till.receiptId, device->lastReceiptNumber());
            device->openReceipt("1", protocol == "mx" ? "2957" : "4718");
            for (const SaleLine& l : till.lines)
                device->sale(l.item.nm, l.item.taxDeal, l.price(), l.qty);
            device->payCash(till.paid);
            const std::string num = device->closeReceipt();
            const auto date = device->dateTime();
            benchmark::DoNotOptimize(num);
            benchmark::DoNotOptimize(date);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// The queue alone: a job that reads the last receipt (its number and the device clock), through the
// service and straight.
void BM_OneCommand_Service(benchmark::State& state) {
    Till till(protocolOf(state));
    ManualLoop loop;
    FiscalService service(*till.db, loop);
    for (auto _ : state) {
        const auto r = waitFor(loop, service.lastReceipt(), std::chrono::seconds(30));
        if (!r || !r->ok()) {
            state.SkipWithError(r ? r->errorText().c_str() : "no result");
            break;
        }
    }
}

void BM_OneCommand_Direct(benchmark::State& state) {
    const std::string protocol = protocolOf(state);
    auto link = FiscalLink::parse(simFor(protocol).linkSpec(), 115200);
    std::unique_ptr<FiscalDevice> device;
    if (protocol == "mx")
        device = std::make_unique<DatecsMx>(std::move(link));
    else
        device = std::make_unique<DatecsClassic>(std::move(link));
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->lastReceiptNumber());
        benchmark::DoNotOptimize(device->dateTime());
    }
}

// From a lost answer to the cashier's message, in real device seconds: the payment's answer is lost once
// (the device layer asks again with the same number and gets it), or lost on the re-ask too (the service
// then reads the device's state and settles the receipt). A simulator of its own, at real speed.
void BM_LostPaymentAnswerToMessage(benchmark::State& state) {
    const std::string protocol = state.range(0) ? "mx" : "classic";
    const int losses = static_cast<int>(state.range(1));
    const char* env = std::getenv("TAVRIK_FISCAL_SIM_BIN");
    sim::FiscalSim sim(std::vector<std::string>{"--protocol", protocol, "--time-scale", "0", "--quiet"},
                       false, env && *env ? env : FISCAL_SIM_BIN);
    Till till(protocol);
    till.db->setSetting("fiscal_port", sim.linkSpec());
    ManualLoop loop;
    FiscalService service(*till.db, loop);
    for (auto _ : state) {
        sim.fault({{"type", "silence"}, {"cmd", 53}, {"execute", true}, {"count", losses}});
        const auto id = till.db->openReceipt(Cashier{1, "Бенчмарк"}, till.lines, till.paid);
        const auto r =
            waitFor(loop, service.printReceipt(id, till.lines, till.paid), std::chrono::seconds(200));
        if (!r || !r->ok()) {
            state.SkipWithError(r ? r->errorText().c_str() : "no result");
            break;
        }
    }
}

// A till with a simulator of its own at the given speed (0: no device delays, 1: a real device's).
struct SimTill {
    SimTill(const std::string& protocol, int scale)
        : till(protocol) {
        const char* env = std::getenv("TAVRIK_FISCAL_SIM_BIN");
        sim =
            std::make_unique<sim::FiscalSim>(std::vector<std::string>{"--protocol", protocol, "--time-scale",
                                                                      std::to_string(scale), "--quiet"},
                                             false, env && *env ? env : FISCAL_SIM_BIN);
        till.db->setSetting("fiscal_port", sim->linkSpec());
        service = std::make_unique<FiscalService>(*till.db, loop);
    }
    // The result of a job, or the reason it has none, as the benchmark's error.
    template <typename T> std::optional<T> await(benchmark::State& state, const Future<T>& future) {
        const auto r = waitFor(loop, future, std::chrono::seconds(120));
        if (r && r->ok()) return r->value();
        state.SkipWithError(r ? r->errorText().c_str() : "no result");
        return std::nullopt;
    }
    // A receipt sold and printed; its store id.
    std::optional<std::int64_t> sell(benchmark::State& state) {
        const auto id = till.db->openReceipt(Cashier{1, "Бенчмарк"}, till.lines, till.paid);
        if (!await(state, service->printReceipt(id, till.lines, till.paid))) return std::nullopt;
        return id;
    }
    Till till;
    std::unique_ptr<sim::FiscalSim> sim;
    ManualLoop loop;
    std::unique_ptr<FiscalService> service;
    std::int64_t liveId = 0;
};

void BM_Reversal30(benchmark::State& state) {
    SimTill t(state.range(0) ? "mx" : "classic", static_cast<int>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        const auto id = t.sell(state);
        if (!id) break;
        const auto receipt = t.till.db->receipt(*id);
        const Rows rows = t.till.db->receiptRows(*id);
        state.ResumeTiming();
        if (!t.await(state, t.service->storno(*receipt, rows, 1))) break;
        if (toInt(field(*t.till.db->receipt(*id), "is_annul")) == 0) {
            state.SkipWithError("the receipt was not annulled");
            break;
        }
    }
}

void BM_ZReport(benchmark::State& state) {
    SimTill t(state.range(0) ? "mx" : "classic", static_cast<int>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        // A day with a few receipts on it.
        for (int i = 0; i < 3; ++i)
            t.sell(state);
        const auto stored = t.till.db->unsentReports().size();
        state.ResumeTiming();
        const auto z = t.await(state, t.service->report(true, 1));
        if (!z) break;
        if (z->storeError || t.till.db->unsentReports().size() != stored + 1) {
            state.SkipWithError("the report was not stored");
            break;
        }
    }
}

// The faults of BM_FaultToMessage: a name for the report, the faults, the operation.
struct FaultCase {
    const char* name;
    std::vector<nlohmann::json> faults;
    std::function<bool(SimTill&, benchmark::State&)> run; // false: the benchmark failed
};

const std::vector<FaultCase>& faultCases() {
    using J = nlohmann::json;
    static const std::vector<FaultCase> cases = {
        {"z_report_answer_lost_twice",
         {J{{"type", "silence"}, {"cmd", 69}, {"execute", true}, {"count", 2}}},
         [](SimTill& t, benchmark::State& s) {
             const auto z = t.await(s, t.service->report(true, 1));
             return z && !z->storeError;
         }},
        {"x_report_answer_lost_twice",
         {J{{"type", "silence"}, {"cmd", 69}, {"execute", true}, {"count", 2}}},
         [](SimTill& t, benchmark::State& s) { return t.await(s, t.service->report(false, 1)).has_value(); }},
        {"service_sum_answer_lost_twice",
         {J{{"type", "silence"}, {"cmd", 70}, {"skip", 1}, {"execute", true}, {"count", 2}}},
         [](SimTill& t, benchmark::State& s) {
             return t.await(s, t.service->serviceSum(20, 1)).has_value();
         }},
        {"slip_opening_answer_lost_twice",
         {J{{"type", "silence"}, {"cmd", 38}, {"execute", true}, {"count", 2}}},
         [](SimTill& t, benchmark::State& s) {
             return t.await(s, t.service->printLines({"ред", "---", "ред"})).has_value();
         }},
        {"payment_answer_lost_twice",
         {J{{"type", "silence"}, {"cmd", 53}, {"execute", true}, {"count", 2}}},
         [](SimTill& t, benchmark::State& s) { return t.sell(s).has_value(); }},
        {"close_answer_lost_once",
         {J{{"type", "silence"}, {"cmd", 56}, {"execute", true}}},
         [](SimTill& t, benchmark::State& s) { return t.sell(s).has_value(); }},
        {"paid_close_refused_line_by_line",
         {},
         [](SimTill& t, benchmark::State& s) {
             // Opened and sold before the timing starts; the close is refused for want of paper.
             const auto r = waitFor(t.loop, t.service->liveClose(t.liveId, t.till.paid, t.till.paid),
                                    std::chrono::seconds(200));
             if (!r || r->ok() || !r->template isA<FiscalPaidOpen>()) {
                 s.SkipWithError(r ? ("not told as paid and open: " + r->errorText()).c_str() : "no result");
                 return false;
             }
             return true;
         }},
        {"busy_without_end",
         {J{{"type", "syn"}, {"cmd", 53}, {"forever", true}}},
         [](SimTill& t, benchmark::State& s) {
             const auto id = t.till.db->openReceipt(Cashier{1, "Бенчмарк"}, t.till.lines, t.till.paid);
             const auto r = waitFor(t.loop, t.service->printReceipt(id, t.till.lines, t.till.paid),
                                    std::chrono::seconds(400));
             if (!r || r->ok() || !r->template isA<FiscalUncertain>()) {
                 s.SkipWithError(r ? ("not told as unknown: " + r->errorText()).c_str() : "no result");
                 return false;
             }
             return true;
         }},
    };
    return cases;
}

void BM_FaultToMessage(benchmark::State& state) {
    const FaultCase& c = faultCases()[static_cast<std::size_t>(state.range(1))];
    state.SetLabel(c.name);
    SimTill t(state.range(0) ? "mx" : "classic", 0);
    for (auto _ : state) {
        state.PauseTiming();
        t.sim->post("/faults/clear");
        if (!t.sell(state)) break;
        if (std::string(c.name) == "paid_close_refused_line_by_line") {
            t.liveId = t.till.db->openReceipt(Cashier{1, "Бенчмарк"}, {}, 0);
            t.await(state, t.service->liveOpen(t.liveId));
            for (const SaleLine& l : t.till.lines)
                t.await(state, t.service->liveSale(l));
            // The payment goes in; then the paper runs out.
            if (state.range(0))
                t.sim->fault({{"type", "error"}, {"cmd", 56}, {"code", -103002}});
            else
                t.sim->fault({{"type", "error"}, {"cmd", 56}, {"status", "paper_out"}});
        }
        for (const auto& f : c.faults)
            t.sim->fault(f);
        state.ResumeTiming();
        if (!c.run(t, state)) break;
        state.PauseTiming();
        t.sim->post("/faults/clear");
        t.await(state, t.service->settlePending());
        if (t.liveId) t.await(state, t.service->cancelOpen(t.liveId));
        t.liveId = 0;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Reversal30)
    ->ArgNames({"mx", "real_speed"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ZReport)
    ->ArgNames({"mx", "real_speed"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LostPaymentAnswerToMessage)
    ->ArgNames({"mx", "losses"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FaultToMessage)
    ->ArgNames({"mx", "fault"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PrintReceipt30_Service)
    ->ArgName("mx")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PrintReceipt30_Direct)
    ->ArgName("mx")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OneCommand_Service)->ArgName("mx")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneCommand_Direct)->ArgName("mx")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
