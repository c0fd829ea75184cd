// Master data from the server (catalogue, suppliers, cashiers, messages, requests prepared centrally)
// and the lookups on it.

#include "base/text.h"
#include "db/db.h"
#include "db/numbering.h"
#include "db/search_cache.h"
#include "platform/secret_box.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace tavrik {

namespace {

using nlohmann::json;

const json& member(const json& map, const char* key) {
    static const json none;
    if (!map.is_object()) return none;
    auto it = map.find(key);
    return it == map.end() ? none : *it;
}

// The text of any value, as the server's side would print it.
std::optional<std::string> jsonText(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return formatReal(v.get<double>());
    return v.dump();
}

std::int64_t jsonInt(const json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0; // "blocked": true must not read as 0
    if (v.is_number_integer())
        return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                                      : v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double x = v.get<double>();
        return std::isfinite(x) ? static_cast<std::int64_t>(std::trunc(x)) : 0;
    }
    return parseWholeNumber(jsonText(v).value_or("")).value_or(0);
}

double jsonReal(const json& v) {
    if (v.is_null()) return 0;
    if (v.is_number()) return v.get<double>();
    return parseReal(jsonText(v).value_or("")).value_or(0);
}

Value textValue(const json& v) {
    auto t = jsonText(v);
    return t ? Value(*t) : Value();
}

// A value stored as it came: numbers stay numbers, texts stay texts.
Value asIs(const json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
    if (v.is_number_integer()) return jsonInt(v);
    if (v.is_number_float()) return v.get<double>();
    return v.dump();
}

const json& listOrEmpty(const json& v) {
    static const json empty = json::array();
    return v.is_array() ? v : empty;
}

// The bytes that are word separators on their own: white space, '.', ',' and '-'.
constexpr std::array<bool, 256> kSeparatorBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r', '.', ',', '-'})
        table[c] = true;
    return table;
}();

bool isSeparatorAt(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kSeparatorBytes[c]) {
        len = 1;
        return true;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
        len = 2;
        return true;
    }
    return false;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

bool hasWordSeparator(std::string_view s) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (isSeparatorAt(s, i, len)) return true;
    return false;
}

void appendWordStarts(std::string_view s, std::vector<std::uint32_t>& starts) {
    bool atStart = true;
    std::size_t i = 0, len = 0;
    while (i < s.size()) {
        if (isSeparatorAt(s, i, len)) {
            atStart = true;
            i += len;
            continue;
        }
        if (atStart) starts.push_back(static_cast<std::uint32_t>(i));
        atStart = false;
        ++i;
    }
}

int searchRank(const detail::SearchCache& cache, std::uint32_t pos, std::string_view q, bool qHasSeparator) {
    const detail::SearchEntry& e = cache.entries[pos];
    const std::string_view numText = cache.numText(e), code = cache.code(e), name = cache.name(e);
    if (numText == q || code == q) return 0;
    if (startsWith(numText, q) || startsWith(code, q)) return 1;
    if (startsWith(name, q)) return 2;
    // A query with a separator in it can never be the beginning of one word.
    if (!qHasSeparator)
        for (const std::uint32_t* at = cache.wordsBegin(e); at != cache.wordsEnd(e); ++at)
            if (name.substr(*at, q.size()) == q) return 3;
    if (name.find(q) != std::string_view::npos) return 4;
    return -1;
}

namespace {

constexpr const char* kItemColumns =
    "id, num, nm, barcode, price1, price2, tax_deal, quantity_digits, max_quantity, vendor_id, blocked";
constexpr std::size_t kItemColumnCount = 11;
constexpr const char* kInsertItem =
    "INSERT OR REPLACE INTO items (id, num, nm, barcode, price1, price2, tax_deal, quantity_digits, "
    "max_quantity, vendor_id, blocked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The new catalogue while it is written beside the stored one: the columns and types of "items".
constexpr const char* kNextItemsTable =
    "CREATE TABLE items_next (id INTEGER PRIMARY KEY, num INTEGER, nm TEXT, barcode TEXT, price1 REAL, "
    "price2 REAL, tax_deal TEXT, quantity_digits INTEGER, max_quantity REAL, vendor_id INTEGER, "
    "blocked INTEGER)";
constexpr const char* kInsertNextItem =
    "INSERT OR REPLACE INTO items_next (id, num, nm, barcode, price1, price2, tax_deal, quantity_digits, "
    "max_quantity, vendor_id, blocked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// 1 when a row is new, gone or differs in any value (IS NOT compares types too).
constexpr const char* kCataloguesDiffer =
    "SELECT EXISTS (SELECT 1 FROM items_next n LEFT JOIN items i ON i.id = n.id WHERE i.id IS NULL "
    "OR i.num IS NOT n.num OR i.nm IS NOT n.nm OR i.barcode IS NOT n.barcode OR i.price1 IS NOT n.price1 "
    "OR i.price2 IS NOT n.price2 OR i.tax_deal IS NOT n.tax_deal OR i.quantity_digits IS NOT "
    "n.quantity_digits OR i.max_quantity IS NOT n.max_quantity OR i.vendor_id IS NOT n.vendor_id "
    "OR i.blocked IS NOT n.blocked) OR EXISTS (SELECT 1 FROM items WHERE id NOT IN (SELECT id FROM "
    "items_next))";
// Items written beside the store in one transaction of the second connection: a writer of the store
// waits at most that long.
constexpr std::size_t kItemsPerPart = 1000;

Params itemParams(const json& it) {
    const auto tax = jsonText(member(it, "tax_deal")).value_or("");
    return {jsonInt(member(it, "id")),
            jsonInt(member(it, "num")),
            asIs(member(it, "nm")),
            textValue(member(it, "barcode")),
            jsonReal(member(it, "price1")),
            jsonReal(member(it, "price2")),
            tax.empty() ? std::string("Б") : tax,
            jsonInt(member(it, "quantity_digits")),
            jsonReal(member(it, "max_quantity")),
            jsonInt(member(it, "vendor_id")),
            jsonInt(member(it, "blocked"))};
}

} // namespace

namespace detail {

void SearchCache::add(const Item& item, std::string_view lowered) {
    char number[24];
    const auto end = std::to_chars(std::begin(number), std::end(number), item.num).ptr;
    const std::string_view numText(number, static_cast<std::size_t>(end - number));
    const std::string_view barcode = item.barcode ? std::string_view(*item.barcode) : std::string_view();
    const std::size_t size =
        item.nm.size() + lowered.size() + barcode.size() + item.taxDeal.size() + numText.size();
    if (texts.size() + size > std::numeric_limits<std::uint32_t>::max() ||
        wordStarts.size() + lowered.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("the catalogue's texts are too long for its search copy");
    SearchEntry e;
    e.id = item.id;
    e.num = item.num;
    e.vendorId = item.vendorId;
    e.price1 = item.price1;
    e.price2 = item.price2;
    e.maxQuantity = item.maxQuantity;
    e.quantityDigits = item.quantityDigits;
    e.hasBarcode = item.barcode.has_value();
    e.blocked = item.blocked;
    e.text = static_cast<std::uint32_t>(texts.size());
    e.nmLen = static_cast<std::uint32_t>(item.nm.size());
    e.nameLen = static_cast<std::uint32_t>(lowered.size());
    e.barcodeLen = static_cast<std::uint32_t>(barcode.size());
    e.taxLen = static_cast<std::uint32_t>(item.taxDeal.size());
    e.numLen = static_cast<std::uint32_t>(numText.size());
    texts.append(item.nm).append(lowered).append(barcode).append(item.taxDeal).append(numText);
    e.words = static_cast<std::uint32_t>(wordStarts.size());
    appendWordStarts(lowered, wordStarts);
    e.wordCount = static_cast<std::uint32_t>(wordStarts.size() - e.words);
    entries.push_back(e);
}

Item SearchCache::item(std::uint32_t pos) const {
    const SearchEntry& e = entries[pos];
    Item it;
    it.id = e.id;
    it.num = e.num;
    it.nm = std::string(nm(e));
    if (e.hasBarcode) it.barcode = std::string(barcode(e));
    it.price1 = e.price1;
    it.price2 = e.price2;
    it.taxDeal = std::string(tax(e));
    it.quantityDigits = e.quantityDigits;
    it.maxQuantity = e.maxQuantity;
    it.blocked = e.blocked;
    it.vendorId = e.vendorId;
    return it;
}

std::array<std::uint64_t, 2> pairBitsOf(std::string_view s) {
    std::uint64_t low = 0, high = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const std::uint32_t pair =
            static_cast<unsigned char>(s[i]) * 256u + static_cast<unsigned char>(s[i + 1]);
        const std::uint32_t bit = (pair * 2654435761u) >> 25; // 0..127
        const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
        low |= bit < 64 ? mask : 0;
        high |= bit < 64 ? 0 : mask;
    }
    return {low, high};
}

namespace {

// Eight bytes of s from at as a number that orders as they do (missing bytes count as zero).
std::uint64_t chunkAt(std::string_view s, std::size_t at) {
    if (at + 8 <= s.size()) {
        // Written out so that the compiler makes one load of it.
        const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
        return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
               std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
               std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
    }
    std::uint64_t key = 0;
    for (std::size_t k = at; k < at + 8; ++k)
        key = key << 8 | (k < s.size() ? static_cast<unsigned char>(s[k]) : 0u);
    return key;
}

// An item being sorted by its text: where the text lies, and eight bytes of it from the depth sorted on.
template <class Item> struct Keyed {
    std::uint64_t key;
    std::uint32_t at; // the text's place in the texts sorted
    std::uint32_t size;
    Item item;

    // How many bytes of the text there are from depth on, up to nine (more than the key's eight).
    std::size_t rest(std::size_t depth) const { return std::min<std::size_t>(size - depth, 9); }
};

// Sorts the items of a run, whose texts are alike before depth, by key, then by how many bytes of the
// text there are from depth on: a radix sort on the key's bytes from the first, in place, each bucket
// of items alike so far sorted on the next byte in which they differ (one pass finds it), small ones by
// comparison.
template <class Item> void sortKeyed(Keyed<Item>* first, Keyed<Item>* last, std::size_t depth) {
    const auto before = [depth](const Keyed<Item>& a, const Keyed<Item>& b) {
        return a.key != b.key ? a.key < b.key : a.rest(depth) < b.rest(depth);
    };
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n < 2) return;
    if (n < 64) {
        std::sort(first, last, before);
        return;
    }
    // The first byte, from the key's highest, in which the items differ; -1: the rest.
    std::uint64_t differ = 0;
    bool restDiffers = false;
    for (const Keyed<Item>* k = first; k != last; ++k) {
        differ |= k->key ^ first->key;
        restDiffers = restDiffers || k->rest(depth) != first->rest(depth);
    }
    if (differ == 0 && !restDiffers) return;
    const int byte = differ == 0 ? -1 : (63 - std::countl_zero(differ)) / 8;
    const auto digit = [depth, byte](const Keyed<Item>& k) -> std::size_t {
        return byte >= 0 ? static_cast<std::size_t>(k.key >> (8 * byte)) & 0xFF : k.rest(depth);
    };
    std::array<std::size_t, 256> count{};
    for (const Keyed<Item>* k = first; k != last; ++k)
        ++count[digit(*k)];
    std::array<std::size_t, 256> next{}, end{};
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
        next[d] = at;
        at += count[d];
        end[d] = at;
    }
    for (std::size_t d = 0; d < 256; ++d)
        while (next[d] < end[d]) {
            Keyed<Item>& k = first[next[d]];
            const std::size_t to = digit(k);
            if (to == d)
                ++next[d];
            else
                std::swap(k, first[next[to]++]);
        }
    if (byte < 0) return; // the rest is the last digit
    for (std::size_t d = 0, from = 0; d < 256; from = end[d], ++d)
        if (end[d] - from > 1) sortKeyed(first + from, first + end[d], depth);
}

// Sorts the items by the texts textOf gives them, which lie in texts, in the order of std::string_view,
// eight bytes at a time: the items are sorted on a number made of their texts' first eight bytes (a text
// that ends within them before the longer ones with the same bytes, the shorter first), and each run of
// longer texts that begin alike on their next eight, and so on. Each text is found once; its bytes are
// read once, not once per comparison.
template <class Item, class TextOf>
void sortByText(std::vector<Item>& items, std::string_view texts, const TextOf& textOf,
                std::vector<Keyed<Item>>& keyed) {
    keyed.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view text = textOf(items[i]);
        keyed[i] = {0, static_cast<std::uint32_t>(text.data() - texts.data()),
                    static_cast<std::uint32_t>(text.size()), items[i]};
    }
    struct Run {
        std::size_t first, last, depth;
    };
    std::vector<Run> runs{{0, keyed.size(), 0}};
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        Keyed<Item>* const first = keyed.data() + run.first;
        Keyed<Item>* const last = keyed.data() + run.last;
        for (Keyed<Item>* k = first; k != last; ++k)
            k->key = chunkAt({texts.data() + k->at, k->size}, run.depth);
        sortKeyed(first, last, run.depth);
        for (Keyed<Item>* same = first; same != last;) {
            Keyed<Item>* end = same + 1;
            while (end != last && end->key == same->key && end->rest(run.depth) == same->rest(run.depth))
                ++end;
            // Texts that end within the eight bytes and are alike in them are equal.
            if (same->rest(run.depth) > 8 && end - same > 1)
                runs.push_back({static_cast<std::size_t>(same - keyed.data()),
                                static_cast<std::size_t>(end - keyed.data()), run.depth + 8});
            same = end;
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i] = keyed[i].item;
}

} // namespace

void indexSearchCache(SearchCache& cache) {
    // Equal ranks list by number, then by id (ids are unique): the place in entries is that order.
    // Entries read in that order already are left as they are.
    const auto ranking = [](const SearchEntry& a, const SearchEntry& b) {
        return a.num != b.num ? a.num < b.num : a.id < b.id;
    };
    if (!std::is_sorted(cache.entries.begin(), cache.entries.end(), ranking))
        std::sort(cache.entries.begin(), cache.entries.end(), ranking);
    const auto n = static_cast<std::uint32_t>(cache.entries.size());
    const auto nameOf = [&](std::uint32_t pos) { return cache.name(cache.entries[pos]); };
    // The words that do not begin the name (a query found at the name's beginning ranks there), in the
    // order of each word with the separator after it: what a query without separators, the only kind
    // looked up among the words, is compared with before it could differ from the rest of the name.
    cache.byWord.clear();
    cache.byWord.reserve(cache.wordStarts.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        const SearchEntry& e = cache.entries[i];
        for (const std::uint32_t* at = cache.wordsBegin(e); at != cache.wordsEnd(e); ++at)
            if (*at != 0) cache.byWord.push_back({i, *at});
    }
    {
        std::vector<Keyed<SearchCache::WordAt>> keyed;
        sortByText(
            cache.byWord, cache.texts,
            [&](const SearchCache::WordAt& w) {
                const std::string_view name = nameOf(w.pos);
                std::size_t len = 0;
                for (std::size_t i = w.at; i < name.size(); ++i)
                    if (isSeparatorAt(name, i, len)) return name.substr(w.at, i + len - w.at);
                return name.substr(w.at);
            },
            keyed);
    }
    std::vector<Keyed<std::uint32_t>> keyed; // the room of one sort, for the next
    auto sortedBy = [&](auto text) {
        std::vector<std::uint32_t> v(n);
        for (std::uint32_t i = 0; i < n; ++i)
            v[i] = i;
        sortByText(
            v, cache.texts, [&](std::uint32_t pos) { return text(cache.entries[pos]); }, keyed);
        return v;
    };
    cache.byName = sortedBy([&](const SearchEntry& e) { return cache.name(e); });
    cache.byNumText = sortedBy([&](const SearchEntry& e) { return cache.numText(e); });
    cache.byCode = sortedBy([&](const SearchEntry& e) { return cache.code(e); });
    cache.pairBits.resize(n);
    for (std::uint32_t i = 0; i < n; ++i)
        cache.pairBits[i] = pairBitsOf(nameOf(i));
}

NewSearchCopy::NewSearchCopy()
    : cache_(std::make_unique<SearchCache>()) {}

void NewSearchCopy::add(const Item& item) {
    if (item.id <= lastId_) inOrder_ = false;
    lastId_ = item.id;
    if (item.blocked) {
        gone_.emplace_back(item.id, static_cast<std::uint32_t>(cache_->entries.size()));
        return;
    }
    lowered_.clear();
    appendLowerUtf8(lowered_, item.nm);
    cache_->add(item, lowered_);
}

void NewSearchCopy::drop(std::int64_t id) {
    inOrder_ = false;
    gone_.emplace_back(id, static_cast<std::uint32_t>(cache_->entries.size()));
}

std::unique_ptr<SearchCache> NewSearchCopy::finish() {
    std::vector<SearchEntry>& entries = cache_->entries;
    if (!inOrder_) {
        // Each id's last entry stays, unless the id was dropped or put blocked after it.
        std::vector<std::pair<std::int64_t, std::uint32_t>> last(entries.size()); // id, place
        for (std::uint32_t i = 0; i < entries.size(); ++i)
            last[i] = {entries[i].id, i};
        std::sort(last.begin(), last.end());
        std::sort(gone_.begin(), gone_.end());
        std::vector<bool> keep(entries.size(), false);
        for (std::size_t k = 0; k < last.size(); ++k) {
            if (k + 1 < last.size() && last[k + 1].first == last[k].first) continue;
            const auto [id, place] = last[k];
            // The last drop of the id: the one before the first of a greater id.
            auto after = std::lower_bound(gone_.begin(), gone_.end(),
                                          std::pair{id, std::numeric_limits<std::uint32_t>::max()});
            keep[place] =
                after == gone_.begin() || std::prev(after)->first != id || std::prev(after)->second <= place;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (keep[i]) entries[kept++] = entries[i];
        entries.resize(kept);
    }
    entries.shrink_to_fit();
    std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(gone_);
    indexSearchCache(*cache_);
    return std::move(cache_);
}

namespace {

// The at most `need` smallest positions of a rank, kept sorted.
class Smallest {
public:
    explicit Smallest(std::size_t need)
        : need_(need) {}
    bool full() const { return out_.size() >= need_; }
    // True when pos cannot be among them any more.
    bool beyond(std::uint32_t pos) const { return full() && pos >= out_.back(); }
    void add(std::uint32_t pos) {
        auto at = std::lower_bound(out_.begin(), out_.end(), pos);
        if (at != out_.end() && *at == pos) return;
        out_.insert(at, pos);
        if (out_.size() > need_) out_.pop_back();
    }
    const std::vector<std::uint32_t>& positions() const { return out_; }

private:
    std::size_t need_;
    std::vector<std::uint32_t> out_;
};

// The range of a sorted view whose keys begin with q (equal to q when exact).
template <class View, class Key>
std::pair<typename View::const_iterator, typename View::const_iterator>
prefixRange(const View& view, Key key, std::string_view q, bool exact) {
    auto lo = std::partition_point(view.begin(), view.end(), [&](const auto& x) { return key(x) < q; });
    auto hi = std::partition_point(lo, view.end(), [&](const auto& x) {
        const std::string_view k = key(x);
        return exact ? k == q : k.substr(0, q.size()) == q;
    });
    return {lo, hi};
}

} // namespace

std::vector<std::uint32_t> searchCache(const SearchCache& cache, std::string_view q, bool vendorOnly,
                                       std::size_t limit) {
    const bool qHasSeparator = hasWordSeparator(q);
    std::vector<std::uint32_t> out;
    auto listed = [&](std::uint32_t pos, int rank) {
        if (vendorOnly && cache.entries[pos].vendorId <= 0) return false;
        return searchRank(cache, pos, q, qHasSeparator) == rank;
    };
    // Each rank in turn: its entries come from the views that can hold it, the best places first.
    auto takeRank = [&](int rank, const auto& ranges) {
        if (out.size() >= limit) return;
        Smallest best(limit - out.size());
        for (const auto& [lo, hi] : ranges)
            for (auto it = lo; it != hi; ++it) {
                const std::uint32_t pos = *it;
                if (!best.beyond(pos) && listed(pos, rank)) best.add(pos);
            }
        out.insert(out.end(), best.positions().begin(), best.positions().end());
    };
    using Range =
        std::pair<std::vector<std::uint32_t>::const_iterator, std::vector<std::uint32_t>::const_iterator>;
    const auto numKey = [&](std::uint32_t p) { return cache.numText(cache.entries[p]); };
    const auto codeKey = [&](std::uint32_t p) { return cache.code(cache.entries[p]); };
    const auto nameKey = [&](std::uint32_t p) { return cache.name(cache.entries[p]); };

    takeRank(0, std::array<Range, 2>{prefixRange(cache.byNumText, numKey, q, true),
                                     prefixRange(cache.byCode, codeKey, q, true)});
    takeRank(1, std::array<Range, 2>{prefixRange(cache.byNumText, numKey, q, false),
                                     prefixRange(cache.byCode, codeKey, q, false)});
    takeRank(2, std::array<Range, 1>{prefixRange(cache.byName, nameKey, q, false)});
    if (!qHasSeparator && out.size() < limit) {
        const auto wordKey = [&](const SearchCache::WordAt& w) {
            return cache.name(cache.entries[w.pos]).substr(w.at);
        };
        const auto [lo, hi] = prefixRange(cache.byWord, wordKey, q, false);
        Smallest best(limit - out.size());
        for (auto it = lo; it != hi; ++it)
            if (!best.beyond(it->pos) && listed(it->pos, 3)) best.add(it->pos);
        out.insert(out.end(), best.positions().begin(), best.positions().end());
    }
    // Inside a word: in place order, so the first found are the best; the byte pairs skip most names.
    const auto bits = pairBitsOf(q);
    for (std::uint32_t pos = 0; pos < cache.entries.size() && out.size() < limit; ++pos) {
        const auto& b = cache.pairBits[pos];
        if ((b[0] & bits[0]) != bits[0] || (b[1] & bits[1]) != bits[1]) continue;
        if (listed(pos, 4)) out.push_back(pos);
    }
    return out;
}

} // namespace detail

void Db::replaceItems(const nlohmann::json& items, const nlohmann::json& vendors) {
    auto next = newCatalogue();
    for (const json& it : listOrEmpty(items))
        next->put(it);
    next->commit(vendors);
}

void Db::replaceItems(const std::vector<Params>& items, const std::vector<Params>& vendors) {
    auto next = newCatalogue();
    for (const Params& p : items)
        next->put(p);
    next->commit(vendors);
}

std::unique_ptr<Db::NewCatalogue> Db::newCatalogue(bool sameExpected) {
    return std::unique_ptr<NewCatalogue>(new NewCatalogue(*this, sameExpected));
}

Db::NewCatalogue::NewCatalogue(Db& db, bool sameExpected)
    : db_(db) {
    {
        std::lock_guard lock(db_.mu_);
        db_._conn();
        // Called inside a transaction of this thread: everything happens in it, at the commit.
        inside_ = db_.txDepth_ > 0;
    }
    if (inside_) return;
    if (!sameExpected) copy_ = std::make_unique<detail::NewSearchCopy>();
    db_._onSecond([](Connection& c) {
        // What an earlier replacement left behind (a crash on the way) goes first. The indexes take the
        // names the stored table's do not have, so that the two can be swapped.
        const bool plainNames = isNull(c.scalar("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                                "tbl_name = 'items' AND name = 'items_num'"));
        const std::string suffix = plainNames ? "" : "_b";
        c.transaction("BEGIN IMMEDIATE", [&] {
            c.exec("DROP TABLE IF EXISTS items_old; DROP TABLE IF EXISTS items_next");
            c.exec(kNextItemsTable);
            c.exec("CREATE INDEX items_num" + suffix + " ON items_next (num); CREATE INDEX items_barcode" +
                   suffix + " ON items_next (barcode)");
        });
    });
}

Db::NewCatalogue::~NewCatalogue() {
    if (done_ || inside_) return;
    try {
        db_._onSecond([](Connection& c) { c.exec("DROP TABLE IF EXISTS items_next"); });
    } catch (const DbError&) {
        // The next replacement removes it.
    }
}

std::span<Value> Db::NewCatalogue::_row() {
    pending_.push_back({});
    cellsUsed_ += kItemColumnCount;
    if (cells_.size() < cellsUsed_) cells_.resize(cellsUsed_);
    return {cells_.data() + cellsUsed_ - kItemColumnCount, kItemColumnCount};
}

void Db::NewCatalogue::put(Params item) {
    if (item.size() > kItemColumnCount) throw std::invalid_argument("an item has more values than columns");
    copy_.reset();
    const std::span<Value> row = _row();
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = i < item.size() ? std::move(item[i]) : Value();
    if (!inside_ && pending_.size() >= kItemsPerPart) _flush();
}

void Db::NewCatalogue::put(const nlohmann::json& item) {
    put(itemParams(item));
}

void Db::NewCatalogue::put(const Item& item) {
    if (copy_) copy_->add(item);
    // In place: a value of the same kind keeps its storage.
    const auto text = [](Value& cell, std::string_view t) {
        if (auto* s = std::get_if<std::string>(&cell))
            s->assign(t);
        else
            cell = std::string(t);
    };
    const std::span<Value> row = _row();
    row[0] = item.id;
    row[1] = item.num;
    text(row[2], item.nm);
    if (item.barcode)
        text(row[3], *item.barcode);
    else
        row[3] = Value();
    row[4] = item.price1;
    row[5] = item.price2;
    text(row[6], item.taxDeal);
    row[7] = std::int64_t{item.quantityDigits};
    row[8] = item.maxQuantity;
    row[9] = item.vendorId;
    row[10] = std::int64_t{item.blocked ? 1 : 0};
    if (!inside_ && pending_.size() >= kItemsPerPart) _flush();
}

void Db::NewCatalogue::drop(std::int64_t id) {
    if (copy_) copy_->drop(id);
    pending_.push_back({true, id});
    if (!inside_ && pending_.size() >= kItemsPerPart) _flush();
}

void Db::NewCatalogue::_flush() {
    if (pending_.empty()) return;
    db_._onSecond([&](Connection& c) {
        c.transaction("BEGIN IMMEDIATE", [&] {
            Statement& insert = c.prepare(kInsertNextItem);
            const Value* cells = cells_.data();
            try {
                for (const Change& ch : pending_) {
                    if (ch.drop) {
                        c.run("DELETE FROM items_next WHERE id = ?", {ch.dropped});
                        continue;
                    }
                    insert.bindInPlace({cells, kItemColumnCount});
                    cells += kItemColumnCount;
                    while (insert.step()) {
                    }
                }
            } catch (...) {
                insert.reset();
                throw;
            }
            insert.reset(); // lets go of the values
        });
    });
    pending_.clear();
    cellsUsed_ = 0;
}

void Db::NewCatalogue::commit(const nlohmann::json& vendors) {
    std::vector<Params> rows;
    for (const json& v : listOrEmpty(vendors))
        rows.push_back({jsonInt(member(v, "id")), asIs(member(v, "nm"))});
    commit(rows);
}

void Db::NewCatalogue::commit(const std::vector<Params>& vendors) {
    if (done_) throw std::logic_error("the catalogue was committed already");
    done_ = true;
    auto writeVendors = [&](Connection& c) {
        c.run("DELETE FROM vendors");
        for (const Params& v : vendors)
            c.run("INSERT INTO vendors (id, nm) VALUES (?, ?)", v);
    };
    if (inside_) {
        db_.transaction([&] {
            Connection& c = db_._conn();
            c.run("DELETE FROM items");
            writeVendors(c);
            const Value* cells = cells_.data();
            for (const Change& ch : pending_) {
                if (ch.drop) {
                    c.run("DELETE FROM items WHERE id = ?", {ch.dropped});
                    continue;
                }
                c.run(kInsertItem, Params(cells, cells + kItemColumnCount));
                cells += kItemColumnCount;
            }
            ++db_.itemsGen_;
        });
        return;
    }
    try {
        _flush();
    } catch (...) {
        done_ = false; // the destructor removes what was written
        throw;
    }

    // Whether the new catalogue differs from the stored one at all, seen on a snapshot without holding
    // the store; the usual periodic pull of an unchanged catalogue then changes nothing.
    bool differs = true;
    std::uint64_t seenGen = 0;
    std::int64_t seenVersion = 0;
    db_._snapshot([&](Connection& c, std::uint64_t gen, std::int64_t version) {
        seenGen = gen;
        seenVersion = version;
        differs = toInt(c.scalar(kCataloguesDiffer)) != 0;
    });

    // The copy made from the items as they came, ready before the swap (the one of an unchanged
    // catalogue is not needed).
    std::unique_ptr<detail::SearchCache> made;
    if (copy_ && differs) made = copy_->finish();
    copy_.reset();

    // The search copy counts as being built from the swap on: a search meanwhile goes on with the copy
    // of the old catalogue instead of building one of its own on the caller's thread (the cashier's),
    // and the new copy replaces it as soon as it is ready.
    std::unique_lock building(db_.buildMu_);
    bool swapped = false;
    std::uint64_t swappedGen = 0;
    std::int64_t swappedVersion = 0;
    try {
        db_.transaction([&] {
            Connection& c = db_._conn();
            writeVendors(c);
            // Unless the items changed since the snapshot (another program).
            if (!differs && db_.itemsGen_ == seenGen && db_._dataVersion() == seenVersion) return;
            // The new table takes the place of the old one: two renames, whatever the catalogue's size.
            c.exec("ALTER TABLE items RENAME TO items_old");
            c.exec("ALTER TABLE items_next RENAME TO items");
            ++db_.itemsGen_;
            swapped = true;
            // The state of the store the new catalogue's copy is of: no one else writes while this
            // transaction holds it.
            swappedGen = db_.itemsGen_;
            swappedVersion = db_._dataVersion();
        });
    } catch (...) {
        std::lock_guard lock(db_.mu_);
        ++db_.itemsGen_; // after a failure the copy is rebuilt from what is stored
        done_ = false;
        throw;
    }
    if (swapped && made) {
        std::lock_guard lock(db_.mu_);
        ++db_.searchBuilds_;
        {
            std::lock_guard copy(db_.copyMu_);
            db_.search_ = std::move(made);
            db_.searchGen_ = swappedGen;
        }
        db_.searchDataVersion_ = swappedVersion;
    }
    try {
        db_._onSecond([&](Connection& c) {
            c.exec(swapped ? "DROP TABLE IF EXISTS items_old" : "DROP TABLE IF EXISTS items_next");
            // The pages written beside the store go into the file now, on this connection, rather than
            // in a later commit of the store's own connection while it holds the store.
            c.scalar("PRAGMA wal_checkpoint(PASSIVE)");
        });
    } catch (const DbError&) {
        // The next replacement removes what is left.
    }
    if (!swapped) return;
    if (db_._afterSwap) db_._afterSwap();
    try {
        // Built now (unless it was made from the items), on the caller's thread (the synchronisation's
        // worker), so the cashier's next search finds it ready.
        db_._buildSearchCopyHeld();
    } catch (const DbError&) {
        // The next search builds it.
    }
}

void Db::replaceCashiers(const nlohmann::json& cashiers) {
    // The digests are made before the transaction: the write lock is held only for the writes.
    std::string key;
    {
        std::lock_guard lock(mu_);
        key = _loginKey();
    }
    std::vector<Params> rows;
    for (const json& c : listOrEmpty(cashiers)) {
        const auto code = jsonText(member(c, "section"));
        rows.push_back({jsonInt(member(c, "id")), asIs(member(c, "user")), asIs(member(c, "first_name")),
                        asIs(member(c, "last_name")), asIs(member(c, "full_name")),
                        code ? Value(login_digest::keyed(*code, key)) : Value()});
    }
    transaction([&] {
        _conn().run("DELETE FROM cashiers");
        for (const Params& p : rows)
            _conn().run(
                "INSERT OR REPLACE INTO cashiers (id, user, first_name, last_name, full_name, section) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                p);
    });
}

void Db::putMessages(const nlohmann::json& messages) {
    transaction([&] {
        for (const json& m : listOrEmpty(messages)) {
            const std::int64_t id = jsonInt(member(m, "id"));
            _conn().run("INSERT OR REPLACE INTO messages (id, message, createdon, created_from, user) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {id, textValue(member(m, "message")), textValue(member(m, "createdon")),
                         jsonInt(member(m, "created_from")), textValue(member(m, "user"))});
            _conn().run("DELETE FROM messages_read WHERE message_id = ?", {id});
        }
    });
}

void Db::putVelmRequest(const nlohmann::json& request) {
    const std::string date = jsonText(member(request, "for_date")).value_or("");
    if (date.size() < 10)
        throw DbError("Заявка от сървъра без валидна дата: \"" + date + "\"", 20 /*MISMATCH*/);
    const std::string forDate = date.substr(0, 10);
    const std::int64_t curs = jsonInt(member(request, "curs"));
    transaction([&] {
        Connection& c = _conn();
        const Params header = {jsonInt(member(request, "deleted")), jsonInt(member(request, "created_from")),
                               textValue(member(request, "createdon")),
                               textValue(member(request, "trans_num"))};
        const auto found =
            c.queryOne("SELECT id FROM requests WHERE for_date = ? AND curs = ?", {forDate, curs});
        std::int64_t id = 0;
        if (!found) {
            Params p = header;
            p.insert(p.end(), {forDate, curs, _nextNum(numbering::kRequestMax)});
            c.run("INSERT INTO requests (deleted, created_from, createdon, trans_num, source, sync_velm, "
                  "sync_error, "
                  "for_date, curs, num) VALUES (?, ?, ?, ?, 'velm', 1, NULL, ?, ?, ?)",
                  p);
            id = c.lastInsertId();
        } else {
            id = toInt(field(*found, "id"));
            Params p = header;
            p.push_back(id);
            c.run("UPDATE requests SET deleted = ?, created_from = ?, createdon = ?, trans_num = ?, source = "
                  "'velm', "
                  "sync_velm = 1, sync_error = NULL WHERE id = ?",
                  p);
            c.run("DELETE FROM request_rows WHERE request_id = ?", {id});
        }
        for (const json& row : listOrEmpty(member(request, "rows"))) {
            const std::string barcode = jsonText(member(row, "barcode")).value_or("");
            const auto it = c.queryOne("SELECT id, nm FROM items WHERE barcode = ? LIMIT 1", {barcode});
            c.run("INSERT INTO request_rows (request_id, item_id, barcode, nm, qty, single_price_with_vat, "
                  "total_price_with_vat, single_price, single_vat, total_price, total_vat) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {id, it ? toInt(field(*it, "id")) : 0, barcode,
                   it ? toTextOr(field(*it, "nm")) : std::string(), jsonReal(member(row, "quantity")),
                   jsonReal(member(row, "single_price_with_vat")),
                   jsonReal(member(row, "total_price_with_vat")), jsonReal(member(row, "single_price")),
                   jsonReal(member(row, "single_vat")), jsonReal(member(row, "total_price")),
                   jsonReal(member(row, "total_vat"))});
        }
    });
}

std::int64_t Db::_nextNum(std::string_view maxSql) {
    const Value m = _conn().scalar(maxSql);
    const std::int64_t max = isNull(m) ? 0 : toInt(m);
    return max < numbering::kFirst ? numbering::kFirst : max + 1;
}

std::optional<Item> Db::itemById(std::int64_t id) {
    std::optional<Row> row;
    _read([&](Connection& c) { row = c.queryOne("SELECT * FROM items WHERE id = ? LIMIT 1", {id}); });
    if (!row) return std::nullopt;
    return Item::fromRow(*row);
}

std::optional<Item> Db::findItem(std::string_view code, bool vendorOnly) {
    std::optional<Row> row;
    const auto number = parseWholeNumber(code);
    _read([&](Connection& c) {
        if (number && code.size() <= 5)
            row = c.queryOne(vendorOnly
                                 ? "SELECT * FROM items WHERE num = ? AND IFNULL(vendor_id, 0) > 0 LIMIT 1"
                                 : "SELECT * FROM items WHERE num = ? LIMIT 1",
                             {*number});
        if (!row)
            row = c.queryOne(
                vendorOnly ? "SELECT * FROM items WHERE barcode = ? AND IFNULL(vendor_id, 0) > 0 LIMIT 1"
                           : "SELECT * FROM items WHERE barcode = ? LIMIT 1",
                {std::string(code)});
    });
    if (!row) return std::nullopt;
    return Item::fromRow(*row);
}

namespace {

// Item::fromRow over the columns of kItemColumns, without a map per row.
Item itemFromColumns(const Statement& st) {
    const Value id = st.column(0);
    if (!std::holds_alternative<std::int64_t>(id)) throw std::invalid_argument("item row without a whole id");
    Item it;
    it.id = std::get<std::int64_t>(id);
    it.num = toInt(st.column(1));
    it.nm = toTextOr(st.column(2));
    it.barcode = toText(st.column(3));
    it.price1 = d(st.column(4));
    it.price2 = d(st.column(5));
    it.taxDeal = toTextOr(st.column(6), "Б");
    it.quantityDigits = static_cast<int>(toInt(st.column(7)));
    it.maxQuantity = d(st.column(8));
    it.vendorId = toInt(st.column(9));
    it.blocked = toInt(st.column(10)) != 0;
    return it;
}

std::unique_ptr<detail::SearchCache> readSearchCache(Connection& c) {
    auto cache = std::make_unique<detail::SearchCache>();
    // The room for every entry at once: a growing list would hold its old and its new storage together.
    cache->entries.reserve(static_cast<std::size_t>(toInt(c.scalar("SELECT COUNT(*) FROM items"))));
    // In ranking order (by number, then id), which the index on the number gives without sorting.
    Statement& st = c.prepare(std::string("SELECT ") + kItemColumns +
                              " FROM items WHERE IFNULL(blocked, 0) = 0 ORDER BY num, id");
    st.bind({});
    while (st.step()) {
        const Item item = itemFromColumns(st);
        cache->add(item, lowerUtf8(item.nm));
    }
    st.reset();
    detail::indexSearchCache(*cache);
    return cache;
}

} // namespace

void Db::_buildSearchCopy() {
    std::lock_guard build(buildMu_);
    _buildSearchCopyHeld();
}

void Db::_buildSearchCopyHeld() {
    {
        std::lock_guard lock(mu_);
        if (search_ && searchGen_ == itemsGen_ && searchDataVersion_ == _dataVersion())
            return; // built meanwhile
    }
    std::unique_ptr<detail::SearchCache> cache;
    std::uint64_t gen = 0;
    std::int64_t version = 0;
    _snapshot([&](Connection& c, std::uint64_t g, std::int64_t v) {
        gen = g;
        version = v;
        cache = readSearchCache(c);
    });
    std::shared_ptr<const detail::SearchCache> built = std::move(cache);
    std::lock_guard lock(mu_);
    ++searchBuilds_;
    {
        std::lock_guard copy(copyMu_);
        search_ = std::move(built);
        searchGen_ = gen;
    }
    searchDataVersion_ = version;
}

std::shared_ptr<const detail::SearchCache> Db::_searchCopy() {
    {
        std::unique_lock lock(mu_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // A write of another thread holds the store (and may wait for the disk). The copy kept is
            // current for every change of the items this store has made, so the search is answered as
            // if it came just before that write; another program's change to the file is seen by the
            // next search that finds the store free.
            {
                std::lock_guard copy(copyMu_);
                if (search_ && searchGen_ == itemsGen_.load()) return search_;
            }
            lock.lock();
        }
        // Another program that changed the file moves its data version (the store's own writes on its
        // second connection move it too, and leave the catalogue as it is).
        if (search_ && searchGen_ == itemsGen_ && (secondWrites_ > 0 || searchDataVersion_ == _dataVersion()))
            return search_;
        if (txDepth_ > 0) {
            // Inside a transaction of this thread the copy is read on the store's own connection: it
            // must see the transaction's writes, and the store stays held by it anyway.
            ++searchBuilds_;
            auto cache = readSearchCache(_conn());
            return std::shared_ptr<const detail::SearchCache>(std::move(cache));
        }
    }
    // While a new copy is being built (after a pull), a search goes on with the one it replaces
    // rather than waiting for it.
    std::unique_lock build(buildMu_, std::try_to_lock);
    if (!build.owns_lock()) {
        std::lock_guard lock(mu_);
        if (search_) return search_;
    } else {
        build.unlock();
    }
    _buildSearchCopy();
    std::lock_guard lock(mu_);
    return search_;
}

std::uint64_t Db::_searchCopiesBuilt() {
    std::lock_guard lock(mu_);
    return searchBuilds_;
}

void Db::prepareSearch() {
    _searchCopy();
}

std::vector<Item> Db::searchItems(std::string_view query, bool vendorOnly) {
    const std::string q = lowerUtf8(trim(query));
    if (q.empty()) return {};
    // The ranking runs on the search's own reference to the copy, without holding the store.
    const std::shared_ptr<const detail::SearchCache> copy = _searchCopy();
    const detail::SearchCache& cache = *copy;
    std::vector<Item> out;
    for (std::uint32_t pos : detail::searchCache(cache, q, vendorOnly, 40))
        out.push_back(cache.item(pos));
    return out;
}

const std::string& Db::_loginKey() {
    if (loginKey_.empty()) {
        try {
            loginKey_ = secrets_->key(login_digest::kKeyPurpose);
        } catch (const std::runtime_error& e) {
            throw DbError(e.what(), 1 /*SQLITE_ERROR*/);
        }
    }
    return loginKey_;
}

std::optional<Cashier> Db::login(std::string_view code) {
    if (code.empty()) return std::nullopt;
    std::string key;
    {
        std::lock_guard lock(mu_);
        key = _loginKey();
    }
    const std::string digest = login_digest::keyed(code, key);
    Rows legacy;
    {
        std::lock_guard lock(mu_);
        if (auto row = _conn().queryOne(
                "SELECT id, full_name FROM cashiers WHERE section = ? ORDER BY id LIMIT 1", {digest}))
            return Cashier::fromRow(*row);
        legacy = _conn().query(
            "SELECT id, full_name, section FROM cashiers WHERE section NOT LIKE 'hmac-sha256$%' ORDER BY id");
    }
    // Codes kept by an earlier version, until the next cashier pull replaces them; compared without
    // holding the store, as their salted digests are slow on purpose.
    for (const Row& r : legacy) {
        const auto section = toText(field(r, "section"));
        if (section && login_digest::matches(*section, code)) return Cashier::fromRow(r);
    }
    return std::nullopt;
}

bool Db::cashierCodesStale() {
    std::lock_guard lock(mu_);
    const std::string prefix = login_digest::keyedPrefix(_loginKey());
    return toInt(_conn().scalar("SELECT EXISTS (SELECT 1 FROM cashiers WHERE section IS NOT NULL AND "
                                "substr(section, 1, ?) <> ?)",
                                {static_cast<std::int64_t>(prefix.size()), prefix})) != 0;
}

Rows Db::messages(std::int64_t cashierId) {
    std::lock_guard lock(mu_);
    return _conn().query(
        "SELECT m.*, CASE WHEN r.message_id IS NULL THEN NULL ELSE 1 END seen FROM messages m "
        "LEFT JOIN messages_read r ON r.message_id = m.id AND r.cashier_id = ? "
        "ORDER BY m.createdon DESC, m.id DESC LIMIT 100",
        {cashierId});
}

void Db::markMessagesRead(std::int64_t cashierId) {
    std::lock_guard lock(mu_);
    _conn().run("INSERT OR IGNORE INTO messages_read (message_id, cashier_id) SELECT id, ? FROM messages",
                {cashierId});
}

std::int64_t Db::unreadMessages(std::int64_t cashierId) {
    std::lock_guard lock(mu_);
    return toInt(
        _conn().scalar("SELECT COUNT(*) FROM messages m WHERE NOT EXISTS "
                       "(SELECT 1 FROM messages_read r WHERE r.message_id = m.id AND r.cashier_id = ?)",
                       {cashierId}));
}

} // namespace tavrik
