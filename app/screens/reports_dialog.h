#pragma once
// The daily financial reports of the fiscal device: X (the day's totals) and Z (the totals, and the day
// zeroed in the fiscal memory; stored and sent to the head office).

#include <QString>

#include <functional>

class QWidget;

namespace tavrik {
class Cash;
}

namespace tavrik::screens {

class MenuScreen;

// Runs an X (zero false) or Z report; done gets whether it failed and the message for the status line.
// done runs on the user-interface thread, also when the report could not start.
void runReport(Cash& cash, bool zero, std::function<void(bool error, const QString& message)> done);

// The menu's "Отчети": the choice, the Z confirmation, the busy text over the menu while the device works,
// and the outcome in the menu's status line.
void reportsDialog(MenuScreen& menu, Cash& cash);

} // namespace tavrik::screens
