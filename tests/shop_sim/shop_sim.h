#pragma once
// The shop simulator: shop days run through the core's fiscal flows against fiscal-sim, with faults drawn
// from a seeded schedule, and the device's own records checked against the store after every step.
//
// One seed gives one schedule: the same sales, reversals, service sums, slips, reports, faults, kills and
// store failures, in the same order (std::mt19937_64). Each step is drawn in full before it runs, so a
// step that runs in a till killed half-way draws nothing the next steps depend on.
//
// The deterministic mode (the default) gives one run, byte for byte: the fiscal and sync services run
// their jobs as tasks of the simulator's loop, one at a time on one thread; the printer (fiscal-sim's own
// device and frame handling) runs in this process on a virtual time that is also the till's device clock
// and the clock of "now"; a kill happens at a fixed point (the device hangs on the step's command after
// carrying it out, or the store's n-th sync has reached the disk): from there the store's disk refuses
// every write, the files beside it are kept as they were, the device stays hung and the till's link is
// cut; then the till's objects are destroyed and a fresh till starts from the store and journal. Only the
// head office (velm-sim) stays a process on real time. Without it (`realTime`), fiscal-sim is a separate
// process, the services run on their worker threads against real time-outs, and a killed till is a child
// process: a run then repeats its schedule, and its outcome as far as the device answers alike.
//
// After every step the shop fixes what went wrong (faults cleared, the store writable again), the till
// settles what is pending, pushes to the head office (velm-sim, with faults of its own), and the invariants
// are checked against the simulators' own records:
//   - every receipt on the paper is in the store with its number, lines, total and payment, and the store
//     holds no other; every reversal on paper annulled one stored receipt;
//   - the device and the store hold the same sales, reversals and service sums to the cent since the
//     first step (the device's day figures plus what each Z report zeroed);
//   - the paper's payments equal what the store says was paid (reversals paid out included);
//   - the drawer equals the cash movements the store holds since the last Z report;
//   - no number is stored twice and no sale printed twice; what the cashier is told is on the paper;
//   - each Z report that ran is stored once, with the day's total the device zeroed and the store's
//     receipts of that day, and each day closes with one;
//   - everything settles within a few attempts once the faults stop: the journal is empty, nothing is left
//     open on the device or in the store;
//   - nothing the head office acknowledged is missing from the store, and at each day's end every stored
//     receipt, Z report and stock document has reached it.
// A failure names the seed, the step, the invariant and the command that replays it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tavrik::shop {

struct Options {
    std::uint64_t seed = 1;
    std::string protocol = "classic"; // "classic" or "mx"
    int days = 2;
    int steps = 14;          // steps of a day before its Z report
    double faultRate = 0.35; // the chance that a step meets a device fault
    double killRate = 0.06;  // ... that the till is killed while the device works on a step's command
    double storeRate = 0.05; // ... that the store refuses its writes during a step
    double velmRate = 0.2; // ... that the head office fails the push after it (an outage: a quarter of that)
    double clockRate = 0.06; // ... that the till's clock jumps before it (forward, back, or to midnight)
    double pullRate = 0.08;  // ... that a forced catalogue pull runs in the background during it
    std::string plant;       // a planted fault's name (the self-test); empty: none
    bool verbose = false;    // one line a step on standard error
    bool realTime = false;   // fiscal-sim as a process, the services on their threads (see above)
    // Shortening a schedule: steps (by number, day-end Z reports apart) drawn but not run, and the step
    // after which the run ends (0: none).
    std::set<int> skip;
    int stopAfter = 0;
};

struct Figures {
    std::int64_t steps = 0;
    std::int64_t receipts = 0;  // fiscal receipts the device printed
    std::int64_t reversals = 0; // reversal receipts the device printed
    std::int64_t zReports = 0;
    std::int64_t invariants = 0;                // invariants checked
    std::map<std::string, std::int64_t> faults; // faults that met their command, by kind
    double cpuSeconds = 0; // of this process: the till, and the printer but on real time (a process then)
    double wallSeconds = 0;
};

struct Failure {
    int day = 0;
    int step = 0;     // the run's step number, from 1
    std::string what; // the step and its fault
    std::string invariant;
    std::string detail;
};

// What a run left, to compare two runs: the paper roll, every frame the device read (its log, step by
// step) and the store's receipts, reports, service sums, documents and events with the device journal.
struct Record {
    std::string paper;
    std::string frames;
    std::string store;
};

struct Outcome {
    Figures figures;
    std::optional<Failure> failure;
    Record record;
};

// Runs the schedule of `options` from a fresh store and a fresh printer; stops at the first broken
// invariant. Needs TAVRIK_VELM_SIM_BIN (and TAVRIK_FISCAL_SIM_BIN on real time). Throws std::runtime_error
// when the printer simulator does not start or the planted fault is not known.
Outcome run(const Options& options);

// A shorter schedule that breaks the same invariant as `failure` did: the steps after it are left out,
// then as many of the steps before it as can be (halves first, then one at a time). Each try is a run;
// `progress` is told of each kept shortening.
Options shrink(const Options& options, const Failure& failure,
               const std::function<void(const std::string&)>& progress);

// The command line that replays `options`.
std::string replayCommand(const Options& options);
// The failure's text: seed, step, invariant, detail and the replay command.
std::string failureText(const Options& options, const Failure& failure);
// The planted faults the self-test knows, by name.
const std::map<std::string, int>& plantNames();

} // namespace tavrik::shop
