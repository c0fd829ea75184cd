#pragma once
// Exact money: amounts in whole cents, quantities in thousandths, and a line rounded exactly as the
// fiscal device rounds it (price in cents × quantity in thousandths / 1000, half away from zero).
//
// Binary floating point cannot hold most decimal amounts: 9.45 × 0.5 is 4.725 on paper but
// 4.72499… as a double product, so rounding the double gives a cent less than the device prints.
// Every line sum, total, payment and change is therefore computed here on integers; doubles appear
// only at the edges (catalogue prices and quantities as the store holds them, figures stored or sent).
//
// A double that stands for a decimal amount is read as the shortest decimal that converts back to
// the same double (the text a person or the store wrote: 4.725 is read as 4.725, not 4.72499…), and
// that decimal is rounded half away from zero to the needed places. Every decimal of at most 15
// significant digits comes back exactly, so fromCents and toCents are each other's inverse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik {

// An amount in whole cents (euro × 100).
using Cents = std::int64_t;
// A quantity in thousandths (× 1000), the precision the device takes.
using Milli = std::int64_t;

// num / den rounded to the nearest whole number, halves away from zero; den must not be 0.
std::int64_t divRound(std::int64_t num, std::int64_t den);

// The decimal the double stands for, rounded half away from zero to cents / thousandths.
// Throws std::out_of_range for a value that is not finite or too large for the till (1e15 and more).
Cents toCents(double amount);
Milli toThousandths(double qty);
// The double nearest to the decimal (what the store and the payloads hold).
double fromCents(Cents c);
double fromThousandths(Milli qty);
// fromCents(toCents(amount)): an amount as the device and the store take it.
double roundCents(double amount);

// A line: price × quantity / 1000, rounded half away from zero to the cent.
Cents lineCents(Cents price, Milli qty);

// Typed text ("5.82", "5", "0.", ".5", "-1.25"; blanks around it allowed) straight to integers;
// further decimals are rounded half away from zero. None when the text is not a plain decimal
// number (no exponent, no comma) or has more than 15 digits before the point.
std::optional<Cents> parseCents(std::string_view text);
std::optional<Milli> parseThousandths(std::string_view text);
// As parseCents, but further decimals are cut off: for a whole number of cents T, the typed amount is at
// least T exactly when this is at least T (12.349 is short of 12.35, although it rounds to it).
std::optional<Cents> parseCentsTruncated(std::string_view text);

// "4.73", "-0.40", "0.00" (zero never carries a sign).
std::string centsText(Cents c);
// "0.500", "12.000".
std::string thousandthsText(Milli qty);

} // namespace tavrik
