#pragma once
// tavrikctl sync: the till's synchronisation with the configured server, run from the command line.

#include <iosfwd>
#include <string>

namespace tavrik {

class Db;

// "test", "push", "pull" (with "--force": download the lists whatever their checksums) or "all".
bool isSyncCommand(const std::string& command, const std::string& option);
int runSync(Db& db, const std::string& command, bool force, std::ostream& out, std::ostream& err);

} // namespace tavrik
