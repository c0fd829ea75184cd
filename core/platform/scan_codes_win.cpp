// Windows reports set-1 scan codes, the same numbers as the Linux input codes of the letter keys.
#include "platform/scan_codes.h"

namespace tavrik::platform {
std::uint32_t scanCodeOffset() {
    return 0;
}
} // namespace tavrik::platform
