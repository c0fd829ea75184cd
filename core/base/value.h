#pragma once
// A value as the store hands it out: none, a whole number, a real number or a text.
// Rows of listing queries are maps from column name to such values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrik {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::map<std::string, Value, std::less<>>;
using Rows = std::vector<Row>;

// A row together with its lines (a receipt with its receipt_rows, a document with its doc_rows).
struct Record {
    Row fields;
    Rows rows;
    // The store's change stamp when the record was read; markSent compares it, so a record changed
    // while it was being sent stays queued.
    std::uint64_t readAt = 0;
};

inline bool isNull(const Value& v) {
    return std::holds_alternative<std::monostate>(v);
}

// The value of a column; none when the row lacks it.
const Value& field(const Row& row, std::string_view column);

// Whole number: none -> fallback; a real -> truncated; a text -> parsed, fallback when it is not one.
std::int64_t toInt(const Value& v, std::int64_t fallback = 0);
// Text: none -> none; numbers written as the store would write them.
std::optional<std::string> toText(const Value& v);
// Text with none -> "".
std::string toTextOr(const Value& v, std::string fallback = "");

} // namespace tavrik
