#pragma once
// The in-memory copy of the unblocked catalogue that the ranked item search runs over, with the
// texts it compares already lowered. Private to the store.

#include "db/db.h"

#include <string>
#include <vector>

namespace tavrik {

namespace detail {

struct SearchEntry {
    Item item;
    std::string numText;                   // the item number in decimal
    std::string code;                      // Item::code()
    std::string name;                      // the name in lower case
    std::vector<std::uint32_t> wordStarts; // byte offsets in name where a word begins
};

struct SearchCache {
    std::vector<SearchEntry> entries; // in id order
};

} // namespace detail

// The rank of one entry for the lowered, trimmed query: 0 to 4, or -1 when it is not listed.
int searchRank(const detail::SearchEntry& e, std::string_view q, bool qHasSeparator);
// True when the text holds a word separator (white space, '.', ',', '-').
bool hasWordSeparator(std::string_view s);
// Byte offsets where the words of s begin.
std::vector<std::uint32_t> wordStarts(std::string_view s);

} // namespace tavrik
