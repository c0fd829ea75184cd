/*
 * Drives a simulated fiscal device inside the calling process and hands out links to it. Bytes
 * written to an open link go into a port on the simulator, and the port's answers come back
 * through the callback given when the link is opened. Simulator, ports and the device's clock
 * share one virtual timeline, which waitUntil runs forward and the other methods here read or pass
 * on. The links hold plain references to the simulator and timeline, so they must be gone before
 * the printer that made them.
 */
#include "virtual_printer.h"

#include "fiscal/error.h"

#include "options.h"
#include "simulator.h"
#include "virtual_port.h"

#include <stdexcept>

namespace tavrik::shop {

namespace {

// A link to the in-process device. Once the device's side has cut it, the first frame written is lost
// on the way and later ones fail to go out, as with a TCP connection the peer closed.
class InProcessLink final : public FiscalLink {
public:
    InProcessLink(fsim::Simulator& sim, fsim::Timeline& timeline)
        : sim_(sim)
        , timeline_(timeline) {}
    ~InProcessLink() override { close(); }

    void open() override {
        // Reopening drops the old port first and clears lost_, so a new connection that gets cut
        // can again lose one frame silently.
        close();
        lost_ = false;
        port_ = std::make_unique<fsim::VirtualPort>(sim_, timeline_, [this](std::string_view b) {
            _deliver(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
        });
    }
    void write(const Bytes& bytes) override {
        // On a cut port the first write finds lost_ false, sets it and returns as if sent; the
        // second one throws. A link never opened, or closed since, throws at once.
        if (!port_ || (port_->cut() && lost_)) throw FiscalError("Връзката с апарата е прекъсната");
        if (port_->cut()) {
            lost_ = true;
            return;
        }
        port_->fromHost(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    void close() override { port_.reset(); }
    std::string describe() const override { return "fiscal-sim in this process"; }

private:
    fsim::Simulator& sim_;
    fsim::Timeline& timeline_;
    std::unique_ptr<fsim::VirtualPort> port_;
    bool lost_ = false;
};

} // namespace

VirtualPrinter::VirtualPrinter(const std::vector<std::string>& args, std::time_t start)
    : timeline_(std::make_unique<fsim::Timeline>()) {
    std::string error;
    auto options = fsim::parseOptions(args, error);
    if (!options) throw std::runtime_error("fiscal-sim options: " + error);
    options->listen = false;
    options->pty = false;
    // The timeline counts microseconds, so at 2,500,000 the device reads start + 2. The lambda
    // keeps `this`, hence the printer must stay at one address.
    options->device.hostClock = [this, start] {
        return start + static_cast<std::time_t>(timeline_->now() / 1'000'000);
    };
    sim_ = std::make_unique<fsim::Simulator>(*options);
    if (!sim_->open(error)) throw std::runtime_error("fiscal-sim: " + error);
}

// Defaulted here because the header merely forward-declares Simulator and Timeline, and unique_ptr
// needs the full types to delete them. sim_ is declared last of the two, so it goes before the
// timeline its clock reads.
VirtualPrinter::~VirtualPrinter() = default;

DeviceTime::TimePoint VirtualPrinter::now() const {
    return TimePoint(elapsed());
}

std::chrono::microseconds VirtualPrinter::elapsed() const {
    return std::chrono::microseconds(timeline_->now());
}

void VirtualPrinter::waitUntil(TimePoint until, const std::function<bool()>& done) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until.time_since_epoch()).count();
    timeline_->runUntil(us, [&] {
        // The exchange empties onHang_ before the call, so the callback runs once and may set a
        // new one. It comes before `done`, so a hang is reported even when the same event ends the
        // wait.
        if (onHang_ && sim_->hanging()) std::exchange(onHang_, nullptr)();
        return done && done();
    });
}

std::unique_ptr<FiscalLink> VirtualPrinter::link() {
    return std::make_unique<InProcessLink>(*sim_, *timeline_);
}

void VirtualPrinter::dropLinks() {
    sim_->dropConnections();
}

nlohmann::json VirtualPrinter::state() {
    return sim_->state();
}

std::string VirtualPrinter::paper() {
    return sim_->paper();
}

nlohmann::json VirtualPrinter::frames() {
    return sim_->frames();
}

void VirtualPrinter::fault(const nlohmann::json& f) {
    std::string error;
    if (!sim_->arm(f, error)) throw std::runtime_error("fiscal-sim fault " + f.dump() + ": " + error);
}

void VirtualPrinter::clearFaults() {
    sim_->clearFaults();
}

void VirtualPrinter::clearFrames() {
    sim_->clearFrames();
}

} // namespace tavrik::shop
