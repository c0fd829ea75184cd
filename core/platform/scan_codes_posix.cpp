// X11 and Wayland report XKB key codes: the Linux input event code plus 8.
#include "platform/scan_codes.h"

namespace tavrik::platform {
std::uint32_t scanCodeOffset() {
    return 8;
}
} // namespace tavrik::platform
