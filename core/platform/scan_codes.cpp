// The letter and numeric pad scan codes: the Linux input codes, which are also the Windows set-1 codes;
// each window system adds its own offset (scan_codes_posix.cpp, scan_codes_win.cpp). The pad's Enter is
// the one key where the two differ by more than the offset.
#include "platform/scan_codes.h"

namespace tavrik::platform {

namespace {
constexpr std::uint32_t kLetterCodes[26] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, // A..M
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, // N..Z
};
// In the order of PadKey up to minus, the pad's Enter apart. With NumLock off the same keys report the
// same codes (only Qt's key turns into Home, End, Delete…), and the grey navigation keys have codes of
// their own, so a scan code here is the pad key whatever NumLock says.
constexpr std::uint32_t kPadCodes[14] = {
    82, 79, 80, 81, 75, 76, 77, 71, 72, 73, // 0..9
    83,                                     // decimal
    0,                                      // Enter: padEnterScanCode
    78, 74,                                 // + and −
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

std::uint32_t padScanCode(PadKey key) {
    if (key == PadKey::enter) return padEnterScanCode();
    return kPadCodes[static_cast<int>(key)] + scanCodeOffset();
}

std::optional<PadKey> padKeyOf(std::uint32_t scanCode) {
    if (scanCode == 0) return std::nullopt;
    for (int i = 0; i <= static_cast<int>(PadKey::minus); ++i) {
        const auto key = static_cast<PadKey>(i);
        if (padScanCode(key) == scanCode) return key;
    }
    return std::nullopt;
}

} // namespace tavrik::platform
