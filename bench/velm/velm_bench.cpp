// Synchronisation costs against velm-sim, by the size of the head office's catalogue (10,000, 100,000
// and 300,000 items) and of the till's backlog (1,000, 10,000 and 30,000 receipts): the full download
// into the store with the longest wait of a caller and the peak memory against the reply's size, the
// checksum-only pull of a periodic run, a backlog's push with the till's CPU per document and the
// longest wait of a caller, the envelope parsing, and building a receipt's payload. Peak memory is the
// process's: run one size at a time for it, e.g. --benchmark_filter='PullStoreWaitAndMemory/300000'.

#include "velm/sync.h"

#include "velm_sim_process.h"

#include "store_probe.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>

namespace {

using namespace tavrik;
using bench::StoreProbe;

constexpr std::size_t kItems = 100000;

std::string simBinary() {
    const char* env = std::getenv("TAVRIK_VELM_SIM_BIN");
    return std::string(env && *env ? env : VELM_SIM_DEFAULT_BIN);
}

// One simulator per catalogue size, started when first needed.
velmsim::SimProcess& sim(std::size_t items = kItems) {
    static std::map<std::size_t, std::unique_ptr<velmsim::SimProcess>> processes;
    auto& p = processes[items];
    if (!p)
        p = std::make_unique<velmsim::SimProcess>(std::vector<std::string>{"--items", std::to_string(items)},
                                                  simBinary());
    return *p;
}

// The size of the catalogue's reply as it travels.
double replyMiB(std::size_t items) {
    httplib::Client client(sim(items).url());
    client.set_read_timeout(120, 0);
    auto res = client.Get("/EXECUTE/api/RPC.cash.CashApi.getAllItems?token=demo-token&cash_id=1");
    return res ? static_cast<double>(res->body.size()) / (1024.0 * 1024.0) : 0.0;
}

// A line of /proc/self/status in MiB: "VmRSS" now, "VmHWM" the peak since the last resetPeak().
double statusMiB(const std::string& key = "VmRSS") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

double rssMiB() {
    return statusMiB();
}

// Starts the peak over (Linux): what came before, such as fetching the reply to learn its size, does
// not count. False where the peak cannot be reset; the peak since the start is then reported.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// A store in a fresh temporary folder, set up for the simulator.
struct Store {
    explicit Store(std::size_t items = kItems) {
        std::mt19937_64 rnd(std::random_device{}());
        dir = std::filesystem::temp_directory_path() / ("velm-bench-" + std::to_string(rnd()));
        std::filesystem::create_directories(dir);
        db = Db::openIn(dir);
        db->setSetting("server", sim(items).url());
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
    const auto items = static_cast<std::size_t>(state.range(0));
    Store store(items);
    ManualLoop loop;
    SyncService sync(*store.db, loop);
    for (auto _ : state) {
        auto r = sync._pull(true);
        if (r.items != static_cast<std::int64_t>(items)) state.SkipWithError("catalogue incomplete");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items));
}
BENCHMARK(BM_PullFullCatalogue)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A forced pull (the first into an empty store, then one over the catalogue already there), watched by
// a caller of the store; the peak memory of the process against the size of the reply: over the start,
// and for the second pull over what the till held just before it with the catalogue in place (its
// search copy is the catalogue's standing cost, not the pull's).
void BM_PullStoreWaitAndMemory(benchmark::State& state) {
    const auto items = static_cast<std::size_t>(state.range(0));
    const double reply = replyMiB(items);
    Store store(items);
    ManualLoop loop;
    SyncService sync(*store.db, loop);
    const bool peakReset = resetPeak();
    const double before = rssMiB();
    double firstWait = 0, againWait = 0, firstMs = 0, againMs = 0, held = 0, againPeak = 0, peak = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            if (round == 1 && peakReset) {
                // What the till holds with a catalogue in place (its search copy among it), the memory
                // the first pull freed handed back first so that it does not count as held.
                peak = statusMiB("VmHWM");
                malloc_trim(0);
                held = rssMiB();
                resetPeak();
            }
            StoreProbe probe(*store.db);
            const auto t0 = std::chrono::steady_clock::now();
            sync._pull(true);
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
            (round == 0 ? firstWait : againWait) = probe.stop();
            (round == 0 ? firstMs : againMs) = took.count();
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (peakReset) {
        againPeak = statusMiB("VmHWM");
        peak = std::max(peak, againPeak);
    } else {
        peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    state.counters["reply_MiB"] = reply;
    state.counters["first_wall_ms"] = firstMs;
    state.counters["again_wall_ms"] = againMs;
    state.counters["first_longest_wait_ms"] = firstWait;
    state.counters["again_longest_wait_ms"] = againWait;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["peak_over_start_per_reply"] = reply > 0 ? (peak - before) / reply : 0;
    if (peakReset && reply > 0) state.counters["again_peak_over_held_per_reply"] = (againPeak - held) / reply;
}
BENCHMARK(BM_PullStoreWaitAndMemory)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A backlog of closed receipts (5 lines each) sent in one push. The till's own time per document is this
// process's CPU time (the head office runs in its own process); a caller of the store keeps asking it
// meanwhile.
void BM_PushBacklog(benchmark::State& state) {
    const int receipts = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Store store(10000);
        Item item;
        item.id = 1;
        item.num = 101;
        item.nm = "Хляб бял 500 г";
        item.price1 = 1.2;
        item.barcode = "3800000000101";
        const std::vector<SaleLine> lines(5, SaleLine{item, 2, false, false});
        store.db->transaction([&] {
            for (int i = 1; i <= receipts; ++i) {
                const auto id = store.db->openReceipt(Cashier{1, "Мария"}, lines, 20);
                store.db->closeReceipt(id, std::string("2026-12-15 10:00:00"), "02512345",
                                       std::to_string(1000000 + static_cast<int>(state.range(0)) * 10 + i),
                                       "DT512345");
            }
        });
        ManualLoop loop;
        SyncService sync(*store.db, loop);
        StoreProbe probe(*store.db);
        const std::clock_t cpu0 = std::clock();
        state.ResumeTiming();
        const auto r = sync._push();
        state.PauseTiming();
        const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        state.counters["longest_store_wait_ms"] = probe.stop();
        if (r.sent != receipts) state.SkipWithError("not every receipt was accepted");
        // The probe's own calls are a small part of the process's CPU time.
        state.counters["till_cpu_ms_per_doc"] = cpuMs / receipts;
        state.counters["docs_per_s"] = benchmark::Counter(receipts, benchmark::Counter::kIsRate);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PushBacklog)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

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
