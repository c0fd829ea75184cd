#pragma once
// Faults a test arms on the simulator: what goes wrong on the next matching frames.

#include "device.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fsim {

struct Fault {
    std::string type; // drop, nak, silence, error, syn, late, garbage, garble, bad_checksum, truncate
    int count = 1;
    int skip = 0; // matching frames that pass untouched before the fault acts
    int cmd = -1; // -1: any command
    bool execute = false;
    int ms = 0;
    bool forever = false; // syn: busy until the faults are cleared
    long code = -111009;
    Err status = Err::notAllowed;
    std::string bytes;

    nlohmann::json toJson() const;
};

// Reads one fault object (not the "status" type, which is no fault of a frame); none with `error` set.
std::optional<Fault> parseFault(const nlohmann::json& j, std::string& error);

class FaultBook {
public:
    void arm(Fault f);
    void clear();
    nlohmann::json toJson() const;
    // Called once for every frame with a good checksum, before any take(): every armed fault that
    // matches `cmd` and still has frames to skip lets this frame pass, one skip used up.
    void beginFrame(int cmd);
    // The first armed fault of `type` that matches `cmd` and does not let the current frame pass, one
    // of its count used up.
    std::optional<Fault> take(const std::string& type, int cmd);

private:
    struct Armed {
        Fault fault;
        long passes = -1; // the frame this fault lets pass (a skip used up on it)
    };
    mutable std::mutex mu_;
    std::vector<Armed> faults_;
    long frame_ = 0;
};

} // namespace fsim
