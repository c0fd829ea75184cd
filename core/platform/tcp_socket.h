#pragma once
// A blocking TCP client socket, the little of it the device link needs. Failures are std::system_error
// with the platform's error code.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrik::platform {

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves the host and connects (the operating system's connect time-out applies).
    void connect(const std::string& host, int port);
    // Sends every byte; a peer that went away is an error, never a signal.
    void sendAll(const std::uint8_t* bytes, std::size_t size);

    static constexpr long timedOut = -1;
    static constexpr long ended = -2; // the peer closed the connection, or a read error
    // Waits at most timeoutMs for bytes; the count received, timedOut or ended.
    long receive(std::uint8_t* buffer, std::size_t size, int timeoutMs);

    // Closes both directions at once; safe when not connected.
    void close();
    bool isOpen() const { return handle_ != invalid; }

private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle_ = invalid;
};

} // namespace tavrik::platform
