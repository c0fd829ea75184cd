#pragma once
// Faults planted on purpose, one at a time, by the shop simulator's self-test: it runs the simulator with
// each of them and expects a broken invariant, which shows that the invariants can fail at all. Nothing in
// the till or its tools plants one; with none planted every planted() below answers false.
//
// Each fault is one line at the place it breaks, guarded by planted(); keep them few and obvious.

namespace tavrik {

enum class PlantedFault {
    none,
    cleanupPaysTotal,        // a clean-up pays the receipt's whole total again, whatever is still owed
    settledReceiptNotStored, // a receipt settled after a lost answer is taken off the journal, not stored
    entryDroppedBeforeStore, // a printed receipt's journal entry is dropped before the store has it
    zOracleNotPrinted,       // the oracle of a Z report always says it did not run
};

// Whether `fault` is planted now. Safe from any thread.
bool planted(PlantedFault fault);
// Plants `fault` (none: takes the planted one out). For the simulator's self-test only.
void plantFault(PlantedFault fault);

} // namespace tavrik
