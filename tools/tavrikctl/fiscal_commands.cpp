/*
 * Turns the words after "fiscal" into one device job and prints its outcome. parse() fills a
 * FiscalArgs or names a problem; checkFiscalArgs() keeps only the problem, while runFiscal()
 * parses the same words again and hands the result to run(). There a FiscalService is built over
 * the store and a ManualLoop, and await() blocks on the future a job returns. Failures travel up
 * as exceptions to runFiscal(), which writes them to err and picks the exit code.
 */
#include "fiscal_commands.h"

#include "base/loop.h"
#include "base/models.h"
#include "base/text.h"
#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"
#include "fiscal/trace.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace tavrik {

namespace {

// However long a device keeps the command line waiting: the device layer ends every command by its own
// time-outs well before this.
constexpr std::chrono::minutes kWaitLimit{20};

// parse() accepts just these words and run() has a branch for each. A word added here without a
// branch would print nothing and still end with kExitDone.
const std::vector<std::string> kCommands = {"probe",   "clock",    "x",          "z",      "last",
                                            "cash-in", "cash-out", "print-test", "recover"};

// What parse() understood; an unset option was not on the command line. One of port, protocol or
// baud is enough to make the device explicit, so "--baud 9600" alone does it.
struct FiscalArgs {
    FiscalService::Options options;
    std::optional<std::string> trace; // "" = standard error
    std::string command;
    std::optional<double> amount;
    bool explicitDevice() const { return options.port || options.protocol || options.baud; }
};

// An amount as a technician types it: a point or a comma, more than zero.
std::optional<double> parseAmount(const std::string& text) {
    std::string s = trim(text);
    // The comma becomes a point before parsing, so "12,50" and "12.50" both give 12.5.
    std::replace(s.begin(), s.end(), ',', '.');
    const auto v = parseReal(s);
    // Written as !(v > 0) so that a NaN is refused along with zero and negative sums; 1e9 itself
    // still passes.
    if (!v || !(*v > 0) || *v > 1e9) return std::nullopt;
    return *v;
}

// Parses the arguments after "fiscal"; the problem text in `problem` when they are wrong.
FiscalArgs parse(const std::vector<std::string>& args, std::string& problem) {
    FiscalArgs a;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes both spellings, "--port=X" and "--port X". The second form moves the loop's own i
        // past the value, so the value is not read again as a command word.
        auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
            if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
            if (arg == name && i + 1 < args.size()) return args[++i];
            problem = name + " needs a value";
            return std::nullopt;
        };
        if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
            a.options.port = valueOf("--port");
            // "--port=" yields an empty string, not a missing value, so valueOf() lets it through
            // and it has to be caught here.
            if (a.options.port && a.options.port->empty()) problem = "--port needs a value";
        } else if (arg == "--protocol" || arg.rfind("--protocol=", 0) == 0) {
            a.options.protocol = valueOf("--protocol");
            if (a.options.protocol && *a.options.protocol != "classic" && *a.options.protocol != "mx")
                problem = "--protocol is classic or mx";
        } else if (arg == "--baud" || arg.rfind("--baud=", 0) == 0) {
            if (const auto v = valueOf("--baud")) {
                const auto n = parseWholeNumber(*v);
                // The upper bound also keeps the cast to int below from overflowing.
                if (!n || *n <= 0 || *n > 10000000)
                    problem = "--baud is a whole number of bits per second";
                else
                    a.options.baud = static_cast<int>(*n);
            }
        } else if (arg == "--trace") {
            // The next word is never taken as the file: in "--trace x" the x is the command. A
            // file needs the "=" form.
            a.trace = "";
        } else if (arg.rfind("--trace=", 0) == 0) {
            // 8 is the length of "--trace="; with nothing after it the result is "", the same as a
            // plain --trace.
            a.trace = arg.substr(8);
        } else if (arg.rfind("--", 0) == 0) {
            problem = "unknown option " + arg;
        } else {
            // A single dash does not make an option, so the "-5" of "cash-in -5" lands here and is
            // refused later as an amount.
            words.push_back(arg);
        }
        // Stops at the first fault, so a later one cannot replace its text.
        if (!problem.empty()) return a;
    }
    if (words.empty()) {
        problem = "fiscal needs a command";
        return a;
    }
    a.command = words[0];
    if (std::find(kCommands.begin(), kCommands.end(), a.command) == kCommands.end()) {
        problem = "unknown fiscal command " + a.command;
        return a;
    }
    const bool needsAmount = a.command == "cash-in" || a.command == "cash-out";
    // The command itself is counted: "cash-in 20" is two words, "x" is one.
    if (words.size() != (needsAmount ? 2u : 1u)) {
        problem = needsAmount ? a.command + " needs one AMOUNT" : a.command + " takes no arguments";
        return a;
    }
    if (needsAmount) {
        a.amount = parseAmount(words[1]);
        if (!a.amount) problem = "AMOUNT is a number above zero, such as 20 or 12.50";
    }
    if (a.command == "recover" && a.explicitDevice())
        problem = "recover settles the till's receipts on its configured device: leave out --port, "
                  "--protocol and --baud";
    return a;
}

// Waits for a job of the service; its value, or the failure thrown as it came from the device layer.
template <typename T> T await(ManualLoop& loop, const Future<T>& future) {
    // An empty result means the limit ran out; a job that failed in time still gives a result, and
    // value() throws its failure.
    const auto r = waitFor(loop, future, kWaitLimit);
    if (!r) throw FiscalError("Апаратът не отговори навреме");
    return r->value();
}

void printTotals(std::ostream& out, const ReportTotals& t) {
    static const char* const groups[] = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
    for (std::size_t i = 0; i < 8; ++i) {
        // The report may hold fewer than eight groups; the missing ones are printed as zero
        // instead of being read past the end.
        const double v = i < t.groups.size() ? t.groups[i] : 0.0;
        out << "  група " << groups[i] << ": " << money(v) << " €\n";
    }
}

std::vector<std::string> testLines(int width, const std::string& when) {
    std::string ruler;
    // Each column shows the last digit of its number, so width 12 gives 123456789012 and a cut or
    // wrapped line can be seen on the paper.
    for (int i = 1; i <= width; ++i)
        ruler += static_cast<char>('0' + i % 10);
    return {"ТЕСТОВ ПЕЧАТ",
            "---",
            "Tavrik Cash · tavrikctl",
            when,
            "Ширина: " + std::to_string(width) + " знака",
            ruler,
            "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЬЮЯ",
            "абвгдежзийклмнопрстуфхцчшщъьюя",
            "№ 12.50 € „кавички“ — тире",
            "---",
            "Край на теста"};
}

int run(Db& db, FiscalArgs a, std::ostream& out) {
    // Done before the service is built, because its constructor is handed these options.
    if (a.trace) {
        if (a.trace->empty())
            a.options.trace = std::make_shared<StreamTrace>(std::cerr);
        else
            a.options.trace = std::make_shared<FileTrace>(*a.trace);
    }
    // The identity of a device given on the command line is never stored over the till's device, and
    // what it prints (a Z report, a service sum) is not booked in the till's store.
    const bool ownDevice = !a.explicitDevice();
    // Declared before the service that is given a reference to it, so it is destroyed after the
    // service.
    ManualLoop loop;
    FiscalService service(db, loop, a.options);
    if (!service.configured())
        throw FiscalError(
            "Не е зададен фискален апарат: tavrikctl settings set fiscal_port PORT, или --port");

    const std::string& c = a.command;
    if (c == "probe") {
        out << await(loop, service.probe()) << "\n";
    } else if (c == "clock") {
        out << await(loop, service.setClock()) << "\n";
    } else if (c == "last") {
        const FiscalReceipt r = await(loop, service.lastReceipt());
        out << "Последен бон №" << r.num << " · " << r.date.value_or("?") << " · сериен " << r.serial
            << " · ФП " << r.fm << "\n";
    } else if (c == "x" || c == "z") {
        const bool zero = c == "z";
        // The till's own device: a Z report is stored for the head office by the service.
        const FiscalReport r =
            await(loop, service.report(zero, ownDevice ? std::optional<std::int64_t>(0) : std::nullopt));
        const auto& t = r.totals;
        if (zero) {
            out << "Z отчет №" << t.zNum << " — " << money(t.total) << " €\n";
            if (r.note) out << *r.note << "\n";
            // The device has made its report by now, so a store failure is only told in the text
            // and does not change the exit code.
            if (!ownDevice)
                out << "Не е записан в базата: апаратът е зададен от командния ред.\n";
            else if (r.storeError)
                out << "Не е записан в базата (" << *r.storeError
                    << "); пази се в дневника на апарата и ще се запише по-късно.\n";
            else
                out << "Записан в базата; отива в VELM със следващото изпращане.\n";
        } else {
            out << "X отчет — " << money(t.total) << " €\n";
        }
        printTotals(out, t);
        out << "Последен бон №" << r.lastNum << " · сериен " << r.serial << "\n";
    } else if (c == "cash-in" || c == "cash-out") {
        const bool in = c == "cash-in";
        // Money taken out goes to the service as a negative sum: "cash-out 20" passes -20, while
        // the text below prints the positive 20.
        const double amount = in ? *a.amount : -*a.amount;
        const FiscalServiceSum r = await(loop, service.serviceSum(amount, 0));
        out << "Служебно " << (in ? "въведени" : "изведени") << " " << money(*a.amount) << " € · в касата "
            << money(r.cash) << " €\n";
        if (r.note) out << *r.note << "\n";
        if (r.storeError) out << *r.storeError << "\n";
    } else if (c == "print-test") {
        await(loop, service.printLines(testLines(service.textWidth(), db.now())));
        out << "Тестовият бон е отпечатан\n";
    } else if (c == "recover") {
        const auto notices = await(loop, service.recover());
        if (notices.empty()) out << "Няма прекъснати бонове\n";
        for (const auto& n : notices)
            out << n << "\n";
    }
    // Reached whenever no exception was thrown, also when a result carried a storeError.
    return kExitDone;
}

} // namespace

// Needs no store or device, so a caller can tell usage faults before opening either.
std::optional<std::string> checkFiscalArgs(const std::vector<std::string>& args) {
    std::string problem;
    parse(args, problem);
    if (problem.empty()) return std::nullopt;
    return problem;
}

int runFiscal(Db& db, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string problem;
    // Parsed afresh, so this function does not depend on checkFiscalArgs() having been called.
    FiscalArgs a = parse(args, problem);
    if (!problem.empty()) {
        err << problem << "\n";
        return kExitUsage;
    }
    try {
        return run(db, std::move(a), out);
    } catch (const FiscalError& e) {
        // A FiscalError is shown in its own words; other exceptions get a lead-in saying that the
        // connection to the device failed.
        err << e.message() << "\n";
    } catch (const std::exception& e) {
        err << "Връзката с апарата не мина: " << e.what() << "\n";
    }
    return kExitRefused;
}

} // namespace tavrik
