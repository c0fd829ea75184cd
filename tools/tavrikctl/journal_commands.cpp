/*
 * Lists the device operations left unfinished and records the technician's answer for one of them.
 * isJournalCommand() checks the shape of the words, and runJournal() relies on that check when it
 * indexes them. Each run builds its own FiscalService over the store and reads the journal through
 * it; settleByHand() then closes an entry. The reversal commands look their entry up by receipt
 * number through reversalOf(), where "journal settle" takes the entry's id.
 */
#include "journal_commands.h"

#include "base/loop.h"
#include "base/money.h"
#include "base/text.h"
#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"
#include "fiscal_commands.h"

#include <algorithm>

namespace tavrik {

namespace {

// The order decides the text: an entry the device can settle is told as such even when it is also
// marked unknown. What is neither is put down to another device.
std::string stateOf(FiscalService& service, const JournalEntry& e) {
    if (service.settlesByDevice(e)) return "започнато — апаратът ще го изясни (tavrikctl fiscal recover)";
    if (e.unknown) return "не се знае дали е излязло — провери хартията и фискалната памет";
    return "започнато на друг апарат — провери хартията и фискалната му памет";
}

std::string describe(const JournalEntry& e) {
    // The kind of operation comes first, then the detail that fits it: the till's number of a
    // receipt, the receipt a reversal cancels or the sum moved. A number from the outcome is added
    // last, when there is one.
    std::string what = deviceOpWhat(e.op);
    if (e.op == DeviceOp::receipt && e.receiptId) what += " (в касата №" + std::to_string(*e.receiptId) + ")";
    if (e.op == DeviceOp::reversal) what += " на бележка №" + e.fiscalNum;
    if (e.op == DeviceOp::serviceSum) what += " " + centsText(e.cents) + " €";
    if (e.outcome && !e.outcome->num.empty()) what += ", №" + e.outcome->num;
    return what;
}

int settle(FiscalService& service, std::int64_t id, bool happened, std::optional<std::string> num,
           std::ostream& out, std::ostream& err) {
    try {
        // num is moved from here, so the message below must not use it.
        service.settleByHand(id, happened, std::move(num));
    } catch (const FiscalError& e) {
        err << e.message() << "\n";
        return kExitRefused;
    }
    out << "Записът е изяснен: " << (happened ? "излязло" : "не е излязло") << "\n";
    return kExitDone;
}

// The reversal of receipt `num` (of the device `serial` when given), for the older commands.
std::optional<JournalEntry> reversalOf(FiscalService& service, const std::string& num,
                                       const std::optional<std::string>& serial, std::ostream& err) {
    // Matches are collected, not returned at the first hit, because two devices can each have a
    // receipt 120. Such a tie is refused until SERIAL picks one, as settling the wrong entry would
    // mark the wrong receipt. The reason for an empty result is already written to err.
    std::vector<JournalEntry> found;
    for (const JournalEntry& e : service.journal())
        if (e.op == DeviceOp::reversal && e.fiscalNum == num && (!serial || e.serial == *serial))
            found.push_back(e);
    if (found.empty()) {
        err << "Няма започнато сторно на бележка №" << num << (serial ? " от апарат " + *serial : "")
            << " (tavrikctl reversals ги изброява)\n";
        return std::nullopt;
    }
    if (found.size() > 1) {
        err << "Сторна на бележка №" << num << " има от няколко апарата — посочи и серийния номер: "
            << "tavrikctl reversal printed|not-printed " << num << " SERIAL\n";
        return std::nullopt;
    }
    return found.front();
}

} // namespace

bool isJournalCommand(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    if (args[0] == "journal") {
        if (args.size() == 1) return true;
        // A fifth word, the number, goes only with "done": "journal settle 7 done 123" passes,
        // "journal settle 7 not-done 123" does not.
        if (args[1] == "settle")
            return (args.size() == 4 && (args[3] == "done" || args[3] == "not-done")) ||
                   (args.size() == 5 && args[3] == "done");
        return args[1] == "drop-aside" && args.size() == 3;
    }
    if (args[0] == "reversals") return args.size() == 1;
    return args[0] == "reversal" && (args.size() == 3 || args.size() == 4) &&
           (args[1] == "printed" || args[1] == "not-printed");
}

int runJournal(Db& db, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Must outlive the service, which is given a reference to it; hence it is declared first.
    ManualLoop loop;
    FiscalService service(db, loop);
    if (args[0] == "journal" && args.size() == 1) {
        const auto entries = service.journal();
        const auto aside = service.journalAside();
        if (entries.empty() && aside.empty()) out << "Дневникът на апарата е празен\n";
        for (const JournalEntry& e : entries)
            out << "#" << e.id << " · " << describe(e) << " · " << (e.begun.empty() ? "?" : e.begun)
                << " · апарат " << e.serial << " · " << stateOf(service, e) << "\n";
        // Numbered from 1, and "journal drop-aside" takes the same number back.
        for (std::size_t i = 0; i < aside.size(); ++i)
            out << "настрана " << i + 1 << " · от " << aside[i].from << " · " << aside[i].reason << " · "
                << aside[i].text << "\n";
        return kExitDone;
    }
    if (args[0] == "journal" && args[1] == "settle") {
        const auto id = parseWholeNumber(args[2]);
        // A malformed id is a usage fault; a well-formed one that settleByHand() turns down with a
        // FiscalError ends as refused.
        if (!id || *id <= 0) {
            err << "Номерът на записа е цяло число (tavrikctl journal ги изброява)\n";
            return kExitUsage;
        }
        return settle(service, *id, args[3] == "done",
                      args.size() == 5 ? std::optional(args[4]) : std::nullopt, out, err);
    }
    if (args[0] == "journal" && args[1] == "drop-aside") {
        const auto n = parseWholeNumber(args[2]);
        // Zero has to be stopped here: n - 1 would be -1, which as a size_t is a huge index. The
        // upper bound compares with the entries set aside as this run reads them.
        if (!n || *n <= 0 || static_cast<std::size_t>(*n) > service.journalAside().size()) {
            err << "Няма такъв запис настрана (tavrikctl journal ги изброява)\n";
            return kExitRefused;
        }
        try {
            // Back from the listed number to a position: "drop-aside 1" drops index 0.
            service.dropAside(static_cast<std::size_t>(*n - 1));
        } catch (const FiscalError& e) {
            err << e.message() << "\n";
            return kExitRefused;
        }
        out << "Записът настрана е махнат\n";
        return kExitDone;
    }
    if (args[0] == "reversals") {
        // The journal may hold other operations only, so whether it is empty does not tell if a
        // reversal was listed.
        bool any = false;
        for (const JournalEntry& e : service.journal()) {
            if (e.op != DeviceOp::reversal) continue;
            any = true;
            out << "Бележка №" << e.fiscalNum << " · апарат " << e.serial << " · " << stateOf(service, e)
                << "\n";
        }
        if (!any) out << "Няма започнати сторна\n";
        return kExitDone;
    }
    // Only "reversal" is left by now, and its second word was checked, so anything but "printed"
    // means "not-printed".
    const bool printed = args[1] == "printed";
    const auto entry =
        reversalOf(service, args[2], args.size() == 4 ? std::optional(args[3]) : std::nullopt, err);
    if (!entry) return kExitRefused;
    // An entry the device can settle by its own numbers is not taken by hand; the technician is
    // sent to "fiscal recover" instead.
    if (service.settlesByDevice(*entry)) {
        err << "Сторното на бележка №" << args[2]
            << " ще се изясни от апарата по номерата му: tavrikctl fiscal recover\n";
        return kExitRefused;
    }
    try {
        // Passes no receipt number, unlike "journal settle ID done NUM".
        service.settleByHand(entry->id, printed);
    } catch (const FiscalError& e) {
        err << e.message() << "\n";
        return kExitRefused;
    }
    out << (printed ? "Бележка №" + args[2] +
                          " е отбелязана като сторнирана; отива в VELM със следващото изпращане\n"
                    : "Сторното на бележка №" + args[2] +
                          " е отбелязано като неизлязло; бележката може да се сторнира отново\n");
    return kExitDone;
}

} // namespace tavrik
