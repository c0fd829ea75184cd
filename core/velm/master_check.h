#pragma once
// The one gate of the rows the head office sends (catalogue, suppliers, cashiers, requests, messages):
// each row is checked here before anything reaches the store.
//
// A row is refused when a value could not be stored faithfully or would reach the device, the login or
// the acknowledgement in a form they cannot take: an id or number that is not a whole number in range,
// a price that is not a finite amount the device can print, an item name the device cannot print (a
// control byte, empty, too long), a tax group that is not one of the device's letters, an empty login
// code, a request without a calendar date, a message without text. A refused row is named with its
// place, its id and the field. Items that share a number or a barcode follow one stated rule on the
// final rows (the last row of each id): the later row wins, and an earlier one is dropped only for a
// conflict with a row that stays; both are named in a warning.
//
// The checks are pure functions of one row plus a small tracker of the keys seen so far, so that a
// parser that reads the payload as a stream can feed them row by row just as well. An item is checked
// on its fields alone (ItemFields), which such a parser fills without a document per row; the check
// gives the item's values as the store keeps them.

#include "base/models.h"

#include <nlohmann/json.hpp>

#include <array>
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
// The longest item name the device takes in a sale (the MX protocol's limit; the receipt shows the
// first 22 or 32 characters of it).
inline constexpr std::size_t kMaxItemName = 72;
// The amounts of a request's rows (sums of a whole delivery) stay below a hundred million.
inline constexpr double kMaxAmount = 99'999'999.99;

// A field read as a whole number: absent or null is 0; a JSON whole number, a real without a
// fraction or a text of a whole number is its value; none for anything else or outside min..max.
std::optional<std::int64_t> whole(const nlohmann::json& v, std::int64_t min, std::int64_t max);
// A field read as a real number: absent or null is 0; a JSON number or a text of a number; none for
// anything else, for infinity and NaN, and outside min..max.
std::optional<double> real(const nlohmann::json& v, double min, double max);
// The date of a request's "for_date": its text begins with a calendar date YYYY-MM-DD; none otherwise.
std::optional<std::string> requestDate(const nlohmann::json& v);

// The fields of a catalogue row that the till keeps, each as the answer gave it: all the checks and the
// store read of an item, without a document of its own (other keys of the row are not kept). A field
// absent from the row reads as null, as in the document; a later value of a key replaces the earlier.
// Meant to be reused row after row: a text taken in keeps the storage of the one it replaces.
class ItemFields {
public:
    enum Key : std::uint8_t {
        id,
        num,
        nm,
        barcode,
        price1,
        price2,
        tax_deal,
        quantity_digits,
        max_quantity,
        vendor_id,
        blocked,
    };
    static constexpr std::size_t kCount = 11;

    // The field a key of the row names; none for a key that is not kept.
    static std::optional<Key> keyOf(std::string_view name);
    static std::string_view nameOf(Key key);
    // The fields of a row of a document (any value: what is not an object has none).
    static ItemFields of(const nlohmann::json& row);

    // Null when absent.
    const nlohmann::json& operator[](Key key) const { return present_ & (1u << key) ? values_[key] : none(); }
    // The field, present from now on, for its value to be put in.
    nlohmann::json& place(Key key);
    // A text as the field's value; text gets the storage of the value it replaces.
    void setText(Key key, nlohmann::json::string_t& text);
    // Every field absent again.
    void clear() { present_ = 0; }

private:
    static const nlohmann::json& none();

    std::array<nlohmann::json, kCount> values_;
    std::uint16_t present_ = 0;
};

// Why the item cannot be stored; none when it can, and item then holds its values as the store keeps
// them (a barcode that is blank text is no barcode; no tax group or an empty one is the default "Б").
std::optional<std::string> checkItem(const ItemFields& row, Item& item);
// The same for a row of a document, which it also normalises: a blank barcode becomes null.
std::optional<std::string> checkItem(nlohmann::json& item);
std::optional<std::string> checkVendor(const nlohmann::json& vendor);
std::optional<std::string> checkCashier(const nlohmann::json& cashier);
std::optional<std::string> checkRequest(const nlohmann::json& request);
std::optional<std::string> checkMessage(const nlohmann::json& message);

// The keys of the rows accepted so far.
class Duplicates {
public:
    struct Replaced {
        std::int64_t id;
        std::string warning;
    };
    // An item: its id, its number (0 = none) and its barcode. A later row of the same id replaces the
    // earlier one: the warning, or none.
    std::optional<std::string> addItem(std::int64_t id, std::int64_t num,
                                       const std::optional<std::string>& barcode);
    // After the last item: the final rows (the last of each id) that share a number or a barcode with
    // a later final row that stays, each with its warning, in the order of the list. Going from the
    // last row back, a row stays unless a row that stays already holds its number or its barcode.
    std::vector<Replaced> conflicts();
    // The ids kept: every id given, less those conflicts() dropped.
    std::int64_t keptItems() const {
        return static_cast<std::int64_t>(keys_.size()) - replacedRows_ - conflicted_;
    }
    // A supplier or a cashier: its id only. The earlier row of an id that repeats is replaced.
    std::vector<Replaced> addId(std::int64_t id, const char* what);
    std::int64_t keptIds() const { return static_cast<std::int64_t>(ids_.size()); }
    // A cashier's code already used by an earlier cashier: the warning, or none. Both stay; the login
    // takes the one with the lower id. The code itself never appears in the warning.
    std::optional<std::string> sameCode(std::int64_t id, const std::string& code);

    // Places of item rows found by a key of theirs: open addressing in a table kept at most half full,
    // eight bytes a slot.
    struct PlaceTable {
        std::vector<std::uint64_t> slots; // part of the key's hash above the place + 1; 0: free
        std::size_t used = 0;
    };

private:
    // The keys of an item's row, by the row's place in the list; its barcode is kept in barcodeBlocks_.
    struct Keys {
        std::int64_t id = 0;
        std::int64_t num = 0;
        std::string_view barcode; // empty: none
    };
    std::string_view _keep(const std::string& barcode);
    // Compact on purpose: a catalogue of hundreds of thousands of items is checked while its rows are
    // being written. Barcodes are stored once, in blocks that never move.
    std::unordered_set<std::int64_t> ids_; // suppliers and cashiers
    std::vector<Keys> keys_;               // items, in the order of the list
    std::vector<bool> replaced_;           // the item row of a place was replaced by a later row of its id
    std::vector<std::uint32_t> ascending_; // the rows whose id was above every id before it, in order
    PlaceTable byId_;                      // the last row of each other item id
    std::int64_t replacedRows_ = 0;
    std::int64_t conflicted_ = 0;
    std::vector<std::unique_ptr<char[]>> barcodeBlocks_;
    std::size_t blockSize_ = 0;
    std::size_t blockUsed_ = 0;
    std::map<std::string, std::int64_t> codes_;
};

// The checks of one list fed a row at a time, in the list's order, as a streaming parser reads it:
// the same refusals, replacements and warnings as the whole-list functions below.
class ListCheck {
public:
    enum class Kind { items, vendors, cashiers, requests, messages };
    explicit ListCheck(Kind kind)
        : kind_(kind) {}
    // Checks the next row (normalising it in place). True when it is kept for now: a later row of the
    // same id replaces it (the store keeps the last row of an id), and finish() may still drop an item.
    bool add(nlohmann::json& row);
    // The next item given by its fields; when kept, item holds its values as the store keeps them.
    bool add(const ItemFields& row, Item& item);
    // After the last row: the ids of the items that lose their number or barcode to a later item and
    // are not to be stored after all. Nothing for the other kinds.
    std::vector<std::int64_t> finish();
    // Rows refused, replaced or dropped so far; rows that stay (after finish, for items).
    std::int64_t refused() const { return refused_; }
    std::int64_t kept() const;
    const std::vector<std::string>& warnings() const { return warnings_; }
    std::vector<std::string> takeWarnings() { return std::move(warnings_); }

private:
    // Counts the next row as refused, with its warning; false.
    bool _refuse(const nlohmann::json& row, const std::string& problem);
    // The same for the row counted already, named by the value of its key.
    bool _refused(const nlohmann::json& key, const std::string& problem);

    Kind kind_;
    Duplicates seen_;
    std::size_t line_ = 0;
    std::int64_t accepted_ = 0; // rows that passed their check, for the kinds without ids
    std::int64_t refused_ = 0;
    std::vector<std::string> warnings_;
};

// A list checked whole: the rows to store in their order, how many were refused or replaced, and
// the warnings for the events log. A value that is not a list gives nothing.
struct Checked {
    nlohmann::json rows = nlohmann::json::array();
    std::int64_t refused = 0;
    std::vector<std::string> warnings;
};
Checked items(const nlohmann::json& list);
Checked vendors(const nlohmann::json& list);
Checked cashiers(const nlohmann::json& list);
Checked requests(const nlohmann::json& list);
Checked messages(const nlohmann::json& list);

// Whether a list whose rows were partly refused may replace the stored one: not when rows were refused
// and none are left, or fewer than minPercent of the rows stored now. A list without refusals always
// may (an office that really sends an empty list empties it).
bool mayReplace(std::int64_t refused, std::int64_t kept, std::int64_t stored, std::int64_t minPercent);

} // namespace tavrik::master_check
