// The back-office screens with a day's data, driven with key events as a cashier would, against
// fiscal-sim when its program is known (TAVRIK_FISCAL_SIM_BIN).

#include "backoffice_shots.h"

#include "shot_keys.h"

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "platform/scan_codes.h"
#include "screens/enquiry_screens.h"
#include "screens/menu_screen.h"
#include "screens/messages_screen.h"
#include "screens/reversal_screen.h"
#include "screens/service_sums_screen.h"
#include "sim_process.h"
#include "ui/dialogs.h"
#include "ui/scaffold.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace tavrik {
namespace {

using shots::send;
using shots::settle;
using shots::type;

using nlohmann::json;

// Takes the pictures of the reversal, service sums, messages, enquiry and report screens, pushing
// a screen on the CashApp, feeding it keys, handing the window to the caller's save and closing
// the screen again. Sales and a service sum go to the simulated device first, because later
// screens show them. Whether startPrinter gave a simulator decides which steps run: without one
// the device work and the pictures depending on it are skipped and the rest are still taken.
// Waiting is polling with short settles, so the event loop keeps running while the device answers.
void letter(char c) {
    send(Qt::Key_A + (c - 'A'), QString(QChar(c).toLower()), platform::letterScanCode(c));
}

// Polls the first scaffold found under the widget for at most 400 × 10 ms, about 4 s, then carries
// on even if it is still busy. A widget without a scaffold gets just the closing 50 ms.
void idle(QWidget* w) {
    auto* frame = w->findChild<ui::CashScaffold*>();
    for (int i = 0; i < 400 && frame && frame->isBusy(); ++i)
        settle(10);
    settle(50);
}

// Gives up after 500 × 10 ms, about 5 s, and doesn't look at the result, so a print that fails or
// hangs delays the pictures but doesn't stop the run.
template <typename T> void await(const Future<T>& f) {
    for (int i = 0; i < 500 && !f.ready(); ++i)
        settle(10);
}

void dismissAll(QWidget& window) {
    for (auto* d : ui::CashDialog::openDialogs(&window))
        d->dismiss();
}

// The line carries its own name, price and tax group instead of reading the item list, which
// docShots has replaced by the time this runs from renderAll.
SaleLine saleLine(const Db& /*db*/, std::int64_t id, const char* nm, double price, double qty,
                  int digits = 0) {
    SaleLine l;
    l.item.id = id;
    l.item.num = id;
    l.item.nm = nm;
    l.item.price1 = price;
    l.item.taxDeal = "Б";
    l.item.quantityDigits = digits;
    l.qty = qty;
    return l;
}

} // namespace

void backofficeShots(Cash& cash, CashApp* app, QWidget& window, const QDir& out,
                     const std::function<void(QWidget*, const QDir&, const QString&)>& save) {
    shots::hideNotices(window);
    Db& db = cash.db();
    const auto sim = shots::startPrinter(cash);
    cash.reload();

    // A morning's sales on the device.
    if (sim) {
        const std::vector<std::vector<SaleLine>> receipts{
            {saleLine(db, 101, "Хляб „Добруджа“ 650 г", 1.39, 2), saleLine(db, 102, "Кифла с масло", 0.85, 3),
             saleLine(db, 103, "Сирене краве, БДС", 14.90, 0.455, 3),
             saleLine(db, 105, "Боза 500 мл", 1.20, 2)},
            {saleLine(db, 104, "Баница със сирене", 2.40, 1), saleLine(db, 107, "Айрян 330 мл", 0.99, 2)},
        };
        for (const auto& lines : receipts) {
            const auto id = db.openReceipt(*cash.cashier, lines, 50);
            // Waited for inside the loop, so the second receipt is not opened while the first is
            // still with the device.
            await(cash.fiscal().printReceipt(id, lines, 50));
        }
        await(cash.fiscal().serviceSum(100, cash.cashier->id));
    }

    // Reversal: the receipt found, then the confirmation.
    auto* reversal = new screens::ReversalScreen(cash, {});
    app->push(reversal);
    // The key helpers name no target widget, so the frame is given the focus before anything is
    // typed.
    reversal->frame()->setFocus();
    // Matches the receipt that demoStore closes under the number 0000042.
    type("42\n");
    settle(100);
    save(&window, out, "reversal-found");
    if (sim) {
        letter('R');
        save(&window, out, "reversal-confirm");
        // The question is closed unanswered, since the picture is its sole purpose here.
        dismissAll(window);
    }
    app->close(reversal);

    // Service sums: a collection being typed beside today's list.
    auto* sums = new screens::ServiceSumScreen(cash, {});
    app->push(sums);
    sums->frame()->setFocus();
    if (sim) {
        type("35.5-\n");
        idle(sums);
    }
    // Without a newline the number stays in the entry field, where the picture should show it.
    type("12.5");
    save(&window, out, "service-sums");
    app->close(sums);

    // Messages: two new ones and a read one.
    db.putMessages(
        json::array({{{"id", 1},
                      {"message", "Инвентаризацията е в неделя от 8:00. Моля, подгответе склада."},
                      {"createdon", cash.today() + " 07:45:00"},
                      {"user", "Офис Варна"}},
                     {{"id", 2},
                      {"message", "Цените на млечните продукти са обновени — синхронизирайте касата."},
                      {"createdon", cash.today() + " 09:10:00"},
                      {"user", "Георги Иванов"}}}));
    // Opened and closed before the third message is stored, so the first two have already been on
    // screen when the picture is taken.
    auto* first = new screens::MessagesScreen(cash, {});
    app->push(first);
    app->close(first);
    db.putMessages(json::array({{{"id", 3},
                                 {"message", "Утре доставката идва в 6:30 вместо в 7:00."},
                                 {"createdon", cash.today() + " 11:20:00"},
                                 {"user", "Логистика"}}}));
    auto* messages = new screens::MessagesScreen(cash, {});
    app->push(messages);
    save(&window, out, "messages");
    app->close(messages);
    db.putMessages(json::array());
    auto* none = new screens::MessagesScreen(cash, {});
    app->push(none);
    app->close(none);

    // Enquiries, with the day's requests for two delivery runs.
    for (const auto& [run, wanted] :
         std::vector<std::pair<int, std::vector<std::pair<std::int64_t, double>>>>{
             {1, {{101, 6}, {102, 10}, {103, 1.5}}}, {2, {{101, 4}, {104, 3}, {106, 1}}}}) {
        std::vector<DocLine> lines;
        // An id missing from the item list is left out of the request. The ids used here are all
        // in the list that docShots stores.
        for (const auto& [id, q] : wanted)
            if (const auto item = db.itemById(id)) lines.push_back(DocLine::fromItem(*item, q));
        db.saveRequest(cash.today(), run, cash.cashier->id, lines);
    }
    auto* daily = new screens::DailySalesScreen(cash, {});
    app->push(daily);
    save(&window, out, "enquiry-daily-sales");
    app->close(daily);
    auto* items = new screens::ItemsSoldScreen(cash, {});
    app->push(items);
    idle(items);
    settle(300);
    save(&window, out, "enquiry-items-sold");
    app->close(items);

    // Reports: the choice over the menu, the busy text while the device works, then a Z report's outcome.
    auto* menu = qobject_cast<screens::MenuScreen*>(app->current());
    // Null if another page is on top, which skips the report pictures; the screens above are
    // closed again so that the menu is back in front.
    if (menu) {
        menu->frame()->setFocus();
        type("4");
        save(&window, out, "reports-choose");
        if (sim) {
            // The device keeps the till waiting for a few seconds (busy bytes): the overlay counts them.
            sim->fault({{"type", "syn"}, {"cmd", 69}, {"forever", true}});
            type("1");
            send(Qt::Key_Return, QStringLiteral("\r"));
            auto* frame = menu->frame();
            // Ends when the overlay's counter reaches 2 s, when the work ends, or after about 4 s,
            // whichever comes first.
            for (int i = 0;
                 i < 400 && frame->isBusy() && !frame->busyText().contains(QStringLiteral("зает… 2 s")); ++i)
                settle(10);
            save(&window, out, "reports-busy");
            // The fault was set to last forever, so it has to be cleared before idle, which would
            // otherwise run out its 4 s and leave the next picture showing the busy overlay.
            sim->clearFaults();
            idle(menu);
            save(&window, out, "reports-z-done");
            // The menu stays open after this function, unlike the other screens, so the report's
            // outcome is wiped from its status line.
            menu->frame()->setStatus(QString());
        }
        // Without the simulator nothing was chosen, and the list of reports is still open at this
        // point.
        dismissAll(window);
    }
}

} // namespace tavrik
