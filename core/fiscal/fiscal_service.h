#pragma once
// The only door from the rest of the till to the fiscal printer.
//
// FiscalService builds the device object from the settings (protocol, port, baud rate), keeps it and its
// open link between uses, and runs every piece of device work as one job of a strict FIFO on its own
// worker thread: one job at a time, each to completion, a failing job never blocking the next one (and
// leaving the link closed, so the next job opens it afresh). Public operations are called on the loop's
// (user-interface) thread and return a Future whose result arrives there through Loop::post.

#include "base/clock.h"
#include "base/loop.h"
#include "base/models.h"
#include "base/result.h"
#include "db/db.h"
#include "fiscal/device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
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
    // Set when the service closed the receipt by settling an uncertain outcome (kept with the receipt).
    std::optional<std::string> note;
    // Set when the receipt came out but the store could not record it: it is kept in a pending file and
    // recorded before any new receipt starts.
    std::optional<std::string> storeError;
};

// An X or Z report as the device printed it.
struct FiscalReport {
    std::string lastNum; // the device's last receipt number read after the report, 7 digits
    std::string serial;
    ReportTotals totals;
    // Set when a Z report came out but the store could not take it: it is kept in a pending file and
    // stored at the next report or the next start.
    std::optional<std::string> storeError;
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
    // Whether a job is queued, running, or done with its result not yet handed to the loop.
    bool hasWork() const { return jobs_->load() > 0; }

    // ---- device jobs
    // Receipts: the service records in the store what became of the store receipt `receiptId` on the
    // device: "closed" with the device's number when it came out, "failed" when it certainly did not
    // (printReceipt), "open" when nobody can tell yet (the job then fails with FiscalUncertain, and a
    // later printReceipt or cancelOpen of the same receipt, or the next start, settles it). A receipt is
    // never printed twice: a second printReceipt of a receipt that already came out returns it.
    Future<FiscalReceipt> printReceipt(std::int64_t receiptId, std::vector<SaleLine> lines, double paid);
    Future<Nothing> liveOpen(std::int64_t receiptId);
    Future<Nothing> liveSale(SaleLine line);
    Future<Nothing> liveVoid(SaleLine line);
    // total: the receipt's total as the till has it; the device's subtotal must agree before it is paid.
    Future<FiscalReceipt> liveClose(std::int64_t receiptId, double paid, double total);
    // Cancels the store receipt `receiptId`: annulled on the device (none), or, when the device had
    // already taken its payment or printed it, recorded as closed (the receipt).
    Future<std::optional<FiscalReceipt>> cancelOpen(std::int64_t receiptId);
    Future<FiscalReceipt> lastReceipt();
    // Reverses the store receipt `receipt` (a row with its "id"): reason 0 operator error, 1 complaint or
    // return. The result is the reversal's number. Before the device is asked, the service remembers in a
    // file beside the store that a reversal of that receipt is under way; the receipt is marked annulled in
    // the store once the reversal came out. A reversal whose outcome could not be told (a lost answer, a
    // stop) is settled by the device's last number before any other device work, and until then the
    // receipt cannot be reversed again (reversalBlocked).
    Future<std::string> storno(Row receipt, Rows rows, int reason);
    // Why the store receipt cannot be reversed now; none when nothing stands in the way. Answered at once.
    std::optional<std::string> reversalBlocked(std::int64_t receiptId);
    // Settles the reversals left under way; the notices.
    Future<std::vector<std::string>> settleReversals();
    // A reversal begun on the device and not yet recorded in the store.
    struct Reversal {
        std::int64_t receiptId = 0;
        std::string fiscalNum; // the reversed receipt's number
        std::string serial;    // the device it was begun on
        std::int64_t before = 0;
        int reason = 0;
        bool unknown = false; // its fate cannot be told: left to the technician
    };
    // The reversals under way, as remembered beside the store. Answered at once.
    std::vector<Reversal> reversalsUnderWay();
    // The device's counter settles it at the next device work: its fate is not unknown and it was begun
    // on the till's own device. Any other is left to the technician (settleReversalByHand).
    bool settlesByCounter(const Reversal& r);
    // The technician's answer for a reversal the device cannot settle (its fate unknown, or begun on a
    // device the till no longer has), read from the paper and the fiscal memory: `printed`, the reversal
    // came out and the receipt is annulled in the store (and sent again); otherwise it did not, and the
    // receipt can be reversed again. Needs no device; throws when there is no such reversal, when the
    // counter settles it, or when the store or the file refuses (the reversal then stays under way).
    void settleReversalByHand(std::int64_t receiptId, bool printed);
    // zero: a Z report. With `storeFor` (the cashier's id), a Z report that came out is stored for the
    // head office, through a pending file beside the store, so that it is never lost. When the report's
    // answer is lost, the device's counter tells whether it came out; the failure says what is known.
    Future<FiscalReport> report(bool zero, std::optional<std::int64_t> storeFor = std::nullopt);
    Future<double> serviceSum(double amount);
    Future<FiscalDay> dayInfo();
    Future<Nothing> printLines(std::vector<std::string> lines, int copies = 1);
    Future<std::string> setClock();
    Future<std::string> probe();
    // Settles every receipt left "open" in the store; the notices for the start-up page.
    Future<std::vector<std::string>> recover();

private:
    using Job = std::function<void(bool cancelled)>;
    struct Identity {
        std::string fm;
        std::string serial;
    };

    // Queues fn to run on the worker; its value or failure reaches the future through the loop.
    template <typename T> Future<T> _enqueue(std::function<T()> fn);
    // Queues a job with the device (`run`): none configured fails it; any failure closes the link.
    template <typename T> Future<T> _run(std::function<T(FiscalDevice&)> steps);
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
    // What the device says now, read afresh (the link reopened, so nothing late is taken for an answer).
    struct DeviceState {
        bool open = false;
        std::string last; // 7 digits
    };
    DeviceState _state(FiscalDevice& device);
    // unknown: the annulment's own answer failed after the payment may have begun; annulled or paid and
    // closed, the counter cannot tell.
    enum class Fate { printed, notPrinted, stillOpen, unknown };
    struct Settlement {
        Fate fate = Fate::notPrinted;
        std::string num; // when printed
    };
    // Decides from the device's state what became of a receipt opened after `before`, annulling it
    // (or paying and closing it when it can no longer be annulled) when it is still open and `annul`.
    // Throws FiscalUncertain when the state cannot be read.
    Settlement _settle(FiscalDevice& device, std::int64_t before, bool annul, const std::string& what,
                       bool paymentMayHaveBegun = true);
    // A receipt whose fate cannot be told: left to the technician, never guessed.
    [[noreturn]] void _unknownFate(std::optional<std::int64_t> receiptId, const std::string& what);
    // Records a receipt that came out: the pending file first, then the store.
    FiscalReceipt _recorded(FiscalDevice& device, std::int64_t receiptId, const Identity& id, std::string num,
                            std::optional<std::string> note);
    void _storePrinted(std::int64_t receiptId, FiscalReceipt& receipt);
    // Stores a printed receipt left pending; fails when it still cannot be stored.
    void _flushPending();
    std::filesystem::path _pendingPath() const;
    std::optional<std::string> _dateAfterClose(FiscalDevice& device);
    std::vector<std::string> _recover();
    // Settles the store's open receipts but `except` against the device; the notices.
    std::vector<std::string> _settleOpen(FiscalDevice& device, const Identity& id,
                                         std::optional<std::int64_t> except);
    // The device's last number beyond what the store and the till have seen of it; the notices.
    std::vector<std::string> _checkMissing(FiscalDevice& device, const Identity& id);
    void _seen(FiscalDevice& device);

    std::filesystem::path _reversalsPath() const;
    void _loadReversals();
    // Writes the list durably, then takes it as the current one; throws when it cannot be written.
    void _saveReversals(const std::vector<Reversal>& list);
    void _putReversal(const Reversal& r);
    void _dropReversal(std::int64_t receiptId);
    std::vector<std::string> _settleReversals(FiscalDevice& device);
    // Marks the reversed receipt annulled in the store, with the log entry.
    void _annulReversed(const Reversal& r, const std::string& num);
    // Z reports printed but not yet stored.
    std::filesystem::path _reportsPath() const;
    // A Z report asked of the device and not yet answered: the device's last number before it, so that a
    // start after a crash can tell by the counter whether the day was zeroed.
    std::filesystem::path _reportRunningPath() const;
    void _dropReportMark();
    // The start's word on a Z report left running; none when there was none (or it was stored since).
    std::optional<std::string> _settleReportMark(FiscalDevice& device);
    // Stores the Z reports left in the pending file (and `add` first); the store's failure, if any.
    std::optional<std::string> _storeReports(const std::optional<Row>& add);
    // After a line or correction whose answer failed: the device's subtotal says whether it is in.
    void _reconcileLine(FiscalDevice& device, std::int64_t without, std::int64_t with,
                        const std::string& error);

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
    // Jobs queued, running or on their way back; shared with the tasks that hand the results over.
    std::shared_ptr<std::atomic<int>> jobs_ = std::make_shared<std::atomic<int>>(0);

    // The worker's own.
    std::unique_ptr<FiscalDevice> device_;
    std::string key_;
    std::optional<Identity> memIdentity_; // identity of an explicitly given device
    // The receipt open line by line: the device's last number before it, and the cents registered on it
    // as far as the device confirmed.
    struct Live {
        std::int64_t before = 0;
        std::int64_t cents = 0;
    };
    std::optional<Live> live_;
    struct Pending {
        std::int64_t id;
        FiscalReceipt receipt;
    };
    std::optional<Pending> pending_; // printed, not yet stored

    std::mutex reversalsMu_;
    std::vector<Reversal> reversals_; // as in the file

    std::thread worker_;
};

} // namespace tavrik
