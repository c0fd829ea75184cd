#pragma once
// The control channel: a small HTTP server through which tests arm faults and read the device.

#include <functional>
#include <memory>
#include <string>

namespace fsim {

class Simulator;

class ControlServer {
public:
    // `onShutdown` is called when a client asks the simulator to stop.
    ControlServer(Simulator& sim, std::function<void()> onShutdown);
    ~ControlServer();
    // Binds host:port (0 = any free port) and serves in the background; the bound port, or -1.
    int start(const std::string& host, int port);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fsim
