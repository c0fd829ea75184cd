#pragma once
// The "journal" commands of tavrikctl: the device operations the till left unfinished (a lost answer, a
// stop, a device that could not tell), and the technician's answer for one the device cannot settle. The
// older "reversals" and "reversal printed|not-printed NUM [SERIAL]" do the same for reversals.

#include "db/db.h"

#include <ostream>
#include <string>
#include <vector>

namespace tavrik {

// "journal", "journal settle ID done [NUM]|not-done", "journal drop-aside N", "reversals",
// "reversal printed|not-printed NUM [SERIAL]" (args from the command on).
bool isJournalCommand(const std::vector<std::string>& args);
// Runs one of them; the exit code.
int runJournal(Db& db, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace tavrik
