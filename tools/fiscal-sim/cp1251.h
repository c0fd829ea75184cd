#pragma once
// Windows-1251, the printer's single-byte code page, to and from UTF-8.

#include <string>
#include <string_view>

namespace fsim {

// UTF-8 text to CP1251 bytes; characters the code page lacks become '?'.
std::string toCp1251(std::string_view utf8);
// CP1251 bytes to UTF-8 text; the one unassigned byte (0x98) becomes '?'.
std::string fromCp1251(std::string_view bytes);
// Number of characters (code points) of UTF-8 text.
std::size_t utf8Length(std::string_view utf8);
// The first `n` characters of UTF-8 text.
std::string utf8Left(std::string_view utf8, std::size_t n);

} // namespace fsim
