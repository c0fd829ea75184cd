#pragma once
// Native scan codes of the Latin letter keys, by their physical position on a standard keyboard, so a
// letter key is recognised whatever keyboard layout (Latin, Bulgarian BDS, phonetic) is active.

#include <cstdint>

namespace tavrik::platform {

// The scan code the window system reports for the key at the position of letter ('A'..'Z'); 0 when
// unknown.
std::uint32_t letterScanCode(char letter);
// True when the scan code belongs to one of the 26 letter keys.
bool isLetterScanCode(std::uint32_t scanCode);
// What this window system adds to the Linux input code of a key.
std::uint32_t scanCodeOffset();

} // namespace tavrik::platform
