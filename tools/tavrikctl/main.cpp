// tavrikctl: the technician's command line over the till's own store and devices.
//
//   tavrikctl [--data-dir DIR] status
//   tavrikctl [--data-dir DIR] settings get KEY
//   tavrikctl [--data-dir DIR] settings set KEY VALUE|-
//   tavrikctl [--data-dir DIR] fiscal [DEVICE OPTIONS] COMMAND [AMOUNT]
//   tavrikctl [--data-dir DIR] sync test|push|pull [--force]|all
//   tavrikctl [--data-dir DIR] journal [settle ID done [NUM]|not-done | drop-aside N]
//   tavrikctl [--data-dir DIR] reversals
//   tavrikctl [--data-dir DIR] reversal printed|not-printed NUM [SERIAL]
//
// Exit codes: 0 done, 1 the store, device or server refused, 2 usage.

#include "fiscal_commands.h"
#include "journal_commands.h"
#include "sync_commands.h"

#include "base/text.h"
#include "db/db.h"
#include "platform/console.h"
#include "platform/data_dir.h"
#include "platform/folder_lock.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace tavrik;

namespace {

// Writes to standard error, so standard output holds only what commands produce. It returns the
// usage exit code, which lets callers end with "return usage()".
int usage() {
    std::cerr
        << "Usage: tavrikctl [--data-dir DIR] COMMAND\n"
           "  status                   store path, schema version, counts, unsent documents, settings\n"
           "  settings get KEY         one setting (secrets are shown masked)\n"
           "  settings set KEY VALUE   store a setting (secrets are stored protected); VALUE \"-\" reads it\n"
           "                           from standard input, out of sight of the process list\n"
           "  fiscal [--port P] [--protocol classic|mx] [--baud N] [--trace[=FILE]] COMMAND\n"
           "      probe                identity and clock of the device (stored as the till's device)\n"
           "      clock                set the device clock to this computer's local time\n"
           "      x | z                X report; Z report (zeroes the day; stored and sent like the till's)\n"
           "      last                 the device's last receipt\n"
           "      cash-in AMOUNT       service sum put into the drawer\n"
           "      cash-out AMOUNT      service sum taken out of the drawer\n"
           "      print-test           a test service receipt\n"
           "      recover              settle receipts an interruption left open (configured device only)\n"
           "    Without --port/--protocol/--baud the till's configured device is used.\n"
           "  sync test                try the configured server, till number and token\n"
           "  sync push                send what the server has not accepted yet\n"
           "  sync pull [--force]      download the catalogue, cashiers, requests and messages\n"
           "  sync all                 push, then a full pull, summed up in one line\n"
           "  journal                  device operations left unfinished (a lost answer, a stop) and\n"
           "                           what settles each; entries that could not be read\n"
           "  journal settle ID done [NUM]  the technician's answer from the paper: it came out (a\n"
           "                           receipt with its number NUM)\n"
           "  journal settle ID not-done     it did not come out\n"
           "  journal drop-aside N     forget the N-th entry kept aside as unreadable\n"
           "  reversals                the reversals left under way and what settles each\n"
           "  reversal printed NUM [SERIAL]      the reversal of receipt NUM is on the paper: the\n"
           "                                     receipt is annulled in the store and sent\n"
           "  reversal not-printed NUM [SERIAL]  it did not come out: the receipt can be reversed again\n"
           "Every command but status, settings get, sync test, journal and reversals takes the data folder:\n"
           "it\n"
           "refuses while the till (or another such command) runs on it.\n";
    return kExitUsage;
}

// Commands that only read the store run beside a running till; every other one writes and takes the
// data folder first, so it never settles the till's receipt in progress as an interrupted one.
bool readsOnly(const std::vector<std::string>& args) {
    // Indexes args[1] without a size check, so it may be called only after main() has accepted the
    // shape of the command. "fiscal" is never listed, so even "fiscal last" takes the folder, and
    // "journal" counts as reading only when nothing follows it.
    return args[0] == "status" || (args[0] == "settings" && args[1] == "get") ||
           (args[0] == "sync" && args[1] == "test") || args[0] == "reversals" ||
           (args[0] == "journal" && args.size() == 1);
}

// The text left with the folder lock, telling who holds it.
std::string commandText(const std::vector<std::string>& args) {
    std::string out = "tavrikctl";
    // The value of a setting stays out of the holder's text.
    const std::size_t shown = args[0] == "settings" ? std::min<std::size_t>(args.size(), 3) : args.size();
    // At most four words are kept: "settings set KEY VALUE" becomes "tavrikctl settings set KEY",
    // and a long fiscal command is cut after its third argument.
    for (std::size_t i = 0; i < shown && i < 4; ++i)
        out += " " + args[i];
    return out;
}

// The mask has a fixed width, so it does not give away the length of a secret. An empty secret
// stays empty, which shows that nothing is filled in.
std::string shown(const std::string& key, const std::string& value) {
    if (Db::isSecretSetting(key)) return value.empty() ? "" : "********";
    return value;
}

// Only reads from the store and runs without the folder lock, so a running till may change the
// figures between two lines.
int showStatus(Db& db) {
    std::cout << "Базата: " << db.path().string() << "\n";
    std::cout << "Версия на схемата: " << db.schemaVersion() << "\n";
    for (Table t : {Table::items, Table::vendors, Table::cashiers, Table::receipts, Table::docs,
                    Table::requests, Table::reports, Table::messages, Table::events})
        std::cout << "  " << tableName(t) << ": " << db.count(t) << "\n";
    std::cout << "Отворени бонове: " << db.openReceipts().size() << "\n";
    std::cout << "Неизпратени:\n";
    for (const auto& [kind, n] : db.unsent())
        std::cout << "  " << kind << ": " << n << "\n";
    std::cout << "Настройки:\n";
    // Each value goes through shown(), because this list includes the secret settings as well.
    for (const auto& [k, v] : db.allSettings())
        std::cout << "  " << k << " = " << shown(k, v) << "\n";
    return kExitDone;
}

} // namespace

// Works in a fixed order: take off --data-dir, check the shape of the command, check the fiscal
// arguments, lock the folder if the command writes, open the store, then run the command.
// Everything up to the lock leaves the store untouched, so a mistyped command changes nothing.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> dataDir;
    // Recognised only as the first word. Once it and its value are erased, args[0] is the command:
    // "--data-dir /d status" leaves just "status".
    if (!args.empty() && args[0] == "--data-dir") {
        if (args.size() < 2) return usage();
        dataDir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    // The later code indexes args on the strength of this test, so a new command needs its word
    // count checked here. "fiscal" passes with any arguments, since checkFiscalArgs() judges them
    // next.
    const bool known = (args[0] == "status" && args.size() == 1) ||
                       (args[0] == "settings" && args.size() == 3 && args[1] == "get") ||
                       (args[0] == "settings" && args.size() == 4 && args[1] == "set") ||
                       args[0] == "fiscal" || isJournalCommand(args) ||
                       (args[0] == "sync" && (args.size() == 2 || args.size() == 3) &&
                        isSyncCommand(args[1], args.size() == 3 ? args[2] : std::string()));
    if (!known) return usage();
    std::vector<std::string> fiscalArgs;
    if (args[0] == "fiscal") {
        // Without the word "fiscal" itself, which parse() would take for an unknown command.
        fiscalArgs.assign(args.begin() + 1, args.end());
        // Usage faults are told before the store is opened.
        if (const auto problem = checkFiscalArgs(fiscalArgs)) {
            std::cerr << *problem << "\n";
            return usage();
        }
    }
    try {
        // Declared outside the inner try and before db, so the folder stays held while the command
        // runs and is let go only after the store is closed.
        std::unique_ptr<platform::FolderLock> lock;
        if (!readsOnly(args)) {
            try {
                // The folder is chosen by dataDir just as the store is below; the two choices have
                // to stay in step, or the lock would cover a different folder from the one written
                // to.
                lock = platform::FolderLock::take(
                    dataDir ? std::filesystem::path(*dataDir) : platform::dataDir(), commandText(args));
            } catch (const platform::FolderBusy& e) {
                // Only a folder in use gets this advice to close the holder and try again; other
                // failures to take the lock go to the outer handler.
                std::cerr << e.what() << " — затвори я и опитай пак\n";
                return kExitRefused;
            }
        }
        auto db = dataDir ? Db::openIn(*dataDir) : Db::open();
        if (args[0] == "status") return showStatus(*db);
        if (args[0] == "settings" && args[1] == "get") {
            const auto v = db->setting(args[2]);
            // A setting that was never stored is refused, while one stored as empty prints an
            // empty line and succeeds.
            if (!v) {
                std::cerr << "Няма настройка " << args[2] << "\n";
                return kExitRefused;
            }
            std::cout << shown(args[2], *v) << "\n";
            return kExitDone;
        }
        if (args[0] == "settings" && args[1] == "set") {
            // A key with a stray blank would be stored under a name that no lookup for the real
            // key finds, so " fiscal_port" is turned down, not trimmed. The first test is needed
            // for an empty key, which equals its own trimmed form.
            if (trim(args[2]).empty() || trim(args[2]) != args[2]) {
                std::cerr << "KEY must not be empty or begin or end with a blank\n";
                return usage();
            }
            std::string value = args[3];
            // A "-" on the command line always means standard input, so a value that is itself a
            // single dash has to be given there; the line read is not tested again.
            if (value == "-") {
                const auto line = platform::readSecretLine("Стойност на " + args[2] + ": ");
                // No line at all is a usage fault, and the setting keeps its old value.
                if (!line) {
                    std::cerr << "Няма стойност на стандартния вход\n";
                    return kExitUsage;
                }
                // An empty line is still a value and is stored as such.
                value = *line;
            } else if (Db::isSecretSetting(args[2])) {
                // Only a warning: the value is stored all the same. It names the key and leaves
                // the value out.
                std::cerr << "Внимание: стойността на " << args[2]
                          << " се вижда в списъка на процесите, докато командата работи; дай я като \"-\" "
                             "през стандартния вход\n";
            }
            db->setSetting(args[2], value);
            return kExitDone;
        }
        // isSyncCommand() has already accepted the third word, so its mere presence is passed on
        // as the flag.
        if (args[0] == "sync") return runSync(*db, args[1], args.size() == 3, std::cout, std::cerr);
        if (isJournalCommand(args)) return runJournal(*db, args, std::cout, std::cerr);
        // What is left can only be "fiscal", because the commands accepted above have all returned
        // by now.
        return runFiscal(*db, fiscalArgs, std::cout, std::cerr);
    } catch (const std::exception& e) {
        // Catches what the commands did not handle themselves, such as a store that does not open,
        // and reports it with the refused exit code.
        std::cerr << e.what() << "\n";
        return kExitRefused;
    }
}
