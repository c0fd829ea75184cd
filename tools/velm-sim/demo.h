#pragma once
// The data velm-sim starts with: a bakery chain's shop, and large generated catalogues for benchmarks.

#include <nlohmann/json.hpp>

#include <cstddef>

namespace velmsim {

// A few hundred items of a bakery chain's shop (breads, pastries, cakes, goods sold by weight, drinks),
// three suppliers, three cashiers, requests and messages for cash registers "1" and "2". Request dates
// are relative to today.
nlohmann::json demoState();

// count generated items spread over vendor ids 0..vendors (0 = no supplier), deterministic.
nlohmann::json largeCatalogue(std::size_t count, std::size_t vendors);

// An EAN-13 code: the twelve digits given and their check digit.
std::string ean13(const std::string& twelveDigits);

} // namespace velmsim
