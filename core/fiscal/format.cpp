/*
 * Converts between program values and the byte and text fields exchanged with the fiscal device.
 * Outgoing amounts and quantities pass through one range check that throws, and outgoing text has
 * control bytes blanked before it is shortened. Incoming data goes the other way: the end of a
 * frame is checked for markers and checksum, then fields can be split and parsed. Most parsers
 * report bad input as nullopt, while toInt and toNum turn it into zero. Nothing is kept between
 * calls, and text lengths are counted in UTF-8 characters, not bytes.
 */
#include "fiscal/format.h"

#include "base/money.h"
#include "base/text.h"
#include "fiscal/error.h"
#include "platform/local_time.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tavrik {

namespace {

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Rounded half away from zero on the decimal the double stands for, as the device rounds: 2.675 is
// 2.68 although its double is 2.67499…
// A value that cannot be written is refused before any frame goes out: writing 0.00 in its place would
// sell or pay something else than the till shows.
std::string fixed(double value, int decimals) {
    // Below 1e15 even thousandths stay under 1e18, which fits a signed 64-bit integer. Any
    // decimals value other than 2 is handled as thousandths.
    if (!std::isfinite(value) || std::fabs(value) >= 1e15)
        throw FiscalError(std::string(decimals == 2 ? "Сумата" : "Количеството") +
                          " не може да се изпише на апарата (" +
                          (std::isfinite(value) ? "твърде голямо" : "не е число") + ")");
    return decimals == 2 ? centsText(toCents(value)) : thousandthsText(toThousandths(value));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads the local wall clock as if it were UTC and subtracts the real instant, so a zone two hours
// ahead gives 7200.
long long utcOffsetSeconds(std::time_t t) {
    const std::tm tm = platform::localTime(t);
    const long long local = daysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                86400 +
                            tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    return local - static_cast<long long>(t);
}

// Matches (\d{1,2})-(\d{1,2})-(\d{2})\s+(\d{1,2}):(\d{1,2}):(\d{1,2}) at s[i], greedy with backtracking.
struct DateMatcher {
    std::string_view s;
    // Day, month, year, hour, minute, second, in that order. A group is stored before the rest is
    // tried, so the values count only once group(0, ...) has returned true.
    std::string parts[6];

    bool digits(std::size_t i, std::size_t n) const {
        if (i + n > s.size()) return false;
        for (std::size_t k = 0; k < n; ++k)
            if (!isDigit(s[i + k])) return false;
        return true;
    }
    // Group g starting at i; the pattern after the groups is fixed, so try two digits, then one.
    bool group(int g, std::size_t i) {
        const bool fixedTwo = g == 2;
        for (std::size_t n = 2; n >= 1; --n) {
            if (fixedTwo && n != 2) break;
            if (!digits(i, n)) continue;
            parts[g] = std::string(s.substr(i, n));
            // rest calls group for the next field, so true here means the whole remaining pattern
            // matched. On false the shorter length is tried and overwrites this part.
            if (rest(g, i + n)) return true;
        }
        return false;
    }
    bool rest(int g, std::size_t i) {
        switch (g) {
        case 0:
        case 1:
            return i < s.size() && s[i] == '-' && group(g + 1, i + 1);
        case 2: {
            std::size_t j = i;
            while (j < s.size() && isSpace(s[j]))
                ++j;
            return j > i && group(3, j);
        }
        case 3:
        case 4:
            return i < s.size() && s[i] == ':' && group(g + 1, i + 1);
        default:
            // After the seconds nothing more is required, so text may follow the date.
            return true;
        }
    }
};

std::string two(const std::string& p) {
    return p.size() == 1 ? "0" + p : p;
}

} // namespace

std::string hex(unsigned n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02Xh", n);
    return buf;
}

// Each hex digit travels as one byte, 0x30 plus its value, so ten is 0x3A and not the letter A.
// 0x01AF becomes 30 31 3A 3F.
Bytes hexDigits(unsigned n) {
    char buf[32];
    const int len = std::snprintf(buf, sizeof buf, "%04X", n);
    Bytes out;
    for (int i = 0; i < len; ++i) {
        const char c = buf[i];
        out.push_back(static_cast<std::uint8_t>(0x30 + (isDigit(c) ? c - '0' : c - 'A' + 10)));
    }
    return out;
}

std::optional<unsigned> readHexDigits(const Bytes& bytes, std::size_t at) {
    // Testing at against the size first keeps the unsigned subtraction from wrapping.
    if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (bytes[i] < 0x30 || bytes[i] > 0x3F) return std::nullopt;
        v = v * 16 + (bytes[i] - 0x30U);
    }
    return v;
}

// Returns the defect found, or nullopt when the tail is sound. Counted from the end, the layout is
// 0x04, the status bytes, 0x05, four checksum bytes, 0x03. With 6 status bytes and a 20-byte
// frame, 0x04 is at index 7, 0x05 at 14 and the checksum at 15 to 18.
std::optional<std::string> answerTailDefect(const Bytes& f, std::size_t statusBytes) {
    const std::size_t n = f.size();
    // The length test must come first: it keeps front and back off an empty frame and the indexes
    // below from wrapping.
    if (n < statusBytes + 8 || f.front() != 0x01 || f.back() != 0x03) return "непълна рамка";
    if (f[n - 6 - statusBytes - 1] != 0x04) return "няма 0x04 преди статуса";
    if (f[n - 6] != 0x05) return "няма 0x05";
    const auto check = readHexDigits(f, n - 5);
    if (!check) return "контролната сума не е от полубайтове";
    unsigned sum = 0;
    // The sum runs from the byte after 0x01 up to and including 0x05; only its low 16 bits are
    // compared.
    for (std::size_t i = 1; i <= n - 6; ++i)
        sum += f[i];
    if ((sum & 0xFFFF) != *check) return "контролната сума не съвпада";
    return std::nullopt;
}

// Unreadable text gives 0, the same as a real zero; parseCount keeps the two apart.
std::int64_t toInt(std::string_view text) {
    return parseWholeNumber(trim(text)).value_or(0);
}

std::optional<std::int64_t> parseCount(std::string_view text) {
    const std::string s = trim(text);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!isDigit(c)) return std::nullopt;
    return parseWholeNumber(s);
}

// Works in integers throughout, so no binary rounding enters. The sign is held apart from the
// digits because "-0.05" has zero units and would otherwise lose it.
std::optional<std::int64_t> parseAmountCents(std::string_view text) {
    const std::string s = trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Leaves room for units * 100 + 99 without overflow.
    constexpr std::int64_t limit = INT64_MAX / 100 - 1;
    std::int64_t units = 0;
    std::size_t digits = 0;
    for (; i < s.size() && isDigit(s[i]); ++i, ++digits) {
        // Tested before multiplying, so the product cannot exceed the limit.
        if (units > (limit - (s[i] - '0')) / 10) return std::nullopt;
        units = units * 10 + (s[i] - '0');
    }
    std::int64_t cents = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        for (std::size_t k = 0; i < s.size() && isDigit(s[i]); ++i, ++k, ++digits) {
            if (k == 0)
                cents += (s[i] - '0') * 10;
            else if (k == 1)
                cents += s[i] - '0';
            else if (s[i] != '0')
                return std::nullopt;
        }
    }
    // Digits on either side of the point are enough, so "5." and ".5" pass, while an empty text, a
    // lone sign or a lone point does not.
    if (i != s.size() || digits == 0) return std::nullopt;
    const std::int64_t value = units * 100 + cents;
    return negative ? -value : value;
}

double toNum(std::string_view text) {
    std::string s = trim(text);
    std::erase(s, '+');
    const auto v = parseReal(s);
    return v && std::isfinite(*v) ? *v : 0.0;
}

std::string frameText(std::string_view text, std::string_view separators) {
    std::string s(text);
    for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Frame markers such as 0x01, 0x04 and 0x05 are control bytes, so left in the text they
        // could be taken for frame structure. Replacing one for one keeps the byte length.
        if (b < 0x20 || b == 0x7F || separators.find(c) != std::string_view::npos) c = ' ';
    }
    return s;
}

std::string itemName(std::string_view text, std::size_t max) {
    // Cleaning comes before trimming, so a control byte at the edge, already turned into a space,
    // is trimmed too. textLine skips the trim and keeps its indentation.
    return firstChars(trim(frameText(text)), max);
}

std::string textLine(std::string_view text, std::size_t max) {
    return firstChars(frameText(text), max);
}

std::string deviceDate(TimePoint when) {
    const std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(when));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                  (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<std::string> parseDeviceDate(std::string_view text) {
    DateMatcher m{text, {}};
    // Tries each digit as a possible start, so text before the date is skipped. "5-3-24 9:05:07"
    // becomes "2024-03-05 09:05:07".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isDigit(text[i])) continue;
        if (m.group(0, i)) {
            return std::to_string(2000 + std::stoi(m.parts[2])) + "-" + two(m.parts[1]) + "-" +
                   two(m.parts[0]) + " " + two(m.parts[3]) + ":" + two(m.parts[4]) + ":" + two(m.parts[5]);
        }
    }
    return std::nullopt;
}

bool isSummerTime(TimePoint when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const std::tm tm = platform::localTime(t);
    const long long year = tm.tm_year + 1900LL;
    const auto jan = static_cast<std::time_t>(daysFromCivil(year, 1, 1) * 86400);
    const auto jul = static_cast<std::time_t>(daysFromCivil(year, 7, 1) * 86400);
    // The smaller of the January and July offsets is standard time, which holds in both
    // hemispheres. With offsets 7200 and 10800 a July moment is summer time; in a zone without a
    // change the two are equal and the answer is false.
    const long long standard = std::min(utcOffsetSeconds(jan), utcOffsetSeconds(jul));
    return standard < utcOffsetSeconds(t);
}

// Splits at a separator together with the white space around it, keeping empty pieces: "a ; b c;"
// split at ";" gives "a", "b c" and "". White space with no separator in or right after it stays
// in the piece.
std::vector<std::string> splitAround(std::string_view s, std::string_view separators) {
    const auto isSep = [&](char c) { return separators.find(c) != std::string_view::npos; };
    std::vector<std::string> out;
    std::size_t pieceStart = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!isSpace(s[i]) && !isSep(s[i])) {
            ++i;
            continue;
        }
        // The white space run [i, j); the separator is the last separator character in [i, j].
        std::size_t j = i;
        while (j < s.size() && isSpace(s[j]))
            ++j;
        std::size_t sep = std::string_view::npos;
        if (j < s.size() && isSep(s[j])) {
            sep = j;
        } else {
            // Reached when no separator follows the run; it matters when white space is itself
            // among the separators.
            for (std::size_t p = j; p > i; --p)
                if (isSep(s[p - 1])) {
                    sep = p - 1;
                    break;
                }
        }
        if (sep == std::string_view::npos) {
            // The run is not empty here, since a separator at i would have been found above, so
            // the loop still advances.
            i = j; // no match can start inside this run
            continue;
        }
        std::size_t end = sep + 1;
        while (end < s.size() && isSpace(s[end]))
            ++end;
        out.emplace_back(s.substr(pieceStart, i - pieceStart));
        pieceStart = i = end;
    }
    out.emplace_back(s.substr(pieceStart));
    return out;
}

std::vector<std::string> splitTrimmed(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t p = text.find(separator, start);
        out.push_back(trim(text.substr(start, p == std::string_view::npos ? p : p - start)));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Numbers start at 1. Zero or a number past the end gives an empty string, so short answers need
// no check by the caller.
std::string field(const std::vector<std::string>& fields, std::size_t number) {
    return number >= 1 && number <= fields.size() ? fields[number - 1] : std::string();
}

std::string join(const std::vector<std::string>& fields, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += separator;
        out += fields[i];
    }
    return out;
}

std::string amount2(double value) {
    return fixed(value, 2);
}
std::string quantity3(double value) {
    return fixed(value, 3);
}

std::string padNumber(std::int64_t n, std::size_t width) {
    std::string s = std::to_string(n);
    // Longer numbers are left whole: 42 at width 5 is "00042", at width 1 still "42".
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::size_t charCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if (!isContinuation(c)) ++n;
    return n;
}

std::string firstChars(std::string_view text, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isContinuation(text[i])) {
            // Cuts just before the first byte of the character that is one too many, so a
            // multi-byte character is not split.
            if (count == max) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

std::string lastChars(std::string_view text, std::size_t n) {
    const std::size_t total = charCount(text);
    if (total <= n) return std::string(text);
    std::size_t skip = total - n;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (!isContinuation(text[i])) {
            // Stops on the first byte of the first character to keep. With 5 characters and n of
            // 2, three first bytes are passed before this.
            if (skip == 0) break;
            --skip;
        }
    }
    return std::string(text.substr(i));
}

} // namespace tavrik
