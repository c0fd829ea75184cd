#pragma once
// The "fiscal" commands of tavrikctl: the till's own FiscalService driven with a ManualLoop.

#include "db/db.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrik {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// What is wrong with the arguments after "fiscal"; none when they can run.
std::optional<std::string> checkFiscalArgs(const std::vector<std::string>& args);
// Runs one fiscal command; the exit code.
int runFiscal(Db& db, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace tavrik
