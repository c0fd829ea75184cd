// Store benchmarks on a generated catalogue and 500 cashiers. The search and the catalogue replacement
// run at 10,000, 100,000 and 300,000 items (the argument), so the growth of their cost shows; the
// replacement also reports the longest wait of another caller of the store while it ran.
//
//   build/release/bench/store/store_bench [--benchmark_filter=...]

#include "catalogue.h"
#include "db/db.h"

#include "store_probe.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace tavrik;
using nlohmann::json;
using tavrik::bench::catalogue;
using tavrik::bench::StoreProbe;
using tavrik::bench::vendors;

namespace {

json cashiers(int n) {
    json list = json::array();
    for (int i = 1; i <= n; ++i)
        list.push_back({{"id", i},
                        {"user", "u" + std::to_string(i)},
                        {"full_name", "Касиер " + std::to_string(i)},
                        {"section", std::to_string(100000 + i)}});
    return list;
}

struct Store {
    std::filesystem::path dir;
    std::unique_ptr<Db> db;
    explicit Store(int items = 100000) {
        dir = std::filesystem::temp_directory_path() /
              ("tavrik-bench-" + std::to_string(std::random_device{}()));
        db = Db::openIn(dir);
        db->replaceItems(catalogue(items), vendors());
        db->replaceCashiers(cashiers(500));
    }
    ~Store() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Store& store(int items = 100000) {
    static std::map<int, std::unique_ptr<Store>> stores;
    auto& s = stores[items];
    if (!s) s = std::make_unique<Store>(items);
    return *s;
}

// The catalogue with every hundredth price changed: what a usual pull brings.
json changedCatalogue(int n, int round) {
    json items = catalogue(n);
    for (std::size_t i = 0; i < items.size(); i += 100)
        items[i]["price1"] = 1.0 + round;
    return items;
}

void BM_FindItemByNumber(benchmark::State& state) {
    Db& db = *store().db;
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.findItem(std::to_string(1 + (i++ * 7919) % 99999)));
}
BENCHMARK(BM_FindItemByNumber);

void BM_FindItemByBarcode(benchmark::State& state) {
    Db& db = *store().db;
    int i = 0;
    for (auto _ : state) {
        const int id = 1 + (i++ * 7919) % 99999;
        benchmark::DoNotOptimize(db.findItem("380" + std::to_string(1000000 + id)));
    }
}
BENCHMARK(BM_FindItemByBarcode);

void BM_SearchItems(benchmark::State& state) {
    Db& db = *store(static_cast<int>(state.range(0))).db;
    db.searchItems("x", false); // the first search builds the cached copy
    const char* queries[] = {"хляб", "кроасан мак", "12", "9999", "ръж", "шоколад", "зз", "х", "1"};
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.searchItems(queries[i++ % std::size(queries)], false));
    state.SetLabel("per query");
}
BENCHMARK(BM_SearchItems)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_SearchItemsFirstAfterReplacement(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Db& db = *store(n).db;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.replaceItems(changedCatalogue(n, ++round), vendors()); // a new copy
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.searchItems("хляб", false));
    }
}
BENCHMARK(BM_SearchItemsFirstAfterReplacement)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Replacing the catalogue by one with every hundredth price changed (the usual pull), and by a wholly new
// one in an empty store (the first pull); the longest wait of another caller of the store meanwhile.
void BM_ReplaceItems(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool fresh = state.range(1) != 0;
    double longest = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Store> own;
        if (fresh) own = std::make_unique<Store>(0);
        Db& db = fresh ? *own->db : *store(n).db;
        const json items = fresh ? catalogue(n) : changedCatalogue(n, ++round);
        const json vs = vendors();
        StoreProbe probe(db);
        state.ResumeTiming();
        db.replaceItems(items, vs);
        state.PauseTiming();
        longest = std::max(longest, probe.stop());
        own.reset();
        state.ResumeTiming();
    }
    state.counters["longest_store_wait_ms"] = longest;
    state.SetLabel(fresh ? "into an empty store" : "1% of the prices changed");
}
BENCHMARK(BM_ReplaceItems)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({300000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({300000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_OpenAndCloseReceipt30Lines(benchmark::State& state) {
    Db& db = *store().db;
    std::vector<SaleLine> lines;
    for (int i = 1; i <= 30; ++i)
        lines.push_back(SaleLine{*db.itemById(i), 1.0 + i % 3, false, false});
    int n = 0;
    for (auto _ : state) {
        const auto id = db.openReceipt(Cashier{1, "Касиер 1"}, lines, 100);
        db.closeReceipt(id, db.now(), "02000001", std::to_string(++n), "DT000001");
    }
    state.SetLabel("two durable commits");
}
BENCHMARK(BM_OpenAndCloseReceipt30Lines)->Unit(benchmark::kMillisecond);

void BM_LoginOver500Cashiers(benchmark::State& state) {
    Db& db = *store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.login("no-such-code")); // every digest is computed
    state.SetLabel("code not found: 500 digests");
}
BENCHMARK(BM_LoginOver500Cashiers)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
