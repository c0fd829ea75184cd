#pragma once
// The byte links the simulator serves: accepted TCP connections and a pseudo-terminal. The operating
// system's part lives in net_posix.cpp and net_win.cpp.

#include <memory>
#include <string>
#include <string_view>

namespace fsim {

// One open link to the host.
class Channel {
public:
    virtual ~Channel() = default;
    // Waits up to timeoutMs for bytes: the count read, 0 when none came, -1 when the link is gone.
    virtual int read(char* buffer, int size, int timeoutMs) = 0;
    virtual bool write(std::string_view bytes) = 0;
    // Ends the link from any thread; a waiting read returns -1.
    virtual void shutdown() = 0;
    // Whether shutdown really cuts the link (a pseudo-terminal stays).
    virtual bool droppable() const = 0;
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual int port() const = 0;
    // Waits up to timeoutMs for a connection; none on time-out.
    virtual std::unique_ptr<Channel> accept(int timeoutMs) = 0;

    // Listens on host:port (0 = any free port); none with `error` set when that fails.
    static std::unique_ptr<Listener> open(const std::string& host, int port, std::string& error);
};

// Process-wide set-up of the network layer (Winsock start, SIGPIPE ignored).
void netInit();

// A pseudo-terminal whose other end (its path in `path`) a serial-port client can open; none with
// `error` set where the system does not allow one.
std::unique_ptr<Channel> openPty(std::string& path, std::string& error);

} // namespace fsim
