// The sale screen in its situations, driven with key events as a cashier would, against fiscal-sim when
// its program is known (TAVRIK_FISCAL_SIM_BIN).

#include "sale_shots.h"

#include "shot_keys.h"

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "platform/scan_codes.h"
#include "screens/sale_screen.h"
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

// Waits for the device work of the screen (at most a few seconds, or the seconds given).
void idle(screens::SaleScreen* s, int seconds = 4) {
    for (int i = 0; i < seconds * 100 && s->busy(); ++i)
        settle(10);
}

json shopItems() {
    return json::array({
        {{"id", 101},
         {"num", 101},
         {"nm", "Хляб „Добруджа“ 650 г"},
         {"price1", 1.39},
         {"barcode", "3800123450012"}},
        {{"id", 102}, {"num", 102}, {"nm", "Кифла с масло"}, {"price1", 0.85}, {"price2", 0.69}},
        {{"id", 103},
         {"num", 103},
         {"nm", "Сирене краве, БДС"},
         {"price1", 14.90},
         {"quantity_digits", 3},
         {"max_quantity", 5}},
        {{"id", 104}, {"num", 104}, {"nm", "Баница със сирене"}, {"price1", 2.40}},
        {{"id", 105}, {"num", 105}, {"nm", "Боза 500 мл"}, {"price1", 1.20}},
        {{"id", 106}, {"num", 106}, {"nm", "Козунак с орехи и стафиди, голям, празничен"}, {"price1", 12.35}},
        {{"id", 107}, {"num", 107}, {"nm", "Айрян 330 мл"}, {"price1", 0.99}, {"price2", 0.79}},
    });
}

} // namespace

void saleShots(Cash& cash, CashApp* app, QWidget& window, const QDir& out,
               const std::function<void(QWidget*, const QDir&, const QString&)>& save) {
    shots::hideNotices(window);
    Db& db = cash.db();
    db.replaceItems(shopItems(), json::array());
    const auto sim = shots::startPrinter(cash);

    auto open = [&](const char* printMode) {
        db.setSetting("print_mode", printMode);
        cash.reload();
        auto* screen = new screens::SaleScreen(cash, {});
        app->push(screen);
        screen->frame()->setFocus();
        return screen;
    };

    // Printing at the end.
    auto* sale = open("end");
    save(&window, out, "sale-empty");
    type("101\n2\n");
    type("102\n+3\n");
    type("103\n.455\n");
    type("104\n\n");
    type("105\n\n");
    send(Qt::Key_Up);
    send(Qt::Key_Up);
    save(&window, out, "sale-lines");
    send(Qt::Key_Escape);
    type("103\n7\n"); // above the maximum
    save(&window, out, "sale-quantity");
    send(Qt::Key_Backspace);
    send(Qt::Key_Backspace);
    send(Qt::Key_Backspace);
    send(Qt::Key_Backspace);
    send(Qt::Key_Backspace);
    type(".35");
    if (sim) {
        send(Qt::Key_Q, QStringLiteral("q"), platform::letterScanCode('Q'));
        type("50\n");
        idle(sale);
        save(&window, out, "sale-change");
    }
    app->close(sale);

    // Line by line.
    if (sim) {
        sale = open("each_row");
        type("106\n\n");
        idle(sale);
        type("107\n+2\n");
        idle(sale);
        type("101\n\n");
        idle(sale);
        type("104\n3\n");
        idle(sale);
        save(&window, out, "sale-each-row");
        send(Qt::Key_Escape);
        send(Qt::Key_Return, QStringLiteral("\r"));
        idle(sale);
        app->close(sale);
    }
    // The printer switched off: the message the cashier reads, wrapped in the status line.
    if (sim) {
        sale = open("end");
        type("106\n\n");
        type("101\n2\n");
        sim->stop();
        send(Qt::Key_Q, QStringLiteral("q"), platform::letterScanCode('Q'));
        type("\n");
        idle(sale, 60); // the device layer's own time limits pass first
        save(&window, out, "sale-printer-away");
        send(Qt::Key_Escape);
        send(Qt::Key_Return, QStringLiteral("\r"));
        app->close(sale);
    }
    db.setSetting("print_mode", "end");
    cash.reload();
}

} // namespace tavrik
