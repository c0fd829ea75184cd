#pragma once
// The protocol core shared by both Datecs protocols: the device object with its link and its command
// exchange (sequence numbers, waiting for the answer, SYN, NAK, retries and time-outs), and the records
// the device operations return.

#include "fiscal/answer.h"
#include "fiscal/error.h"
#include "fiscal/link.h"
#include "fiscal/trace.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrik {

using TimePoint = std::chrono::system_clock::time_point;

// The steady time of the device layer. Protocol rules are stated in seconds; the length of such a
// second is real in production and shortened by tests so that the 5, 10, 30 and 60 second rules run
// in milliseconds.
class DeviceClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    explicit DeviceClock(Duration second = std::chrono::seconds(1))
        : second_(second) {}
    Duration seconds(double n) const { return std::chrono::duration_cast<Duration>(second_ * n); }
    Duration second() const { return second_; }
    std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    void sleepSeconds(double n) const;

private:
    Duration second_;
};

struct DeviceInfo {
    std::string model;
    std::string serial;
    std::string fm; // fiscal memory number
};

struct ReportTotals {
    std::string zNum;
    double total = 0;
    std::vector<double> groups; // tax groups А..З; missing ones count as 0

    // {"z_num", "total", "a" .. "h"} in this order.
    nlohmann::ordered_json toJson() const;
};

class FiscalDevice {
public:
    FiscalDevice(std::unique_ptr<FiscalLink> link, int seq, DeviceClock clock = DeviceClock());
    virtual ~FiscalDevice();
    FiscalDevice(const FiscalDevice&) = delete;
    FiscalDevice& operator=(const FiscalDevice&) = delete;

    // Opens the link unless it is open; an opening failure propagates and leaves it closed.
    void connect();
    // Closes the link. Safe from another thread while a command runs (a reset of the settings): that
    // command then ends by its time-out, or fails to write.
    void disconnect();
    bool connected() const { return connected_; }
    int seq() const { return seq_; }
    FiscalLink& link() { return *link_; }
    const DeviceClock& clock() const { return clock_; }
    // The frame trace; none (the default) switches it off.
    void setTrace(std::shared_ptr<FrameTrace> trace) { trace_ = std::move(trace); }

    // Sends one command and returns the device's answer. Up to three frames (a NAK asks for another);
    // each SYN restarts the full time-out. Fails with FiscalError on silence or three NAKs.
    Answer exec(unsigned command, std::string_view data, int timeoutSec = 5);

    // Device operations.
    virtual DeviceInfo info() = 0;
    virtual bool hasOpenReceipt() = 0;
    virtual std::string lastReceiptNumber() = 0;
    std::optional<std::string> dateTime();
    virtual void setClock(TimePoint when) = 0;
    virtual void openReceipt(const std::string& op, const std::string& password) = 0;
    virtual void sale(const std::string& name, const std::string& tax, double price, double qty) = 0;
    virtual void voidSale(const std::string& name, const std::string& tax, double amount) = 0;
    // The open receipt's subtotal in cents.
    virtual std::int64_t subtotal() = 0;
    virtual void payCash(double amount) = 0;
    virtual std::string closeReceipt() = 0;
    virtual bool cancelReceipt() = 0;
    virtual void openStorno(const std::string& op, const std::string& password, TimePoint when,
                            const std::string& num, const std::string& fm, int reason) = 0;
    virtual void openNonFiscal() = 0;
    virtual void printText(const std::string& line) = 0;
    virtual void printSeparator() = 0;
    void closeNonFiscal();
    virtual double cashInOut(double amount) = 0;
    virtual double cashInDrawer() = 0;
    virtual std::optional<double> turnover() = 0;
    virtual ReportTotals report(bool zero) = 0;

protected:
    // Protocol hooks.
    virtual Bytes frame(int seq, unsigned command, const Bytes& data) const = 0;
    virtual Answer parse(const Bytes& answer) const = 0;
    virtual int nextSeq(int seq) const = 0;
    virtual bool classicLayout() const = 0;

private:
    void _trace(const std::string& line) const;

    std::unique_ptr<FiscalLink> link_;
    std::mutex linkMutex_; // opening, writing and closing the link
    std::atomic<bool> connected_{false};
    int seq_;
    DeviceClock clock_;
    std::shared_ptr<FrameTrace> trace_;
};

} // namespace tavrik
