/*
 * Turns rows into items and cashiers, prices sale lines, maps document kinds to their texts, and
 * formats dates and money. Prices and quantities pass through cents and thousandths before they
 * are multiplied, and totals add the resulting line sums. Dates are written in local time as ISO
 * text, which the bg functions and shortWhen then rearrange by position without parsing it.
 */
#include "base/models.h"

#include "base/text.h"
#include "platform/local_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tavrik {

Item Item::fromRow(const Row& row) {
    const Value& id = field(row, "id");
    // Only the id is checked for its type: a real 7.0 or the text "7" throws here, while the other
    // fields go through converters.
    if (!std::holds_alternative<std::int64_t>(id)) throw std::invalid_argument("item row without a whole id");
    Item it;
    it.id = std::get<std::int64_t>(id);
    it.num = toInt(field(row, "num"));
    it.nm = toTextOr(field(row, "nm"));
    it.barcode = toText(field(row, "barcode"));
    it.price1 = d(field(row, "price1"));
    it.price2 = d(field(row, "price2"));
    it.taxDeal = toTextOr(field(row, "tax_deal"), "Б");
    it.quantityDigits = static_cast<int>(toInt(field(row, "quantity_digits")));
    it.maxQuantity = d(field(row, "max_quantity"));
    it.blocked = toInt(field(row, "blocked")) != 0;
    it.vendorId = toInt(field(row, "vendor_id"));
    return it;
}

std::string Item::code() const {
    // An item without a barcode is known by its number: num 42 gives "42".
    return barcode ? *barcode : std::to_string(num);
}

Cashier Cashier::fromRow(const Row& row) {
    return Cashier{toInt(field(row, "id")), toTextOr(field(row, "full_name"))};
}

double lineSum(double price, double qty) {
    // For a price of 2.50 and a quantity of 1.5 this multiplies 250 cents by 1500 thousandths,
    // giving 375 cents, or 3.75.
    return fromCents(lineCents(toCents(price), toThousandths(qty)));
}

double SaleLine::price() const {
    // The flag alone is not enough: with price1 at 2.00 and price2 at 0 the line still costs 2.00,
    // so an item with no second price is not sold for nothing.
    if (price2 && item.price2 > 0 && item.price2 != item.price1) return item.price2;
    return item.price1;
}

Cents SaleLine::priceCents() const {
    return toCents(price());
}

Milli SaleLine::qtyThousandths() const {
    return toThousandths(qty);
}

Cents SaleLine::sumCents() const {
    return lineCents(priceCents(), qtyThousandths());
}

double SaleLine::sum() const {
    return fromCents(sumCents());
}

Cents totalCents(const std::vector<SaleLine>& lines) {
    Cents total = 0;
    // Adds sums already brought to cents line by line, so the total agrees with the lines it is
    // made of; no lines give 0.
    for (const SaleLine& line : lines)
        total += line.sumCents();
    return total;
}

std::string_view title(DocKind k) {
    switch (k) {
    case DocKind::request:
        return "Заявка";
    case DocKind::delivery:
        return "Доставка";
    case DocKind::revision:
        return "Ревизия";
    case DocKind::waste:
        return "Брак";
    case DocKind::returned:
        return "Върнати количества";
    case DocKind::stay:
        return "Останали количества";
    }
    return "";
}

std::string_view tp(DocKind k) {
    switch (k) {
    case DocKind::request:
        // Differs from key(), which gives "request" for this kind, so docKindFromKey cannot read
        // this text back.
        return "tavrik_request";
    case DocKind::delivery:
        return "";
    case DocKind::revision:
        return "revision";
    case DocKind::waste:
        return "waste";
    case DocKind::returned:
        return "return";
    case DocKind::stay:
        return "stay";
    }
    return "";
}

std::string_view key(DocKind k) {
    switch (k) {
    case DocKind::request:
        return "request";
    case DocKind::delivery:
        return "delivery";
    case DocKind::revision:
        return "revision";
    case DocKind::waste:
        return "waste";
    case DocKind::returned:
        return "return";
    case DocKind::stay:
        return "stay";
    }
    return "";
}

DocKind docKindFromKey(std::string_view text) {
    // Searches by key(), so a new kind must be both in allDocKinds and in that switch to be found;
    // the match is exact, and unknown text throws.
    for (DocKind k : allDocKinds)
        if (key(k) == text) return k;
    throw std::invalid_argument("unknown document kind: " + std::string(text));
}

DocLine DocLine::fromItem(const Item& item, double qty) {
    return DocLine{item.id, item.code(), item.num, item.nm, qty, item.quantityDigits, 0};
}

std::string two(long long n) {
    std::string s = std::to_string(n);
    // Pads only short numbers: 7 becomes "07", while 12 and 123 stay as they are.
    if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return s;
}

std::string isoDate(TimePoint t) {
    const std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(t));
    // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
    return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday);
}

std::string isoDateTime(TimePoint t) {
    const std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(t));
    return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) + " " +
           two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec);
}

std::optional<TimePoint> localTimePoint(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1; // the system decides whether summer time applies
    // mktime carries out-of-range fields over instead of refusing them: 31 February 2023 becomes 3
    // March.
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

// Positions below are counted in bytes: the ISO texts are ASCII.
std::string bgDate(std::string_view s) {
    // Text too short for a full date comes back unchanged; "2024-03-09" becomes "09.03.2024".
    if (s.size() < 10) return std::string(s);
    return std::string(s.substr(8, 2)) + "." + std::string(s.substr(5, 2)) + "." +
           std::string(s.substr(0, 4));
}

std::string bgDateTime(std::string_view s) {
    // Sixteen bytes reach just past the minutes, so seconds are dropped: "2024-03-09 14:05:33"
    // gives "09.03.2024 14:05". Anything shorter shows its date alone.
    if (s.size() < 16) return bgDate(s);
    return bgDate(s.substr(0, 10)) + " " + std::string(s.substr(11, 5));
}

std::string shortWhen(const std::optional<std::string>& s) {
    if (!s) return "";
    if (s->size() < 16) return *s;
    // Leaves out the year and the seconds: "2024-03-09 14:05:33" gives "09.03 14:05".
    return s->substr(8, 2) + "." + s->substr(5, 2) + " " + s->substr(11, 5);
}

std::string money(double x) {
    // NaN, infinities and magnitudes from 1e15 up bypass the conversion to cents and are printed
    // directly from the double.
    if (std::isfinite(x) && std::fabs(x) < 1e15) return centsText(toCents(x));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

double d(const Value& v) {
    if (const auto* r = std::get_if<double>(&v)) return *r;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    // Text that does not parse counts as 0, as does a value of any other kind, so callers cannot
    // tell a missing price from a zero one.
    if (const auto* s = std::get_if<std::string>(&v)) return parseReal(*s).value_or(0.0);
    return 0.0;
}

} // namespace tavrik
