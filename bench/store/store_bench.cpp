// Store benchmarks on a generated catalogue of 100,000 items and 500 cashiers.
//
//   build/release/bench/store/store_bench [--benchmark_filter=...]

#include "catalogue.h"
#include "db/db.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

using namespace tavrik;
using nlohmann::json;
using tavrik::bench::catalogue;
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
    Store() {
        dir = std::filesystem::temp_directory_path() /
              ("tavrik-bench-" + std::to_string(std::random_device{}()));
        db = Db::openIn(dir);
        db->replaceItems(catalogue(100000), vendors());
        db->replaceCashiers(cashiers(500));
    }
    ~Store() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Store& store() {
    static Store s;
    return s;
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
    Db& db = *store().db;
    db.searchItems("x", false); // the first search builds the cached copy
    const char* queries[] = {"хляб", "кроасан мак", "12", "9999", "ръж", "шоколад", "зз"};
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.searchItems(queries[i++ % std::size(queries)], false));
    state.SetLabel("per query, 100000 items");
}
BENCHMARK(BM_SearchItems)->Unit(benchmark::kMillisecond);

void BM_SearchItemsFirstAfterReplacement(benchmark::State& state) {
    Db& db = *store().db;
    for (auto _ : state) {
        state.PauseTiming();
        db.replaceItems(catalogue(100000), vendors()); // invalidates the cached copy
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.searchItems("хляб", false));
    }
}
BENCHMARK(BM_SearchItemsFirstAfterReplacement)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReplaceItems(benchmark::State& state) {
    Db& db = *store().db;
    const json items = catalogue(100000);
    const json vs = vendors();
    for (auto _ : state)
        db.replaceItems(items, vs);
    state.SetLabel("100000 items");
}
BENCHMARK(BM_ReplaceItems)->Unit(benchmark::kMillisecond)->Iterations(3);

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
