#pragma once
// The life of one stock document in the editor (delivery, request of a delivery run, revision, waste,
// returned and remaining quantities): loading it, the code/quantity entry without prices, a document that
// holds each item once (entering an item again replaces its line), a delivery that keeps to one supplier,
// the question before a quantity above the bound, saving (Q) with the push after it, the slip printed on the
// fiscal device (P), and leaving (Esc, asking first when something changed).
//
// Driven by intents and answering through its View, like SaleSession. A save the store refuses keeps every
// typed line and says why; Q tries again. A document that could not be read is never saved over: the next
// key tries to read it again.

#include "base/models.h"
#include "base/money.h"
#include "entry/entry_model.h"
#include "session/session_status.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrik {

class Db;
class FiscalService;
class SyncService;

class DocSession {
public:
    // A question the session asks; its answer comes back through answered().
    struct Question {
        std::string title;
        std::string text;
        std::string yes; // the buttons' texts; empty: the dialog's own
        std::string no;
    };

    // The status line and the busy text come through StatusView.
    class View : public StatusView {
    public:
        // The state changed: draw it again.
        virtual void refresh() = 0;
        // A line was added or replaced at the end: the list shows it.
        virtual void appended() = 0;
        // The search by name (only items with a supplier for a delivery) -> chosen.
        virtual void askSearch(bool deliveryOnly) = 0;
        virtual void ask(const Question& question) = 0;
        // The document is saved with Q, or left: close the screen (asked once).
        virtual void leave() = 0;
    };

    struct Setup {
        DocKind kind = DocKind::waste;
        std::string day;      // yyyy-MM-dd
        std::int64_t run = 0; // the delivery run of a request (1 to 20)
        // The delivery opened from the deliveries list; none for a new one (other kinds find the day's
        // document themselves).
        std::optional<std::int64_t> docId;
        std::optional<Cashier> cashier;
        std::string cashId;
        bool device = false; // a fiscal device is configured (slips can be printed)
    };

    // The store and the services outlive the session; so does the view. Reads the document.
    DocSession(Db& db, FiscalService& fiscal, SyncService& sync, Setup setup, View& view);
    ~DocSession();
    DocSession(const DocSession&) = delete;
    DocSession& operator=(const DocSession&) = delete;

    // ---- intents
    // A key of the entry ("+" does nothing: a document has no second price).
    void press(EntryKey key);
    // Esc: clears the entry or the selection, else leaves (asking first when something changed).
    void escape();
    // P: saves and prints the slip of a request, a waste or a return document.
    void print();
    // F2.
    void search();
    // While the document could not be read: reads it again.
    void reload();
    // The answers of the dialogs.
    void chosen(const std::optional<Item>& item);
    void answered(bool yes);

    // ---- the state
    DocKind kind() const { return setup_.kind; }
    const std::string& day() const { return setup_.day; }
    std::int64_t run() const { return setup_.run; }
    const std::vector<DocLine>& lines() const { return lines_; }
    const EntryModel& entry() const { return entry_; }
    bool loaded() const { return loaded_; }
    std::optional<std::int64_t> docId() const { return docId_; }
    const std::string& number() const { return number_; }
    std::int64_t supplierId() const { return supplierId_; }
    const std::string& supplierName() const { return supplierName_; }
    // Something was entered or deleted since the document was read or saved.
    bool changed() const { return changed_; }
    bool fromServer() const { return fromServer_; }
    bool printable() const;
    bool busy() const { return status_.busy(); }
    const std::string& message() const { return status_.message(); }
    bool messageIsError() const { return status_.messageIsError(); }
    // The quantity above which a line is confirmed first: the setting "doc_quantity_limit" (default
    // 1000; 0 asks nothing).
    std::optional<Milli> quantityBound() const;

private:
    enum class Asked { nothing, quantity, leave };

    // Runs an intent: a failure of the store is said on the status line, the lines stay; redrawn after.
    template <class Fn> void _guard(Fn fn);
    bool _load();
    void _step(const EntryStep& step);
    void _choose(const std::optional<Item>& item, bool typed);
    void _add(const EntryStep& step);
    void _addConfirmed(const EntryStep& step);
    void _deleteLine(std::size_t index);
    // Saves the document: its id, or none when it was refused (the reason is on the status line).
    std::optional<std::int64_t> _save();
    void _leave();
    void _close();
    void _say(const std::string& text, bool error);
    void _setBusy(const std::optional<std::string>& text);

    Db& db_;
    FiscalService& fiscal_;
    SyncService& sync_;
    Setup setup_;
    View& view_;
    SessionStatus status_{view_};

    EntryModel entry_;
    std::vector<DocLine> lines_;
    bool loaded_ = false;
    std::optional<std::int64_t> docId_;
    std::string number_;
    std::int64_t supplierId_ = 0;
    std::string supplierName_;
    bool changed_ = false;
    bool fromServer_ = false;
    bool closing_ = false;
    Asked asked_ = Asked::nothing;
    EntryStep pending_; // the line whose quantity is asked about
    // Expires with the session: device results that arrive later are dropped.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

} // namespace tavrik
