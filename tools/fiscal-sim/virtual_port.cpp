#include "virtual_port.h"

#include <algorithm>
#include <chrono>

namespace fsim {

void Timeline::at(std::int64_t when, std::function<void()> event) {
    events_.emplace(std::make_pair(std::max(when, now_), seq_++), std::move(event));
}

void Timeline::runUntil(std::int64_t until, const std::function<bool()>& done) {
    while (!events_.empty() && events_.begin()->first.first <= until) {
        auto it = events_.begin();
        now_ = it->first.first;
        auto event = std::move(it->second);
        events_.erase(it);
        event();
        if (done && done()) return;
    }
    now_ = std::max(now_, until);
}

VirtualPort::VirtualPort(Simulator& sim, Timeline& timeline, std::function<void(std::string_view)> toHost)
    : sim_(sim)
    , timeline_(timeline)
    , toHost_(std::move(toHost))
    , reader_(sim.protocol_) {
    sim_._attach(*this);
    // A device that hangs on no link any more sends SYN to this one, or the answer it held.
    _watch(false);
}

VirtualPort::~VirtualPort() {
    *alive_ = false;
    _leave();
}

void VirtualPort::_leave() {
    if (left_) return;
    left_ = true;
    sim_._detach(*this);
}

std::int64_t VirtualPort::_us(Simulator::Clock::duration d) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

void VirtualPort::_at(std::int64_t when, std::function<void()> fn) {
    timeline_.at(when, [alive = alive_, fn = std::move(fn)] {
        if (*alive) fn();
    });
}

void VirtualPort::fromHost(std::string_view bytes) {
    _at(timeline_.now(), [this, bytes = std::string(bytes)] {
        if (cut_) return;
        for (FrameEvent& ev : reader_.feed(bytes))
            events_.push_back(std::move(ev));
        _pump();
    });
}

bool VirtualPort::write(std::string_view bytes) {
    if (cut_) return false;
    toHost_(bytes);
    return true;
}

void VirtualPort::shutdown() {
    if (cut_) return;
    cut_ = true;
    events_.clear();
    steps_.clear();
    // As a socket's serving loop: the link leaves the simulator once the cut is seen, not under the lock
    // of the simulator's links that dropConnections holds.
    _at(timeline_.now(), [this] { _leave(); });
}

void VirtualPort::_pump() {
    // As the socket server: one frame at a time, each once the device has sent what the last one made it
    // send; a hanging device reads none.
    while (!playing_ && !cut_ && !events_.empty()) {
        FrameEvent ev = std::move(events_.front());
        events_.pop_front();
        if (!sim_._hanging()) {
            if (auto held = sim_._takeHeld(*this)) {
                events_.push_front(std::move(ev)); // read after the held answer is out
                steps_.assign(held->begin(), held->end());
                _next();
                continue;
            }
        }
        const Script script = sim_._react(ev);
        steps_.assign(script.begin(), script.end());
        _next();
    }
}

void VirtualPort::_next() {
    playing_ = true;
    while (!steps_.empty() && !cut_) {
        const Step step = std::move(steps_.front());
        steps_.pop_front();
        switch (step.kind) {
        case Step::Kind::send:
            write(step.bytes);
            break;
        case Step::Kind::pause: {
            const std::int64_t span = _us(sim_._span(step.deviceMs));
            if (span <= 0) break;
            const std::int64_t start = timeline_.now();
            if (step.syn) {
                const std::int64_t interval = std::max<std::int64_t>(_us(sim_._synInterval()), 1);
                for (std::int64_t t = start + interval; t < start + span; t += interval)
                    _at(t, [this] { write(std::string(1, kSyn)); });
            }
            _at(start + span, [this] {
                _next();
                _pump();
            });
            return; // still playing
        }
        case Step::Kind::hang:
            sim_._beginHang(*this, step);
            steps_.clear();
            if (!watching_) _watch(false);
            break;
        case Step::Kind::cut:
            shutdown();
            break;
        }
    }
    steps_.clear();
    playing_ = false;
}

void VirtualPort::_watch(bool synning) {
    watching_ = false;
    if (cut_) return;
    if (sim_._hangingOn(*this)) {
        if (synning) write(std::string(1, kSyn));
        watching_ = true;
        _at(timeline_.now() + std::max<std::int64_t>(_us(sim_._synInterval()), 1), [this] { _watch(true); });
        return;
    }
    if (playing_) return;
    if (auto held = sim_._takeHeld(*this)) {
        steps_.assign(held->begin(), held->end());
        _next();
    }
    _pump();
}

} // namespace fsim
