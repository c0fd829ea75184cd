#pragma once
// The daily financial reports of the fiscal device as the menu runs them: X (the day's totals) and Z (the
// totals, and the day zeroed in the fiscal memory; stored and sent to the head office), with the message
// the cashier reads afterwards.

#include "base/models.h"

#include <functional>
#include <optional>
#include <string>

namespace tavrik {

class Db;
class FiscalService;
class Loop;
class SyncService;

// Runs an X (zero false) or Z report; done gets whether it failed and the message for the status line.
// done runs on the loop's thread, also when the report could not start (no device: `device` false). A
// Z report is stored for `cashier` and a push follows it; a failure is written to the events log.
void runReport(Db& db, FiscalService& fiscal, SyncService& sync, Loop& loop, bool device,
               const std::optional<Cashier>& cashier, bool zero,
               std::function<void(bool error, const std::string& message)> done);

} // namespace tavrik
