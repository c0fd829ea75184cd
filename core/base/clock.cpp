/*
 * Serves the host's system time through one shared Clock, which is built on first use.
 */
#include "base/clock.h"

namespace tavrik {

namespace {
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
};
} // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

} // namespace tavrik
