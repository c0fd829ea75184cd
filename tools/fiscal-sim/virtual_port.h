#pragma once
// The simulator's device in the host's own process, on virtual time: a harness (the shop simulator's
// deterministic mode) gives the host's bytes to a VirtualPort and runs the Timeline while the host waits.
// The frames go through the same frame handling as the socket server's (Simulator::_react); what the
// device then sends (the answer, SYNs while it works, late or garbage bytes, a hang that sends SYN until
// the faults are cleared, a cut link) is scheduled on the timeline instead of slept for. One thread runs
// it all; nothing here blocks.

#include "simulator.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace fsim {

// Virtual time in microseconds and the events scheduled on it.
class Timeline {
public:
    std::int64_t now() const { return now_; }
    // Runs `event` at `when` (not before now), after the events scheduled earlier for the same time.
    void at(std::int64_t when, std::function<void()> event);
    // Runs the events due up to `until` in time order, now() moving to each, and leaves now() at `until`;
    // returns right after an event that makes `done` (when given) true.
    void runUntil(std::int64_t until, const std::function<bool()>& done = {});
    bool idle() const { return events_.empty(); }

private:
    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> events_;
};

// One host link to the device (a connection, as the socket server's accepted ones).
class VirtualPort final : public Channel {
public:
    // `toHost` is called with each block the device sends, at its virtual time.
    VirtualPort(Simulator& sim, Timeline& timeline, std::function<void(std::string_view)> toHost);
    ~VirtualPort() override;
    VirtualPort(const VirtualPort&) = delete;
    VirtualPort& operator=(const VirtualPort&) = delete;

    // The host's bytes: read now, or as soon as the device has sent what it is sending.
    void fromHost(std::string_view bytes);
    // The device's side closed the link (a "drop" fault, or every link dropped).
    bool cut() const { return cut_; }

    // Channel: only the device writes; shutdown cuts the link.
    int read(char*, int, int) override { return -1; }
    bool write(std::string_view bytes) override;
    void shutdown() override;
    bool droppable() const override { return true; }

private:
    // Reads the next frame events while no script is playing.
    void _pump();
    // Plays the script's steps until one has to wait on the timeline.
    void _next();
    // While the device hangs on this link: SYN every interval; after the hang: the held answer.
    void _watch(bool synning);
    // The link leaves the simulator (once).
    void _leave();
    // Runs `fn` at `when` unless the port is gone by then.
    void _at(std::int64_t when, std::function<void()> fn);
    std::int64_t _us(Simulator::Clock::duration d) const;

    Simulator& sim_;
    Timeline& timeline_;
    std::function<void(std::string_view)> toHost_;
    FrameReader reader_;
    std::deque<FrameEvent> events_;
    std::deque<Step> steps_;
    bool playing_ = false;
    bool watching_ = false;
    bool cut_ = false;
    bool left_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace fsim
