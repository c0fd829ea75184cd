#include "screens/reports_dialog.h"

#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "screens/menu_screen.h"
#include "ui/dialogs.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QTimer>

namespace tavrik::screens {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

void logged(Cash& cash, const std::string& text, const char* level) {
    try {
        cash.db().log(text, level);
    } catch (...) {
        // The message on the screen still says it.
    }
}

} // namespace

void runReport(Cash& cash, bool zero, std::function<void(bool error, const QString& message)> done) {
    if (!cash.fiscalConfigured) {
        QTimer::singleShot(0, [done = std::move(done)] {
            done(true, QStringLiteral("Няма зададен фискален апарат — отчет не може да се пусне"));
        });
        return;
    }
    std::optional<std::int64_t> storeFor;
    if (zero) storeFor = cash.cashier ? cash.cashier->id : 0;
    cash.fiscal()
        .report(zero, storeFor)
        .then([&cash, zero, done = std::move(done)](const Result<FiscalReport>& r) {
            if (!r.ok()) {
                const std::string text = r.errorText();
                logged(cash, std::string(zero ? "Z" : "X") + " отчет: " + text, "error");
                // A lost answer the device could not settle: the text says what is known and what to check.
                if (r.isA<FiscalUncertain>() || r.isA<FiscalUnknown>()) return done(true, q(text));
                return done(true, QStringLiteral("Отчетът не мина: ") + q(text));
            }
            const FiscalReport& rep = r.value();
            // A lost answer settled by the device: its figures were read back from it.
            const QString note =
                rep.note ? QStringLiteral(" (") + q(*rep.note) + QStringLiteral(")") : QString();
            const QString sum = q(money(rep.totals.total)) + QStringLiteral(" €");
            if (!zero) return done(false, QStringLiteral("X отчет — ") + sum + note);
            // The service has stored the Z report (or kept it to be stored): it goes to the head office.
            SyncService& sync = cash.sync();
            sync.quiet(sync.pushAction());
            if (rep.storeError)
                return done(true,
                            QStringLiteral("Z отчет №") + q(rep.totals.zNum) + QStringLiteral(" — ") + sum +
                                QStringLiteral(" е отпечатан, но не е записан в касата (") +
                                q(*rep.storeError) +
                                QStringLiteral("). Пази се в дневника на апарата и ще се запише и изпрати "
                                               "при следващата работа с апарата. Не го пускай отново."));
            done(false, QStringLiteral("Z отчет №") + q(rep.totals.zNum) + QStringLiteral(" — ") + sum +
                            QStringLiteral(" (записан, отива в VELM)") + note);
        });
}

void reportsDialog(MenuScreen& menu, Cash& cash) {
    ui::chooseDialog(&menu, QStringLiteral("Отчети"),
                     {{QStringLiteral("1"), QStringLiteral("Дневен финансов отчет с нулиране (Z)")},
                      {QStringLiteral("2"), QStringLiteral("Дневен финансов отчет без нулиране (X)")}},
                     ui::whileAlive(&menu, [&cash](MenuScreen& m, std::optional<QString> choice) {
                         m.frame()->setFocus(Qt::OtherFocusReason);
                         if (!choice) return;
                         const bool zero = *choice == QLatin1String("1");
                         auto start = [&cash, zero](MenuScreen& m2) {
                             m2.setBusy(zero ? QStringLiteral("Z отчет…") : QStringLiteral("X отчет…"));
                             runReport(
                                 cash, zero,
                                 ui::whileAlive(&m2, [](MenuScreen& m3, bool error, const QString& message) {
                                     m3.setBusy(std::nullopt);
                                     m3.frame()->setStatus(message, error);
                                     m3.frame()->setFocus(Qt::OtherFocusReason);
                                 }));
                         };
                         if (!zero) return start(m);
                         ui::confirmDialog(&m, QStringLiteral("Z отчет"),
                                           QStringLiteral("Пускаш дневен отчет С НУЛИРАНЕ. Сигурна ли си?"),
                                           ui::whileAlive(&m, [start](MenuScreen& m2, bool yes) {
                                               m2.frame()->setFocus(Qt::OtherFocusReason);
                                               if (yes) start(m2);
                                           }));
                     }));
}

} // namespace tavrik::screens
