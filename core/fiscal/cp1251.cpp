#include "fiscal/cp1251.h"

#include <array>

namespace tavrik {

namespace {

struct Extra {
    char32_t codePoint;
    std::uint8_t byte;
};

constexpr std::array<Extra, 10> extras{{
    {U'\u0401', 0xA8}, // Ё
    {U'\u0451', 0xB8}, // ё
    {U'\u2116', 0xB9}, // №
    {U'\u20AC', 0x88}, // €
    {U'\u2013', 0x96}, // en dash
    {U'\u2014', 0x97}, // em dash
    {U'\u201E', 0x84}, // „
    {U'\u201C', 0x93}, // “
    {U'\u00AB', 0xAB}, // «
    {U'\u00BB', 0xBB}, // »
}};

constexpr char32_t invalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input yields `invalid` for one byte.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return invalid;
    }
    if (i + len > s.size()) {
        ++i;
        return invalid;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return invalid;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return invalid;
    }
    i += len;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

Bytes cp1251Encode(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = nextCodePoint(text, i);
        std::uint8_t b = 0x3F;
        if (cp < 0x80) {
            b = static_cast<std::uint8_t>(cp);
        } else if (cp >= 0x410 && cp <= 0x44F) {
            b = static_cast<std::uint8_t>(cp - 0x350);
        } else {
            for (const auto& e : extras)
                if (e.codePoint == cp) b = e.byte;
        }
        out.push_back(b);
    }
    return out;
}

std::string cp1251Decode(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        char32_t cp = U'?';
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC0) {
            cp = static_cast<char32_t>(b) + 0x350;
        } else {
            for (const auto& e : extras)
                if (e.byte == b) cp = e.codePoint;
        }
        appendUtf8(out, cp);
    }
    return out;
}

} // namespace tavrik
