#pragma once
// A caller of the store beside the work a benchmark measures: it asks the store for a setting every
// millisecond, as the cashier's screen would, and keeps the longest wait, which is how long the store
// was held at a stretch.

#include "db/db.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tavrik::bench {

class StoreProbe {
public:
    explicit StoreProbe(Db& db)
        : thread_([this, &db] {
            while (running_) {
                const auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(db.setting("print_mode"));
                const std::chrono::duration<double, std::milli> waited =
                    std::chrono::steady_clock::now() - t0;
                longest_ = std::max(longest_.load(), waited.count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }) {}
    ~StoreProbe() { stop(); }
    StoreProbe(const StoreProbe&) = delete;
    StoreProbe& operator=(const StoreProbe&) = delete;
    // Stops asking; the longest wait in milliseconds.
    double stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

private:
    std::atomic<bool> running_{true};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

} // namespace tavrik::bench
