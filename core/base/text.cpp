/*
 * Parses and prints numbers, trims and lower-cases UTF-8 text and converts bytes to and from
 * base64, keeping no state between calls. The number parsers answer none rather than a partial
 * result; parseReal trims first, parseWholeNumber does not. trim and isBlank share one test for a
 * blank, and lower-casing runs through appendLowerUtf8, which decodes a character, maps it with
 * lowerCodePoint and writes it back.
 */
#include "base/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tavrik {

std::optional<std::int64_t> parseWholeNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Read without its sign into 64 unsigned bits, so that the magnitude of INT64_MIN fits. An
    // unsigned from_chars takes no minus itself, so "--5" is none.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        // INT64_MIN has a magnitude one above INT64_MAX, which cannot be cast and then negated, so
        // "-9223372036854775808" is answered directly.
        return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseReal(std::string_view raw) {
    const std::string s = trim(raw);
    if (s.empty()) return std::nullopt;
    // Accept only [sign] digits [. digits] [e [sign] digits]; strtod alone would also take
    // "inf", "nan" and hexadecimal forms.
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++digits;
    }
    // Digits on either side of the point suffice: "5." and ".5" pass, while ".", "-" and "e5" have
    // none.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (end != s.data() + s.size()) return std::nullopt;
    // from_chars reports too large and too small alike and leaves value untouched; strtod tells
    // them apart, so "1e400" becomes infinity and "1e-400" zero.
    if (ec == std::errc::result_out_of_range) return std::strtod(s.c_str(), nullptr);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::string formatReal(double x) {
    // Handled before to_chars, whose "nan" and "inf" hold no point or exponent and would get ".0"
    // below.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    std::string s(buf, ec == std::errc() ? end : buf);
    // to_chars writes 2.0 as "2", which would read as a whole number; "1e+21" already has its
    // exponent and stays.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

namespace {

// Tells whether a blank starts at byte i, which must lie inside s, and sets len to its size: 1 for
// ASCII white space, 2 for the no-break space (C2 A0). Without a blank len keeps its old value.
bool isBlankAt(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        len = 1;
        return true;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
        len = 2;
        return true;
    }
    return false;
}

// Maps by ranges of code points; what no range covers comes back unchanged. A mapping added here
// must still fit the room appendLowerUtf8 reserves, twice the input's bytes.
char32_t lowerCodePoint(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= 0x430 && c <= 0x45F) return c; // Cyrillic а..џ, the most frequent
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: mostly even upper / odd lower pairs, shifted by one in 0x139..0x148
        // and 0x179..0x17E.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        // 0x130 and 0x138 are even but have no lower-case partner one above, so they must leave
        // before the parity rule.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32; // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;               // Cyrillic А..Я
    if (c >= 0x400 && c <= 0x40F) return c + 80;               // Ѐ..Џ
    // The gap 0x482..0x489 holds a sign and combining marks, not letter pairs. In both ranges the
    // even capital precedes its odd small letter: 0x460 gives 0x461.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c % 2 == 0) ? c + 1 : c;
    return c;
}

// Writes c in UTF-8 at out; the end of what it wrote.
char* writeUtf8(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

std::string trim(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && isBlankAt(s, begin, len))
        begin += len;
    std::size_t end = s.size();
    // Walking back, a no-break space is met by its last byte, so the test is repeated two bytes
    // from the end. There len must be 2: in "a x" that byte is a plain space, and cutting two
    // would lose the x.
    while (end > begin) {
        if (isBlankAt(s, end - 1, len)) {
            --end;
        } else if (end - begin >= 2 && isBlankAt(s, end - 2, len) && len == 2) {
            end -= 2;
        } else {
            break;
        }
    }
    return std::string(s.substr(begin, end - begin));
}

bool isBlank(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && isBlankAt(s, begin, len))
        begin += len;
    return begin == s.size();
}

std::string lowerUtf8(std::string_view s) {
    std::string out;
    appendLowerUtf8(out, s);
    return out;
}

void appendLowerUtf8(std::string& out, std::string_view s) {
    // Written in place: no character takes more than twice its bytes in lower case.
    const std::size_t start = out.size();
    // s must not view into out, since the resize may move the buffer it points to. The surplus is
    // cut off at the end.
    out.resize(start + 2 * s.size());
    char* w = out.data() + start;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            *w++ = static_cast<char>((b0 >= 'A' && b0 <= 'Z') ? b0 + 32 : b0);
            ++i;
            continue;
        }
        if (b0 >= 0xC0 && b0 < 0xE0 && i + 1 < s.size() &&
            (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            // Two bytes (Cyrillic, Greek, accented Latin), most often two again in lower case.
            const char32_t lower =
                lowerCodePoint(static_cast<char32_t>((b0 & 0x1F) << 6 | (s[i + 1] & 0x3F)));
            if (lower >= 0x80 && lower < 0x800) {
                *w++ = static_cast<char>(0xC0 | (lower >> 6));
                *w++ = static_cast<char>(0x80 | (lower & 0x3F));
            } else {
                w = writeUtf8(w, lower);
            }
            i += 2;
            continue;
        }
        std::size_t n = (b0 >= 0xF0) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC0) ? 2 : 1;
        if (n == 1 || i + n > s.size()) { // stray or truncated byte: keep it as it is
            *w++ = s[i++];
            continue;
        }
        // Keeps the payload bits of the lead byte; for n = 3 the mask is 0x0F. The euro sign E2 82
        // AC starts as 2, becomes 0x82 and then 0x20AC.
        char32_t c = b0 & (0xFF >> (n + 1));
        bool valid = true;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (b & 0x3F);
        }
        // Only the lead byte is copied and the ones after it are read afresh, so in E2 41 42 the
        // letters A and B are still lowered.
        if (!valid) {
            *w++ = s[i++];
            continue;
        }
        w = writeUtf8(w, lowerCodePoint(c));
        i += n;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

} // namespace tavrik

namespace tavrik {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four indexes of six: "Man" is 0x4D616E, giving 19,
        // 22, 5, 46 and so "TWFu". The casts keep bytes above 0x7F from spreading a sign bit over
        // their neighbours.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[(n >> 18) & 63];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += kB64[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kB64[(n >> 18) & 63];
        out += kB64[(n >> 12) & 63];
        out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // An equals sign counts as padding only in the third or fourth place of the last
            // group; elsewhere it reaches b64Index and fails.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else {
                // No other character may follow padding: "TQ=u" is none.
                if (pad > 0) return std::nullopt;
                v[k] = b64Index(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xFF);
        // Each padding sign drops one byte: "TQ==" makes 0x4D0000, of which only 0x4D is kept.
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

} // namespace tavrik
