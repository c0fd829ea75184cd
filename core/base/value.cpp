/*
 * Looks columns up in a row and converts a stored value by testing which alternative it holds; a
 * missing column and a null look alike to callers.
 */
#include "base/value.h"

#include "base/text.h"

#include <cmath>
#include <sstream>

namespace tavrik {

const Value& field(const Row& row, std::string_view column) {
    // Static because a reference to it is returned; the reference to a found value lives only as
    // long as its row entry.
    static const Value none;
    auto it = row.find(column);
    return it == row.end() ? none : it->second;
}

std::int64_t toInt(const Value& v, std::int64_t fallback) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* r = std::get_if<double>(&v)) {
        if (!std::isfinite(*r)) return fallback;
        return static_cast<std::int64_t>(std::trunc(*r));
    }
    // parseWholeNumber takes no blanks or decimal point, so "5.0" gives the fallback.
    if (const auto* s = std::get_if<std::string>(&v)) return parseWholeNumber(*s).value_or(fallback);
    return fallback;
}

std::optional<std::string> toText(const Value& v) {
    if (isNull(v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return formatReal(std::get<double>(v));
}

std::string toTextOr(const Value& v, std::string fallback) {
    return toText(v).value_or(std::move(fallback));
}

} // namespace tavrik
