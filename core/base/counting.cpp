/*
 * Picks the noun form by comparing with exactly 1, so 21 and -1 both take many.
 */
#include "base/counting.h"

namespace tavrik {

std::string_view agreeing(std::int64_t n, std::string_view one, std::string_view many) {
    return n == 1 ? one : many;
}

std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(agreeing(n, one, many));
}

} // namespace tavrik
