#pragma once
// Local time as the host's time zone gives it.

#include <ctime>

namespace tavrik::platform {

std::tm localTime(std::time_t t);

} // namespace tavrik::platform
