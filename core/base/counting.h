#pragma once
// Bulgarian number agreement for every count the till shows or writes: "1 ред" but "2 реда", "0 реда",
// "21 реда". Only exactly one takes the singular; every other count takes the counting form of the noun
// (for feminine nouns the plural: "3 заявки").

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik {

// The word that agrees with n: one when n is 1, many otherwise.
std::string_view agreeing(std::int64_t n, std::string_view one, std::string_view many);
// The count and its word: counted(1, "ред", "реда") is "1 ред", counted(3, "ред", "реда") "3 реда".
std::string counted(std::int64_t n, std::string_view one, std::string_view many);

} // namespace tavrik
