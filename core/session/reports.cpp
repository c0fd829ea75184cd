#include "session/reports.h"

#include "base/loop.h"
#include "base/money.h"
#include "db/db.h"
#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"
#include "velm/sync.h"

namespace tavrik {

namespace {

void logged(Db& db, const std::string& text, const char* level) {
    try {
        db.log(text, level);
    } catch (...) {
        // The message on the screen still says it.
    }
}

} // namespace

void runReport(Db& db, FiscalService& fiscal, SyncService& sync, Loop& loop, bool device,
               const std::optional<Cashier>& cashier, bool zero,
               std::function<void(bool error, const std::string& message)> done) {
    if (!device) {
        loop.post([done = std::move(done)] {
            done(true, "Няма зададен фискален апарат — отчет не може да се пусне");
        });
        return;
    }
    std::optional<std::int64_t> storeFor;
    if (zero) storeFor = cashier ? cashier->id : 0;
    fiscal.report(zero, storeFor)
        .then([&db, &sync, zero, done = std::move(done)](const Result<FiscalReport>& r) {
            if (!r.ok()) {
                const std::string text = r.errorText();
                logged(db, std::string(zero ? "Z" : "X") + " отчет: " + text, "error");
                // A lost answer the device could not settle: the text says what is known and what to check.
                if (r.isA<FiscalUncertain>() || r.isA<FiscalUnknown>()) return done(true, text);
                return done(true, "Отчетът не мина: " + text);
            }
            const FiscalReport& rep = r.value();
            // A lost answer settled by the device: its figures were read back from it.
            const std::string note = rep.note ? " (" + *rep.note + ")" : std::string();
            const std::string sum = money(rep.totals.total) + " €";
            if (!zero) return done(false, "X отчет — " + sum + note);
            // The service has stored the Z report (or kept it to be stored): it goes to the head office.
            sync.quiet(sync.pushAction());
            if (rep.storeError)
                return done(true, "Z отчет №" + rep.totals.zNum + " — " + sum +
                                      " е отпечатан, но не е записан в касата (" + *rep.storeError +
                                      "). Пази се в дневника на апарата и ще се запише и изпрати "
                                      "при следващата работа с апарата. Не го пускай отново.");
            done(false, "Z отчет №" + rep.totals.zNum + " — " + sum + " (записан, отива в VELM)" + note);
        });
}

} // namespace tavrik
