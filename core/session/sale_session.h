#pragma once
// The life of one sale, as the sale screen drives it: the lines and the code/quantity entry, line-by-line
// printing, finishing with the payment, the receipt whose outcome nobody can tell yet and its retry, and
// cancelling; the store writes of each step and the push after a receipt.
//
// The session is driven by intents (a key of the entry, the cashier's answer to a dialog, Esc, F2) and
// answers through its View with what must be shown: the state is read from the session, the status line,
// the busy text and the dialogs to open are told. Device results arrive on the loop the services were
// given (FiscalService's futures), so the session runs the same on the user interface's loop and on a
// simulator's. While the busy text is set every key is ignored: at most one device operation of the
// session runs at a time.
//
// A receipt printed whole whose outcome nobody can tell yet (the device did not answer) stays as it is:
// its lines are what the device was given, so only Q (asks the device again with the same receipt, never
// printing it twice) and Esc (cancels it) are taken. After a receipt that certainly did not come out, the
// next Q starts a new store receipt.

#include "base/models.h"
#include "entry/entry_model.h"
#include "session/session_status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrik {

class Db;
class FiscalService;
class SyncService;

class SaleSession {
public:
    // The printing situation, fixed when the session starts.
    enum class Situation {
        atTheEnd, // a device; the receipt is printed whole when it is paid
        eachRow,  // a device; every line goes to it as it is entered
        noDevice, // test receipts
    };

    struct LastReceipt {
        std::string num;
        double total = 0;
        double change = 0;
    };

    // What the session tells the screen. Calls come on the loop's thread, from within an intent or when a
    // device result arrives. A dialog's answer may come back at once, from within its ask.
    // The status line and the busy text come through StatusView.
    class View : public StatusView {
    public:
        // The state changed: draw it again.
        virtual void changed() = 0;
        // A line was appended: the list shows its end.
        virtual void appended() = 0;
        // A receipt came out (or a test receipt was made): the change stays on show for a while.
        virtual void finished() = 0;
        // Dialogs; their answers come back through the intents chosen, paid and cancelAnswered.
        virtual void askSearch() = 0;
        // The payment of total().
        virtual void askPayment() = 0;
        // Whether to cancel the receipt.
        virtual void askCancel(const std::string& title, const std::string& question) = 0;
        // Esc on an empty receipt: leave the screen.
        virtual void leave() = 0;
    };

    struct Setup {
        bool device = false;     // a fiscal device is configured
        bool production = false; // the configured server is the production server (test receipts)
        std::optional<Cashier> cashier;
        std::string cashId;
        // Today as an ISO date (the day's figures); the host clock's when not given.
        std::function<std::string()> today;
    };

    // The store and the services outlive the session; so does the view. Reads the print mode and today's
    // figures from the store.
    SaleSession(Db& db, FiscalService& fiscal, SyncService& sync, Setup setup, View& view);
    // Results that arrive afterwards are dropped.
    ~SaleSession();
    SaleSession(const SaleSession&) = delete;
    SaleSession& operator=(const SaleSession&) = delete;

    // ---- intents
    // A key of the entry (digits, dot, "+", Enter, Backspace, Delete/V, the arrows, Q).
    void press(EntryKey key);
    // Esc: clears the entry or the selection, else asks to cancel the receipt, else leaves.
    void escape();
    // F2: asks for the search by name.
    void search();
    // Any other key while the receipt waits for the device: refused (true), its lines must stay as the
    // device was given them. False when the key is free to do its own thing.
    bool refuseOtherKey();
    // The answers of the dialogs.
    void chosen(const std::optional<Item>& item);
    void paid(const std::optional<double>& amount);
    void cancelAnswered(bool yes);

    // ---- the state
    const std::vector<SaleLine>& lines() const { return lines_; }
    const EntryModel& entry() const { return entry_; }
    // The receipt total: the plain sum of the line sums.
    double total() const;
    Situation situation() const { return situation_; }
    // The status chip of the printing situation.
    std::string situationText() const;
    bool eachRow() const { return situation_ == Situation::eachRow; }
    bool production() const { return setup_.production; }
    const std::string& message() const { return status_.message(); }
    bool messageIsError() const { return status_.messageIsError(); }
    const std::optional<std::string>& busyText() const { return status_.busyText(); }
    bool busy() const { return status_.busy(); }
    // The store receipt kept open: line by line, or printed whole with its outcome not yet told.
    std::optional<std::int64_t> openReceiptId() const { return openId_; }
    // The receipt in openReceiptId() waits for the device to tell whether it came out.
    bool unsettled() const { return unsettled_; }
    const std::optional<LastReceipt>& lastReceipt() const { return last_; }
    std::int64_t todayCount() const { return todayCount_; }
    double todayTotal() const { return todayTotal_; }
    // Lines are entered or a store receipt is kept open: a sale is in progress.
    bool holdsReceipt() const;

private:
    // Runs an intent: a failure of the store (a full disk, a locked file) is said on the status line and
    // the receipt stays as it is; the view is redrawn after.
    template <class Fn> void _guard(Fn fn);
    // A continuation for a device result: dropped when the session is gone, guarded like an intent.
    template <class T, class Fn> auto _later(Fn fn);

    // Does what the entry asks for after a key or a fed-back result.
    void _step(const EntryStep& step);
    // Adds the entry's line; finishes afterwards when asked to, and only when the line was added.
    void _add(const EntryStep& step);
    void _printLine(SaleLine line, std::function<void(std::optional<SaleLine>)> done);
    void _append(SaleLine line);
    void _deleteLine(std::size_t index);
    void _flipPrice2(std::size_t index);
    void _pay();
    void _print(double paid);
    void _printed(bool test, double total, double paid, const std::string& num);
    void _printFailed(const std::string& error);
    void _cancelConfirmed();
    void _cancelSettled(const std::optional<std::string>& paidAs);
    void _loadToday();
    void _push();

    void _say(const std::string& text, bool error);
    void _setBusy(const std::optional<std::string>& text);

    Db& db_;
    FiscalService& fiscal_;
    SyncService& sync_;
    Setup setup_;
    View& view_;
    SessionStatus status_{view_};
    Situation situation_ = Situation::noDevice;

    std::vector<SaleLine> lines_;
    EntryModel entry_;
    std::optional<std::int64_t> openId_;
    // The receipt in openId_ was sent whole and nobody can tell yet whether it came out: its lines stay as
    // they are until Q tries again (printing it only if it did not come out) or Esc cancels it.
    bool unsettled_ = false;
    std::optional<LastReceipt> last_;
    std::int64_t todayCount_ = 0;
    double todayTotal_ = 0;
    // Expires with the session: device results that arrive later are dropped.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

} // namespace tavrik
