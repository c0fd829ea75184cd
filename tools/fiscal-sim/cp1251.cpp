/*
 * Converts text between UTF-8 and CP1251, and counts or cuts UTF-8 by characters. One decoder,
 * nextCodePoint, drives the encoder, the count and the cut, so they agree on where characters lie:
 * utf8Length equals the number of bytes toCp1251 produces, malformed input included. Bytes below
 * 0x80 are the same in both encodings, 0xC0 to 0xFF map by a fixed offset, and the 64 between go
 * through kHigh.
 */
#include "cp1251.h"

#include <cstdint>

namespace fsim {
namespace {

// Code points of the bytes 0x80..0xBF; 0 where the code page assigns nothing.
constexpr char32_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Picks the shortest form that holds the value: 0x20AC takes three bytes, 0xE2 0x82 0xAC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point at `i` and advances `i`; malformed bytes count as one '?' each.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The top bits of the lead byte give the number of continuation bytes: 110 one, 1110 two,
    // 11110 three. Other values, a stray continuation byte among them, give -1.
    int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return U'?';
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes.
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto cont = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
        if ((cont & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh
            // and may start a character.
            ++i;
            return U'?';
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return c;
}

} // namespace

std::string toCp1251(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = nextCodePoint(utf8, i);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= 0x0410 && c <= 0x044F) {
            // 0x0410 becomes 0xC0 and 0x044F becomes 0xFF.
            out += static_cast<char>(c - 0x350);
        } else {
            // Here c is at least 0x80, so the zero entry of kHigh cannot match. 0x2116 sits at
            // index 57 and becomes 0xB9.
            char byte = '?';
            for (int k = 0; k < 64; ++k) {
                if (kHigh[k] == c) {
                    byte = static_cast<char>(0x80 + k);
                    break;
                }
            }
            out += byte;
        }
    }
    return out;
}

std::string fromCp1251(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else if (b >= 0xC0) {
            appendUtf8(out, static_cast<char32_t>(b) + 0x350);
        } else {
            char32_t c = kHigh[b - 0x80];
            appendUtf8(out, c == 0 ? U'?' : c);
        }
    }
    return out;
}

std::size_t utf8Length(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        nextCodePoint(utf8, i);
        ++n;
    }
    return n;
}

// Cuts between decoded characters, not inside a multi-byte one; an n past the end gives the whole
// text.
std::string utf8Left(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < utf8.size(); ++k)
        nextCodePoint(utf8, i);
    return std::string(utf8.substr(0, i));
}

} // namespace fsim
