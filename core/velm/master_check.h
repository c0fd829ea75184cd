#pragma once
// Checks of the master data the head office sends (catalogue, suppliers, cashiers), one row at a time,
// before anything reaches the store.
//
// A row is refused when a value could not be stored faithfully or would reach the device or the login
// in a form they cannot take: an id or number that is not a whole number in range, a price that is
// not a finite amount the device can print, an empty login code. Rows that repeat a key follow one
// stated rule: the later row wins, the earlier one is dropped, and both are named in a warning.
//
// The checks are pure functions of one row plus a small tracker of the keys seen so far, so that a
// parser that reads the payload as a stream can feed them row by row just as well.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrik::master_check {

// Ids stay within the whole numbers a JSON number carries exactly.
inline constexpr std::int64_t kMaxId = 9'007'199'254'740'991; // 2^53 - 1
// The device takes at most eight significant digits of a unit price.
inline constexpr double kMaxPrice = 999'999.99;
// Quantities are printed with three decimals.
inline constexpr std::int64_t kMaxQuantityDigits = 3;
inline constexpr double kMaxQuantity = 1'000'000.0;

// A field read as a whole number: absent or null is 0; a JSON whole number, a real without a
// fraction or a text of a whole number is its value; none for anything else or outside min..max.
std::optional<std::int64_t> whole(const nlohmann::json& v, std::int64_t min, std::int64_t max);
// A field read as a real number: absent or null is 0; a JSON number or a text of a number; none for
// anything else, for infinity and NaN, and outside min..max.
std::optional<double> real(const nlohmann::json& v, double min, double max);

// Why the row cannot be stored; none when it can. checkItem also normalises the row: a barcode that is
// blank text is no barcode.
std::optional<std::string> checkItem(nlohmann::json& item);
std::optional<std::string> checkVendor(const nlohmann::json& vendor);
std::optional<std::string> checkCashier(const nlohmann::json& cashier);

// The keys of the rows accepted so far. Fed each accepted row in order; tells which earlier rows the
// new one replaces (by their ids), each with the warning to log.
class Duplicates {
public:
    struct Replaced {
        std::int64_t id;
        std::string warning;
    };
    // An item: its id, its number (0 = none) and its barcode.
    std::vector<Replaced> addItem(std::int64_t id, std::int64_t num,
                                  const std::optional<std::string>& barcode);
    // A supplier or a cashier: its id only.
    std::vector<Replaced> addId(std::int64_t id, const char* what);
    // A cashier's code already used by an earlier cashier: the warning, or none. Both stay; the login
    // takes the one with the lower id. The code itself never appears in the warning.
    std::optional<std::string> sameCode(std::int64_t id, const std::string& code);

private:
    // The keys of an accepted item; its barcode is kept in barcodes_.
    struct Keys {
        std::int64_t num = 0;
        std::string_view barcode; // empty: none
    };
    void _drop(std::int64_t id);
    std::string_view _keep(const std::string& barcode);
    // Compact on purpose: a catalogue of hundreds of thousands of items is checked while its answer is
    // still in memory. Barcodes are stored once, in blocks that never move, and viewed by the maps.
    std::unordered_set<std::int64_t> ids_;          // suppliers and cashiers
    std::unordered_map<std::int64_t, Keys> keysOf_; // items: id -> num, barcode
    std::unordered_map<std::int64_t, std::int64_t> byNum_;
    std::unordered_map<std::string_view, std::int64_t> byBarcode_;
    std::vector<std::unique_ptr<char[]>> barcodeBlocks_;
    std::size_t blockSize_ = 0;
    std::size_t blockUsed_ = 0;
    std::map<std::string, std::int64_t> codes_;
};

// The checks of one list fed a row at a time, in the list's order, as a streaming parser reads it:
// the same refusals, replacements and warnings as the whole-list functions below.
class ListCheck {
public:
    enum class Kind { items, vendors, cashiers };
    explicit ListCheck(Kind kind)
        : kind_(kind) {}
    // Checks the next row (normalising it in place). True when it is kept; dropped then gets the ids of
    // earlier kept rows it replaces, which are no longer to be stored.
    bool add(nlohmann::json& row, std::vector<std::int64_t>& dropped);
    // Rows refused or replaced so far.
    std::int64_t refused() const { return refused_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    std::vector<std::string> takeWarnings() { return std::move(warnings_); }

private:
    Kind kind_;
    Duplicates seen_; // also the rows kept so far: a replaced row leaves it
    std::size_t line_ = 0;
    std::int64_t refused_ = 0;
    std::vector<std::string> warnings_;
};

// A list checked whole: the rows to store in their order, how many were refused or replaced, and
// the warnings for the events log.
struct Checked {
    nlohmann::json rows = nlohmann::json::array();
    std::int64_t refused = 0;
    std::vector<std::string> warnings;
};
Checked items(const nlohmann::json& list);
Checked vendors(const nlohmann::json& list);
Checked cashiers(const nlohmann::json& list);

} // namespace tavrik::master_check
