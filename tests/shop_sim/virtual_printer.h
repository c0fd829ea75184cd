#pragma once
// The printer of the shop simulator's deterministic mode: fiscal-sim's device, protocols, faults and frame
// handling in this process (virtual_port.h), on a virtual time that is also the till's device clock. The
// till's device gets an in-process link to it; while a command waits for its answer, the device's side
// runs on the same thread, up to the command's deadline. Controlled as the separate process is (state,
// paper, frame log, faults).

#include "fiscal/device.h"
#include "fiscal/link.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fsim {
class Simulator;
class Timeline;
} // namespace fsim

namespace tavrik::shop {

class VirtualPrinter final : public DeviceTime {
public:
    // `args`: fiscal-sim's options (no port is opened); the device clock runs from `start` on the virtual
    // time. Throws std::runtime_error when they do not read.
    VirtualPrinter(const std::vector<std::string>& args, std::time_t start);
    ~VirtualPrinter() override;
    VirtualPrinter(const VirtualPrinter&) = delete;
    VirtualPrinter& operator=(const VirtualPrinter&) = delete;

    // DeviceTime: the virtual time, moved only by waiting.
    TimePoint now() const override;
    void waitUntil(TimePoint until, const std::function<bool()>& done) override;
    // The virtual time since the start.
    std::chrono::microseconds elapsed() const;

    // A new link to the device, as the till's device opens one (the port setting is not read).
    std::unique_ptr<FiscalLink> link();
    // Called once, right after the virtual event in which the device began to hang; none: off.
    void onHang(std::function<void()> fn) { onHang_ = std::move(fn); }
    // Cuts every link to the device, from its side.
    void dropLinks();

    // The control channel's answers.
    nlohmann::json state();
    std::string paper();
    nlohmann::json frames();
    void fault(const nlohmann::json& f);
    void clearFaults();
    void clearFrames();

private:
    std::unique_ptr<fsim::Timeline> timeline_;
    std::unique_ptr<fsim::Simulator> sim_;
    std::function<void()> onHang_;
};

} // namespace tavrik::shop
