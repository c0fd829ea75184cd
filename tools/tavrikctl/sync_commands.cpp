/*
 * Runs one synchronisation step with the server and prints its outcome. Each branch starts a call
 * on SyncService, waits for it on a local loop, passes the outcome through report, and reads the
 * value only if that gave kExitDone.
 */
#include "sync_commands.h"

#include "base/loop.h"
#include "fiscal_commands.h"
#include "velm/sync.h"

#include <chrono>
#include <optional>
#include <ostream>

namespace tavrik {

namespace {

// How long a command waits for the answer; the server's own time limits end every call sooner.
constexpr std::chrono::minutes kWait{15};

// Reports a failure, or an answer that never came.
template <class T> int report(const std::optional<Result<T>>& outcome, std::ostream& err) {
    // An empty outcome means the wait ended without an answer; it is tested first because the
    // later tests look inside it.
    if (!outcome) {
        err << "Сървърът не отговори навреме\n";
        return kExitRefused;
    }
    if (!outcome->ok()) {
        err << outcome->errorText() << "\n";
        return kExitRefused;
    }
    return kExitDone;
}

} // namespace

// Only pull takes an option.
bool isSyncCommand(const std::string& command, const std::string& option) {
    if (command == "pull") return option.empty() || option == "--force";
    return option.empty() && (command == "test" || command == "push" || command == "all");
}

// A command that is not test, push or pull falls through to syncAll, so names must pass
// isSyncCommand first. The force flag matters to pull alone.
int runSync(Db& db, const std::string& command, bool force, std::ostream& out, std::ostream& err) {
    ManualLoop loop;
    SyncService sync(db, loop);
    if (command == "test") {
        // Settings that are not stored are passed as empty strings, so the test still runs and its
        // answer is reported.
        const auto r = waitFor(loop,
                               sync.test(db.setting("server").value_or(""), db.setting("token").value_or(""),
                                         db.setting("cash_id").value_or("")),
                               kWait);
        const int code = report(r, err);
        if (code == kExitDone) out << r->value() << "\n";
        return code;
    }
    if (command == "push") {
        const auto r = waitFor(loop, sync.push(), kWait);
        const int code = report(r, err);
        if (code != kExitDone) return code;
        const auto& p = r->value();
        out << "Изпратени " << p.sent << " документа";
        if (p.failed > 0) out << ", не минаха " << p.failed << ": " << p.error.value_or("");
        out << "\n";
        // A push that got an answer can still have failed documents: 5 sent and 2 failed prints
        // both counts but exits with kExitRefused.
        return p.failed > 0 ? kExitRefused : kExitDone;
    }
    if (command == "pull") {
        const auto r = waitFor(loop, sync.pull(force), kWait);
        const int code = report(r, err);
        if (code != kExitDone) return code;
        const auto& p = r->value();
        out << "Изтеглени: " << p.items << " артикула, " << p.cashiers << " касиери, " << p.requests
            << " заявки, " << p.messages << " съобщения\n";
        return kExitDone;
    }
    const auto r = waitFor(loop, sync.syncAll(), kWait);
    const int code = report(r, err);
    if (code == kExitDone) out << r->value() << "\n";
    return code;
}

} // namespace tavrik
