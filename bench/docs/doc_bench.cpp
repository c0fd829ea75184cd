// Stock documents without a screen: saving a 300-line document again (its lines replaced, as every Q
// does) in a store holding 100,000 items, and a two-copy waste slip of 30 lines printed through the
// fiscal service on fiscal-sim (no device delays, so the figure is the till's own work and the wire).
//
//   doc_bench [--benchmark_filter=...]

#include "base/loop.h"
#include "catalogue.h"
#include "db/db.h"
#include "docs/slips.h"
#include "fiscal/fiscal_service.h"
#include "sim_process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

namespace {

using namespace tavrik;

struct Store {
    explicit Store(int items) {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("doc-bench-" + std::to_string(rd()));
        db = Db::openIn(dir);
        db->replaceItems(bench::catalogue(items), nlohmann::json::array());
    }
    ~Store() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::vector<DocLine> lines(int n) {
        std::vector<DocLine> out;
        for (int i = 1; i <= n; ++i)
            out.push_back(DocLine::fromItem(*db->itemById(i * 97 + 1), 1 + i % 7));
        return out;
    }
    std::filesystem::path dir;
    std::unique_ptr<Db> db;
};

void BM_SaveDoc300(benchmark::State& state) {
    Store store(100000);
    const auto lines = store.lines(300);
    const auto id = store.db->saveDoc(DocKind::revision, "2026-12-15", 1, lines, "0029", std::nullopt, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.db->saveDoc(DocKind::revision, "2026-12-15", 1, lines, "0029", id, 0));
}
BENCHMARK(BM_SaveDoc300)->Unit(benchmark::kMillisecond);

void BM_WasteSlipTwoCopies(benchmark::State& state) {
    const std::string protocol = state.range(0) == 0 ? "classic" : "mx";
    const char* env = std::getenv("TAVRIK_FISCAL_SIM_BIN");
    sim::FiscalSim sim(std::vector<std::string>{"--protocol", protocol, "--time-scale", "0", "--quiet"},
                       false, env && *env ? env : FISCAL_SIM_BIN);
    Store store(1000);
    store.db->setSettings({{"fiscal_port", sim.linkSpec()}, {"fiscal_protocol", protocol}});
    ManualLoop loop;
    FiscalService service(*store.db, loop);
    const auto slip = wastePrint(DocKind::waste, "100042", "2026-12-15", store.lines(30), "Мария Петрова",
                                 service.textWidth());
    for (auto _ : state) {
        const auto r = waitFor(loop, service.printLines(slip, 2), std::chrono::seconds(30));
        if (!r || !r->ok()) {
            state.SkipWithError(r ? r->errorText().c_str() : "no result");
            break;
        }
    }
}
BENCHMARK(BM_WasteSlipTwoCopies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
