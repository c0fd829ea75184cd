#pragma once
// The in-memory copy of the unblocked catalogue that the ranked item search runs over, with the
// texts it compares already lowered. Private to the store.

#include "db/db.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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

// Entries in ranking order for equal ranks (by number, then by id), with sorted views that answer each
// rank of a query without looking at the whole catalogue.
struct SearchCache {
    std::vector<SearchEntry> entries;
    std::vector<std::uint32_t> byNumText; // positions in entries, by numText
    std::vector<std::uint32_t> byCode;    // by code
    std::vector<std::uint32_t> byName;    // by name
    struct WordAt {
        std::uint32_t pos;
        std::uint32_t at; // a word start in that entry's name
    };
    std::vector<WordAt> byWord; // by the name from that word on
    // Per entry: bits of the byte pairs of the name; a name holding a text has all the text's bits.
    std::vector<std::array<std::uint64_t, 2>> pairBits;
};

// Builds the sorted views over the entries, which it puts in ranking order (by number, then id) first.
void indexSearchCache(SearchCache& cache);
// The bits of the byte pairs of s.
std::array<std::uint64_t, 2> pairBitsOf(std::string_view s);
// Positions of at most limit entries that rank for q, best first (rank, then place in entries);
// vendorOnly keeps only entries with a supplier.
std::vector<std::uint32_t> searchCache(const SearchCache& cache, std::string_view q, bool vendorOnly,
                                       std::size_t limit);

} // namespace detail

// The rank of one entry for the lowered, trimmed query: 0 to 4, or -1 when it is not listed.
int searchRank(const detail::SearchEntry& e, std::string_view q, bool qHasSeparator);
// True when the text holds a word separator (white space, '.', ',', '-').
bool hasWordSeparator(std::string_view s);
// Byte offsets where the words of s begin.
std::vector<std::uint32_t> wordStarts(std::string_view s);

} // namespace tavrik
