// The fiscal service's journal: one path that settles every device operation left unfinished, by the
// operation's oracle read back from the device, and the start-up recovery built on it.

#include "base/money.h"
#include "base/planted.h"
#include "base/text.h"
#include "fiscal/format.h"
#include "fiscal/service_internal.h"

#include <algorithm>
#include <functional>
#include <set>

namespace tavrik {

namespace {

// Settles device operations that a stop or a lost answer left without a known result. A journal
// entry holds what was read before the operation; _judge reads the device again, compares the two
// and gives a verdict, and _closeOut turns a receipt still open on the device into a plain yes or
// no. The _settle methods then act on the verdict, and the _record methods put the outcome in the
// store. The store is written first and the entry dropped after it, so a stop in between makes the
// next run settle the same entry again. For that reason each _record method first looks whether
// its outcome is already stored.
std::string euro(std::int64_t cents) {
    return money(fromCents(cents));
}

// Column names of a stored Z report for the eight group totals: index 0 goes to "a" and index 7 to
// "h". The order must stay that of Outcome::groups, since _recordZ pairs the two by index alone.
const char* kGroupKeys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};

} // namespace

// ---- the journal's entries

JournalEntry FiscalService::_begin(JournalEntry entry, const char* what) {
    // A device named on the command line is the technician's, not the till's: nothing of it is journaled.
    if (_explicitDevice()) return entry;
    // Kept as text: _recordServiceSum takes its first ten characters as the day and compares the
    // whole with a stored row's createdon.
    entry.begun = _now();
    try {
        // The id given here marks the entry as journaled. An entry with id 0 is in no journal:
        // _journalPut would add it and _journalDrop passes it by.
        entry.id = journal_.add(entry);
    } catch (const std::exception& e) {
        // Thrown rather than logged, so that the operation does not start without a record from
        // which it could be settled later.
        throw FiscalError(std::string(what) + " не може да започне: дневникът на апарата не се записва (" +
                          e.what() + ")");
    }
    return entry;
}

// Adds an entry that has no id yet and overwrites one that has. The new id is written back through
// the reference, so a later _journalDrop(entry.id) by the same caller finds it; this matters for
// the entry _settleOrphans builds by hand with id 0.
void FiscalService::_journalPut(JournalEntry& entry) {
    if (_explicitDevice()) return;
    if (entry.id == 0)
        entry.id = journal_.add(entry);
    else
        journal_.put(entry);
}

// A failed removal is logged and not thrown, because by now the outcome is usually in the store
// and the caller's work is done. Id 0, an entry that was not journaled, is a no-op.
void FiscalService::_journalDrop(std::int64_t id) {
    if (id == 0) return;
    try {
        journal_.remove(id);
    } catch (const std::exception& e) {
        // The entry stays: settled again, it finds its outcome already in the store.
        db_.log(std::string("Дневникът на апарата не може да се запише: ") + e.what(), "error");
    }
}

// Hands an operation over to the technician and does not return: it ends in FiscalUnknown. Callers
// rely on that and go on below the call as if the verdict were known. The saved flag makes
// _settleJournal skip the entry from then on.
void FiscalService::_unknown(JournalEntry& entry, const std::string& text) {
    entry.unknown = true;
    try {
        _journalPut(entry);
    } catch (const std::exception& e) {
        // The failed save does not stop the hand-over: the receipt is still marked, the text
        // logged and FiscalUnknown thrown.
        db_.log(std::string("Дневникът на апарата не може да се запише: ") + e.what(), "error");
    }
    // The receipt's row must not stay open, or it would be taken for one still to be settled. A
    // failure here is swallowed so that the caller still gets FiscalUnknown with its text.
    if (entry.op == DeviceOp::receipt && entry.receiptId) {
        try {
            db_.failReceipt(*entry.receiptId, "не се знае дали е излязъл (за техник)");
        } catch (...) {
        }
    }
    db_.log(text, "error");
    throw FiscalUnknown(text);
}

// ---- the oracles

FiscalService::Verdict FiscalService::_judge(FiscalDevice& device, const JournalEntry& e) {
    using Kind = Verdict::Kind;
    // Compares what the device says now with entry.before and changes neither the journal nor the
    // store. A device that cannot be read makes it throw; an answer that proves nothing gives
    // Kind::unknown with the text to show in why.
    Verdict v;
    switch (e.op) {
    case DeviceOp::receipt:
    case DeviceOp::reversal: {
        // Nothing else opens on the device before this entry is settled: a receipt open now is this one, and
        // a counter past the number before it counts this one.
        struct State {
            DeviceStatus status;
            std::optional<std::int64_t> last;
        };
        // Status and counter are taken in one _read, whose function builds a fresh State on each
        // run, so no half-filled one is left from a failed run.
        const State s = _read<State>(device, [&] {
            State st{device.status(), std::nullopt};
            // With a fiscal receipt open the counter is not needed, as the verdict is already
            // open. A number that does not parse leaves last empty, which gives unknown below and
            // not a false "not printed".
            if (!st.status.fiscalOpen) st.last = parseCount(device.lastReceiptNumber());
            return st;
        });
        if (s.status.fiscalOpen) {
            v.kind = Kind::open;
        } else if (e.annulling) {
            // Found open and unpaid, and annulled since: the device may count the annulled one too.
            v.kind = Kind::notHappened;
        } else if (!e.before.last || !s.last) {
            v.kind = Kind::unknown;
            v.why = notes::receiptUnknown(deviceOpWhat(e.op));
        } else if (*s.last > *e.before.last) {
            // With 41 read before and 42 now, the receipt came out and its number is 42. With 41
            // still there it did not.
            v.kind = Kind::happened;
            v.num = padNumber(*s.last);
        } else {
            v.kind = Kind::notHappened;
        }
        return v;
    }
    case DeviceOp::zReport:
    case DeviceOp::xReport: {
        struct State {
            std::optional<DailyRecord> record;
            std::optional<DayTotals> day;
            std::optional<std::int64_t> last;
        };
        const State s = _read<State>(device, [&] {
            State st;
            // The daily record and the day's totals are read for a Z only. For an X both stay
            // empty, so it is judged by the document counter alone and can come out as happened or
            // unknown, not as notHappened.
            if (e.op == DeviceOp::zReport) {
                st.record = device.lastDailyRecord();
                st.day = device.dayTotals();
            }
            st.last = parseCount(device.lastReceiptNumber());
            return st;
        });
        // The record goes along with the verdict, because _settleZ takes the Z number and the
        // group sums from it instead of reading the device again.
        v.record = s.record;
        if (s.last) v.num = padNumber(*s.last);
        // The fiscal memory's last daily record proves it both ways; so does the number the next Z gets.
        if (s.record && e.before.zRecord) {
            // With record 57 before the report, 58 now means it was printed and 57 that it was
            // not.
            v.kind = s.record->number > *e.before.zRecord ? Kind::happened : Kind::notHappened;
            // A record more than one past the old one, such as 59 after 57, means another Z ran as
            // well. The last record may then not be this entry's, so its figures must not be used.
            if (s.record->number > *e.before.zRecord + 1) v.kind = Kind::unknown;
        } else if (s.day && s.day->nextZ && e.before.nextZ) {
            // Used when a daily record is lacking on either side: if the next Z was to be 58 and
            // is now 59, number 58 has been printed.
            v.kind = *s.day->nextZ > *e.before.nextZ ? Kind::happened : Kind::notHappened;
        } else if (s.last && e.before.last && *s.last > *e.before.last) {
            // A report takes a number of the document counter on most devices; not moving proves nothing.
            v.kind = Kind::happened;
        } else {
            v.kind = Kind::unknown;
        }
        if (e.op == DeviceOp::zReport && planted(PlantedFault::zOracleNotPrinted)) v.kind = Kind::notHappened;
        if (v.kind == Kind::unknown)
            v.why = e.op == DeviceOp::zReport
                        ? "Не се знае дали Z отчетът е отпечатан — провери хартията и не го пускай отново; "
                          "техникът го изяснява (tavrikctl journal)"
                        : "Не се знае дали X отчетът е отпечатан — провери хартията";
        return v;
    }
    case DeviceOp::serviceSum: {
        const DrawerState now = _read<DrawerState>(device, [&] { return device.drawer(); });
        // Kept whatever the verdict: _settleServiceSum stores this cash figure as the drawer's
        // content after the sum.
        v.drawer = now;
        // The signed sum is split to match the device's two counters. For -2000 cents in is 0 and
        // out 2000, so a move of {0, 2000} proves it happened and {0, 0} that it did not. A move
        // of {5000, 2000} fits neither and gives unknown.
        const std::int64_t in = e.cents > 0 ? e.cents : 0;
        const std::int64_t out = e.cents < 0 ? -e.cents : 0;
        std::optional<std::pair<std::int64_t, std::int64_t>> moved; // in, out since
        // The counters are compared only when both are known before and now. Otherwise moved stays
        // empty and the drawer's cash decides, which proves less, since other movements change the
        // cash too.
        if (now.in && now.out && e.before.serviceIn && e.before.serviceOut)
            moved = std::pair{*now.in - *e.before.serviceIn, *now.out - *e.before.serviceOut};
        if (moved && *moved == std::pair{in, out})
            v.kind = Kind::happened;
        else if (moved && *moved == std::pair<std::int64_t, std::int64_t>{0, 0})
            v.kind = Kind::notHappened;
        else if (!moved && e.before.cash && now.cash - *e.before.cash == e.cents)
            v.kind = Kind::happened; // only sound within the sum's own job: nothing else moved the drawer
        else if (!moved && e.before.cash && now.cash == *e.before.cash)
            v.kind = Kind::notHappened;
        else {
            v.kind = Kind::unknown;
            v.why = "Не се знае дали апаратът прие служебната сума " +
                    euro(e.cents < 0 ? -e.cents : e.cents) +
                    " € — провери отчета на апарата и не я въвеждай отново";
        }
        return v;
    }
    case DeviceOp::slip:
    case DeviceOp::clock:
        // There is nothing to read back for these two. _settle deals with them itself and does not
        // ask for a verdict.
        v.kind = Kind::happened;
        return v;
    }
    return v;
}

// Finishes or annuls a receipt found open on the device. A verdict other than open comes back
// unchanged, and after this call the kind is no longer open, so callers have three cases left to
// handle.
FiscalService::Verdict FiscalService::_closeOut(FiscalDevice& device, JournalEntry& entry, Verdict verdict) {
    if (verdict.kind != Verdict::Kind::open) return verdict;
    // The receipt's sum in cents: from the entry for a reversal, from the store's row for a sale.
    // It stays empty when the row is gone or its total is not above zero, and cancelReceipt then
    // gets no limit.
    std::optional<std::int64_t> limit;
    if (entry.op == DeviceOp::reversal) {
        limit = entry.cents;
    } else if (entry.receiptId) {
        if (const auto row = db_.receipt(*entry.receiptId)) {
            const std::int64_t total = toCents(d(field(*row, "total")));
            if (total > 0) limit = total;
        }
    }
    device.disconnect();
    // The annulment is in the journal before it is sent: once it may have run, a counter that moved no
    // longer proves the receipt came out.
    const auto annulling = [&](bool on) {
        // The flag is what _judge looks at after another stop. Without it a counter that had moved
        // because of the annulled receipt would be read as a sale that came out. A journal that
        // cannot be written throws out of this callback.
        entry.annulling = on;
        _journalPut(entry);
    };
    // False means the receipt was annulled and nothing was sold. True means it came out after all,
    // so its number is read from the device as the outcome.
    if (!device.cancelReceipt(limit, annulling)) return Verdict::of(Verdict::Kind::notHappened);
    return Verdict::of(Verdict::Kind::happened,
                       _read<std::string>(device, [&] { return device.lastReceiptNumber(); }));
}

// ---- settling

std::vector<std::string> FiscalService::_settleJournal(FiscalDevice& device, Context context,
                                                       std::optional<std::int64_t> except) {
    // Goes through the entries in journal order and gathers what the user should be told. An
    // exception not caught in the loop, such as a device that stops answering, ends it and leaves
    // the remaining entries for the next call.
    std::vector<std::string> notices;
    if (_explicitDevice()) return notices;
    // A copy, because settling removes entries from the journal while the loop runs.
    const std::vector<JournalEntry> entries = journal_.entries();
    if (entries.empty()) return notices;
    // Asked only when there are entries, so an empty journal costs no talk with the device.
    const Identity id = _identity(device);
    for (const JournalEntry& e : entries) {
        // Skipped are the entry the caller is still working on, those already handed to the
        // technician, and those of another device, since this one's counters prove nothing about
        // them.
        if ((except && e.id == *except) || e.unknown || e.serial != id.serial) continue; // the technician's
        try {
            std::string n = _settle(device, e, context);
            if (!n.empty()) {
                db_.log(n, "warn");
                notices.push_back(std::move(n));
            }
        } catch (const FiscalUnknown& u) {
            notices.push_back(u.what()); // logged where it was decided
        } catch (const StoreRefused& r) {
            // Kept in the journal for the next try. Only a printed receipt holds up what follows: no other
            // receipt may start before it is in the store.
            db_.log(r.what(), "error");
            if (context != Context::startup && e.op == DeviceOp::receipt) throw;
            notices.push_back(r.what());
        }
    }
    return notices;
}

// The entry is taken by value: the methods below fill in its outcome on this copy, and what must
// last is written with _journalPut. The text returned is a notice for the user, empty when there
// is nothing to tell.
std::string FiscalService::_settle(FiscalDevice& device, JournalEntry entry, Context context) {
    switch (entry.op) {
    case DeviceOp::receipt:
        return _settleReceipt(device, entry, context);
    case DeviceOp::reversal:
        return _settleReversal(device, entry, context);
    case DeviceOp::zReport:
    case DeviceOp::xReport:
        return _settleZ(device, entry, context);
    case DeviceOp::serviceSum:
        return _settleServiceSum(device, entry, context);
    case DeviceOp::slip: {
        // A service receipt left open would block every fiscal one.
        const DeviceStatus s = _read<DeviceStatus>(device, [&] { return device.status(); });
        if (s.serviceOpen) {
            try {
                device.closeNonFiscal();
            } catch (const FiscalError& e) {
                // An uncertain failure may mean the slip was closed and only the answer lost, so
                // it is passed over and the status read again below decides. A certain failure is
                // thrown on.
                if (!e.uncertain()) throw;
            }
            if (_read<DeviceStatus>(device, [&] { return device.status(); }).serviceOpen)
                throw FiscalError(
                    "Служебният бон в апарата не може да се затвори — оправи апарата и опитай пак");
        }
        // Reached only when no slip is open any more. The throws above leave the entry in place,
        // so the next settling tries again.
        _journalDrop(entry.id);
        // s is the status from before the closing, so the notice appears only when there was a
        // slip to close.
        return s.serviceOpen ? "Служебен бон, оставен отворен в апарата, е затворен" : "";
    }
    case DeviceOp::clock:
        _journalDrop(entry.id);
        return "";
    }
    return "";
}

// Works in two stages: first decide, from the device, whether the receipt came out and with what
// number, then record it. An entry that already has an outcome goes past the first stage, so a
// refused store does not lead to a second verdict.
std::string FiscalService::_settleReceipt(FiscalDevice& device, JournalEntry& entry, Context context) {
    const Identity id = _identity(device);
    // A receipt entry must carry its receiptId; it is used here without a check.
    const std::int64_t rid = *entry.receiptId;
    if (!entry.outcome) {
        Verdict v;
        try {
            v = _judge(device, entry);
        } catch (...) {
            if (context == Context::startup) throw; // the start tells the device's own failure
            throw FiscalUncertain(notes::kReceiptUnknownYet);
        }
        v = _closeOut(device, entry, v);
        // _unknown throws, so below this line the verdict is happened or notHappened.
        if (v.kind == Verdict::Kind::unknown) _unknown(entry, v.why);
        if (v.kind == Verdict::Kind::notHappened) {
            _seen(device);
            const auto row = db_.receipt(rid);
            // A row that is missing or no longer open, for example cancelled before a stop that
            // kept the entry, is left as it is and only the entry is dropped.
            const bool open = row && toTextOr(field(*row, "status")) == status::open;
            std::string notice;
            // True only for the receipt the present job is about, outside start-up and with an
            // entry that is not live. Its row stays open; other open rows are cancelled below, as
            // no one is about to print them.
            if (open && context != Context::startup && !entry.live && entry.receiptId == jobReceipt_) {
                // The job is the sale screen's next Q or Esc on it: it prints it afresh, or cancels it.
                db_.setReceiptBefore(rid, "");
            } else if (open) {
                db_.failReceipt(rid, "прекъснат — не е излязъл от апарата", status::cancelled);
                const Value& total = field(*row, "total");
                notice =
                    "Прекъснат бон (" + money(isNull(total) ? 0.0 : d(total)) + " €) не е излязъл — отказан";
            }
            _journalDrop(entry.id);
            return notice;
        }
        JournalEntry::Outcome o;
        o.num = v.num;
        o.date = _dateAfterClose(device);
        o.fm = id.fm;
        // The note tells later readers of the receipt how it came to be recorded: at start-up, by
        // the next job, or within the job itself.
        o.note = context == Context::startup   ? notes::kRecovered
                 : context == Context::nextJob ? notes::kEarlierAttempt
                                               : notes::kSettled;
        // Set before the store is touched. If the store refuses, _recordReceipt saves the entry
        // with this outcome, and the next settling takes the else branch.
        entry.outcome = o;
    } else {
        // Decided before (the store refused it then): its number is checked against the device first.
        const auto last = _read<std::optional<std::int64_t>>(
            device, [&] { return parseCount(device.lastReceiptNumber()); });
        const auto num = parseCount(entry.outcome->num);
        // A number above the device's last cannot have come from it: an outcome of 120 while the
        // device stands at 95 goes to the technician. A number that does not parse on either side
        // is treated the same.
        if (!last || !num || *num > *last)
            _unknown(entry, "Бон №" + entry.outcome->num +
                                " от дневника на апарата не е от този апарат — провери с техник");
    }
    if (planted(PlantedFault::settledReceiptNotStored)) {
        _journalDrop(entry.id);
        return "";
    }
    _recordReceipt(entry, id);
    if (context == Context::startup)
        return "Бон №" + entry.outcome->num + " е излязъл преди прекъсването — записан";
    return entry.outcome->note ? "Бон №" + entry.outcome->num + ": " + *entry.outcome->note : std::string();
}

// Closes the receipt in the store with the outcome's number and drops the entry after that. Needs
// both receiptId and outcome set. It can be repeated: a row already closed only costs the entry.
void FiscalService::_recordReceipt(JournalEntry& entry, const Identity& id) {
    (void)id;
    const std::int64_t rid = *entry.receiptId;
    const JournalEntry::Outcome& o = *entry.outcome;
    const auto row = db_.receipt(rid);
    // Without a row there is nothing to close and no later try could do better, so the entry goes
    // and the log keeps the number.
    if (!row) {
        db_.log("Бон №" + o.num + " от дневника на апарата го няма в касата", "error");
        _journalDrop(entry.id);
        return;
    }
    if (toTextOr(field(*row, "status")) == status::closed) {
        _journalDrop(entry.id); // recorded before a stop that kept the entry
        return;
    }
    // Numbers are looked up together with the device's serial, as two devices may give the same
    // one. The same receipt's own row is no conflict.
    if (const auto other = db_.receiptByNum(o.num, entry.serial);
        other && toInt(field(*other, "id")) != rid) {
        // A number the store already gives another receipt of this device cannot be this one's too.
        const Value& total = field(*row, "total");
        _unknown(entry, "Прекъснат бон (" + money(isNull(total) ? 0.0 : d(total)) +
                            " €) е излязъл, но номерът му не може да се установи — провери с техник");
    }
    // The planted fault turns the order round: with the entry gone first, a stop or a refusal
    // before closeReceipt leaves no trace to settle from.
    if (planted(PlantedFault::entryDroppedBeforeStore)) {
        _journalDrop(entry.id);
        db_.closeReceipt(rid, o.date, o.fm, o.num, entry.serial, o.note);
        return;
    }
    try {
        db_.closeReceipt(rid, o.date, o.fm, o.num, entry.serial, o.note);
    } catch (const std::exception& e) {
        std::string text = "Бон №" + o.num + " е отпечатан, но още не е записан в касата (" + e.what() +
                           "). Нов бон не може да започне, докато не се запише.";
        // Saves the outcome, so the next try need not judge the receipt again. If the journal
        // fails as well, the text says so, and StoreRefused is thrown in both cases.
        try {
            _journalPut(entry);
        } catch (const std::exception& je) {
            text += " Дневникът на апарата също не се записва (" + std::string(je.what()) + ").";
        }
        throw StoreRefused(text);
    }
    _journalDrop(entry.id);
}

// Follows _settleReceipt, but a device that cannot be read gives FiscalUncertain at start-up too,
// because the text must name the note whose reversal is in doubt.
std::string FiscalService::_settleReversal(FiscalDevice& device, JournalEntry& entry, Context context) {
    (void)context;
    if (!entry.outcome) {
        Verdict v;
        try {
            v = _judge(device, entry);
        } catch (...) {
            throw FiscalUncertain("Апаратът не отговаря и не се знае дали сторно бонът на бележка №" +
                                  entry.fiscalNum +
                                  " е излязъл — остава незавършен, докато апаратът не отговори");
        }
        v = _closeOut(device, entry, v);
        if (v.kind == Verdict::Kind::unknown)
            _unknown(entry, "Не се знае дали сторно бонът на бележка №" + entry.fiscalNum +
                                " е излязъл — провери с техник");
        _seen(device);
        if (v.kind == Verdict::Kind::notHappened) {
            // The sale's row was not touched, so it stays a valid sale and dropping the entry is
            // enough.
            _journalDrop(entry.id);
            return "Сторното на бележка №" + entry.fiscalNum + " не е излязло от апарата";
        }
        // Only the number is needed: _recordReversal takes the receipt, the reason and the sale's
        // number from the entry itself.
        entry.outcome = JournalEntry::Outcome{};
        entry.outcome->num = v.num;
    }
    _recordReversal(entry);
    return "Сторно бон №" + entry.outcome->num + " на бележка №" + entry.fiscalNum +
           " е излязъл преди прекъсването — бележката е сторнирана";
}

void FiscalService::_recordReversal(JournalEntry& entry) {
    const std::int64_t rid = *entry.receiptId;
    const std::string& num = entry.outcome->num;
    // An annulled row was recorded before a stop that kept the entry. Annulling and logging it a
    // second time is avoided here.
    if (const auto row = db_.receipt(rid); !row || toInt(field(*row, "is_annul")) != 0) {
        _journalDrop(entry.id);
        return;
    }
    try {
        // The annulment and its log line belong together, so they share one transaction.
        db_.transaction([&] {
            db_.annulReceipt(rid, entry.reason);
            db_.log("Сторно на бон №" + entry.fiscalNum + " (" + notes::reasonText(entry.reason) +
                    ") — сторно бон №" + num);
        });
    } catch (const std::exception& e) {
        try {
            // Keeps the outcome for the next try. A failure is ignored because StoreRefused,
            // thrown next, already tells that the annulment is not recorded.
            _journalPut(entry);
        } catch (...) {
        }
        throw StoreRefused("Сторно бон №" + num + " е отпечатан, но бележка №" + entry.fiscalNum +
                           " още не е отбелязана като сторнирана (" + e.what() +
                           ") — ще се отбележи при следващата работа с апарата");
    }
    _journalDrop(entry.id);
}

// Settles both reports, despite its name: a Z ends in the store, an X only in entry.outcome. known
// lets a caller that already has a verdict pass it in, and then the device is not asked again.
std::string FiscalService::_settleZ(FiscalDevice& device, JournalEntry& entry, Context context,
                                    const Verdict* known) {
    const bool zero = entry.op == DeviceOp::zReport;
    // A report decided before (the store refused it then) was told then: it is stored without a word.
    const bool earlier = context != Context::ownJob && !entry.outcome;
    if (!entry.outcome) {
        Verdict v;
        try {
            v = known ? *known : _judge(device, entry);
        } catch (...) {
            throw FiscalUncertain(
                std::string(zero ? "Z" : "X") +
                " отчетът може да е отпечатан, а апаратът не отговаря. Провери хартията, преди да "
                "го пуснеш отново.");
        }
        if (v.kind == Verdict::Kind::unknown) {
            // For a Z this throws and keeps the entry for the technician, so the two lines below
            // are reached by an X only.
            if (zero) _unknown(entry, v.why);
            _journalDrop(entry.id); // an X report stores nothing: only the paper tells
            throw FiscalUnknown(v.why);
        }
        if (v.kind == Verdict::Kind::notHappened) {
            _journalDrop(entry.id);
            return zero
                       ? (earlier
                              ? "Z отчетът, пуснат преди прекъсването, не е отпечатан — денят в апарата не е "
                                "нулиран"
                              : "")
                       : "";
        }
        _seen(device);
        // It ran: its figures come from the fiscal memory's record, or from the day's totals read before it.
        JournalEntry::Outcome o;
        // Without a number from the device the report is taken to be the document after the last
        // one seen before it: 41 before gives 42.
        o.num = v.num.empty() && entry.before.last ? padNumber(*entry.before.last + 1) : v.num;
        std::optional<std::array<std::int64_t, 8>> groups;
        if (v.record) {
            // The device's own spelling of the number is preferred, as this text is part of the
            // key by which _recordZ finds a report already stored.
            o.zNum =
                v.record->numberText.empty() ? std::to_string(v.record->number) : trim(v.record->numberText);
            groups = v.record->groups;
        } else if (zero && entry.before.nextZ) {
            // The number the device announced as next before the report is the one this report
            // used.
            o.zNum = std::to_string(*entry.before.nextZ);
        }
        // The totals read before the report are the fallback. They can be used because they were
        // taken before the Z set the day to zero.
        if (!groups) groups = entry.before.day;
        if (!zero) {
            if (groups) o.groups = *groups;
            for (const std::int64_t g : o.groups)
                o.total += g;
            // An X is not stored; the outcome is left in the entry for a caller that holds it by
            // reference.
            entry.outcome = o;
            _journalDrop(entry.id);
            return earlier ? "X отчетът, пуснат преди прекъсването, е отпечатан" : "";
        }
        // A Z without group sums or number cannot be stored, and the device's day is already zero,
        // so a later try would find no more. The entry is dropped, and the text is returned for an
        // earlier report or thrown to the job that ran it.
        if (!groups || o.zNum.empty()) {
            const std::string text =
                std::string(earlier ? "Z отчетът, пуснат преди прекъсването, е отпечатан"
                                    : "Z отчетът е отпечатан") +
                " и денят в апарата е нулиран, но сумите му не стигнаха до касата. Не го "
                "пускай отново — сумите са на хартията.";
            db_.log(text, "error");
            _journalDrop(entry.id);
            if (earlier) return text;
            throw FiscalUncertain(text);
        }
        o.groups = *groups;
        for (const std::int64_t g : o.groups)
            o.total += g;
        o.note = "отговорът на апарата се загуби — сумите са от паметта му";
        entry.outcome = o;
    }
    // An entry without a cashier gives no stored report. settleByHand asks for the same before it
    // calls _recordZ.
    if (!entry.cashierId) {
        _journalDrop(entry.id);
        return "";
    }
    _recordZ(entry);
    return earlier ? "Z отчет №" + entry.outcome->zNum + " (" + euro(entry.outcome->total) +
                         " €), пуснат преди прекъсването, е отпечатан и записан — отива в VELM"
                   : "";
}

// Stores the report once for each pair of device serial and Z number. Needs entry.outcome set,
// with its groups in the order of kGroupKeys.
void FiscalService::_recordZ(JournalEntry& entry) {
    const JournalEntry::Outcome& o = *entry.outcome;
    if (db_.hasReport(entry.serial, o.zNum)) {
        _journalDrop(entry.id); // stored before a stop that kept the entry
        return;
    }
    Row row{{"serial_num", entry.serial},
            {"num", o.num},
            {"z_num", o.zNum},
            {"total", fromCents(o.total)},
            {"created_from", entry.cashierId.value_or(0)}};
    for (std::size_t g = 0; g < 8; ++g)
        row[kGroupKeys[g]] = fromCents(o.groups[g]);
    try {
        db_.transaction([&] {
            db_.addReport(row);
            db_.log("Z отчет №" + o.zNum + ": " + euro(o.total) + " €");
        });
    } catch (const std::exception& e) {
        try {
            // The outcome must be saved: the device's day is zero by now, and the figures may
            // exist nowhere else but on the paper.
            _journalPut(entry);
        } catch (...) {
        }
        throw StoreRefused(e.what());
    }
    _journalDrop(entry.id);
}

// As with a Z, known replaces the reading of the device. The user is told only about a sum from
// before this job that had no outcome yet; one decided earlier is stored without a word.
std::string FiscalService::_settleServiceSum(FiscalDevice& device, JournalEntry& entry, Context context,
                                             const Verdict* known) {
    const bool earlier = context != Context::ownJob && !entry.outcome;
    const std::string sum = euro(entry.cents < 0 ? -entry.cents : entry.cents) + " €";
    if (!entry.outcome) {
        Verdict v;
        try {
            v = known ? *known : _judge(device, entry);
        } catch (...) {
            throw FiscalUncertain("Апаратът не отговаря и не се знае дали прие служебната сума " + sum +
                                  " — провери отчета на апарата и не я въвеждай отново");
        }
        if (v.kind == Verdict::Kind::unknown) _unknown(entry, v.why);
        if (v.kind == Verdict::Kind::notHappened) {
            _journalDrop(entry.id);
            return earlier ? "Служебната сума " + sum + ", пусната преди прекъсването, не е приета от апарата"
                           : "";
        }
        entry.outcome = JournalEntry::Outcome{};
        // _judge fills drawer for a service sum before it decides, so it is there when the kind is
        // happened. A verdict passed in as known must carry it too.
        entry.outcome->cash = v.drawer->cash;
    }
    _recordServiceSum(entry);
    return earlier
               ? "Служебната сума " + sum + ", пусната преди прекъсването, е приета от апарата и е записана"
               : "";
}

void FiscalService::_recordServiceSum(JournalEntry& entry) {
    const double amount = fromCents(entry.cents);
    const double cash = fromCents(entry.outcome->cash.value_or(0));
    // Stored before a stop that kept the entry: the same sum with the same drawer, stored after the sums
    // the store held when it began (by the store's own order: the clock may have crossed midnight or been
    // set back meanwhile). An entry of an earlier version knows only when it began.
    const std::string day = entry.begun.substr(0, 10);
    const Rows since = entry.storedBefore ? db_.serviceSumsAfter(*entry.storedBefore)
                                          : db_.serviceSums(day.empty() ? db_.now().substr(0, 10) : day);
    for (const Row& r : since) {
        // Both amounts are turned back to cents, so rounding of the stored decimals cannot hide a
        // match. The time test is for entries without storedBefore: there the whole day's sums
        // were fetched, and an equal one from before this entry must not count as it.
        if (toCents(d(field(r, "amount"))) == entry.cents &&
            toCents(d(field(r, "cash"))) == *entry.outcome->cash &&
            (entry.storedBefore || toTextOr(field(r, "createdon")) >= entry.begun)) {
            _journalDrop(entry.id);
            return;
        }
    }
    // The sign picks the word and the text shows the amount without it: -2000 cents reads as 20
    // euro taken out.
    const std::string text = std::string("Служебно ") + (amount < 0 ? "изведени" : "въведени") + " " +
                             money(amount < 0 ? -amount : amount) + " € · в касата " + money(cash) + " €";
    try {
        db_.transaction([&] {
            db_.addServiceSum(entry.cashierId.value_or(0), amount, cash);
            db_.log(text);
        });
    } catch (const std::exception& e) {
        try {
            // With the outcome saved, the next try stores the sum without judging the drawer,
            // which may have changed by sales in the meantime.
            _journalPut(entry);
        } catch (...) {
        }
        throw StoreRefused(std::string("Апаратът прие сумата, но касата не можа да я запише: ") + e.what() +
                           " — не я въвеждай отново");
    }
    _journalDrop(entry.id);
}

// ---- for the technician

bool FiscalService::settlesByDevice(const JournalEntry& entry) {
    // True while the device itself can still answer for the entry: it is not marked unknown and
    // belongs to the device the store knows. settleByHand refuses such entries, so one entry is
    // not decided in two ways.
    return !entry.unknown && entry.serial == db_.setting("fiscal_serial").value_or("");
}

// Puts the technician's answer in the store and then removes the entry, without talking to the
// device. If the store fails, the entry stays and the answer can be given again.
void FiscalService::settleByHand(std::int64_t entryId, bool happened, std::optional<std::string> num) {
    std::optional<JournalEntry> found = journal_.entry(entryId);
    if (!found) throw FiscalError("Няма такъв запис в дневника на апарата");
    JournalEntry e = *found;
    if (settlesByDevice(e)) throw FiscalError("Записът ще се изясни от апарата при следващата работа с него");
    const std::string what = deviceOpWhat(e.op);
    try {
        switch (e.op) {
        case DeviceOp::receipt:
            if (happened) {
                // The number from the paper is required, must parse and may have at most seven
                // characters: "0000042" fits the length, while "00000042" is refused.
                if (!num || !parseCount(*num) || num->size() > 7)
                    throw FiscalError("Бонът се записва с номера си от хартията: tavrikctl journal settle " +
                                      std::to_string(entryId) + " done НОМЕР");
                db_.closeReceipt(*e.receiptId, std::nullopt, db_.setting("fiscal_fm").value_or(""),
                                 padNumber(*parseCount(*num)), e.serial,
                                 std::string("по проверка на техник"));
            } else {
                db_.failReceipt(*e.receiptId, "по проверка на техник не е излязъл", status::cancelled);
            }
            break;
        case DeviceOp::reversal:
            // The answer is logged in both cases, but the sale is annulled only when the reversal
            // came out.
            db_.transaction([&] {
                if (happened) db_.annulReceipt(*e.receiptId, e.reason);
                db_.log("Сторно на бон №" + e.fiscalNum + " (" + notes::reasonText(e.reason) +
                            ") — по проверка на техник " +
                            (happened ? "сторно бонът е излязъл" : "не е излязло"),
                        "warn");
            });
            break;
        case DeviceOp::zReport:
            // This is a report whose figures are known and which the store had refused. _recordZ
            // stores it and drops the entry itself, hence the return. Without an outcome there are
            // no figures, and only the answer is logged.
            if (happened && e.outcome && e.cashierId) {
                _recordZ(e);
                return;
            }
            db_.log(std::string("Z отчет — по проверка на техник ") +
                        (happened ? "е отпечатан (сумите са на хартията)" : "не е отпечатан"),
                    "warn");
            break;
        case DeviceOp::serviceSum:
            if (happened) {
                e.outcome = JournalEntry::Outcome{};
                // The cash after the sum is worked out, as the device is not asked: 10000 cents
                // before and -2000 moved give 8000. With no cash figure from before, 0 is stored.
                e.outcome->cash =
                    e.before.cash ? std::optional(*e.before.cash + e.cents) : std::optional<std::int64_t>(0);
                _recordServiceSum(e);
                return;
            }
            db_.log("Служебната сума " + euro(e.cents) + " € — по проверка на техник не е приета", "warn");
            break;
        default:
            db_.log("Дневникът на апарата: " + what + " — изяснено от техник", "warn");
            break;
        }
    } catch (const FiscalError&) {
        // These texts are already meant for the technician and go on unchanged; other errors are
        // wrapped below as a failure of the store.
        throw;
    } catch (const std::exception& ex) {
        throw FiscalError(std::string("Касата не може да запише изясненото: ") + ex.what());
    }
    try {
        // Removed directly and not through _journalDrop, which would only log a failure: the
        // technician has to know that the entry is still there.
        journal_.remove(entryId);
    } catch (const std::exception& ex) {
        throw FiscalError(std::string("Дневникът на апарата не може да се запише: ") + ex.what());
    }
}

void FiscalService::dropAside(std::size_t index) {
    try {
        journal_.removeAside(index);
    } catch (const std::exception& e) {
        throw FiscalError(std::string("Дневникът на апарата не може да се запише: ") + e.what());
    }
}

// Builds the notices without logging or changing anything. tell picks the entries; serial decides
// whether an entry is described as being in doubt or as begun on another device. With aside set,
// one more line gives the number of unreadable entries.
std::vector<std::string> FiscalService::_journalNotices(const std::string& serial,
                                                        const std::function<bool(const JournalEntry&)>& tell,
                                                        bool aside) {
    std::vector<std::string> out;
    for (const JournalEntry& e : journal_.entries()) {
        if (!tell(e)) continue;
        std::string what = deviceOpWhat(e.op);
        if (e.op == DeviceOp::reversal) what += " на бележка №" + e.fiscalNum;
        out.push_back("За техник: " + what + " от " + (e.begun.empty() ? std::string("?") : e.begun) +
                      (e.serial == serial ? " — не се знае дали е излязъл"
                                          : " е започнат на друг апарат (" + e.serial + ")") +
                      " (tavrikctl journal)");
    }
    if (aside && !journal_.aside().empty())
        out.push_back("За техник: " + std::to_string(journal_.aside().size()) +
                      " записа в дневника на апарата не се четат и са оставени настрана (tavrikctl journal)");
    return out;
}

// ---- start-up

Future<std::vector<std::string>> FiscalService::recover() {
    // Runs as a queued job; its notices, or its failure, come back through the future.
    return _enqueue<std::vector<std::string>>([this] { return _recover(); });
}

Future<std::vector<std::string>> FiscalService::settlePending() {
    return _enqueue<std::vector<std::string>>([this] {
        FiscalDevice& device = _withDevice();
        try {
            // The entry of the receipt now being worked on is left out, because its own job
            // decides about it.
            return _settleJournal(device, Context::nextJob,
                                  live_ ? std::optional(live_->entry) : std::nullopt);
        } catch (...) {
            // The connection is dropped before the failure goes on, and an error from disconnect
            // is swallowed so that it does not replace the first one.
            try {
                device.disconnect();
            } catch (...) {
            }
            throw;
        }
    });
}

// The order matters: what was left before is noted first, then the journal is settled, then open
// receipts without an entry, and last the device's counter is checked for gaps. A device failure
// stops the start only when a receipt or a reversal is in question.
std::vector<std::string> FiscalService::_recover() {
    std::vector<std::string> notices;
    for (const std::string& p : loadProblems_) {
        db_.log(p, "error");
        notices.push_back(p);
    }
    // What is left to the technician is named at every start; what becomes so now is told as it is decided,
    // and entries set aside now were told above.
    const bool asideTold = !loadProblems_.empty();
    loadProblems_.clear();
    // Noted before settling, because that can mark more entries unknown. Those are told where they
    // are decided, and without these sets withJournal would tell them a second time.
    std::set<std::int64_t> atStart, unknownAtStart;
    for (const JournalEntry& e : journal_.entries()) {
        atStart.insert(e.id);
        if (e.unknown) unknownAtStart.insert(e.id);
    }
    // The stored serial is used until the device gives its own below. The lambdas hold it by
    // reference and so compare with the newer value.
    std::string serial = db_.setting("fiscal_serial").value_or("");
    const auto withJournal = [&] {
        const auto tell = [&](const JournalEntry& e) {
            return atStart.count(e.id) && (unknownAtStart.count(e.id) || e.serial != serial);
        };
        for (std::string& n : _journalNotices(serial, tell, !asideTold)) {
            db_.log(n, "error");
            notices.push_back(std::move(n));
        }
        return notices;
    };

    // The state before settling. It is kept to decide later whether a failing device matters,
    // although some of these rows may be closed by then.
    const Rows open = db_.openReceipts();
    if (!configured()) {
        // Without a device no receipt can have been printed, so the open ones are cancelled
        // together in one transaction.
        if (!open.empty()) {
            db_.transaction([&] {
                for (const Row& r : open)
                    db_.failReceipt(toInt(field(r, "id")), "прекъснат, без апарат", status::cancelled);
            });
            notices.push_back(std::to_string(open.size()) + " прекъснати тестови бона са отказани");
        }
        return withJournal();
    }

    FiscalDevice& device = _withDevice();
    try {
        const Identity id = _identity(device);
        serial = id.serial;
        for (std::string& n : _settleJournal(device, Context::startup))
            notices.push_back(std::move(n));
        for (std::string& n : _settleOrphans(device, id))
            notices.push_back(std::move(n));
        try {
            // Comes last, because the steps before may store receipts that had come out. Checked
            // earlier, their numbers would be reported as missing from the store.
            for (std::string& n : _checkMissing(device, id))
                notices.push_back(std::move(n));
        } catch (const std::exception& e) {
            // Without open receipts a device that is off at the start is no news for the login page.
            if (!open.empty()) throw;
            db_.log(std::string("Номерата на апарата не са проверени: ") + e.what(), "warn");
        }
    } catch (...) {
        try {
            device.disconnect();
        } catch (...) {
        }
        // Entries already marked unknown do not count: they wait for the technician and must not
        // block the start. A receipt or reversal still to be settled does, since sales should not
        // go on over it.
        bool receipts = !open.empty();
        for (const JournalEntry& e : journal_.entries()) {
            if (e.unknown) continue;
            // A Z that already has an outcome is known to be printed and only waits for the store,
            // so this warning would be wrong for it.
            if (e.op == DeviceOp::zReport && !e.outcome) {
                notices.push_back(
                    "Не се знае дали Z отчетът, пуснат преди прекъсването, е отпечатан. Провери "
                    "хартията, преди да го пуснеш отново.");
                db_.log(notices.back(), "error");
            }
            receipts = receipts || e.op == DeviceOp::receipt || e.op == DeviceOp::reversal;
        }
        if (receipts) throw;
        return withJournal();
    }
    return withJournal();
}

// Settles open receipts that have no journal entry. Older ones are cancelled; for the last, an
// entry is made up from its stored number before, and it goes through the same _settle as the
// rest.
std::vector<std::string> FiscalService::_settleOrphans(FiscalDevice& device, const Identity& id,
                                                       std::optional<std::int64_t> except) {
    Rows open = db_.openReceipts();
    const std::vector<JournalEntry> entries = journal_.entries();
    // A receipt with an entry is left to _settleJournal, also when it has just failed there. An
    // empty except equals no id, so nothing is left out by it.
    std::erase_if(open, [&](const Row& r) {
        const std::int64_t rid = toInt(field(r, "id"));
        return rid == except || std::any_of(entries.begin(), entries.end(), [&](const JournalEntry& e) {
                   return e.op == DeviceOp::receipt && e.receiptId == rid;
               });
    });
    std::vector<std::string> notices;
    if (open.empty()) return notices;
    // Only the last can have come out: no receipt opens on the device before the one before it is settled.
    // Its number before is all the store knows of it (a till of an earlier version wrote no journal).
    const Row last = open.back();
    open.pop_back();
    for (const Row& r : open) {
        db_.failReceipt(toInt(field(r, "id")), "прекъснат — не е излязъл от апарата", status::cancelled);
        const Value& total = field(r, "total");
        notices.push_back("Прекъснат бон (" + money(isNull(total) ? 0.0 : d(total)) +
                          " €) не е излязъл — отказан");
        db_.log(notices.back(), "warn");
    }
    // This entry has id 0 and is not in the journal. It gets there through _journalPut if it has
    // to be kept: while being annulled, when unknown, or when the store refuses it.
    JournalEntry e;
    e.op = DeviceOp::receipt;
    e.serial = id.serial;
    e.receiptId = toInt(field(last, "id"));
    e.before.last = parseCount(toTextOr(field(last, "before_num")));
    if (!e.before.last) {
        // It never reached the device.
        db_.failReceipt(*e.receiptId, "прекъснат — не е излязъл от апарата", status::cancelled);
        const Value& total = field(last, "total");
        notices.push_back("Прекъснат бон (" + money(isNull(total) ? 0.0 : d(total)) +
                          " €) не е излязъл — отказан");
        db_.log(notices.back(), "warn");
        return notices;
    }
    try {
        std::string n = _settle(device, e, Context::startup);
        if (!n.empty()) {
            db_.log(n, "warn");
            notices.push_back(std::move(n));
        }
    } catch (const FiscalUnknown& u) {
        // Not logged here, as _unknown has done so already.
        notices.push_back(u.what());
    } catch (const StoreRefused& r) {
        db_.log(r.what(), "error");
        notices.push_back(r.what());
    }
    return notices;
}

// Compares the device's last number with the highest one known here and reports the numbers in
// between. For a device named on the command line only the number itself is checked, and nothing
// is compared or stored.
std::vector<std::string> FiscalService::_checkMissing(FiscalDevice& device, const Identity& id) {
    const auto last = parseCount(device.lastReceiptNumber());
    if (!last) throw FiscalError("Апаратът върна неразбираем номер на бон");
    if (_explicitDevice()) return {};
    std::optional<std::int64_t> known = db_.lastReceiptNum(id.serial);
    // The mark covers documents that have a number but no row among the receipts, such as reports.
    // The higher of the two counts, and a mark that does not parse is ignored.
    if (const auto seen = db_.setting("fiscal_seen"))
        if (const auto n = parseWholeNumber(trim(*seen))) known = std::max(known.value_or(0), *n);
    if (!known && *last > 0 && db_.headOfficeHasReceipts()) {
        // A store that knows no receipt while the device and the head office know some has lost them: the
        // device's counter is not taken for a fresh start, so the gap is told at every start until a
        // technician has looked.
        const std::string text = "Касата не помни нито един бон, а апаратът е издал до №" + padNumber(*last) +
                                 " и VELM вече има бонове от нея — провери с техник";
        db_.log(text, "error");
        return {text};
    }
    // Saved before the gap is looked at, so a gap is reported once and not at each start. The
    // return above skips this on purpose, so its warning comes back.
    db_.setSetting("fiscal_seen", padNumber(*last));
    // With nothing known, the device's counter is accepted as the starting point. With 40 known
    // and 43 on the device the text names 41 to 43; with 41 on the device it names that one
    // number.
    if (!known || *last <= *known) return {};
    const std::string from = padNumber(*known + 1);
    const std::string to = padNumber(*last);
    const std::string text = "Апаратът е издал документи, които ги няма в касата: №" + from +
                             (from == to ? "" : " – №" + to) + " — провери с техник";
    db_.log(text, "error");
    return {text};
}

} // namespace tavrik
