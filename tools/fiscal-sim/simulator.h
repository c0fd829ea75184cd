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
};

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

private:
    void _acceptLoop();
    void _serve(Channel& channel);
    // Handles one good frame; false when the link is to be closed.
    bool _handle(Channel& channel, const Request& request);
    // Waits `deviceMs` (scaled), sending SYN every interval when `syn`; false when stopping.
    bool _wait(Channel& channel, double deviceMs, bool syn);
    // The real time between two SYNs.
    Clock::duration _synInterval() const;
    // While the device hangs: whether `channel` is a link it sends SYN to (the one of the frame, or
    // after that one closed, every host connection).
    bool _hangingOn(const Channel& channel);
    bool _hanging();
    // After a hang ended: sends the held answer on `channel` when it is the one to get it; false when
    // the link is gone or the simulator stops.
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
