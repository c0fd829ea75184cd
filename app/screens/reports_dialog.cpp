/*
 * Starts the daily reports of the fiscal device from the menu and shows their outcome there.
 * reportsDialog chains the steps through callbacks: choice, confirmation for Z, busy text, then
 * the result in the status line. Each callback is handed the menu as an argument instead of
 * capturing it, while cash is captured by reference and must outlive the whole chain.
 */
#include "screens/reports_dialog.h"

#include "cash.h"
#include "screens/menu_screen.h"
#include "session/reports.h"
#include "ui/dialogs.h"
#include "ui/scaffold.h"

namespace tavrik::screens {

void runReport(Cash& cash, bool zero, std::function<void(bool error, const QString& message)> done) {
    // The qualified name reaches the function of the outer namespace; this one just unpacks cash
    // into its arguments and converts the message to a QString.
    tavrik::runReport(cash.db(), cash.fiscal(), cash.sync(), cash.loop(), cash.fiscalConfigured, cash.cashier,
                      zero, [done = std::move(done)](bool error, const std::string& message) {
                          done(error, QString::fromStdString(message));
                      });
}

void reportsDialog(MenuScreen& menu, Cash& cash) {
    ui::chooseDialog(&menu, QStringLiteral("Отчети"),
                     {{QStringLiteral("1"), QStringLiteral("Дневен финансов отчет с нулиране (Z)")},
                      {QStringLiteral("2"), QStringLiteral("Дневен финансов отчет без нулиране (X)")}},
                     ui::whileAlive(&menu, [&cash](MenuScreen& m, std::optional<QString> choice) {
                         m.frame()->setFocus(Qt::OtherFocusReason);
                         // Leaving the dialog without a choice ends here, with the focus already
                         // back on the menu.
                         if (!choice) return;
                         const bool zero = *choice == QLatin1String("1");
                         // start is captured by value in the confirmation below, because that
                         // answer arrives after this callback has returned.
                         auto start = [&cash, zero](MenuScreen& m2) {
                             m2.setBusy(zero ? QStringLiteral("Z отчет…") : QStringLiteral("X отчет…"));
                             runReport(
                                 cash, zero,
                                 ui::whileAlive(&m2, [](MenuScreen& m3, bool error, const QString& message) {
                                     // Busy is lifted on failure as well as on success; while it
                                     // is set the menu swallows every key.
                                     m3.setBusy(std::nullopt);
                                     m3.frame()->setStatus(message, error);
                                     m3.frame()->setFocus(Qt::OtherFocusReason);
                                 }));
                         };
                         // X starts straight away; Z first needs a yes.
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
