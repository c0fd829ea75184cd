#pragma once
// The only door from the rest of the till to the fiscal printer.
//
// FiscalService builds the device object from the settings (protocol, port, baud rate), keeps it and its
// open link between uses, and runs every piece of device work as one job of a strict FIFO on its own
// worker thread: one job at a time, each to completion, a failing job never blocking the next one (and
// leaving the link closed, so the next job opens it afresh). Public operations are called on the loop's
// (user-interface) thread and return a FiscalFuture whose result arrives there through Loop::post.

#include "base/clock.h"
#include "db/db.h"
#include "fiscal/device.h"
#include "fiscal/fiscal_service_future.h"
#include "base/loop.h"
#include "base/models.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrik {

// A receipt as the device printed it.
struct FiscalReceipt {
    std::optional<std::string> date; // device date and time YYYY-MM-DD HH:MM:SS; none when unreadable
    std::string fm;                  // fiscal memory number
    std::string num;                 // receipt number, 7 digits
    std::string serial;              // device serial number
};

// An X or Z report as the device printed it.
struct FiscalReport {
    std::string lastNum; // the device's last receipt number read after the report, 7 digits
    std::string serial;
    ReportTotals totals;
};

struct FiscalDay {
    double cash = 0;                // cash in the drawer
    std::optional<double> turnover; // none when the protocol cannot give it
};

class FiscalService {
public:
    // What the till's settings do not say: the device layer's clock (tests shorten its second), a frame
    // trace (technician's tools), the clock of "now" for setClock, and a device chosen on the command
    // line instead of the settings.
    struct Options {
        DeviceClock deviceClock = DeviceClock();
        std::shared_ptr<FrameTrace> trace;
        const Clock* clock = nullptr; // the host clock when none
        // A device given explicitly (any of the three set): it replaces the settings "fiscal_port",
        // "fiscal_protocol" and "fiscal_baud" (a missing one falls back to its setting), and the identity
        // it reports is kept in memory only, never written over the till's configured device.
        std::optional<std::string> port;
        std::optional<std::string> protocol;
        std::optional<int> baud;
    };

    static constexpr const char* kNoDevice = "Не е зададен фискален апарат (Настройки)";
    static constexpr const char* kCloseFailed = "Бонът не може да се приключи";

    // `db` and `loop` must outlive the service.
    FiscalService(Db& db, Loop& loop);
    FiscalService(Db& db, Loop& loop, Options options);
    // Waits for the running job; jobs still queued fail with "Фискалната услуга е спряна".
    ~FiscalService();
    FiscalService(const FiscalService&) = delete;
    FiscalService& operator=(const FiscalService&) = delete;

    // ---- answered at once from the settings (no job)
    bool configured();
    int textWidth();
    // The next job builds the device afresh from the settings. Does not wait for a running job: the
    // device is forgotten at once and its link is closed on the worker as soon as no command runs.
    void reset();

    // ---- device jobs
    FiscalFuture<FiscalReceipt> printReceipt(std::int64_t receiptId, std::vector<SaleLine> lines,
                                             double paid);
    FiscalFuture<Nothing> liveOpen(std::int64_t receiptId);
    FiscalFuture<Nothing> liveSale(SaleLine line);
    FiscalFuture<Nothing> liveVoid(SaleLine line);
    FiscalFuture<FiscalReceipt> liveClose(double paid);
    FiscalFuture<bool> cancelOpen();
    FiscalFuture<FiscalReceipt> lastReceipt();
    // reason: 0 operator error, 1 complaint or return. The result is the reversal's number.
    FiscalFuture<std::string> storno(Row receipt, Rows rows, int reason);
    FiscalFuture<FiscalReport> report(bool zero);
    FiscalFuture<double> serviceSum(double amount);
    FiscalFuture<FiscalDay> dayInfo();
    FiscalFuture<Nothing> printLines(std::vector<std::string> lines, int copies = 1);
    FiscalFuture<std::string> setClock();
    FiscalFuture<std::string> probe();
    // Settles every receipt left "open" in the store; the notices for the start-up page.
    FiscalFuture<std::vector<std::string>> recover();

private:
    using Job = std::function<void(bool cancelled)>;
    struct Identity {
        std::string fm;
        std::string serial;
    };

    // Queues fn to run on the worker; its value or failure reaches the future through the loop.
    template <typename T> FiscalFuture<T> _enqueue(std::function<T()> fn);
    // Queues a job with the device (`run`): none configured fails it; any failure closes the link.
    template <typename T> FiscalFuture<T> _run(std::function<T(FiscalDevice&)> steps);
    void _worker();
    void _applyReset();

    // Worker-side helpers.
    FiscalDevice* _device();
    FiscalDevice& _withDevice();
    std::string _setting(const char* key, const char* fallback);
    std::string _port();
    std::string _protocol();
    int _baud();
    bool _explicitDevice() const;
    std::string _operator();
    std::string _password();
    Identity _identity(FiscalDevice& device);
    void _storeIdentity(const DeviceInfo& info);
    std::string _openFiscal(FiscalDevice& device, std::int64_t receiptId);
    std::optional<std::string> _cameOut(FiscalDevice& device, const std::string& before, bool settle);
    std::optional<std::string> _dateAfterClose(FiscalDevice& device);
    std::vector<std::string> _recover();

    Db& db_;
    Loop& loop_;
    Options options_;
    const Clock& clock_;

    // Shared between the loop's thread and the worker.
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool resetRequested_ = false;

    // The worker's own.
    std::unique_ptr<FiscalDevice> device_;
    std::string key_;
    std::optional<Identity> memIdentity_;   // identity of an explicitly given device
    std::optional<std::string> liveBefore_; // the last number before the receipt opened line by line

    std::thread worker_;
};

} // namespace tavrik
