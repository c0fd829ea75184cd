/*
 * Reads the build number after a version's last plus sign, with 0 for none.
 */
#include "platform/program_version.h"

#include <charconv>

namespace tavrik::platform {

int buildOfVersion(std::string_view version) {
    const auto plus = version.rfind('+');
    if (plus == std::string_view::npos) return 0;
    const std::string_view digits = version.substr(plus + 1);
    if (digits.empty()) return 0;
    int build = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), build);
    // "1.4.0+27" gives 27; "1.4.0+27b" stops before the end and gives 0, as does a number too
    // large for int.
    if (ec != std::errc() || end != digits.data() + digits.size() || build < 0) return 0;
    return build;
}

} // namespace tavrik::platform
