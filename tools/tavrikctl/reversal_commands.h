#pragma once
// The "reversals" and "reversal" commands of tavrikctl: the reversals the till left under way, and the
// technician's answer for one the device cannot settle.

#include "db/db.h"

#include <ostream>
#include <string>
#include <vector>

namespace tavrik {

// "reversals", or "reversal printed|not-printed NUM [SERIAL]" (args from the command on).
bool isReversalCommand(const std::vector<std::string>& args);
// Runs one of them; the exit code.
int runReversal(Db& db, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace tavrik
