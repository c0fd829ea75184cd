#pragma once
// The simulator: one device behind any number of links, the faults armed on it and the log of frames.

#include "device.h"
#include "faults.h"
#include "net.h"
#include "paper_roll.h"
#include "protocols.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fsim {

struct SimOptions {
    std::string host = "127.0.0.1";
    int port = 4999;
    int controlPort = 0;
    std::string controlHost = "127.0.0.1"; // the control channel has no login: loopback unless asked
    bool pty = true;
    std::string paper;
    bool quiet = false;
    DeviceConfig device;
    double timeScale = 1.0;
    int lineMs = 40;
    int synMs = 60;
    Timing timing;
    std::vector<std::string> conditions;
    std::vector<nlohmann::json> faults;
    bool keepSeq = false;
    std::string stateFile; // the device state kept between runs; empty: none
    bool trace = false;    // every frame's outcome on standard error
    bool listen = true;    // false: no device port; the links are in-process ones (virtual_port.h)
};

// What the device does on the wire after reading a frame, in order: bytes sent, pauses (SYN every interval
// while it works), the start of a hang, the link cut. The socket server plays it with real waits; the
// in-process port (virtual_port.h) schedules the same steps on virtual time.
struct Step {
    enum class Kind { send, pause, hang, cut };
    Kind kind = Kind::send;
    std::string bytes;   // send: the bytes; hang: the answer held until the hang ends
    double deviceMs = 0; // pause; hang: the silence before the held answer (a "late" fault)
    bool syn = false;    // pause: SYN every interval meanwhile
    std::string garbage; // hang: bytes sent before the held answer (a "garbage" fault)

    static Step sendBytes(std::string bytes) { return make(Kind::send, std::move(bytes), 0, false, {}); }
    static Step pauseFor(double deviceMs, bool syn) { return make(Kind::pause, {}, deviceMs, syn, {}); }
    static Step hangWith(std::string answer, double lateMs, std::string garbage) {
        return make(Kind::hang, std::move(answer), lateMs, false, std::move(garbage));
    }
    static Step cutLink() { return make(Kind::cut, {}, 0, false, {}); }

private:
    static Step make(Kind kind, std::string bytes, double ms, bool syn, std::string garbage) {
        Step s;
        s.kind = kind;
        s.bytes = std::move(bytes);
        s.deviceMs = ms;
        s.syn = syn;
        s.garbage = std::move(garbage);
        return s;
    }
};
using Script = std::vector<Step>;

class Simulator {
public:
    using Clock = std::chrono::steady_clock;

    explicit Simulator(SimOptions options);
    ~Simulator();

    // Opens the paper roll and the device port; false with `error` set when one cannot be opened.
    bool open(std::string& error);
    int port() const { return listener_ ? listener_->port() : 0; }
    // Opens a pseudo-terminal and serves it; its path, or none with `error` set.
    std::optional<std::string> openPty(std::string& error);
    // Starts accepting connections on the device port.
    void run();
    // Stops every link and waits for them.
    void stop();

    // Control channel.
    nlohmann::json state();
    std::string paper() const { return roll_.text(); }
    void clearPaper() { roll_.clear(); }
    nlohmann::json frames();
    void clearFrames();
    // A fault object or {"type":"status",...}; false with `error` set when it is not understood.
    bool arm(const nlohmann::json& fault, std::string& error);
    nlohmann::json faults() const { return faults_.toJson(); }
    // Disarms every fault; a device that hangs recovers and sends the answer it holds.
    void clearFaults();
    bool setStatus(const nlohmann::json& body, std::string& error);
    bool setClock(const std::string& text, std::string& error);
    void dropConnections();
    // The device hangs (a "syn" fault "forever" met): it reads no frame until the faults are cleared.
    bool hanging() { return _hanging(); }

private:
    friend class VirtualPort;

    void _acceptLoop();
    void _serve(Channel& channel);
    // A host link begins and ends (a connection counted, the repeat memory forgotten unless kept; a hang
    // of the link's frame then belongs to no link).
    void _attach(Channel& channel);
    void _detach(Channel& channel);
    // What the device does with one frame event read while no answer is on its way: a hanging device
    // only logs it; a bad frame is NAKed; a good one is handled.
    Script _react(const FrameEvent& event);
    // Handles one good frame: executes it (or not, by the faults) and tells what goes on the wire.
    Script _handle(const Request& request);
    // Plays a script on a socket or pseudo-terminal with real waits; false when the link is to be closed.
    bool _play(Channel& channel, const Script& script);
    // A hang step reached: the device hangs holding its answer for `channel`.
    void _beginHang(Channel& channel, const Step& hang);
    // Waits `deviceMs` (scaled), sending SYN every interval when `syn`; false when stopping.
    bool _wait(Channel& channel, double deviceMs, bool syn);
    // The real (or virtual) time of `deviceMs` device milliseconds.
    Clock::duration _span(double deviceMs) const;
    // The real time between two SYNs.
    Clock::duration _synInterval() const;
    // While the device hangs: whether `channel` is a link it sends SYN to (the one of the frame, or
    // after that one closed, every host connection).
    bool _hangingOn(const Channel& channel);
    bool _hanging();
    // After a hang ended: the script that sends the held answer on `channel` when it is the one to get
    // it (taken: it goes out once); none otherwise.
    std::optional<Script> _takeHeld(Channel& channel);
    // Plays that script, if any; false when the link is gone or the simulator stops.
    bool _deliverHeld(Channel& channel);
    // One line of the frame log; `fault` names the faults that acted on the answer ("garble", "syn+late").
    void _log(const Request& request, const std::string& outcome, const std::string& fault = {});
    void _logBad(const std::string& raw, const std::string& reason, const std::string& outcome = "bad_frame");
    // Writes the device state to the state file, if there is one (device lock held).
    void _save();

    SimOptions options_;
    Protocol protocol_;
    PaperRoll roll_;
    std::mutex deviceMu_; // the device, the repeat memory, the counters
    Device device_;
    FaultBook faults_;
    int lastSeq_ = -1;
    std::string lastAnswer_;
    std::map<int, long> executed_;
    long connections_ = 0;

    // A device that hangs (a "syn" fault "forever"): it has executed a frame, sends SYN and reads no
    // frame until the faults are cleared, then sends the answer it holds.
    struct Hang {
        bool busy = false;
        bool pending = false;     // the held answer has still to go out
        Channel* owner = nullptr; // the link of the frame; null once it closed
        int lateMs = 0;           // a "late" fault of the same frame: silence before the answer
        std::string garbage;      // a "garbage" fault of the same frame
        std::string answer;
    };
    std::mutex hangMu_;
    Hang hang_;

    mutable std::mutex logMu_;
    std::deque<nlohmann::json> frames_;

    std::mutex linksMu_;
    std::set<Channel*> links_;
    std::thread acceptThread_;
    std::thread ptyThread_;
    std::vector<std::thread> connThreads_; // guarded by linksMu_ while the accept loop runs
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<Channel> pty_;
    std::atomic<bool> stopping_{false};
};

} // namespace fsim
