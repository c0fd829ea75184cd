// Synchronisation costs against velm-sim, by the size of the head office's catalogue (10,000, 100,000
// and 300,000 items) and of the till's backlog (1,000, 10,000 and 30,000 receipts): the full download
// into the store with the longest wait of a caller and the peak memory against the reply's size, the
// checksum-only pull of a periodic run, a backlog's push with the till's CPU per document and the
// longest wait of a caller, the envelope parsing, and building a receipt's payload. Peak memory is the
// process's: run one size at a time for it, e.g. --benchmark_filter='PullStoreWaitAndMemory/300000'.
//
// BM_PullAgainstFloor sets the till's whole forced pull beside its floor, each in a fresh process of
// this program (started again with --child=...), so peak memory counts from an empty process: the
// child's own peak resident size (VmHWM, read by the child at its end; the rusage of a spawned child
// would carry the parent's peak over the exec). The floor is the same reply parsed by the same JSON
// library into nothing (SAX, no checks) plus a bare prepared insert of the same rows into a table and
// indexes like the store's, in one transaction; its CPU is the sum of the two, measured inside the
// child around each (the reply is fetched and its rows extracted before). The till's CPU is its
// process's user and system time around the pull, the transfer and every call of the pull included.

#include "velm/sync.h"

#include "velm_sim_process.h"

#include "store_probe.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// ---- the pull against its floor

double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// SAX events into nothing.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

std::string fetchCatalogue(const std::string& url) {
    httplib::Client client(url);
    client.set_read_timeout(300, 0);
    auto res = client.Get("/EXECUTE/api/RPC.cash.CashApi.getAllItems?token=demo-token&cash_id=1");
    if (!res || res->status != 200) throw std::runtime_error("the simulator gave no catalogue");
    return std::move(res->body);
}

// The floor in this process: prints "parse_ms insert_ms rows peak_MiB".
int floorChild(const std::string& url, const std::string& dir) {
    const std::string text = fetchCatalogue(url);
    constexpr const char* columns[] = {"id",           "num",       "nm",       "barcode",
                                       "price1",       "price2",    "tax_deal", "quantity_digits",
                                       "max_quantity", "vendor_id", "blocked"};
    std::vector<std::array<nlohmann::json, 11>> rows;
    {
        const auto doc = nlohmann::json::parse(text);
        for (const auto& item : doc.at("data").at("items")) {
            std::array<nlohmann::json, 11> row;
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = item.value(columns[i], nlohmann::json());
            rows.push_back(std::move(row));
        }
    }
    malloc_trim(0);

    const double t0 = cpuMs();
    NullSax sax;
    if (!nlohmann::json::sax_parse(text, &sax)) return 1;
    const double t1 = cpuMs();

    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/floor.db").c_str(), &db) != SQLITE_OK) return 1;
    auto exec = [&](const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
              exec("CREATE TABLE items (id INTEGER PRIMARY KEY, num INTEGER, nm TEXT, barcode TEXT, price1 "
                   "REAL, price2 REAL, tax_deal TEXT, quantity_digits INTEGER, max_quantity REAL, vendor_id "
                   "INTEGER, blocked INTEGER)") &&
              exec("CREATE INDEX items_num ON items (num)") &&
              exec("CREATE INDEX items_barcode ON items (barcode)") && exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT INTO items (id, num, nm, barcode, price1, price2, tax_deal, "
                                  "quantity_digits, max_quantity, vendor_id, blocked) VALUES "
                                  "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  -1, &st, nullptr) == SQLITE_OK;
    for (std::size_t r = 0; ok && r < rows.size(); ++r) {
        for (int i = 0; i < 11; ++i) {
            const auto& v = rows[r][static_cast<std::size_t>(i)];
            if (v.is_number_integer())
                sqlite3_bind_int64(st, i + 1, v.get<std::int64_t>());
            else if (v.is_number())
                sqlite3_bind_double(st, i + 1, v.get<double>());
            else if (v.is_string())
                sqlite3_bind_text(st, i + 1, v.get_ref<const std::string&>().c_str(), -1, SQLITE_STATIC);
            else
                sqlite3_bind_null(st, i + 1);
        }
        ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
    }
    sqlite3_finalize(st);
    ok = ok && exec("COMMIT");
    sqlite3_close(db);
    const double t2 = cpuMs();
    if (!ok) return 1;
    std::printf("%.3f %.3f %zu %.3f\n", t1 - t0, t2 - t1, rows.size(), statusMiB("VmHWM"));
    return 0;
}

// The till's forced pull in this process: prints "cpu_ms items peak_MiB".
int tillChild(const std::string& url, const std::string& dir) {
    auto db = Db::openIn(dir);
    db->setSetting("server", url);
    db->setSetting("token", "demo-token");
    db->setSetting("cash_id", "1");
    ManualLoop loop;
    SyncService sync(*db, loop);
    const double t0 = cpuMs();
    const auto r = sync._pull(true);
    const double t1 = cpuMs();
    std::printf("%.3f %lld %.3f\n", t1 - t0, static_cast<long long>(r.items), statusMiB("VmHWM"));
    return 0;
}

struct ChildRun {
    std::vector<double> numbers; // what the child printed, its peak resident size last
    double peakMiB() const { return numbers.empty() ? 0 : numbers.back(); }
};

// Runs this program again as a child of the given kind, in a fresh temporary folder.
ChildRun runChild(const std::string& kind, const std::string& url) {
    std::mt19937_64 rnd(std::random_device{}());
    const auto dir = std::filesystem::temp_directory_path() / ("velm-bench-child-" + std::to_string(rnd()));
    std::filesystem::create_directories(dir);
    const std::string out = (dir / "out.txt").string();
    std::vector<std::string> args{"velm_bench", "--child=" + kind, url, dir.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ChildRun run;
    if (rc == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::ifstream in(out);
            for (double v; in >> v;)
                run.numbers.push_back(v);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run;
}

// Each side run three times, alternately; the least CPU and the least peak of each side count (the
// machine's other work only ever adds).
void BM_PullAgainstFloor(benchmark::State& state) {
    const auto items = static_cast<std::size_t>(state.range(0));
    const std::string url = sim(items).url();
    const double reply = replyMiB(items);
    double tillCpu = 1e300, tillPeak = 1e300, parse = 1e300, insert = 1e300, floorPeak = 1e300, empty = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const ChildRun e = runChild("empty", url);
            const ChildRun t = runChild("till", url);
            const ChildRun f = runChild("floor", url);
            if (e.numbers.size() != 1 || t.numbers.size() != 3 ||
                static_cast<std::size_t>(t.numbers[1]) != items || f.numbers.size() != 4 ||
                static_cast<std::size_t>(f.numbers[2]) != items) {
                state.SkipWithError("a child process failed");
                return;
            }
            empty = std::min(empty, e.peakMiB());
            tillCpu = std::min(tillCpu, t.numbers[0]);
            tillPeak = std::min(tillPeak, t.peakMiB());
            parse = std::min(parse, f.numbers[0]);
            insert = std::min(insert, f.numbers[1]);
            floorPeak = std::min(floorPeak, f.peakMiB());
        }
    }
    state.counters["reply_MiB"] = reply;
    state.counters["till_cpu_ms"] = tillCpu;
    state.counters["floor_parse_ms"] = parse;
    state.counters["floor_insert_ms"] = insert;
    state.counters["cpu_per_floor"] = tillCpu / (parse + insert);
    state.counters["till_peak_MiB"] = tillPeak;
    state.counters["empty_process_MiB"] = empty;
    state.counters["floor_child_peak_MiB"] = floorPeak;
    state.counters["peak_per_reply"] = tillPeak / reply;
    state.counters["peak_over_empty_per_reply"] = (tillPeak - empty) / reply;
}
BENCHMARK(BM_PullAgainstFloor)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]).rfind("--child=", 0) == 0) {
        const std::string kind = std::string(argv[1]).substr(8);
        if (kind == "empty") {
            std::printf("%.3f\n", statusMiB("VmHWM"));
            return 0;
        }
        if (kind == "floor") return floorChild(argv[2], argv[3]);
        if (kind == "till") return tillChild(argv[2], argv[3]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
