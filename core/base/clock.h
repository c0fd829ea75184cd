#pragma once
// The one source of "now" for the core, so tests can move time.

#include <chrono>

namespace tavrik {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

// The host clock.
const Clock& systemClock();

// A clock that stands still until it is moved; for tests.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start)
        : now_(start) {}
    time_point now() const override { return now_; }
    void set(time_point t) { now_ = t; }
    void advance(std::chrono::system_clock::duration d) { now_ += d; }

private:
    time_point now_;
};

} // namespace tavrik
