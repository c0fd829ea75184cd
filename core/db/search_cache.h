#pragma once
// The in-memory copy of the unblocked catalogue that the ranked item search runs over, with the
// texts it compares already lowered. Private to the store.

#include "db/db.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

namespace detail {

// One item of the copy: its values, and where its texts lie in the copy's one text store (the item's
// name as it is, the name in lower case, the barcode, the tax group and the number in decimal, one after
// the other) and its word starts in the copy's list of them. No heap block of its own: a copy of 300,000
// items is a few large blocks instead of a million small ones.
struct SearchEntry {
    std::int64_t id = 0;
    std::int64_t num = 0;
    std::int64_t vendorId = 0;
    double price1 = 0;
    double price2 = 0;
    double maxQuantity = 0;
    std::uint32_t text = 0; // where the texts begin
    std::uint32_t nmLen = 0;
    std::uint32_t nameLen = 0;
    std::uint32_t barcodeLen = 0;
    std::uint32_t taxLen = 0;
    std::uint32_t numLen = 0;
    std::uint32_t words = 0; // the first word start in SearchCache::wordStarts
    std::uint32_t wordCount = 0;
    std::int32_t quantityDigits = 0;
    bool hasBarcode = false;
    bool blocked = false;
};

// Entries in ranking order for equal ranks (by number, then by id), with sorted views that answer each
// rank of a query without looking at the whole catalogue.
struct SearchCache {
    std::vector<SearchEntry> entries;
    std::string texts;                     // the entries' texts
    std::vector<std::uint32_t> wordStarts; // byte offsets in an entry's lowered name where a word begins
    std::vector<std::uint32_t> byNumText;  // positions in entries, by the number in decimal
    std::vector<std::uint32_t> byCode;     // by code
    std::vector<std::uint32_t> byName;     // by lowered name
    struct WordAt {
        std::uint32_t pos;
        std::uint32_t at; // a word start in that entry's name
    };
    // The word starts past the name's beginning, by the name from that word on as far as the separator
    // after the word: the order of the name from there for a text without separators.
    std::vector<WordAt> byWord;
    // Per entry: bits of the byte pairs of the name; a name holding a text has all the text's bits.
    std::vector<std::array<std::uint64_t, 2>> pairBits;

    std::string_view nm(const SearchEntry& e) const { return {texts.data() + e.text, e.nmLen}; }
    // The name in lower case.
    std::string_view name(const SearchEntry& e) const { return {texts.data() + e.text + e.nmLen, e.nameLen}; }
    std::string_view barcode(const SearchEntry& e) const {
        return {texts.data() + e.text + e.nmLen + e.nameLen, e.barcodeLen};
    }
    std::string_view tax(const SearchEntry& e) const {
        return {texts.data() + e.text + e.nmLen + e.nameLen + e.barcodeLen, e.taxLen};
    }
    std::string_view numText(const SearchEntry& e) const {
        return {texts.data() + e.text + e.nmLen + e.nameLen + e.barcodeLen + e.taxLen, e.numLen};
    }
    // Item::code(): the barcode when there is one (even empty), else the number.
    std::string_view code(const SearchEntry& e) const { return e.hasBarcode ? barcode(e) : numText(e); }
    const std::uint32_t* wordsBegin(const SearchEntry& e) const { return wordStarts.data() + e.words; }
    const std::uint32_t* wordsEnd(const SearchEntry& e) const { return wordsBegin(e) + e.wordCount; }

    // Adds the item as the last entry.
    void add(const Item& item, std::string_view lowered);
    // The item of the entry at pos, as the store has it.
    Item item(std::uint32_t pos) const;
};

// Builds the sorted views over the entries, which it puts in ranking order (by number, then id) first.
void indexSearchCache(SearchCache& cache);

// The search copy of a new catalogue made from its items as they are written beside the stored one, so
// that it need not be read back once the catalogue is in place: the copy the store would give of the
// same rows. A later item of an id replaces the earlier one; a blocked item, or a drop, takes the id out.
class NewSearchCopy {
public:
    NewSearchCopy();
    void add(const Item& item);
    void drop(std::int64_t id);
    // The copy of the final rows, indexed. Once only.
    std::unique_ptr<SearchCache> finish();

private:
    std::unique_ptr<SearchCache> cache_;
    // Ids dropped or put blocked, each with the number of entries added before it.
    std::vector<std::pair<std::int64_t, std::uint32_t>> gone_;
    std::string lowered_;
    std::int64_t lastId_ = std::numeric_limits<std::int64_t>::min();
    bool inOrder_ = true; // every id came once, in ascending order, and none was dropped
};
// The bits of the byte pairs of s.
std::array<std::uint64_t, 2> pairBitsOf(std::string_view s);
// Positions of at most limit entries that rank for q, best first (rank, then place in entries);
// vendorOnly keeps only entries with a supplier.
std::vector<std::uint32_t> searchCache(const SearchCache& cache, std::string_view q, bool vendorOnly,
                                       std::size_t limit);

} // namespace detail

// The rank of the entry at pos for the lowered, trimmed query: 0 to 4, or -1 when it is not listed.
int searchRank(const detail::SearchCache& cache, std::uint32_t pos, std::string_view q, bool qHasSeparator);
// True when the text holds a word separator (white space, '.', ',', '-').
bool hasWordSeparator(std::string_view s);
// Appends the byte offsets where the words of s begin.
void appendWordStarts(std::string_view s, std::vector<std::uint32_t>& out);

} // namespace tavrik
