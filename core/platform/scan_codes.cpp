// The letter keys' scan codes: the Linux input codes, which are also the Windows set-1 codes; each
// window system adds its own offset (scan_codes_posix.cpp, scan_codes_win.cpp).
#include "platform/scan_codes.h"

namespace tavrik::platform {

namespace {
constexpr std::uint32_t kLetterCodes[26] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, // A..M
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, // N..Z
};
} // namespace

std::uint32_t letterScanCode(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return 0;
    return kLetterCodes[letter - 'A'] + scanCodeOffset();
}

bool isLetterScanCode(std::uint32_t scanCode) {
    for (std::uint32_t code : kLetterCodes)
        if (code + scanCodeOffset() == scanCode) return true;
    return false;
}

} // namespace tavrik::platform
