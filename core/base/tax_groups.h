#pragma once
// The tax groups of the Datecs devices: the letters an item carries in the catalogue, on the receipt's
// rows and in the sale frame. The pull of the catalogue and the device layer both take them from here.

#include <array>
#include <optional>
#include <string_view>

namespace tavrik::tax_groups {

// The device's groups in its own order (the classic protocol sends the letter, MX its number 1..8).
inline constexpr std::array<std::string_view, 8> kLetters = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
// The group of an item the head office sends without one.
inline constexpr std::string_view kDefault = "Б";

// The group's number 1..8 when the text is exactly one of the letters; none otherwise ("Б9", " Б",
// the Latin "B" and "" are none).
constexpr std::optional<int> number(std::string_view text) {
    for (std::size_t i = 0; i < kLetters.size(); ++i)
        if (text == kLetters[i]) return static_cast<int>(i) + 1;
    return std::nullopt;
}

constexpr bool isGroup(std::string_view text) {
    return number(text).has_value();
}

} // namespace tavrik::tax_groups
