// A cashier's login over 500 cashiers: the keyed digest of the typed code and one index lookup, for the
// last cashier, a wrong code and an empty one; and, for comparison, the same store while its codes are
// still the salted digests of an earlier version (compared one by one until the next cashier pull).
//
//   build/release/bench/login/login_bench

#include "db/db.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

using namespace tavrik;
using nlohmann::json;

namespace {

constexpr int kCashiers = 500;

std::string codeOf(int i) {
    return std::to_string(100000 + i);
}

struct Store {
    std::filesystem::path dir;
    std::unique_ptr<Db> db;
    explicit Store(bool legacy) {
        dir = std::filesystem::temp_directory_path() /
              ("tavrik-login-bench-" + std::to_string(std::random_device{}()));
        db = Db::openIn(dir);
        json list = json::array();
        for (int i = 1; i <= kCashiers; ++i)
            list.push_back({{"id", i}, {"full_name", "Касиер " + std::to_string(i)}, {"section", codeOf(i)}});
        db->replaceCashiers(list);
        if (legacy) {
            sqlite3* raw = nullptr;
            sqlite3_open(db->path().string().c_str(), &raw);
            for (int i = 1; i <= kCashiers; ++i) {
                const std::string sql = "UPDATE cashiers SET section = '" + login_digest::make(codeOf(i)) +
                                        "' WHERE id = " + std::to_string(i);
                sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
            }
            sqlite3_close(raw);
        }
    }
    ~Store() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Store& keyed() {
    static Store s(false);
    return s;
}
Store& legacy() {
    static Store s(true);
    return s;
}

void loginLast(benchmark::State& state) {
    Db& db = *keyed().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.login(codeOf(kCashiers)));
}
BENCHMARK(loginLast)->Unit(benchmark::kMicrosecond);

void loginWrongCode(benchmark::State& state) {
    Db& db = *keyed().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.login("999"));
}
BENCHMARK(loginWrongCode)->Unit(benchmark::kMicrosecond);

void loginLastEarlierVersion(benchmark::State& state) {
    Db& db = *legacy().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.login(codeOf(kCashiers)));
}
BENCHMARK(loginLastEarlierVersion)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
