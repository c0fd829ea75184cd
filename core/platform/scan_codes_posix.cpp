// X11 and Wayland report XKB key codes: the Linux input event code plus 8.
#include "platform/scan_codes.h"

namespace tavrik::platform {
std::uint32_t scanCodeOffset() {
    return 8;
}
// KEY_KPENTER.
std::uint32_t padEnterScanCode() {
    return 96 + scanCodeOffset();
}
} // namespace tavrik::platform
