#pragma once
// Driving the screens for the pictures: keys sent to the focused widget, letting the event loop run, and
// the printer the pictures print on.

#include "sim_process.h"

#include <QString>

#include <cstdint>
#include <memory>

class QWidget;

namespace tavrik {
class Cash;
}

namespace tavrik::shots {

// Runs the event loop for ms milliseconds (animations, posted results).
void settle(int ms);
// One key press to the focused widget.
void send(int key, const QString& text = {}, std::uint32_t scanCode = 0);
// Types digits, ".", "+", "-" and "\n" (Enter); other characters are skipped.
void type(const QString& keys);

// Hides the notices an earlier picture left in the window (they would cover the screen).
void hideNotices(QWidget& window);
// An MX printer simulator whose last receipt is №0000041, made the till's device, when its program is
// known (TAVRIK_FISCAL_SIM_BIN); none otherwise, or when it does not start (said on standard error).
std::unique_ptr<sim::FiscalSim> startPrinter(Cash& cash);

} // namespace tavrik::shots
