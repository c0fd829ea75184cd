#pragma once
// The protocol core shared by both Datecs protocols: the device object with its link and its command
// exchange (sequence numbers, waiting for the answer, SYN, NAK, retries and time-outs), and the records
// the device operations return.

#include "fiscal/answer.h"
#include "fiscal/error.h"
#include "fiscal/link.h"
#include "fiscal/trace.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrik {

using TimePoint = std::chrono::system_clock::time_point;

// A time the device layer can run on instead of the steady clock: a simulator's virtual time, in which
// waiting does not block but runs what is scheduled (the device's answer arriving, a SYN) up to the
// deadline, in time order, with now() moving along.
class DeviceTime {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~DeviceTime() = default;
    virtual TimePoint now() const = 0;
    // Runs what is due up to `until` and leaves now() there; returns earlier, after the event that made
    // `done` (when given) true. Called with no lock of the device layer held: what it runs calls the
    // link's listeners.
    virtual void waitUntil(TimePoint until, const std::function<bool()>& done) = 0;
};

// The steady time of the device layer. Protocol rules are stated in seconds; the length of such a
// second is real in production and shortened by tests so that the 5, 10, 30 and 60 second rules run
// in milliseconds. Given a DeviceTime (which must outlive every copy), it runs on that instead.
class DeviceClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    explicit DeviceClock(Duration second = std::chrono::seconds(1), DeviceTime* time = nullptr)
        : second_(second)
        , time_(time) {}
    Duration seconds(double n) const { return std::chrono::duration_cast<Duration>(second_ * n); }
    Duration second() const { return second_; }
    std::chrono::steady_clock::time_point now() const {
        return time_ ? time_->now() : std::chrono::steady_clock::now();
    }
    void sleepSeconds(double n) const;
    // The virtual time it runs on; none: the steady clock.
    DeviceTime* time() const { return time_; }

private:
    Duration second_;
    DeviceTime* time_;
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

// What the status command tells of the receipts open in the device.
struct DeviceStatus {
    bool fiscalOpen = false;  // a fiscal receipt or a reversal
    bool serviceOpen = false; // a service (non-fiscal) receipt
};

// The open receipt (or, after it closed, the last one): its total and what has been paid on it, in cents.
struct ReceiptPayment {
    std::int64_t total = 0;
    std::int64_t paid = 0;
    std::int64_t owed() const { return total > paid ? total - paid : 0; }
};

// The fiscal memory's last daily record: the number of the last Z report and the group totals (cents,
// А..З) it zeroed; number 0 before the first Z report.
struct DailyRecord {
    std::int64_t number = 0;
    std::string numberText; // the number as the device writes it in its reports
    std::array<std::int64_t, 8> groups{};
    std::int64_t total() const;
};

// The day so far: its totals by tax group (cents) and, where the device tells it, the number the next Z
// report will get.
struct DayTotals {
    std::optional<std::int64_t> nextZ;
    std::array<std::int64_t, 8> groups{};
};

// The drawer: the cash in it and today's service sums put in and taken out (cents; none where the device
// does not tell them).
struct DrawerState {
    std::int64_t cash = 0;
    std::optional<std::int64_t> in;
    std::optional<std::int64_t> out;
};

// A command still waiting for the device's answer, told about once a device second.
struct DeviceWait {
    unsigned command = 0;
    double seconds = 0; // since the command's frame was first sent
    bool busy = false;  // the device keeps telling that it works (SYN)
};

// What an operation accepts as the data of an answer; false: the answer cannot be what the device
// meant (garbled in a way the checksum did not catch) and is asked again like a corrupt one.
using AnswerCheck = std::function<bool(const Answer&)>;

// The sequence number and command code an answer frame carries.
struct AnswerHead {
    int seq = 0;
    unsigned command = 0;
};

class FiscalDevice {
public:
    // Re-asks of one command after a time-out or a bad answer (a time-out is re-asked once).
    static constexpr int maxReasks = 2;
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
    // Keeps the sequence numbers from starting again at a number just used when the device object is
    // rebuilt (a restart of the till): before a frame whose number reaches the current mark is sent
    // (and before the first frame), `save` is called with a new mark `block` numbers ahead of that frame
    // (cyclic within the protocol's range; `block` is kept between 1 and the range's size less one). A
    // device built later with the saved mark as its `seq` therefore never reuses a number sent before.
    // An exception from `save` propagates from exec before anything is sent.
    void reserveSeq(std::function<void(int mark)> save, int block);
    FiscalLink& link() { return *link_; }
    const DeviceClock& clock() const { return clock_; }
    // The frame trace; none (the default) switches it off.
    void setTrace(std::shared_ptr<FrameTrace> trace) { trace_ = std::move(trace); }
    // Called on the calling thread while a command waits, about once a device second; none switches it off.
    void setWaitObserver(std::function<void(const DeviceWait&)> observer) {
        waitObserver_ = std::move(observer);
    }
    // However long a device keeps telling that it works, one command is not waited for longer than this
    // many device seconds (nor less than its own time-out); then it fails with FiscalBusy. While the device
    // stays busy after that, later commands wait only their own time-out: a hung device costs the cashier
    // one cap, not one per command.
    void setBusyCap(double seconds) { busyCap_ = seconds; }
    static constexpr double defaultBusyCap = 120;

    // Sends one command and returns the device's answer, checked: its framing and checksum, that it
    // carries the request's sequence number and command, the protocol's rule for every answer and
    // `accept` when given. A NAK asks for the frame again under a new number (three NAKs fail); a
    // well-formed answer with another sequence number answers an earlier frame and is passed over; one
    // with our number but another command means the device took our frame for a repeat of its own last
    // one, so the frame goes again under a new number. A bad answer, or none within the time-out, is
    // re-asked with the same frame and the same number, which the device answers with its last answer
    // without executing it twice (a re-ask waits min(timeoutSec, 5) seconds; a time-out is re-asked
    // once, and at most maxReasks times in all). A SYN moves the time-out on, within the busy cap; it
    // proves the device alive but starts no new re-ask. Data holding a byte below 20h other than the tab
    // that separates fields is never sent. Fails with FiscalError: "Апаратът не отговаря (команда XXh)",
    // "Апаратът върна неразбираем отговор (команда XXh)", "Апаратът отказва команда XXh", "Апаратът върна
    // твърде дълъг отговор (команда XXh)", FiscalBusy "Апаратът е зает повече от N s (команда XXh)"; the
    // error is uncertain() whenever the device may have executed the command.
    Answer exec(unsigned command, std::string_view data, int timeoutSec = 5, const AnswerCheck& accept = {});

    // Device operations.
    virtual DeviceInfo info() = 0;
    virtual bool hasOpenReceipt() = 0;
    virtual std::string lastReceiptNumber() = 0;
    std::optional<std::string> dateTime();
    virtual void setClock(TimePoint when) = 0;
    virtual void openReceipt(const std::string& op, const std::string& password) = 0;
    virtual void sale(const std::string& name, const std::string& tax, double price, double qty) = 0;
    virtual void voidSale(const std::string& name, const std::string& tax, double amount) = 0;
    // The open receipt's subtotal in cents, as the device reports it.
    virtual std::int64_t subtotal() = 0;
    virtual void payCash(double amount) = 0;
    virtual std::string closeReceipt() = 0;
    // Clears what a job left open: a service receipt is closed; a fiscal receipt (or reversal) is annulled,
    // or, once its payment has begun and the device no longer annuls it, paid what it still owes (nothing
    // when nothing is owed) and closed. `limit`: the most the till's own receipt can come to (cents); a
    // receipt the device holds for more is left open for the technician, never paid. True when the receipt
    // was paid and closed instead of annulled. `annulling` is told true just before the annulment is sent
    // (the device may count an annulled receipt in its document counter, so whoever settles by the counter
    // must know it first) and false when the receipt is still open after it and is paid instead.
    bool cancelReceipt(std::optional<std::int64_t> limit = std::nullopt,
                       const std::function<void(bool)>& annulling = {});
    // The readings the service settles uncertain operations by (see DeviceStatus and the records above).
    virtual DeviceStatus status() = 0;
    // None when the device cannot tell.
    virtual std::optional<ReceiptPayment> payment() = 0;
    virtual std::optional<DailyRecord> lastDailyRecord() = 0;
    virtual std::optional<DayTotals> dayTotals() = 0;
    virtual DrawerState drawer() = 0;
    // Annuls the open fiscal receipt (command 60); the answer is not checked.
    void annul();
    // Pays `cents` in cash on the open receipt, or, with none, exactly what the device says is still due;
    // the answer is not checked.
    virtual void payRest(std::optional<std::int64_t> cents) = 0;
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
    // The index (0 for А .. 7 for З) of a sale's tax group; FiscalError naming the item `name` for any text
    // that is not exactly one of the device's group letters.
    static int taxGroupOf(const std::string& tax, const std::string& name);

    // Protocol hooks.
    virtual Bytes frame(int seq, unsigned command, const Bytes& data) const = 0;
    virtual Answer parse(const Bytes& answer) const = 0;
    // What is wrong with an answer frame (0x01 ... 0x03): its layout, a nibble byte or its checksum;
    // none when it is well formed.
    virtual std::optional<std::string> defect(const Bytes& answer) const = 0;
    // The sequence number and command of a well-formed answer frame.
    virtual AnswerHead head(const Bytes& answer) const = 0;
    // What the answer says the device refused; none when it carried the command out.
    virtual std::optional<std::string> refusal(const Answer& answer) const = 0;
    // A rule every parsed answer of the protocol must pass (MX: the error code is a number or empty).
    virtual bool fits(const Answer&) const { return true; }
    virtual int nextSeq(int seq) const = 0;
    virtual bool classicLayout() const = 0;

private:
    void _trace(const std::string& line) const;
    // The number of the next new frame, with the reservation of numbers kept ahead.
    int _takeSeq();

    std::unique_ptr<FiscalLink> link_;
    std::mutex linkMutex_; // opening, writing and closing the link
    std::atomic<bool> connected_{false};
    int seq_;
    std::function<void(int)> saveSeq_;
    int seqBlock_ = 0;
    std::optional<int> seqMark_;
    DeviceClock clock_;
    std::shared_ptr<FrameTrace> trace_;
    std::function<void(const DeviceWait&)> waitObserver_;
    double busyCap_ = defaultBusyCap;
    bool stuck_ = false; // the last command ended at the busy cap and nothing has answered since
};

} // namespace tavrik
