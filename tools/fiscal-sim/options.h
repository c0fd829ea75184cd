#pragma once
// The simulator's command line.

#include "simulator.h"

#include <optional>
#include <string>
#include <vector>

namespace fsim {

// The options of a command line (program name excluded); none with `error` set when one is wrong.
std::optional<SimOptions> parseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

} // namespace fsim
