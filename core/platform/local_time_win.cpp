/*
 * Uses localtime_s, whose result comes first, unlike in localtime_r.
 */
#include "platform/local_time.h"

namespace tavrik::platform {

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

} // namespace tavrik::platform
