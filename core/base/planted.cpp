/*
 * Holds at most one fault in an atomic; a new one replaces the old, and none never matches.
 */
#include "base/planted.h"

#include <atomic>

namespace tavrik {
namespace {
std::atomic<PlantedFault> gPlanted{PlantedFault::none};
}

bool planted(PlantedFault fault) {
    return fault != PlantedFault::none && gPlanted.load(std::memory_order_relaxed) == fault;
}

void plantFault(PlantedFault fault) {
    gPlanted.store(fault, std::memory_order_relaxed);
}

} // namespace tavrik
