#pragma once
// Links that carry raw bytes between the till and the fiscal printer: a serial port or a TCP
// connection. A link knows nothing of frames; it opens, writes a block, hands over whatever arrives,
// and closes.

#include "fiscal/cp1251.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct sp_port;

namespace tavrik {

namespace platform {
class TcpSocket;
}

class FiscalLink {
public:
    // Called with each block of incoming bytes, in order, on the link's reader thread.
    using Listener = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

    // Listening lasts as long as this object; after it is gone (or reset) the listener is never called
    // again and no call of it is running.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(FiscalLink* link, std::uint64_t id)
            : link_(link)
            , id_(id) {}
        Subscription(Subscription&& other) noexcept
            : link_(std::exchange(other.link_, nullptr))
            , id_(other.id_) {}
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }
        void reset();

    private:
        FiscalLink* link_ = nullptr;
        std::uint64_t id_ = 0;
    };

    virtual ~FiscalLink() = default;

    // "tcp:HOST[:PORT]" (PORT 4999 when absent) gives a TCP link; anything else is a serial port name.
    // Opens nothing. Throws std::invalid_argument when the TCP port is not a decimal number.
    static std::unique_ptr<FiscalLink> parse(std::string_view spec, int baud);
    // The serial ports of this computer, without Bluetooth and debug consoles; empty when enumeration
    // fails.
    static std::vector<std::string> serialPorts();
    // The filter of serialPorts().
    static std::vector<std::string> withoutPseudoPorts(std::vector<std::string> names);

    virtual void open() = 0;
    // Sends one complete frame.
    virtual void write(const Bytes& bytes) = 0;
    virtual void close() = 0;
    // Where the link leads, for the frame trace ("COM3 @ 115200", "tcp 10.0.0.5:4999").
    virtual std::string describe() const = 0;

    // The broadcast stream of incoming bytes: bytes that arrive while nobody listens are dropped.
    Subscription subscribe(Listener listener);

protected:
    // For the reader: hands a block to every current listener.
    void _deliver(const std::uint8_t* bytes, std::size_t size);

private:
    void _unsubscribe(std::uint64_t id);

    std::mutex listenersMutex_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextId_ = 1;
};

class SerialLink final : public FiscalLink {
public:
    SerialLink(std::string portName, int baud);
    ~SerialLink() override;

    // Milliseconds a blocking write of `size` bytes may take: ten bit times per byte plus one second.
    static int writeTimeoutMs(std::size_t size, int baud);

    void open() override;
    void write(const Bytes& bytes) override;
    void close() override;
    std::string describe() const override;

    const std::string& portName() const { return portName_; }
    int baud() const { return baud_; }

private:
    void _read();

    std::string portName_;
    int baud_;
    sp_port* port_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

class TcpLink final : public FiscalLink {
public:
    TcpLink(std::string host, int port);
    ~TcpLink() override;

    void open() override;
    void write(const Bytes& bytes) override;
    void close() override;
    std::string describe() const override;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

private:
    void _read();

    std::string host_;
    int port_;
    std::unique_ptr<platform::TcpSocket> socket_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

} // namespace tavrik
