#include "sync_commands.h"

#include "base/loop.h"
#include "fiscal_commands.h"
#include "velm/sync.h"

#include <chrono>
#include <optional>
#include <ostream>

namespace tavrik {

namespace {

// Waits on the manual loop for the service's answer; the server's own time limits end every call.
template <class T> std::optional<Outcome<T>> wait(ManualLoop& loop, std::optional<Outcome<T>>& slot) {
    loop.runUntil([&] { return slot.has_value(); }, std::chrono::minutes(15));
    return slot;
}

template <class T> int report(const std::optional<Outcome<T>>& outcome, std::ostream& err) {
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

bool isSyncCommand(const std::string& command, const std::string& option) {
    if (command == "pull") return option.empty() || option == "--force";
    return option.empty() && (command == "test" || command == "push" || command == "all");
}

int runSync(Db& db, const std::string& command, bool force, std::ostream& out, std::ostream& err) {
    ManualLoop loop;
    SyncService sync(db, loop);
    if (command == "test") {
        std::optional<Outcome<std::string>> r;
        sync.test(db.setting("server").value_or(""), db.setting("token").value_or(""),
                  db.setting("cash_id").value_or(""), [&](const Outcome<std::string>& o) { r = o; });
        const int code = report(wait(loop, r), err);
        if (code == kExitDone) out << r->value() << "\n";
        return code;
    }
    if (command == "push") {
        std::optional<Outcome<SyncService::PushResult>> r;
        sync.push([&](const Outcome<SyncService::PushResult>& o) { r = o; });
        const int code = report(wait(loop, r), err);
        if (code != kExitDone) return code;
        const auto& p = r->value();
        out << "Изпратени " << p.sent << " документа";
        if (p.failed > 0) out << ", не минаха " << p.failed << ": " << p.error.value_or("");
        out << "\n";
        return p.failed > 0 ? kExitRefused : kExitDone;
    }
    if (command == "pull") {
        std::optional<Outcome<SyncService::PullResult>> r;
        sync.pull(force, [&](const Outcome<SyncService::PullResult>& o) { r = o; });
        const int code = report(wait(loop, r), err);
        if (code != kExitDone) return code;
        const auto& p = r->value();
        out << "Изтеглени: " << p.items << " артикула, " << p.cashiers << " касиери, " << p.requests
            << " заявки, " << p.messages << " съобщения\n";
        return kExitDone;
    }
    std::optional<Outcome<std::string>> r;
    sync.syncAll([&](const Outcome<std::string>& o) { r = o; });
    const int code = report(wait(loop, r), err);
    if (code == kExitDone) out << r->value() << "\n";
    return code;
}

} // namespace tavrik
