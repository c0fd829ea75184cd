#include "base/money.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace tavrik {

namespace {

// Amounts and quantities of the till stay far below this; it keeps every scaled value inside int64.
constexpr double kLimit = 1e15;
constexpr int kMaxWholeDigits = 15;

std::int64_t pow10(int n) {
    std::int64_t p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

// Decimal digits (no leading zeros needed) with the point `pointAt` digits from the left, rounded half
// away from zero to `decimals` places and scaled by 10^decimals. `pointAt` may lie outside the digits.
// With `truncate` the dropped digits are simply cut off (toward zero).
std::int64_t roundDigits(std::string_view digits, int pointAt, int decimals, bool truncate = false) {
    const int keep = pointAt + decimals; // digits that stay left of the rounding position
    std::int64_t units = 0;
    int i = 0;
    for (; i < keep && i < static_cast<int>(digits.size()); ++i)
        units = units * 10 + (digits[static_cast<std::size_t>(i)] - '0');
    for (; i < keep; ++i)
        units *= 10;
    // Half away from zero: what is dropped is at least one half exactly when its first digit is 5 or more.
    if (!truncate && keep >= 0 && keep < static_cast<int>(digits.size()) &&
        digits[static_cast<std::size_t>(keep)] >= '5')
        ++units;
    return units;
}

std::int64_t scaled(double x, int decimals) {
    if (!std::isfinite(x) || std::fabs(x) >= kLimit) throw std::out_of_range("amount out of range");
    // The shortest digits that read back as x, in the form [-]d[.ddd]e±xx.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (res.ec != std::errc()) throw std::out_of_range("amount out of range");
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t i = 0;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    std::string digits;
    for (; i < s.size() && s[i] != 'e'; ++i)
        if (s[i] != '.') digits += s[i];
    const int exponent = std::stoi(std::string(s.substr(i + 1)));
    const std::int64_t units = roundDigits(digits, exponent + 1, decimals);
    return negative ? -units : units;
}

std::optional<std::int64_t> parseScaled(std::string_view raw, int decimals, bool truncate = false) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!raw.empty() && blank(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && blank(raw.back()))
        raw.remove_suffix(1);
    std::size_t i = 0;
    bool negative = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) negative = raw[i++] == '-';
    std::string digits;
    int whole = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i, ++whole)
        digits += raw[i];
    bool any = whole > 0;
    if (i < raw.size() && raw[i] == '.') {
        for (++i; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i, any = true)
            digits += raw[i];
    }
    if (!any || i != raw.size()) return std::nullopt;
    // Leading zeros do not count towards the limit.
    std::size_t lead = 0;
    while (lead < digits.size() && static_cast<int>(lead) < whole && digits[lead] == '0')
        ++lead;
    if (whole - static_cast<int>(lead) > kMaxWholeDigits) return std::nullopt;
    const std::int64_t units = roundDigits(std::string_view(digits).substr(lead),
                                           whole - static_cast<int>(lead), decimals, truncate);
    return negative ? -units : units;
}

std::string fixedText(std::int64_t units, int decimals) {
    const std::int64_t div = pow10(decimals);
    const bool negative = units < 0;
    const unsigned long long a =
        negative ? 0ULL - static_cast<unsigned long long>(units) : static_cast<unsigned long long>(units);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%0*llu", negative ? "-" : "",
                  a / static_cast<unsigned long long>(div), decimals,
                  a % static_cast<unsigned long long>(div));
    return buf;
}

} // namespace

std::int64_t divRound(std::int64_t num, std::int64_t den) {
    if (den == 0) throw std::domain_error("division by zero");
    std::int64_t q = num / den;
    const std::int64_t r = num % den;
    const std::int64_t absR = r < 0 ? -r : r;
    const std::int64_t absDen = den < 0 ? -den : den;
    // absR < absDen, so comparing absR with absDen − absR cannot overflow.
    if (absR >= absDen - absR && r != 0) q += (num < 0) != (den < 0) ? -1 : 1;
    return q;
}

Cents toCents(double amount) {
    return scaled(amount, 2);
}

Milli toThousandths(double qty) {
    return scaled(qty, 3);
}

double fromCents(Cents c) {
    // An integer below 2^53 divided by 100 is the correctly rounded double of the decimal.
    return static_cast<double>(c) / 100;
}

double fromThousandths(Milli qty) {
    return static_cast<double>(qty) / 1000;
}

double roundCents(double amount) {
    return fromCents(toCents(amount));
}

Cents lineCents(Cents price, Milli qty) {
    return divRound(price * qty, 1000);
}

std::optional<Cents> parseCents(std::string_view text) {
    return parseScaled(text, 2);
}

std::optional<Cents> parseCentsTruncated(std::string_view text) {
    return parseScaled(text, 2, true);
}

std::optional<Milli> parseThousandths(std::string_view text) {
    return parseScaled(text, 3);
}

std::string centsText(Cents c) {
    return fixedText(c, 2);
}

std::string thousandthsText(Milli qty) {
    return fixedText(qty, 3);
}

} // namespace tavrik
