#pragma once
// An in-memory link and a scripted device for tests that need a precise byte sequence: the test says
// how the "device" reacts to each frame written (an answer, a NAK, SYNs over time, garbage, silence).
// Answer frames are built here from the frame layouts, independently of the driver's own code.

#include "fiscal/cp1251.h"
#include "fiscal/device.h"
#include "fiscal/link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrik::test {

using namespace std::chrono_literals;

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The request frame as the test reads it back.
struct Request {
    int seq = 0;
    unsigned command = 0;
    std::string data; // raw CP1251 bytes as a string
};

inline unsigned nibbles(const Bytes& f, std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = v * 16 + (f.at(at + i) - 0x30U);
    return v;
}

inline Request readClassic(const Bytes& f) {
    return {f.at(2), f.at(3), std::string(f.begin() + 4, f.end() - 6)};
}

inline Request readMx(const Bytes& f) {
    return {f.at(5), nibbles(f, 6), std::string(f.begin() + 10, f.end() - 6)};
}

inline void appendNibbles(Bytes& out, unsigned v) {
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(static_cast<std::uint8_t>(0x30 + ((v >> shift) & 0xF)));
}

// A classic answer frame: 01 len seq cmd data 04 status(6) 05 bcc(4) 03.
inline Bytes classicAnswer(int seq, unsigned cmd, const Bytes& data, const Bytes& status) {
    Bytes f{0x01, static_cast<std::uint8_t>(0x20 + 3 + data.size() + 1 + status.size() + 1),
            static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(cmd)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x04);
    f.insert(f.end(), status.begin(), status.end());
    f.push_back(0x05);
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        sum += f[i];
    appendNibbles(f, sum);
    f.push_back(0x03);
    return f;
}

// An MX answer frame: 01 len(4) seq cmd(4) data 04 status(8) 05 bcc(4) 03.
inline Bytes mxAnswer(int seq, unsigned cmd, const Bytes& data, const Bytes& status) {
    Bytes f{0x01};
    appendNibbles(f, static_cast<unsigned>(0x20 + 4 + 1 + 4 + data.size() + 1 + status.size() + 1));
    f.push_back(static_cast<std::uint8_t>(seq));
    appendNibbles(f, cmd);
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x04);
    f.insert(f.end(), status.begin(), status.end());
    f.push_back(0x05);
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        sum += f[i];
    appendNibbles(f, sum & 0xFFFF);
    f.push_back(0x03);
    return f;
}

inline const Bytes healthyClassic{0x80, 0x80, 0x80, 0x80, 0x86, 0x9A};
inline const Bytes healthyMx{0x80, 0x80, 0x80, 0x80, 0x86, 0x9A, 0x80, 0x80};

class FakeLink final : public FiscalLink {
public:
    // How the device reacts to one frame; runs inside write() on the command's thread.
    using Reaction = std::function<void(FakeLink&, const Bytes& frame)>;

    ~FakeLink() override { _join(); }

    void open() override {
        std::lock_guard lock(mutex_);
        ++opens_;
        if (failOpen_) throw FiscalError("Портът FAKE не може да се отвори: няма го");
        open_ = true;
    }
    void write(const Bytes& bytes) override {
        Reaction reaction;
        {
            std::lock_guard lock(mutex_);
            if (!open_) throw std::runtime_error("write on a closed link");
            if (failWrite_) throw std::runtime_error("write failed");
            written_.push_back(bytes);
            if (!script_.empty()) {
                reaction = std::move(script_.front());
                script_.pop_front();
            } else {
                reaction = fallback_;
            }
        }
        if (reaction) reaction(*this, bytes);
    }
    void close() override {
        _join();
        std::lock_guard lock(mutex_);
        open_ = false;
        ++closes_;
    }
    std::string describe() const override { return "fake"; }

    // Incoming bytes, as if the device sent them now.
    void push(const Bytes& bytes) { _deliver(bytes.data(), bytes.size()); }
    // Runs fn on a background thread (a device that keeps talking while the command waits).
    void background(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(fn));
    }

    void then(Reaction r) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(r));
    }
    // Reaction to frames once the script is used up (none: silence).
    void otherwise(Reaction r) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(r);
    }
    void failOpen(bool v) { failOpen_ = v; }
    void failWrite(bool v) { failWrite_ = v; }

    std::vector<Bytes> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    void clearWritten() {
        std::lock_guard lock(mutex_);
        written_.clear();
    }
    int opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }

private:
    void _join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            t.join();
    }

    mutable std::mutex mutex_;
    std::deque<Reaction> script_;
    Reaction fallback_;
    std::vector<Bytes> written_;
    std::vector<std::thread> threads_;
    int opens_ = 0;
    int closes_ = 0;
    bool open_ = false;
    bool failOpen_ = false;
    bool failWrite_ = false;
};

// Reactions.
inline FakeLink::Reaction nak() {
    return [](FakeLink& l, const Bytes&) { l.push({0x15}); };
}
inline FakeLink::Reaction silence() {
    return {};
}
inline FakeLink::Reaction bytesBack(Bytes b) {
    return [b](FakeLink& l, const Bytes&) { l.push(b); };
}
// A classic answer with the request's own sequence number and command.
inline FakeLink::Reaction classic(std::string data, Bytes status = healthyClassic) {
    return [data, status](FakeLink& l, const Bytes& f) {
        const Request r = readClassic(f);
        l.push(classicAnswer(r.seq, r.command, bytesOf(data), status));
    };
}
inline FakeLink::Reaction mx(std::string data, Bytes status = healthyMx) {
    return [data, status](FakeLink& l, const Bytes& f) {
        const Request r = readMx(f);
        l.push(mxAnswer(r.seq, r.command, bytesOf(data), status));
    };
}
// Status bytes of a classic answer with the given bits set (byte, bit) on a healthy base.
inline Bytes classicStatus(std::initializer_list<std::pair<int, int>> bits) {
    Bytes s = healthyClassic;
    for (auto [byte, bit] : bits)
        s[static_cast<std::size_t>(byte)] |= static_cast<std::uint8_t>(1U << bit);
    return s;
}

// What happens to an answer on its way back.
enum class Wire {
    intact,
    lost,        // nothing comes back
    badChecksum, // the last checksum nibble changed
    garbled,     // a data or status byte changed, the checksum left as it was
    truncated,   // the first half only, no 0x03
};

inline Bytes damaged(const Bytes& answer, Wire w, bool mx) {
    Bytes out = answer;
    switch (w) {
    case Wire::intact:
        break;
    case Wire::lost:
        out.clear();
        break;
    case Wire::badChecksum:
        out[out.size() - 2] = static_cast<std::uint8_t>(0x30 + ((out[out.size() - 2] - 0x30 + 1) & 0xF));
        break;
    case Wire::garbled: {
        // The first byte after the head (data, or the 0x04 when there are none) becomes a letter.
        const std::size_t at = mx ? 10 : 4;
        out[at] = out[at] == 'x' ? 'y' : 'x';
        break;
    }
    case Wire::truncated:
        out.resize(out.size() / 2);
        break;
    }
    return out;
}

// A device with the repeat rule of both Datecs protocols: a frame whose sequence number equals that of
// the last executed frame gets that frame's true answer again and is not executed; any other frame is
// executed and answered with the next of `answers` (the last one again once they run out). Each frame's
// answer then meets the next of the `wire` damages (intact once they run out).
class RepeatingDevice {
public:
    struct State {
        bool mx = false;
        std::deque<std::string> answers;
        std::deque<Wire> wire;
        int lastSeq = -1;
        Bytes lastAnswer;
        std::map<unsigned, int> executed;
        std::vector<int> seqs; // of every frame received
    };

    RepeatingDevice(bool mx, std::vector<std::string> answers, std::vector<Wire> wire = {})
        : state_(std::make_shared<State>()) {
        state_->mx = mx;
        state_->answers.assign(answers.begin(), answers.end());
        state_->wire.assign(wire.begin(), wire.end());
    }
    FakeLink::Reaction reaction() const {
        auto st = state_;
        return [st](FakeLink& l, const Bytes& f) {
            const Request r = st->mx ? readMx(f) : readClassic(f);
            st->seqs.push_back(r.seq);
            if (r.seq != st->lastSeq) {
                const std::string data = st->answers.empty() ? std::string() : st->answers.front();
                if (st->answers.size() > 1) st->answers.pop_front();
                st->lastAnswer = st->mx ? mxAnswer(r.seq, r.command, bytesOf(data), healthyMx)
                                        : classicAnswer(r.seq, r.command, bytesOf(data), healthyClassic);
                st->lastSeq = r.seq;
                ++st->executed[r.command];
            }
            Wire w = Wire::intact;
            if (!st->wire.empty()) {
                w = st->wire.front();
                st->wire.pop_front();
            }
            const Bytes out = damaged(st->lastAnswer, w, st->mx);
            if (!out.empty()) l.push(out);
        };
    }
    int executed(unsigned command) const {
        auto it = state_->executed.find(command);
        return it == state_->executed.end() ? 0 : it->second;
    }
    const std::vector<int>& seqs() const { return state_->seqs; }

private:
    std::shared_ptr<State> state_;
};

// A device second of a few milliseconds: the 5-second time-out lasts 5 × this.
inline DeviceClock fastClock(std::chrono::milliseconds second = 4ms) {
    return DeviceClock(second);
}

// Text as the device carries it (CP1251), for comparing with the data of a sent frame.
inline std::string cp(std::string_view utf8) {
    const Bytes b = cp1251Encode(utf8);
    return std::string(b.begin(), b.end());
}

// A protocol's device over a FakeLink, with what it sent read back by that protocol's frame reader.
template <class Device> class ScriptedDeviceTest : public testing::Test {
protected:
    using Sent = std::vector<std::pair<unsigned, std::string>>;

    ScriptedDeviceTest(Request (*read)(const Bytes&), DeviceClock clock)
        : read_(read) {
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        device = std::make_unique<Device>(std::move(l), Device::firstSeq, clock);
    }
    // The commands sent so far, as (command, data).
    Sent sent() const {
        Sent out;
        for (const Bytes& f : link->written()) {
            const Request r = read_(f);
            out.emplace_back(r.command, r.data);
        }
        return out;
    }
    std::vector<unsigned> commands() const {
        std::vector<unsigned> out;
        for (auto& [c, d] : sent())
            out.push_back(c);
        return out;
    }
    static std::string failure(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const FiscalError& e) {
            return e.what();
        }
        return "(no FiscalError)";
    }

    FakeLink* link;
    std::unique_ptr<Device> device;

private:
    Request (*read_)(const Bytes&);
};

} // namespace tavrik::test
