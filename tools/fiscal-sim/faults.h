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
    std::string type; // drop, nak, silence, error, syn, late, garbage
    int count = 1;
    int cmd = -1; // -1: any command
    bool execute = false;
    int ms = 0;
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
    // The first armed fault of `type` that matches `cmd`, one of its count used up.
    std::optional<Fault> take(const std::string& type, int cmd);

private:
    mutable std::mutex mu_;
    std::vector<Fault> faults_;
};

} // namespace fsim
