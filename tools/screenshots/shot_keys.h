#pragma once
// Driving the screens for the pictures: keys sent to the focused widget, and letting the event loop run.

#include <QString>

#include <cstdint>

namespace tavrik::shots {

// Runs the event loop for ms milliseconds (animations, posted results).
void settle(int ms);
// One key press to the focused widget.
void send(int key, const QString& text = {}, std::uint32_t scanCode = 0);
// Types digits, ".", "+", "-" and "\n" (Enter); other characters are skipped.
void type(const QString& keys);

} // namespace tavrik::shots
