/*
 * Checks the shape of a reversal command and runs it against the marks FiscalService keeps of
 * reversals under way. One path lists the marks with their state; the other narrows them to a
 * single mark and records by hand whether its slip was printed. Refusals go to err with
 * kExitRefused, and nothing is settled unless exactly one mark matches and its device cannot
 * settle it by itself.
 */
#include "reversal_commands.h"

#include "base/loop.h"
#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"
#include "fiscal_commands.h"

#include <algorithm>

namespace tavrik {

namespace {

using Reversal = FiscalService::Reversal;

// The counter is asked first, so a mark it can settle is reported that way even when r.unknown is
// set.
std::string stateOf(FiscalService& service, const Reversal& r) {
    if (service.settlesByCounter(r)) return "започнато — апаратът ще го изясни (tavrikctl fiscal recover)";
    if (r.unknown) return "не се знае дали сторно бонът е излязъл — провери хартията и фискалната памет";
    return "започнато на друг апарат — провери хартията и фискалната памет му";
}

} // namespace

// runReversal reads args[0], args[1] and args[2] without checking sizes, so it must only be given
// arguments accepted here.
bool isReversalCommand(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    if (args[0] == "reversals") return args.size() == 1;
    return args[0] == "reversal" && (args.size() == 3 || args.size() == 4) &&
           (args[1] == "printed" || args[1] == "not-printed");
}

int runReversal(Db& db, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ManualLoop loop;
    FiscalService service(db, loop);
    const std::vector<Reversal> marks = service.reversalsUnderWay();
    if (args[0] == "reversals") {
        if (marks.empty()) out << "Няма започнати сторна\n";
        for (const Reversal& r : marks)
            out << "Бележка №" << r.fiscalNum << " · апарат " << r.serial << " · " << stateOf(service, r)
                << "\n";
        return kExitDone;
    }
    const bool printed = args[1] == "printed";
    const std::string& num = args[2];
    std::vector<Reversal> found;
    // Without a serial, marks from several devices can share the number and all are kept; the size
    // test also keeps args[3] from being read when absent.
    std::copy_if(marks.begin(), marks.end(), std::back_inserter(found), [&](const Reversal& r) {
        return r.fiscalNum == num && (args.size() < 4 || r.serial == args[3]);
    });
    if (found.empty()) {
        err << "Няма започнато сторно на бележка №" << num
            << (args.size() == 4 ? " от апарат " + args[3] : "") << " (tavrikctl reversals ги изброява)\n";
        return kExitRefused;
    }
    if (found.size() > 1) {
        err << "Сторна на бележка №" << num << " има от няколко апарата — посочи и серийния номер: "
            << "tavrikctl reversal " << args[1] << " " << num << " SERIAL\n";
        return kExitRefused;
    }
    const Reversal& r = found.front();
    // Where the device's own numbers can decide, the technician's answer is refused.
    if (service.settlesByCounter(r)) {
        err << "Сторното на бележка №" << num
            << " ще се изясни от апарата по номерата му: tavrikctl fiscal recover\n";
        return kExitRefused;
    }
    try {
        service.settleReversalByHand(r.receiptId, printed);
    } catch (const FiscalError& e) {
        err << e.message() << "\n";
        return kExitRefused;
    }
    out << (printed
                ? "Бележка №" + num + " е отбелязана като сторнирана; отива в VELM със следващото изпращане\n"
                : "Сторното на бележка №" + num +
                      " е отбелязано като неизлязло; бележката може да се "
                      "сторнира отново\n");
    return kExitDone;
}

} // namespace tavrik
