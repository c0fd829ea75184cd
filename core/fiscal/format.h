#pragma once
// Pure helpers that both Datecs protocols use to build command data and to read answers.

#include "fiscal/cp1251.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

using TimePoint = std::chrono::system_clock::time_point;

// 48 -> "30h"; for messages only.
std::string hex(unsigned n);
// n as at least four upper-case hexadecimal digits, each written as the byte 0x30 + its value.
Bytes hexDigits(unsigned n);
// The value of the four nibble bytes at `at` (each 0x30 + a nibble, most significant first); none when
// they run past the end or one of them is outside 0x30..0x3F.
std::optional<unsigned> readHexDigits(const Bytes& bytes, std::size_t at);
// What is wrong with the end of an answer frame of `size` bytes whose status bytes (`statusBytes` of
// them) are followed by 0x05, the checksum and 0x03: the 0x01 and 0x03, the 0x04 before the status
// bytes, the 0x05, the checksum's nibble bytes and its value (the sum of the bytes from offset 1 up to
// and including the 0x05). None when all agree. The protocols check their own length field and head.
std::optional<std::string> answerTailDefect(const Bytes& frame, std::size_t statusBytes);
// Trimmed decimal integer; 0 when the text is not one.
std::int64_t toInt(std::string_view text);
// The trimmed text is one or more decimal digits and nothing else (no sign): a count or a document
// number the device reports. The value, or none.
std::optional<std::int64_t> parseCount(std::string_view text);
// An amount in cents from its decimal text, exactly (integer arithmetic on the digits, no binary floating
// point): surrounding white space, an optional sign ("+" or "-"), digits, optionally a point and at most
// two decimals (further decimals are accepted only when they are zeros). "8.5" gives 850, "-0.05" gives
// -5, "12" gives 1200. None for anything else ("", ".", "1,50", "1.234", "1e3").
std::optional<std::int64_t> parseAmountCents(std::string_view text);
// Trimmed decimal number with every "+" removed; 0 when the text is not one.
double toNum(std::string_view text);
// Text for a field of a command's data: every byte below 20h (tabs, line breaks and the bytes that frame a
// command, 01h-05h, among them), 7Fh and every character of `separators` become spaces, so that nothing
// from a catalogue, a setting or the store can end a field or a frame early. Every text field the device
// layer sends passes here.
std::string frameText(std::string_view text, std::string_view separators = {});
// frameText, the ends trimmed, then at most `max` characters.
std::string itemName(std::string_view text, std::size_t max);
// frameText, then at most `max` characters; the ends stay.
std::string textLine(std::string_view text, std::size_t max);
// The local time of `when` as DD-MM-YY hh:mm:ss.
std::string deviceDate(TimePoint when);
// The first d-m-yy h:m:s found anywhere in the text as YYYY-MM-DD HH:MM:SS; none when there is none.
std::optional<std::string> parseDeviceDate(std::string_view text);

// Whether the local time zone observes summer time at `when`: the offset from UTC at that moment is
// larger than the smaller of the offsets on 1 January and 1 July of its year.
bool isSummerTime(TimePoint when);

// The text split at every separator character in `separators` together with the white space around
// it; white space may itself be a separator (a tab). Splitting "" gives one empty field.
std::vector<std::string> splitAround(std::string_view text, std::string_view separators);
// The text split at every occurrence of `separator`, each piece trimmed.
std::vector<std::string> splitTrimmed(std::string_view text, char separator);
// 1-based field access; "" when missing.
std::string field(const std::vector<std::string>& fields, std::size_t number);
std::string join(const std::vector<std::string>& fields, std::string_view separator);

// Amounts with exactly two decimals and quantities with exactly three, point as separator; the value is
// rounded half away from zero and a result of zero never carries a sign. FiscalError for a value that is
// not finite or has 15 or more digits before the point: nothing is written in its place.
std::string amount2(double value);
std::string quantity3(double value);
// Decimal text of n left-padded with "0" to `width` characters.
std::string padNumber(std::int64_t n, std::size_t width = 7);

// Character-wise (Unicode code point) helpers for UTF-8 text.
std::size_t charCount(std::string_view text);
std::string firstChars(std::string_view text, std::size_t max);
std::string lastChars(std::string_view text, std::size_t n);

} // namespace tavrik
