// Synchronisation costs with a large head-office catalogue (100,000 items from velm-sim):
// the full download into the store, the checksum-only pull of a periodic run, the envelope parsing,
// and building a receipt's payload.

#include "velm/sync.h"

#include "velm_sim_process.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include <sys/resource.h>

namespace {

using namespace tavrik;

constexpr std::size_t kItems = 100000;

velmsim::SimProcess& sim() {
    static velmsim::SimProcess process({"--items", std::to_string(kItems)}, [] {
        const char* env = std::getenv("TAVRIK_VELM_SIM_BIN");
        return std::string(env && *env ? env : VELM_SIM_DEFAULT_BIN);
    }());
    return process;
}

// A store in a fresh temporary folder, set up for the simulator.
struct Store {
    Store() {
        std::mt19937_64 rnd(std::random_device{}());
        dir = std::filesystem::temp_directory_path() / ("velm-bench-" + std::to_string(rnd()));
        std::filesystem::create_directories(dir);
        db = Db::openIn(dir);
        db->setSetting("server", sim().url());
        db->setSetting("token", "demo-token");
        db->setSetting("cash_id", "1");
    }
    ~Store() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<Db> db;
};

void BM_PullFullCatalogue(benchmark::State& state) {
    Store store;
    ManualLoop loop;
    SyncService sync(*store.db, loop);
    for (auto _ : state) {
        auto r = sync._pull(true);
        if (r.items != static_cast<std::int64_t>(kItems)) state.SkipWithError("catalogue incomplete");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
}
BENCHMARK(BM_PullFullCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same full pull, watched from a second thread that keeps asking the store for a setting, as the
// cashier's screen would: the longest of those waits is how long the store was held by the pull.
void BM_PullStoreWaitAndMemory(benchmark::State& state) {
    Store store;
    ManualLoop loop;
    SyncService sync(*store.db, loop);
    double longestWaitMs = 0;
    for (auto _ : state) {
        std::atomic<bool> running{true};
        std::thread probe([&] {
            while (running) {
                const auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(store.db->setting("print_mode"));
                const std::chrono::duration<double, std::milli> waited =
                    std::chrono::steady_clock::now() - t0;
                longestWaitMs = std::max(longestWaitMs, waited.count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        sync._pull(true);
        running = false;
        probe.join();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["longest_store_wait_ms"] = longestWaitMs;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PullStoreWaitAndMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A backlog of 10,000 closed receipts (5 lines each) sent in one push. The till's own time per document
// is this process's CPU time (the head office runs in its own process).
void BM_PushBacklog(benchmark::State& state) {
    constexpr int kReceipts = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        Store store;
        Item item;
        item.id = 1;
        item.num = 101;
        item.nm = "Хляб бял 500 г";
        item.price1 = 1.2;
        item.barcode = "3800000000101";
        const std::vector<SaleLine> lines(5, SaleLine{item, 2, false, false});
        store.db->transaction([&] {
            for (int i = 1; i <= kReceipts; ++i) {
                const auto id = store.db->openReceipt(Cashier{1, "Мария"}, lines, 20);
                store.db->closeReceipt(id, std::string("2026-12-15 10:00:00"), "02512345",
                                       std::to_string(1000000 + i), "DT512345");
            }
        });
        ManualLoop loop;
        SyncService sync(*store.db, loop);
        const std::clock_t cpu0 = std::clock();
        state.ResumeTiming();
        const auto r = sync._push();
        state.PauseTiming();
        const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        if (r.sent != kReceipts) state.SkipWithError("not every receipt was accepted");
        state.counters["till_cpu_ms_per_doc"] = cpuMs / kReceipts;
        state.counters["docs_per_s"] = benchmark::Counter(kReceipts, benchmark::Counter::kIsRate);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PushBacklog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PullUnchanged(benchmark::State& state) {
    Store store;
    ManualLoop loop;
    SyncService sync(*store.db, loop);
    sync._pull(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(sync._pull(false));
}
BENCHMARK(BM_PullUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnwrapCatalogue(benchmark::State& state) {
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < kItems; ++i)
        items.push_back({{"id", i},
                         {"num", i},
                         {"nm", "Хляб пълнозърнест №" + std::to_string(i)},
                         {"barcode", std::to_string(3800000000000 + i)},
                         {"price1", 1.25},
                         {"price2", 0.0},
                         {"tax_deal", "Б"},
                         {"quantity_digits", 0},
                         {"max_quantity", 200.0},
                         {"vendor_id", 1},
                         {"blocked", 0}});
    const std::string body = nlohmann::json{{"status", "ok"}, {"data", {{"items", items}}}}.dump();
    VelmApi api("http://h", "t");
    for (auto _ : state)
        benchmark::DoNotOptimize(api._unwrap(200, body));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_UnwrapCatalogue)->Unit(benchmark::kMillisecond);

void BM_RetailPayload(benchmark::State& state) {
    Record receipt{{{"id", std::int64_t{1}},
                    {"cashier_id", std::int64_t{3}},
                    {"created_at", std::string("2025-03-07T09:05:03")},
                    {"fiscal_num", std::string("0000042")},
                    {"fiscal_serial", std::string("DT123456")},
                    {"user", std::string("mivanova")}},
                   {}};
    for (int i = 0; i < 30; ++i)
        receipt.rows.push_back({{"num", std::int64_t{100 + i}},
                                {"barcode", std::to_string(3800000000000 + i)},
                                {"qty", 1.0 + i * 0.25},
                                {"price", 0.5 + i * 0.37},
                                {"tax_deal", std::string(i % 5 ? "Б" : "А")}});
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncService::retailPayload(receipt, "1").dump());
}
BENCHMARK(BM_RetailPayload);

} // namespace

BENCHMARK_MAIN();
