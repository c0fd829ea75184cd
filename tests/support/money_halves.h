#pragma once
// Lines whose exact product ends in half a cent (or just below or above it): the cases binary floating
// point gets wrong, and a few neighbours that any rounding must keep right. Shared by the unit tests of
// the money helpers and the printing tests against the printer simulator.

#include <cstdint>
#include <iterator>

namespace tavrik::test {

struct MoneyHalf {
    double price;
    double qty;
    std::int64_t cents;   // the line as the device prints it: price × quantity, half away from zero
    bool doubleGetsWrong; // std::round(price * qty * 100) misses it by a cent
};

inline constexpr MoneyHalf kMoneyHalves[] = {
    {9.45, 0.5, 473, true},         // 4.725
    {0.35, 1.5, 53, true},          // 0.525
    {1.15, 0.5, 58, true},          // 0.575
    {4.35, 0.5, 218, true},         // 2.175
    {0.15, 1.5, 23, true},          // 0.225
    {2.05, 0.5, 103, true},         // 1.025
    {2.55, 0.5, 128, true},         // 1.275
    {4.85, 0.5, 243, true},         // 2.425
    {9.95, 0.5, 498, true},         // 4.975
    {3.15, 1.5, 473, true},         // 4.725
    {0.05, 0.5, 3, false},          // 0.025
    {1.45, 0.5, 73, false},         // 0.725
    {8.05, 0.5, 403, false},        // 4.025
    {2.35, 120, 28200, false},      // 282: exact, but 120 lines of 2.35 added as doubles are not
    {12.80, 0.45, 576, false},      // 5.76
    {1.5, 0.333, 50, false},        // 0.4995
    {0.125, 1, 13, false},          // the device takes the price with two decimals: 0.13
    {2.675, 1, 268, false},         // 2.675 is 2.67499… as a double, meant as 2.675
    {0.01, 0.001, 0, false},        // 0.00001
    {0.01, 0.5, 1, false},          // 0.005
    {99.99, 99.999, 999890, false}, // 9998.90001
};

} // namespace tavrik::test
