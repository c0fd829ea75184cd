// shop-sim: runs simulated shop days against fiscal-sim with seeded faults and checks the invariants
// after every step. See the README's "The shop simulator".
//
//   shop-sim --seed N [--protocol classic|mx] [--days D] [--steps S] [--fault-rate F] [--kill-rate F]
//            [--store-rate F] [--velm-rate F] [--clock-rate F] [--pull-rate F] [--plant NAME]
//            [--skip N,N,...] [--stop-after N] [--shrink] [--real-time] [--verbose]
//   shop-sim --soak SECONDS [--seed FIRST]     seeds FIRST, FIRST+1, ... in both protocols, then a rate
//   report

#include "shop_sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Returns 2 so that callers can end with `return usage()`. Exit code 2 means a bad command line or
// an exception, 1 a broken invariant, 0 that every invariant held.
int usage() {
    std::cerr
        << "usage: shop-sim --seed N [--protocol classic|mx] [--days D] [--steps S] [--fault-rate F]\n"
           "                [--kill-rate F] [--store-rate F] [--velm-rate F] [--clock-rate F]\n"
           "                [--pull-rate F] [--plant NAME] [--skip N,N,...] [--stop-after N] [--shrink]\n"
           "                [--real-time] [--verbose]\n"
           "       shop-sim --soak SECONDS [--seed FIRST]\n";
    return 2;
}

// `f` may be one run's figures or a soak's sum, so the number of runs comes separately.
void report(const tavrik::shop::Figures& f, std::int64_t runs) {
    std::printf(
        "runs %lld, steps %lld, receipts %lld, reversals %lld, Z reports %lld, invariants checked %lld\n",
        static_cast<long long>(runs), static_cast<long long>(f.steps), static_cast<long long>(f.receipts),
        static_cast<long long>(f.reversals), static_cast<long long>(f.zReports),
        static_cast<long long>(f.invariants));
    // In a soak the wall time is the sum of the runs' own times. A zero time prints a rate of 0
    // instead of dividing by it.
    std::printf("CPU %.2f s (this process: the till, and the printer unless on real time), wall %.2f s: %.1f "
                "receipts per CPU-second, "
                "%.1f per wall second\n",
                f.cpuSeconds, f.wallSeconds,
                f.cpuSeconds > 0 ? static_cast<double>(f.receipts) / f.cpuSeconds : 0,
                f.wallSeconds > 0 ? static_cast<double>(f.receipts) / f.wallSeconds : 0);
    // Device and disk faults are counted only when they took effect, not when armed; clock jumps,
    // pulls and head-office outages count as soon as they are applied.
    std::printf("faults that met their command:");
    for (const auto& [kind, n] : f.faults)
        std::printf(" %s %lld", kind.c_str(), static_cast<long long>(n));
    std::printf("\n");
}

// Fault kinds are merged by name: a kind not yet in `sum` starts at 0, so runs may have met
// different ones.
void add(tavrik::shop::Figures& sum, const tavrik::shop::Figures& f) {
    sum.steps += f.steps;
    sum.receipts += f.receipts;
    sum.reversals += f.reversals;
    sum.zReports += f.zReports;
    sum.invariants += f.invariants;
    sum.cpuSeconds += f.cpuSeconds;
    sum.wallSeconds += f.wallSeconds;
    for (const auto& [kind, n] : f.faults)
        sum.faults[kind] += n;
}

} // namespace

int main(int argc, char** argv) {
    tavrik::shop::Options o;
    double soak = 0;
    bool seeded = false;
    bool protocolGiven = false;
    bool shrink = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the option's value and moves `i` onto it, so the loop's own step passes it: for
        // `--days 3` at i = 1 it returns argv[2] and leaves i = 2. A missing value throws to the
        // catch below.
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        // Also catches what std::stoi, std::stod and std::stoull throw on text that is no number
        // or is out of range.
        try {
            if (a == "--seed") {
                o.seed = std::stoull(next());
                seeded = true;
            } else if (a == "--protocol") {
                o.protocol = next();
                protocolGiven = true;
            } else if (a == "--days") {
                o.days = std::stoi(next());
            } else if (a == "--steps") {
                o.steps = std::stoi(next());
            } else if (a == "--fault-rate") {
                o.faultRate = std::stod(next());
            } else if (a == "--kill-rate") {
                o.killRate = std::stod(next());
            } else if (a == "--store-rate") {
                o.storeRate = std::stod(next());
            } else if (a == "--velm-rate") {
                o.velmRate = std::stod(next());
            } else if (a == "--clock-rate") {
                o.clockRate = std::stod(next());
            } else if (a == "--pull-rate") {
                o.pullRate = std::stod(next());
            } else if (a == "--skip") {
                // `3,7` leaves out steps 3 and 7. Skipped steps are still drawn and counted, so
                // the later ones keep their numbers; the Z report that closes a day is not
                // skipped.
                std::stringstream list(next());
                for (std::string n; std::getline(list, n, ',');)
                    o.skip.insert(std::stoi(n));
            } else if (a == "--stop-after") {
                o.stopAfter = std::stoi(next());
            } else if (a == "--shrink") {
                shrink = true;
            } else if (a == "--plant") {
                // The name is not checked here: run() throws on an unknown one, which ends in exit
                // code 2.
                o.plant = next();
            } else if (a == "--soak") {
                soak = std::stod(next());
            } else if (a == "--real-time") {
                o.realTime = true;
            } else if (a == "--verbose") {
                o.verbose = true;
            } else {
                return usage();
            }
        } catch (const std::exception& e) {
            std::cerr << "shop-sim: " << e.what() << "\n";
            return usage();
        }
    }
    // A single run needs an explicit seed; a soak can start from the default one.
    if (!seeded && soak <= 0) return usage();
    try {
        if (soak <= 0) {
            const auto out = tavrik::shop::run(o);
            report(out.figures, 1);
            if (out.failure) {
                std::printf("FAILED: %s\n", tavrik::shop::failureText(o, *out.failure).c_str());
                if (shrink) {
                    std::printf("shrinking (each try is a run)...\n");
                    // Flushed because each try takes a whole run, and buffered output would hide
                    // the progress.
                    std::fflush(stdout);
                    // Keeps a shorter schedule only if it breaks the same invariant; if the
                    // failure does not recur, the options come back unchanged.
                    const auto shorter = tavrik::shop::shrink(o, *out.failure, [](const std::string& s) {
                        std::printf("  %s\n", s.c_str());
                        std::fflush(stdout);
                    });
                    std::printf("shortest found: %s\n", tavrik::shop::replayCommand(shorter).c_str());
                }
                return 1;
            }
            std::printf("seed %llu (%s): every invariant held\n", static_cast<unsigned long long>(o.seed),
                        o.protocol.c_str());
            return 0;
        }
        // Soak: new seeds, the protocols in turn, until the time is up; the first failure stops it.
        tavrik::shop::Figures sum;
        std::int64_t runs = 0;
        // Checked only between runs, so the last one finishes even past the deadline.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak);
        for (std::uint64_t seed = o.seed; std::chrono::steady_clock::now() < end; ++seed) {
            tavrik::shop::Options one = o;
            one.seed = seed;
            // Even seeds run classic, odd ones mx: 6 is classic, 7 is mx. A given --protocol holds
            // for every seed.
            if (!protocolGiven) one.protocol = seed % 2 == 0 ? "classic" : "mx";
            const auto out = tavrik::shop::run(one);
            // Added before the failure check, so that the report counts the failing run too.
            add(sum, out.figures);
            ++runs;
            if (out.failure) {
                report(sum, runs);
                // Takes `one`, not `o`: the replay command must name this run's seed and protocol.
                std::printf("FAILED: %s\n", tavrik::shop::failureText(one, *out.failure).c_str());
                return 1;
            }
        }
        report(sum, runs);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "shop-sim: " << e.what() << "\n";
        return 2;
    }
}
