#pragma once
// The printer's single-byte code page: ASCII, the Bulgarian/Russian Cyrillic alphabet and a handful of
// punctuation marks. Everything else becomes "?" in both directions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

using Bytes = std::vector<std::uint8_t>;

// One byte per Unicode code point of the UTF-8 text; bytes that are not valid UTF-8 count as one
// unknown character each.
Bytes cp1251Encode(std::string_view text);
// UTF-8 text.
std::string cp1251Decode(const std::uint8_t* bytes, std::size_t size);
inline std::string cp1251Decode(const Bytes& bytes) {
    return cp1251Decode(bytes.data(), bytes.size());
}

} // namespace tavrik
