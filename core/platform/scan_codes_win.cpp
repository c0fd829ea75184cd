// Windows reports set-1 scan codes, the same numbers as the Linux input codes of the letter keys.
#include "platform/scan_codes.h"

namespace tavrik::platform {
std::uint32_t scanCodeOffset() {
    return 0;
}
// Qt on Windows keeps the extended-key flag as bit 8 of the scan code: the pad's Enter is the main
// Enter's code (0x1C) with that flag.
std::uint32_t padEnterScanCode() {
    return 0x100 + 0x1C;
}
} // namespace tavrik::platform
