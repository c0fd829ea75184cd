// The fiscal service's back-office operations: reversals, X and Z reports, service sums, service slips,
// the clock and the device's identity. Each is journaled before its first command that changes the
// device, and a lost answer is settled by its oracle (fiscal_settle.cpp).

#include "base/money.h"
#include "base/tax_groups.h"
#include "base/text.h"
#include "fiscal/format.h"
#include "fiscal/service_internal.h"

#include <algorithm>
#include <cstdio>

namespace tavrik {

namespace {

// A local date and time "YYYY-MM-DD[ T]HH:MM[:SS]" (or a date alone) as a time point; none when the
// text is not one.
std::optional<TimePoint> parseLocal(const std::string& text) {
    std::string s = trim(text);
    // Only the first space is replaced, so "2024-05-01 10:30" and "2024-05-01T10:30" go through
    // the same pattern below.
    if (const auto space = s.find(' '); space != std::string::npos) s[space] = 'T';
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    // sscanf returns how many fields it filled: 5 without seconds, 6 with them. The last %c
    // catches a character after the seconds, so "2024-05-01T10:30:15Z" gives 7 and is refused.
    const int n = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    // The length test keeps a date with something after it from passing as a date alone:
    // "2024-05-01" has 10 characters, "2024-05-01x" has 11. A date alone yields midnight, as the
    // time fields keep their zeros.
    const bool dateOnly = n == 3 && s.size() == 10;
    if (!(dateOnly || n == 5 || n == 6)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59)
        return std::nullopt;
    return localTimePoint(y, mo, d, h, mi, sec);
}

// Turns the cents of a settled outcome back into the amounts a report returns, all eight groups in
// their order. Needed when the answer was lost and device.report() gave no totals of its own.
ReportTotals totalsOf(const JournalEntry::Outcome& o) {
    ReportTotals t;
    t.zNum = o.zNum;
    for (const std::int64_t g : o.groups)
        t.groups.push_back(fromCents(g));
    t.total = fromCents(o.total);
    return t;
}

} // namespace

// ---- reversals

std::optional<std::string> FiscalService::reversalBlocked(std::int64_t receiptId) {
    // The first reversal entry for this receipt decides, whichever device it was begun on. An
    // entry without a receipt id never matches, since an empty optional is not equal to a number.
    for (const JournalEntry& e : journal_.entries()) {
        if (e.op != DeviceOp::reversal || e.receiptId != receiptId) continue;
        if (e.unknown)
            return "Не се знае дали сторно бонът на бележка №" + e.fiscalNum +
                   " е излязъл от апарата — провери с техник";
        return "Сторното на бележка №" + e.fiscalNum +
               " е започнато, но още не е изяснено с апарата — ново сторно не може да започне";
    }
    // No value means only that the journal holds no such reversal; whether the store already has
    // the receipt as reversed is a separate test in storno.
    return std::nullopt;
}

// Prints the reversal in one device job: checks, journal entry, commands, then the outcome into
// the store. The receipt and its rows are moved into the job, so it does not depend on the
// caller's copies when it runs.
Future<std::string> FiscalService::storno(Row receipt, Rows rows, int reason) {
    return _run<std::string>([this, receipt = std::move(receipt), rows = std::move(rows),
                              reason](FiscalDevice& device) {
        const Identity id = _identity(device);
        const std::int64_t receiptId = toInt(field(receipt, "id"));
        const std::string fiscalNum = toTextOr(field(receipt, "fiscal_num"));
        // Tested inside the job, not when it is asked for, so a reversal journaled by an earlier
        // job is seen here.
        if (const auto why = reversalBlocked(receiptId)) throw FiscalError(*why);
        // The store is read again because the row handed in may be older than a reversal recorded
        // since. A receipt the store does not find passes this test.
        if (const auto stored = db_.receipt(receiptId); stored && toInt(field(*stored, "is_annul")) != 0)
            throw FiscalError("Бележка №" + fiscalNum + " вече е сторнирана");
        // The device's own date is preferred, then the store's creation time; when neither reads
        // as a date, the current time is sent.
        std::string stamp = toTextOr(field(receipt, "fiscal_date"));
        if (stamp.empty()) stamp = toTextOr(field(receipt, "created_at"));
        const TimePoint when = parseLocal(stamp).value_or(clock_.now());
        // A receipt without a fiscal memory number is taken to be from the device now connected.
        std::string fm = toTextOr(field(receipt, "fiscal_fm"));
        if (fm.empty()) fm = id.fm;
        // Whatever the device holds open belongs to no journaled operation: cleared first.
        const DeviceStatus open = device.status();
        if (open.fiscalOpen || open.serviceOpen) device.cancelReceipt();
        Cents sum = 0;
        // Each line is reckoned in whole numbers, so the total does not drift as sums of doubles
        // do: price 2.50 and quantity 3 go in as 250 cents and 3000 thousandths. The same sum is
        // journaled and later paid.
        for (const Row& row : rows)
            sum += lineCents(toCents(d(field(row, "price"))), toThousandths(d(field(row, "qty"))));
        JournalEntry entry;
        entry.op = DeviceOp::reversal;
        entry.serial = id.serial;
        entry.receiptId = receiptId;
        entry.fiscalNum = fiscalNum;
        entry.reason = reason;
        entry.cents = sum;
        // Read after the clearing above and before the first reversal command, so that a higher
        // number afterwards can only come later than this point.
        entry.before.last = parseCount(device.lastReceiptNumber());
        // Written before the device is asked: whatever happens next, the receipt cannot be reversed a second
        // time before this reversal is settled.
        entry = _begin(std::move(entry), "Сторното");
        const std::int64_t previous = entry.before.last.value_or(0);
        std::string num;
        std::string error;
        // Every failure in here, a clear refusal as well as a lost answer, becomes a text and not
        // an exception: part of the receipt may already be on the device, so its state has to be
        // looked at before anything is reported.
        try {
            device.openStorno(_operator(), _password(), when, fiscalNum, fm, reason);
            for (const Row& row : rows) {
                std::string tax = toTextOr(field(row, "tax_deal"));
                if (tax.empty()) tax = tax_groups::kDefault;
                device.sale(toTextOr(field(row, "nm")), tax, d(field(row, "price")), d(field(row, "qty")));
            }
            device.payCash(fromCents(sum));
            num = device.closeReceipt();
            const auto n = parseCount(num);
            // The number must have grown: with 41 before, 42 is accepted, while 41 or an
            // unreadable text is treated like a failed command and judged below. When the number
            // before was not readable, it counts as 0.
            if (!n || *n <= previous) error = "Апаратът върна невъзможен номер на бон (" + num + ")";
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            // Decided from the device: a reversal that came out is done, one still open is annulled (or paid
            // what it still owes and closed), so nothing is left open. When the device cannot be read, the
            // entry stays and the next device work settles it.
            Verdict v;
            try {
                // The judging runs first, as an argument, and its verdict steers the closing; the
                // verdict that comes back is the final one.
                v = _closeOut(device, entry, _judge(device, entry));
            } catch (const FiscalPaidOpen& e) {
                // Caught ahead of FiscalError, its base class; otherwise the next handler would
                // pass it on without the error that started it all.
                throw FiscalError(error + "; " + e.what());
            } catch (const FiscalError& e) {
                // FiscalUncertain is tested by type because its flag is false unless the thrower
                // sets it. Only a clear failure goes on unchanged; an uncertain one is reworded
                // with the first error added.
                if (!e.uncertain() && !dynamic_cast<const FiscalUncertain*>(&e)) throw;
                throw FiscalUncertain(
                    "Апаратът не отговаря и не се знае дали сторно бонът е излязъл — остава "
                    "незавършен, докато апаратът не отговори (" +
                    error + ")");
            } catch (...) {
                throw FiscalUncertain(
                    "Апаратът не отговаря и не се знае дали сторно бонът е излязъл — остава "
                    "незавършен, докато апаратът не отговори (" +
                    error + ")");
            }
            if (v.kind == Verdict::Kind::unknown)
                _unknown(entry, "Не се знае дали сторно бонът на бележка №" + fiscalNum +
                                    " е излязъл от апарата — провери с техник");
            _seen(device);
            if (v.kind == Verdict::Kind::notHappened) {
                // The device shows no reversal, so the entry goes; left in place, it would make
                // reversalBlocked refuse the next attempt.
                _journalDrop(entry.id);
                throw FiscalError(error);
            }
            db_.log("Сторно бон №" + v.num + " е излязъл въпреки грешка: " + error, "warn");
            // The verdict's number replaces whatever closeReceipt gave, which may be empty or the
            // impossible one.
            num = v.num;
        }
        _seen(device);
        // With an explicit device the number is handed back and no outcome is recorded.
        if (_explicitDevice()) return num;
        entry.outcome = JournalEntry::Outcome{};
        // The number is all that is filled in for a reversal; the other outcome fields keep their
        // defaults.
        entry.outcome->num = num;
        try {
            _recordReversal(entry);
        } catch (const StoreRefused& e) {
            // The reversal is already out at this point. Unlike a Z report or a service sum, which
            // return the store's refusal beside their result, this one ends in an error.
            throw FiscalError(e.what());
        }
        return num;
    });
}

// ---- reports

Future<FiscalReport> FiscalService::report(bool zero, std::optional<std::int64_t> storeFor) {
    return _run<FiscalReport>([this, zero, storeFor](FiscalDevice& device) {
        const Identity id = _identity(device);
        // Only a new Z is held back, and only by an unsettled Z of the same device; an X report,
        // or another device, is not affected.
        if (zero)
            for (const JournalEntry& e : journal_.entries())
                if (e.op == DeviceOp::zReport && e.unknown && e.serial == id.serial)
                    throw FiscalError(
                        "Не се знае дали предишният Z отчет е отпечатан — провери хартията; "
                        "техникът го изяснява (tavrikctl journal). Дотогава нов Z не се пуска.");
        JournalEntry entry;
        entry.op = zero ? DeviceOp::zReport : DeviceOp::xReport;
        entry.serial = id.serial;
        // From here on a cashier id in the entry also means "this goes into the store". It stays
        // empty for an X report, for a Z without storeFor and for an explicit device.
        if (zero && storeFor && !_explicitDevice()) entry.cashierId = storeFor;
        // What proves afterwards whether it ran: the counter, the fiscal memory's last daily record and the
        // day's totals (also the figures of a report whose answer is lost).
        entry.before.last = parseCount(device.lastReceiptNumber());
        // Has to be read before the report, since a Z report zeroes the day. When the device gives
        // no totals, both fields stay empty.
        if (const auto day = device.dayTotals()) {
            entry.before.day = day->groups;
            entry.before.nextZ = day->nextZ;
        }
        if (zero)
            if (const auto record = device.lastDailyRecord()) entry.before.zRecord = record->number;
        entry = _begin(std::move(entry), zero ? "Z отчетът" : "X отчетът");
        ReportTotals totals;
        try {
            totals = device.report(zero);
        } catch (const FiscalError& e) {
            // A clear refusal means that nothing ran, so there is nothing to settle and the entry
            // need not stay.
            if (!e.uncertain()) {
                _journalDrop(entry.id);
                throw;
            }
            // The answer was lost: the device's memory tells whether it ran, and with which figures.
            const std::string what = zero ? "Z отчетът" : "X отчетът";
            Verdict v;
            try {
                v = _judge(device, entry);
            } catch (...) {
                // The device could not be read either. The entry is not dropped here, so the
                // question stays open in the journal, and the cashier is sent to the paper.
                throw FiscalUncertain(std::string("Отговорът на апарата се загуби (") + e.what() + ") — " +
                                      what +
                                      " може да е отпечатан. Провери хартията, преди да го пуснеш отново.");
            }
            if (v.kind == Verdict::Kind::notHappened) {
                _journalDrop(entry.id);
                throw FiscalError(what + " не е отпечатан (" + e.what() + ")" +
                                  (zero ? " — денят в апарата не е нулиран" : ""));
            }
            if (v.kind == Verdict::Kind::unknown && zero) _unknown(entry, v.why + " (" + e.what() + ")");
            FiscalReport out{v.num, id.serial, {}, std::nullopt, std::nullopt};
            try {
                // The verdict already reached is passed along. A store that refuses does not turn
                // a printed report into a failure: the refusal travels in storeError.
                _settleZ(device, entry, Context::ownJob, &v);
            } catch (const StoreRefused& r) {
                out.storeError = r.what();
            }
            // Nothing earlier on this path sets an outcome, so one found here comes from the
            // settling. Without it the totals stay empty and no note is given.
            if (entry.outcome) {
                out.lastNum = entry.outcome->num;
                out.totals = totalsOf(*entry.outcome);
                out.note = "отговорът на апарата се загуби — сумите са прочетени от апарата";
            }
            return out;
        }
        // The report is out: nothing below may lose it.
        std::string lastNum;
        try {
            lastNum = device.lastReceiptNumber();
            _seen(device);
        } catch (...) {
            // The report itself takes the next document number: with 120 before, the padded 121 is
            // used. When the number before is not known either, the text stays as it is.
            if (entry.before.last) lastNum = padNumber(*entry.before.last + 1);
        }
        FiscalReport out{lastNum, id.serial, std::move(totals), std::nullopt, std::nullopt};
        // Nothing is to be stored, so the printed report settles the entry by itself.
        if (!entry.cashierId) {
            _journalDrop(entry.id);
            return out;
        }
        JournalEntry::Outcome o;
        o.num = lastNum;
        o.zNum = trim(out.totals.zNum);
        // The outcome has exactly eight groups whatever the device sent: with five groups, the
        // last three become 0, and a ninth would be left out.
        for (std::size_t g = 0; g < 8; ++g)
            o.groups[g] = g < out.totals.groups.size() ? toCents(out.totals.groups[g]) : 0;
        o.total = toCents(out.totals.total);
        entry.outcome = o;
        try {
            _recordZ(entry);
        } catch (const StoreRefused& r) {
            // The paper is out, so the caller still gets the figures, with the store's refusal
            // beside them.
            out.storeError = r.what();
        }
        return out;
    });
}

// ---- service sums

Future<FiscalServiceSum> FiscalService::serviceSum(double amount, std::int64_t cashierId) {
    return _run<FiscalServiceSum>([this, amount, cashierId](FiscalDevice& device) {
        const Identity id = _identity(device);
        JournalEntry entry;
        entry.op = DeviceOp::serviceSum;
        entry.serial = id.serial;
        entry.cashierId = cashierId;
        // The sign is kept, so the entry tells money put in from money taken out.
        entry.cents = toCents(amount);
        // The drawer before: its service totals prove afterwards whether the sum went in.
        const DrawerState drawer = device.drawer();
        entry.before.cash = drawer.cash;
        entry.before.serviceIn = drawer.in;
        entry.before.serviceOut = drawer.out;
        // Taken before the sum is sent, so it marks the store as it was without this sum.
        entry.storedBefore = db_.lastServiceSumId();
        entry = _begin(std::move(entry), "Служебната сума");
        FiscalServiceSum out;
        try {
            out.cash = device.cashInOut(amount);
        } catch (const FiscalError& e) {
            if (!e.uncertain()) {
                // Refused clearly, so the drawer is unchanged and the sum may be entered again.
                _journalDrop(entry.id);
                throw;
            }
            Verdict v;
            try {
                v = _judge(device, entry);
            } catch (...) {
                throw FiscalUncertain(std::string("Отговорът на апарата се загуби (") + e.what() +
                                      ") — не се знае дали сумата е приета. Провери отчета на апарата и не я "
                                      "въвеждай отново.");
            }
            if (v.kind == Verdict::Kind::notHappened) {
                _journalDrop(entry.id);
                throw FiscalError(std::string(e.what()) + " — апаратът не е приел сумата");
            }
            if (v.kind == Verdict::Kind::unknown) _unknown(entry, v.why);
            try {
                _settleServiceSum(device, entry, Context::ownJob, &v);
            } catch (const StoreRefused& r) {
                out.storeError = r.what();
            }
            // The drawer reading that came with the verdict is used and the device is not asked
            // again. A verdict that the sum went in must therefore carry a drawer, as it is not
            // tested here.
            out.cash = fromCents(v.drawer->cash);
            out.note = "отговорът на апарата се загуби — касата му показва, че сумата е приета";
            return out;
        }
        if (_explicitDevice()) return out;
        entry.outcome = JournalEntry::Outcome{};
        entry.outcome->cash = toCents(out.cash);
        try {
            _recordServiceSum(entry);
        } catch (const StoreRefused& r) {
            // The device has taken the sum, so this is no exception: one would invite the cashier
            // to enter it a second time.
            out.storeError = r.what();
        }
        return out;
    });
}

// Only reads from the device, so it needs no journal entry.
Future<FiscalDay> FiscalService::dayInfo() {
    return _run<FiscalDay>([](FiscalDevice& device) {
        const auto turnover = device.turnover();
        const double cash = device.cashInDrawer();
        return FiscalDay{cash, turnover};
    });
}

// ---- service slips

Future<Nothing> FiscalService::printLines(std::vector<std::string> lines, int copies) {
    // One journal entry covers all the copies. It is dropped when the last one is closed, or
    // earlier when the slip fails and is known not to be open.
    return _run<Nothing>([this, lines = std::move(lines), copies](FiscalDevice& device) {
        const Identity id = _identity(device);
        // A service receipt left open (by a job that could not tell) is closed before a new one opens.
        if (device.status().serviceOpen) device.closeNonFiscal();
        JournalEntry entry;
        entry.op = DeviceOp::slip;
        entry.serial = id.serial;
        entry = _begin(std::move(entry), "Служебният бон");
        // Asks the device anew at every call. When the status cannot be read, the exception leaves
        // the job with the entry still journaled.
        const auto isOpen = [&] {
            return _read<DeviceStatus>(device, [&] { return device.status(); }).serviceOpen;
        };
        for (int copy = 0; copy < copies; ++copy) {
            try {
                device.openNonFiscal();
            } catch (const FiscalError& e) {
                // A lost answer: the device's status tells whether it opened.
                if (!e.uncertain() || !isOpen()) {
                    _journalDrop(entry.id);
                    throw;
                }
            }
            std::string error;
            for (const std::string& line : lines) {
                try {
                    if (line == "---")
                        device.printSeparator();
                    else
                        device.printText(line);
                } catch (const FiscalError& e) {
                    // The slip goes on while the service receipt is open; a line may be missing from it.
                    if (!e.uncertain() || !isOpen()) {
                        // Kept and not thrown, so that the close below still runs; thrown here,
                        // the service receipt would stay open on the device.
                        error = e.what();
                        break;
                    }
                }
            }
            // Closed whatever happened to its lines; when that cannot be told, the status is asked, and the
            // journal closes it at the next job when it cannot be now.
            try {
                device.closeNonFiscal();
            } catch (const FiscalError& e) {
                // A clear refusal to close leaves the entry in the journal, since the slip may
                // still be open.
                if (!e.uncertain()) throw;
                // After a lost answer a closed slip means that the first close worked. If it is
                // still open, one more close is tried, and the status is asked again to confirm
                // it.
                if (isOpen()) {
                    device.closeNonFiscal();
                    if (isOpen())
                        throw FiscalError(
                            "Служебният бон не може да се затвори — оправи апарата и опитай пак");
                }
            }
            if (!error.empty()) {
                // Reached only once the slip is closed, so the entry has nothing left to settle.
                // The remaining copies are not printed.
                _journalDrop(entry.id);
                throw FiscalError(error);
            }
        }
        _journalDrop(entry.id);
        _seen(device);
        return Nothing{};
    });
}

// ---- clock and identity

Future<std::string> FiscalService::setClock() {
    return _run<std::string>([this](FiscalDevice& device) {
        const Identity id = _identity(device);
        JournalEntry entry;
        entry.op = DeviceOp::clock;
        entry.serial = id.serial;
        entry = _begin(std::move(entry), "Сверяването на часовника");
        try {
            // The time is taken when the job runs, not when it was asked for, so waiting for the
            // device does not make it stale.
            device.setClock(clock_.now());
        } catch (...) {
            // Dropped on failure too: setting the clock again does no harm, so there is nothing to
            // hold for settling.
            _journalDrop(entry.id);
            throw;
        }
        // Dropped before the clock is read back, so a failure of that reading leaves no entry
        // behind.
        _journalDrop(entry.id);
        const auto date = device.dateTime();
        return std::string("Часовникът на апарата е сверен: ") + date.value_or("?");
    });
}

// Reads the device and stores its identity, without a journal entry. The clock is read first, so
// if that fails the identity is not stored.
Future<std::string> FiscalService::probe() {
    return _run<std::string>([this](FiscalDevice& device) {
        const DeviceInfo info = device.info();
        const auto date = device.dateTime();
        _storeIdentity(info);
        return "Апарат " + info.model + " · сериен " + info.serial + " · ФП " + info.fm + " · часовник " +
               date.value_or("?");
    });
}

} // namespace tavrik
