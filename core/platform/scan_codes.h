#pragma once
// Native scan codes of keys by their physical position on a standard keyboard: the Latin letter keys, so
// a letter key is recognised whatever keyboard layout (Latin, Bulgarian BDS, phonetic) is active, and the
// numeric pad's keys, so the pad types digits whatever state NumLock is in.

#include <cstdint>
#include <optional>

namespace tavrik::platform {

// The scan code the window system reports for the key at the position of letter ('A'..'Z'); 0 when
// unknown.
std::uint32_t letterScanCode(char letter);
// True when the scan code belongs to one of the 26 letter keys.
bool isLetterScanCode(std::uint32_t scanCode);
// What this window system adds to the Linux input code of a key.
std::uint32_t scanCodeOffset();

// The numeric pad's keys that the till uses.
enum class PadKey { d0, d1, d2, d3, d4, d5, d6, d7, d8, d9, dot, enter, plus, minus };
// The scan code the window system reports for that pad key.
std::uint32_t padScanCode(PadKey key);
// The pad key of a scan code; none for every other key (the grey arrows and Delete included).
std::optional<PadKey> padKeyOf(std::uint32_t scanCode);
// The pad's Enter: the window systems disagree on it (see the platform files).
std::uint32_t padEnterScanCode();

} // namespace tavrik::platform
