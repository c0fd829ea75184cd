#pragma once
// The tax groups of the fiscal devices: one Cyrillic capital letter each, А to З. A group text that is not
// exactly one of them names no group the device knows and is never sold under.

#include <array>
#include <optional>
#include <string_view>

namespace tavrik {

inline constexpr std::array<std::string_view, 8> kTaxGroups = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};

// 0 for "А" up to 7 for "З"; none for any other text ("Б9", "A" in Latin, "").
std::optional<int> taxGroupIndex(std::string_view group);

} // namespace tavrik
