/*
 * Runs one document from loading through entering lines to saving and printing. Keys go to entry_,
 * which answers with a step; _step carries it out and may feed the result back, as when a typed
 * code is looked up. lines_ is the working copy and reaches the store only through _save, which
 * hands over the whole list. A question to the cashier returns later in answered, with asked_ and
 * pending_ holding what it was about. While status_ is busy, reload, press, escape, search and
 * print do nothing.
 */
#include "session/doc_session.h"

#include "base/counting.h"
#include "base/text.h"
#include "base/value.h"
#include "db/db.h"
#include "docs/slips.h"
#include "fiscal/fiscal_service.h"
#include "velm/sync.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tavrik {

// The later initialisers read setup_ and not the parameter, which has been moved from by then.
// setup_ must therefore stay declared before entry_ and docId_ in the class.
DocSession::DocSession(Db& db, FiscalService& fiscal, SyncService& sync, Setup setup, View& view)
    : db_(db)
    , fiscal_(fiscal)
    , sync_(sync)
    , setup_(std::move(setup))
    , view_(view)
    , entry_(EntryModel::Rules{false, " е блокиран",
                               setup_.kind == DocKind::delivery ? ", който да се доставя от доставчик" : "",
                               false})
    , docId_(setup_.docId) {
    _load();
}

DocSession::~DocSession() = default;

bool DocSession::printable() const {
    const DocKind k = setup_.kind;
    return k == DocKind::request || k == DocKind::waste || k == DocKind::returned;
}

// A setting that cannot be read falls back to 1000, while a text that is not a number gives no
// bound, just like 0, so no question is asked.
std::optional<Milli> DocSession::quantityBound() const {
    std::string text;
    try {
        text = db_.settingOr("doc_quantity_limit", "1000");
    } catch (const std::exception&) {
        text = "1000";
    }
    const auto bound = parseThousandths(trim(text));
    if (!bound || *bound <= 0) return std::nullopt; // 0: no question asked
    return bound;
}

// Turns an exception of the wrapped intent into a status message and refreshes the view either
// way, so the code inside need not refresh. Steps finished before the exception are not undone.
template <class Fn> void DocSession::_guard(Fn fn) {
    try {
        fn();
    } catch (const std::exception& ex) {
        // A store that cannot be read (a locked or damaged file): said on the status line, the lines stay.
        _say(ex.what(), true);
    }
    view_.refresh();
}

// ---------------------------------------------------------------- loading

bool DocSession::_load() {
    const std::string& day = setup_.day;
    // Everything is read into locals first and moved into the members only at the end, so a read
    // that fails half-way leaves the session's document as it was.
    try {
        std::optional<std::int64_t> id;
        std::string number;
        std::int64_t supplier = 0;
        std::string supplierName;
        bool fromServer = false;
        std::vector<DocLine> lines;
        if (setup_.kind == DocKind::request) {
            // A request is found by day and run. When there is none, id stays empty and the
            // session starts with no lines.
            if (const auto r = db_.request(day, setup_.run)) {
                id = toInt(field(*r, "id"));
                const auto trans = toText(field(*r, "trans_num"));
                // The transaction number wins when it is set; otherwise the number is the cash id
                // followed by num, so "7" and "12" give "712".
                number = trans && !trans->empty() ? *trans : setup_.cashId + toTextOr(field(*r, "num"));
                fromServer = toTextOr(field(*r, "source")) == "velm";
                lines = db_.requestLines(*id);
            }
        } else {
            id = docId_;
            // The other kinds pick up the document already stored for the day. A delivery without
            // an id begins a new one instead.
            if (!id && setup_.kind != DocKind::delivery) id = db_.docIdFor(setup_.kind, day);
            if (id) {
                if (const auto r = db_.doc(*id)) {
                    number = toTextOr(field(*r, "num"));
                    supplier = toInt(field(*r, "vendor_id"));
                    supplierName = toTextOr(field(*r, "vendor_nm"));
                }
                lines = db_.docLines(*id);
            }
        }
        docId_ = id;
        number_ = number;
        supplierId_ = supplier;
        supplierName_ = supplierName;
        fromServer_ = fromServer;
        lines_ = std::move(lines);
        loaded_ = true;
        return true;
    } catch (const std::exception& e) {
        // Nothing may be saved over a document that could not be read: the keys try the load again.
        _say(std::string("Документът не може да бъде прочетен: ") + e.what(), true);
        return false;
    }
}

// ---------------------------------------------------------------- intents

void DocSession::reload() {
    if (status_.busy()) return;
    // The status line is cleared only after a successful load, so the message of a failed one
    // stays. Success replaces unsaved lines with the stored ones.
    if (_load()) _say("", false);
    view_.refresh();
}

void DocSession::press(EntryKey key) {
    if (status_.busy() || key.kind == EntryKey::Kind::plus) return; // no second price in a document
    // The line count goes along because the lines are kept here, outside the entry model.
    _guard([&] { _step(entry_.press(key, static_cast<int>(lines_.size()))); });
}

void DocSession::escape() {
    if (status_.busy()) return;
    _guard(
        [&] { _step(entry_.press(EntryKey::of(EntryKey::Kind::escape), static_cast<int>(lines_.size()))); });
}

void DocSession::search() {
    if (status_.busy()) return;
    // The same condition is passed to findItem for a typed code, so both ways of finding an item
    // follow one rule.
    view_.askSearch(setup_.kind == DocKind::delivery);
}

// No item means nothing was picked: the entry stays as it was and only the view is refreshed.
void DocSession::chosen(const std::optional<Item>& item) {
    _guard([&] {
        if (item) _choose(item, false);
    });
}

void DocSession::answered(bool yes) {
    // The question is cleared before it is handled, so a second answer to it does nothing.
    const Asked asked = std::exchange(asked_, Asked::nothing);
    if (asked == Asked::leave) {
        if (yes) _close();
        return;
    }
    if (asked != Asked::quantity) return;
    _guard([&] {
        // The entry is checked again because it may have changed since the question, and
        // _addConfirmed needs its item. If it has changed, a yes is treated like a no.
        if (yes && entry_.mode() == EntryModel::Mode::quantity && entry_.item())
            _addConfirmed(pending_);
        else
            _say("Поправи количеството", false);
    });
}

// ---------------------------------------------------------------- entering lines

void DocSession::_step(const EntryStep& step) {
    // The step's message comes before its action, so a message from the action replaces it. An
    // empty text clears the line; no message at all leaves it alone.
    if (step.say) {
        if (step.say->text.empty())
            _say("", false);
        else
            _say(step.say->text, step.say->error);
    }
    switch (step.next) {
    case EntryStep::Next::none:
    case EntryStep::Next::flipPrice2: // no second price in a document
        return;
    case EntryStep::Next::lookUp:
        // _choose passes the item to entry_ and runs the step that comes back, so one key can pass
        // through here twice.
        return _choose(db_.findItem(step.code, setup_.kind == DocKind::delivery), true);
    case EntryStep::Next::add:
        return _add(step);
    case EntryStep::Next::finish: {
        // Leaves only after a successful save; otherwise the document stays open with its lines.
        if (_save()) _close();
        return;
    }
    case EntryStep::Next::leave:
        return _leave();
    case EntryStep::Next::remove:
        return _deleteLine(static_cast<std::size_t>(step.line));
    }
}

// Takes an item from a typed code (typed) or from the search. Only a typed code that finds nothing
// is reported to entry_.
void DocSession::_choose(const std::optional<Item>& item, bool typed) {
    if (!item) {
        if (typed) _step(entry_.found(item));
        return;
    }
    // A delivery has one supplier, and supplierId_ is 0 until it is known. With supplier 3 set, an
    // item of vendor 5 is refused, and so is one with vendor 0. Blocked items skip this check and
    // are left to entry_.
    if (!item->blocked && setup_.kind == DocKind::delivery && supplierId_ > 0 &&
        item->vendorId != supplierId_)
        return _step(
            entry_.refuse("Не може в една доставка артикули от различни доставчици (" + supplierName_ + ")"));
    // The entry model learns the quantity already in the document, because adding the item again
    // replaces that line.
    std::optional<std::string> existing;
    for (const DocLine& l : lines_)
        if (l.itemId == item->id) existing = EntryModel::quantityText(l.qty, l.quantityDigits);
    _step(typed ? entry_.found(item, existing) : entry_.choose(*item, existing));
}

void DocSession::_add(const EntryStep& step) {
    // A quantity above the bound is asked about first: 99 999 999 loaves are a finger on a key, not a
    // delivery. The entry stays as typed until the cashier answers.
    if (const auto bound = quantityBound(); bound && step.qty > *bound) {
        const Item& item = *entry_.item();
        asked_ = Asked::quantity;
        // The whole step is kept, thenFinish included, so after a yes the entry goes on to save
        // and close if that was asked for.
        pending_ = step;
        view_.ask({"Голямо количество",
                   EntryModel::quantityText(fromThousandths(step.qty), item.quantityDigits) + " × " +
                       item.nm + " — вярно ли е?",
                   "Вярно е", "Поправи"});
        return;
    }
    _addConfirmed(step);
}

// Puts the entered item into the list. The caller must make sure that entry_ still holds an item,
// as it is dereferenced without a check.
void DocSession::_addConfirmed(const EntryStep& step) {
    const Item item = *entry_.item();
    // The first item with a vendor sets the delivery's supplier. The name is read before the id is
    // set, so if that read throws, the supplier stays open.
    if (setup_.kind == DocKind::delivery && supplierId_ == 0 && item.vendorId > 0) {
        supplierName_ = db_.vendorName(item.vendorId);
        supplierId_ = item.vendorId;
    }
    DocLine line = DocLine::fromItem(item, fromThousandths(step.qty));
    // A request's line keeps the unit price head office gave it: the slip prices the new quantity with it.
    for (const DocLine& l : lines_)
        if (l.itemId == item.id) line.price = l.price;
    // An item has one line, and the new quantity replaces the old: 5 and then 3 leaves 3, now at
    // the end of the list. The price had to be copied above, before the old line goes.
    std::erase_if(lines_, [&](const DocLine& l) { return l.itemId == item.id; });
    lines_.push_back(std::move(line));
    changed_ = true;
    entry_.added();
    _say("", false);
    view_.appended();
    // If this save fails, the line is still in the document and changed_ stays set.
    if (step.thenFinish && _save()) _close();
}

void DocSession::_deleteLine(std::size_t index) {
    // Also catches a negative line number from the step, which turns into a huge index in the
    // cast.
    if (index >= lines_.size()) return;
    // Copied because the message needs the name after the line is gone.
    const std::string name = lines_[index].nm;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
    changed_ = true;
    entry_.clearSelection();
    _say("Изтрит ред: " + name, false);
    // An emptied delivery forgets its supplier, so the next item may come from another one.
    if (setup_.kind == DocKind::delivery && lines_.empty()) {
        supplierId_ = 0;
        supplierName_.clear();
    }
}

// ---------------------------------------------------------------- saving, printing, leaving

std::optional<std::int64_t> DocSession::_save() {
    const DocKind kind = setup_.kind;
    // Only a delivery that was never saved is refused when empty. One that has an id can be saved
    // with no lines, as can the other kinds.
    if (kind == DocKind::delivery && !docId_ && lines_.empty()) {
        _say("Няма въведени артикули", true);
        return std::nullopt;
    }
    const std::string& day = setup_.day;
    const std::int64_t cashierId = setup_.cashier ? setup_.cashier->id : 0;
    std::int64_t id = 0;
    try {
        // A request is identified by day and run; the other kinds pass docId_, which is empty
        // until the first save.
        id = kind == DocKind::request
                 ? db_.saveRequest(day, setup_.run, cashierId, lines_)
                 : db_.saveDoc(kind, day, cashierId, lines_, setup_.cashId, docId_, supplierId_);
    } catch (const std::exception& e) {
        // Nothing of the save remains in the store; every line stays here for the next Q.
        _say(std::string("Документът не е записан: ") + e.what(), true);
        return std::nullopt;
    }
    // The id is kept so that the next save passes it along, and from here leaving asks no
    // question.
    docId_ = id;
    changed_ = false;
    std::string note = std::string(title(kind)) + " за " + bgDate(day);
    if (kind == DocKind::request) note += " курс " + std::to_string(setup_.run);
    note += ": " + counted(static_cast<std::int64_t>(lines_.size()), "ред", "реда");
    try {
        db_.log(note);
    } catch (const std::exception&) {
        // The document is saved; a log line that cannot be written is no reason to say otherwise.
    }
    // Reached only after the store has accepted the document.
    sync_.quiet(sync_.pushAction());
    return id;
}

void DocSession::print() {
    if (status_.busy()) return;
    _guard([&] {
        if (!printable()) return;
        if (!setup_.device) {
            _say("Няма зададен фискален апарат — не може да се печата", true);
            return;
        }
        if (entry_.mode() == EntryModel::Mode::quantity) {
            // A quantity still being typed is entered as if Enter had been pressed, so that the
            // slip includes it. If this raises the large-quantity question, the mode stays and
            // printing stops; after a yes the line is added, but print must be asked for again.
            _step(entry_.press(EntryKey::of(EntryKey::Kind::enter), static_cast<int>(lines_.size())));
            // A quantity that was refused stays to be corrected: nothing is printed without it.
            if (entry_.mode() == EntryModel::Mode::quantity) return;
        }
        // Saving comes first, so no slip is printed for a document the store does not hold.
        const auto id = _save();
        if (!id) return;
        const std::string& day = setup_.day;
        std::vector<std::string> slip;
        int copies = 1;
        try {
            const int width = fiscal_.textWidth();
            if (setup_.kind == DocKind::request) {
                // The number is read again after the save, since a document saved for the first
                // time had none when the session loaded.
                if (const auto r = db_.request(day, setup_.run)) {
                    const auto trans = toText(field(*r, "trans_num"));
                    number_ = trans && !trans->empty() ? *trans : setup_.cashId + toTextOr(field(*r, "num"));
                }
                slip = requestPrint(number_, setup_.run, db_.requestLines(*id), width);
            } else {
                const auto r = db_.doc(*id);
                number_ = r ? toTextOr(field(*r, "num")) : std::string();
                slip = wastePrint(setup_.kind, number_, day, lines_,
                                  setup_.cashier ? setup_.cashier->fullName : std::string(), width);
                // Waste and return slips come out twice, a request slip once.
                copies = 2;
            }
        } catch (const std::exception& e) {
            // The document is already saved at this point; only the print failed.
            _say(std::string("Печатът не мина: ") + e.what(), true);
            return;
        }
        // Set before the job starts and cleared in its callback, so the keys do nothing while the
        // slip prints.
        _setBusy("Печата…");
        fiscal_.printLines(std::move(slip), copies)
            .then([this, life = std::weak_ptr<int>(life_)](const Result<Nothing>& r) {
                // The session may be gone when the printer answers. life_ ends with it, so this
                // test must come before any use of the captured this.
                if (life.expired()) return;
                _setBusy(std::nullopt);
                if (r.ok())
                    _say("Отпечатано", false);
                else
                    _say("Печатът не мина: " + r.errorText(), true);
                // The callback runs outside _guard and has to refresh the view itself.
                view_.refresh();
            });
    });
}

void DocSession::_leave() {
    // With nothing changed since the last save there is nothing to lose, so no question is asked.
    if (!changed_) return _close();
    asked_ = Asked::leave;
    view_.ask({"Излизане без запис?", "Промените няма да се запишат. Q записва.", "", ""});
}

void DocSession::_close() {
    // closing_ is not reset here, so the view is told to leave only once, even if several steps
    // end in closing.
    if (closing_) return;
    closing_ = true;
    view_.leave();
}

void DocSession::_say(const std::string& text, bool error) {
    status_.say(text, error);
}

void DocSession::_setBusy(const std::optional<std::string>& text) {
    status_.setBusy(text);
}

} // namespace tavrik
