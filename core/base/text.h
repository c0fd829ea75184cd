#pragma once
// Small text helpers shared by the store, the devices and the payloads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik {

// An optional sign followed by decimal digits only, as a 64-bit number; none otherwise.
std::optional<std::int64_t> parseWholeNumber(std::string_view s);
// A decimal real number ("1.5", "-2", ".5", "1e3"), blanks around it allowed; none otherwise.
// A comma is not a decimal separator here.
std::optional<double> parseReal(std::string_view s);
// The shortest text that reads back as the same double, always with a decimal point or exponent
// ("2.0", "0.1", "1e+21").
std::string formatReal(double x);

// Blanks (ASCII white space and the no-break space) removed from both ends.
std::string trim(std::string_view s);
// Nothing but blanks, or nothing at all: the texts trim() empties.
bool isBlank(std::string_view s);
// Lower case of UTF-8 text for Latin, Greek and Cyrillic letters; other characters unchanged.
std::string lowerUtf8(std::string_view s);
// The same appended to out.
void appendLowerUtf8(std::string& out, std::string_view s);

} // namespace tavrik

namespace tavrik {
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// None when the text is not valid base64.
std::optional<std::string> base64Decode(std::string_view text);
} // namespace tavrik
