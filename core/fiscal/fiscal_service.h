#pragma once
// The only door from the rest of the till to the fiscal printer.
//
// FiscalService builds the device object from the settings (protocol, port, baud rate), keeps it and its
// open link between uses, and runs every piece of device work as one job of a strict FIFO on its own
// worker thread (JobQueue): one job at a time, each to completion, a failing job never blocking the next
// one (and leaving the link closed, so the next job opens it afresh). Public operations are called on the
// loop's (user-interface) thread and return a Future whose result arrives there through Loop::post.
//
// Every operation that changes the device is written to the device journal (DeviceJournal) before its
// first command and settled by one path: when an answer is lost, the outcome is read back from the
// device (the operation's oracle: the receipt counter and the open receipt, the fiscal memory's last
// daily record, the drawer, the open service receipt), never guessed from the failed call. Only when the
// device cannot be read does the cashier hear that it is unknown, with what to check and what not to
// repeat. The next job and the next start settle whatever a lost answer or a stop left in the journal
// before anything else reaches the device. The cut by concern: the queue (job_queue), the journal
// (device_journal), the operations (fiscal_service.cpp for receipts, fiscal_backoffice.cpp for reversals,
// reports, service sums, slips and the clock) and the settling (fiscal_settle.cpp).

#include "base/clock.h"
#include "base/job_queue.h"
#include "base/loop.h"
#include "base/models.h"
#include "base/result.h"
#include "db/db.h"
#include "fiscal/device.h"
#include "fiscal/device_journal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // Set when the receipt came out but the store could not record it: it is kept in the device journal
    // and recorded before any new receipt starts.
    std::optional<std::string> storeError;
};

// An X or Z report as the device printed it.
struct FiscalReport {
    std::string lastNum; // the device's last receipt number read after the report, 7 digits
    std::string serial;
    ReportTotals totals;
    // Set when the report's answer was lost and its figures were read back from the device.
    std::optional<std::string> note;
    // Set when a Z report came out but the store could not take it: it is kept in the device journal and
    // stored at the next device work or the next start.
    std::optional<std::string> storeError;
};

// A service sum as the device registered it.
struct FiscalServiceSum {
    double cash = 0; // the cash in the drawer after it, as the device reports it
    // Set when the answer was lost and the drawer told that the sum went in.
    std::optional<std::string> note;
    // Set when the store could not take it: kept in the device journal and stored later.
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
        // The deterministic mode of a simulator: the jobs run as tasks of this loop (the service's own
        // loop, on the one thread that drives everything) instead of on a worker thread of their own, with
        // `deviceClock` on the simulator's virtual time and `link` to its printer. None (the default): a
        // worker thread.
        Loop* jobLoop = nullptr;
        // Makes the link for a port setting instead of FiscalLink::parse; none (the default): parse.
        std::function<std::unique_ptr<FiscalLink>(const std::string& port, int baud)> link;
    };

    static constexpr const char* kNoDevice = "Не е зададен фискален апарат (Настройки)";
    static constexpr const char* kCloseFailed = "Бонът не може да се приключи";
    // Device seconds a busy device is waited for at most (setting "fiscal_busy_cap").
    static constexpr int kDefaultBusyCap = 120;

    // `db` and `loop` must outlive the service. The journal beside the store is read here; what could not
    // be read is told by recover().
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
    // Called on the loop's thread while a job waits for the device longer than a moment (about once a
    // second), and with none when the wait is over: what a screen's busy text can show.
    void onWait(std::function<void(const std::optional<DeviceWait>&)> listener);

    // ---- device jobs
    // Receipts: the service records in the store what became of the store receipt `receiptId` on the
    // device: "closed" with the device's number when it came out, "failed" when it certainly did not
    // (printReceipt), "open" when nobody can tell yet (the job then fails with FiscalUncertain, and a
    // later printReceipt or cancelOpen of the same receipt, or the next start, settles it). A receipt is
    // never printed twice: a second printReceipt of a receipt that already came out returns it. A paid
    // receipt the device did not close fails with FiscalPaidOpen: the next attempt only closes it.
    Future<FiscalReceipt> printReceipt(std::int64_t receiptId, std::vector<SaleLine> lines, double paid);
    // printReceipt of a receipt not in the store yet: the job stores it open first, so the cashier's
    // thread never waits for the disk, then prints it. `storedAs` holds its id once it is stored, before
    // the outcome is told; a store that refuses it fails the job with nothing printed and `storedAs`
    // left empty.
    Future<FiscalReceipt> storeAndPrint(Cashier cashier, std::vector<SaleLine> lines, double paid,
                                        std::shared_ptr<std::optional<std::int64_t>> storedAs);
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
    // return. The result is the reversal's number; the receipt is marked annulled in the store once the
    // reversal came out. Until a reversal whose outcome could not be told is settled, the receipt cannot be
    // reversed again (reversalBlocked).
    Future<std::string> storno(Row receipt, Rows rows, int reason);
    // Why the store receipt cannot be reversed now; none when nothing stands in the way. Answered at once.
    std::optional<std::string> reversalBlocked(std::int64_t receiptId);
    // zero: a Z report. With `storeFor` (the cashier's id), a Z report that came out is stored for the
    // head office, through the journal, so that it is never lost. When its answer is lost, the fiscal
    // memory tells whether it ran and with which figures; the failure says what is known.
    Future<FiscalReport> report(bool zero, std::optional<std::int64_t> storeFor = std::nullopt);
    // Registers `amount` (positive in, negative out) on the device and stores it for `cashierId`. When the
    // answer is lost, the drawer's service totals tell whether it went in.
    Future<FiscalServiceSum> serviceSum(double amount, std::int64_t cashierId);
    Future<FiscalDay> dayInfo();
    Future<Nothing> printLines(std::vector<std::string> lines, int copies = 1);
    Future<std::string> setClock();
    Future<std::string> probe();
    // Settles every operation the journal holds unfinished and every receipt left "open" in the store;
    // the notices for the start-up page (the journal's unreadable or foreign entries among them).
    Future<std::vector<std::string>> recover();
    // Settles what the journal holds unfinished, now; the notices.
    Future<std::vector<std::string>> settlePending();

    // ---- the journal, for the technician (answered at once, no device)
    std::vector<JournalEntry> journal() const { return journal_.entries(); }
    std::vector<AsideEntry> journalAside() const { return journal_.aside(); }
    // Whether the next device work settles the entry by the device's state: it was begun on the till's own
    // device and its outcome is not unknown.
    bool settlesByDevice(const JournalEntry& entry);
    // The technician's answer for an entry the device cannot settle (its outcome unknown, or begun on a
    // device the till no longer has), read from the paper and the fiscal memory: `happened` records it as
    // done (a receipt cannot be settled by hand: its number comes from the device; a reversal annuls the
    // receipt; a Z report without its figures cannot be stored and is only taken off), otherwise as not
    // done. Throws FiscalError when there is no such entry, when the device settles it, or when the store
    // or the journal refuses (the entry then stays).
    // A receipt is recorded as done only with `num`, its number on the paper.
    void settleByHand(std::int64_t entryId, bool happened, std::optional<std::string> num = std::nullopt);
    // Drops an entry kept aside because it could not be read.
    void dropAside(std::size_t index);

private:
    struct Identity {
        std::string fm;
        std::string serial;
    };
    // Where a journal entry is settled: at the start of the till (nothing on the screens), before the
    // next job, or within the job that began it.
    enum class Context { startup, nextJob, ownJob };
    // What the device's state says became of an operation.
    struct Verdict {
        enum class Kind { happened, notHappened, open, unknown } kind = Kind::unknown;
        std::string num; // receipt and reversal: the device's last number
        std::optional<DailyRecord> record;
        std::optional<DrawerState> drawer;
        std::string why; // unknown: why the device cannot tell
        static Verdict of(Kind kind, std::string num = {}) {
            Verdict v;
            v.kind = kind;
            v.num = std::move(num);
            return v;
        }
    };

    // Queues fn to run on the worker; its value or failure reaches the future through the loop.
    template <typename T> Future<T> _enqueue(std::function<T()> fn);
    // Queues a job with the device (`run`): none configured fails it; the journal is settled first; any
    // failure closes the link.
    template <typename T> Future<T> _run(std::function<T(FiscalDevice&)> steps);
    // A job on the store receipt `receiptId` (the sale screen's retry or cancel of it).
    template <typename T>
    Future<T> _run(std::optional<std::int64_t> receiptId, std::function<T(FiscalDevice&)> steps);
    // The body of such a job, on the worker.
    template <typename T>
    T _runNow(std::optional<std::int64_t> receiptId, const std::function<T(FiscalDevice&)>& steps);
    // The device's part of printing a stored receipt.
    FiscalReceipt _printSteps(FiscalDevice& device, std::int64_t receiptId,
                              const std::vector<SaleLine>& lines, double paid);
    void _applyReset();
    // Hands a wait (none: it is over) to the listener on the loop's thread.
    void _tellWait(const std::optional<DeviceWait>& wait);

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
    void _seen(FiscalDevice& device);
    std::string _now() const;

    // ---- the journal (fiscal_settle.cpp)
    // Writes the entry before the operation's first command; FiscalError naming `what` when it cannot be.
    JournalEntry _begin(JournalEntry entry, const char* what);
    // Writes the entry (added when it has no id yet); throws when the journal cannot be written.
    void _journalPut(JournalEntry& entry);
    void _journalDrop(std::int64_t id);
    // Settles every entry the device can settle (all but `except`, the receipt open line by line); the
    // notices, each logged. Throws when the device cannot be read while an entry waits for it, and (but at
    // the start) when the device still holds something open or a printed receipt is not yet stored.
    std::vector<std::string> _settleJournal(FiscalDevice& device, Context context,
                                            std::optional<std::int64_t> except = std::nullopt);
    // Settles one entry; the notice (empty for none). Throws FiscalUncertain when the device cannot tell
    // now, FiscalError when it must stay (the store refused, a receipt still open).
    std::string _settle(FiscalDevice& device, JournalEntry entry, Context context);
    // The oracle of the entry's operation: what the device's state says became of it.
    Verdict _judge(FiscalDevice& device, const JournalEntry& entry);
    // Reads the state afresh (the link reopened, so nothing late is taken for an answer), twice if need be.
    template <typename T> T _read(FiscalDevice& device, const std::function<T()>& read);
    std::string _settleReceipt(FiscalDevice& device, JournalEntry& entry, Context context);
    std::string _settleReversal(FiscalDevice& device, JournalEntry& entry, Context context);
    // `known`: the verdict the operation's own job has read already.
    std::string _settleZ(FiscalDevice& device, JournalEntry& entry, Context context,
                         const Verdict* known = nullptr);
    std::string _settleServiceSum(FiscalDevice& device, JournalEntry& entry, Context context,
                                  const Verdict* known = nullptr);
    // Applies a decided outcome to the store, then drops the entry (the outcome is kept in the journal
    // first when the store refuses, and the error thrown).
    void _recordReceipt(JournalEntry& entry, const Identity& id);
    void _recordReversal(JournalEntry& entry);
    void _recordZ(JournalEntry& entry);
    void _recordServiceSum(JournalEntry& entry);
    // Marks the entry unknown (left to the technician) and says so.
    [[noreturn]] void _unknown(JournalEntry& entry, const std::string& text);
    // A receipt or reversal the device still holds open (verdict open): closed out, annulled before its
    // payment, else paid what it still owes and closed; the verdict then is whether it came out. Any other
    // verdict is returned as it is. FiscalError when the device keeps it open.
    Verdict _closeOut(FiscalDevice& device, JournalEntry& entry, Verdict verdict);
    std::vector<std::string> _recover();
    // Store receipts left "open" that no journal entry owns (but `except`): they never reached the device,
    // or (from an older version of the till) the counter settles the last of them. The notices, logged.
    std::vector<std::string> _settleOrphans(FiscalDevice& device, const Identity& id,
                                            std::optional<std::int64_t> except = std::nullopt);
    // The device's last number beyond what the store and the till have seen of it; the notices.
    std::vector<std::string> _checkMissing(FiscalDevice& device, const Identity& id);
    // What the journal leaves to the technician: the entries `tell` picks (named as unknown, or as begun on
    // another device than `serial`), and with `aside` the entries kept aside.
    std::vector<std::string> _journalNotices(const std::string& serial,
                                             const std::function<bool(const JournalEntry&)>& tell,
                                             bool aside);

    // ---- receipts (fiscal_service.cpp)
    // Before a new fiscal receipt: a service receipt left open is closed and any other receipt the device
    // holds open is cleared; the device's last number is remembered in the store and in the journal.
    JournalEntry _openFiscal(FiscalDevice& device, std::int64_t receiptId, const Identity& id,
                             std::int64_t cents, bool live);
    // After a failed command of a receipt's own job: the device's state decides; throws what the cashier
    // must hear when it did not come out.
    FiscalReceipt _receiptFailed(FiscalDevice& device, JournalEntry& entry, const Identity& id,
                                 const std::string& error);
    FiscalReceipt _printed(FiscalDevice& device, JournalEntry& entry, const Identity& id, std::string num,
                           std::optional<std::string> note);
    FiscalReceipt _fromStore(const Row& row);
    std::optional<std::string> _dateAfterClose(FiscalDevice& device);
    // After a line or correction whose answer failed: the device's subtotal says whether it is in.
    void _reconcileLine(FiscalDevice& device, std::int64_t without, std::int64_t with,
                        const std::string& error);
    // An opening whose answer failed that the device refused: explained by what the device has open.
    std::string _explainRefusal(FiscalDevice& device, const std::string& error);

    Db& db_;
    Loop& loop_;
    Options options_;
    const Clock& clock_;
    DeviceJournal journal_;
    std::vector<std::string> loadProblems_; // what the journal could not read, told by recover()

    std::mutex waitMu_;
    std::function<void(const std::optional<DeviceWait>&)> waitListener_; // on the loop's thread
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // Jobs queued, running or on their way back; shared with the tasks that hand the results over.
    std::shared_ptr<std::atomic<int>> jobs_ = std::make_shared<std::atomic<int>>(0);

    // The worker's own.
    bool waitShown_ = false;                 // a wait was told during the running job
    std::optional<std::int64_t> jobReceipt_; // the store receipt the running job is about, if any
    std::unique_ptr<FiscalDevice> device_;
    std::string key_;
    std::optional<Identity> memIdentity_; // identity of an explicitly given device
    // The receipt open line by line: its journal entry and the cents registered on it as far as the
    // device confirmed.
    struct Live {
        std::int64_t entry = 0;
        std::int64_t receiptId = 0;
        std::int64_t before = 0;
        std::int64_t cents = 0;
    };
    std::optional<Live> live_;

    JobQueue queue_; // last: stopped (and its worker joined) before anything above goes
};

} // namespace tavrik
