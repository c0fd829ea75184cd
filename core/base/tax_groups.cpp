/*
 * Finds a tax group's zero-based place in kTaxGroups by exact match, none when absent.
 */
#include "base/tax_groups.h"

namespace tavrik {

std::optional<int> taxGroupIndex(std::string_view group) {
    for (std::size_t i = 0; i < kTaxGroups.size(); ++i)
        if (group == kTaxGroups[i]) return static_cast<int>(i);
    return std::nullopt;
}

} // namespace tavrik
