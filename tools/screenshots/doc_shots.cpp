// The stock document screens with a bakery's day behind them: deliveries of two suppliers, the day's
// requests run by run (one withdrawn, some sent), and the editor of every kind with lines and an entry.

#include "doc_shots.h"

#include "shot_keys.h"

#include "app.h"
#include "cash.h"
#include "screens/doc_editor.h"
#include "screens/doc_lists.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QKeyEvent>

namespace tavrik {
namespace {

using shots::send;
using shots::settle;
using shots::type;

using nlohmann::json;

// Fills the store with a bakery's items and today's documents, then pictures the list screens and
// an editor for each kind of document. The data has to be written before the screens open, because
// the lists are there to show it. Screens are pushed on the CashApp, given a few keys, saved and
// closed one after another, so each starts over the same page. What is written stays in the store:
// renderAll runs backofficeShots next, and that looks up its request lines in this item list.
json bakeryItems() {
    return json::array({
        {{"id", 101}, {"num", 101}, {"nm", "Хляб Добруджа 650 г"}, {"price1", 1.45}, {"vendor_id", 1}},
        {{"id", 102}, {"num", 102}, {"nm", "Хляб ръжен 500 г"}, {"price1", 1.89}, {"vendor_id", 1}},
        {{"id", 103}, {"num", 103}, {"nm", "Питка с маслини и сусам"}, {"price1", 2.40}, {"vendor_id", 1}},
        {{"id", 104}, {"num", 104}, {"nm", "Козунак с орехи 400 г"}, {"price1", 6.90}, {"vendor_id", 1}},
        {{"id", 105}, {"num", 105}, {"nm", "Кифла с мармалад"}, {"price1", 0.85}, {"vendor_id", 1}},
        {{"id", 106}, {"num", 106}, {"nm", "Баничка със сирене"}, {"price1", 1.60}, {"vendor_id", 1}},
        {{"id", 201},
         {"num", 201},
         {"nm", "Сирене краве, насипно"},
         {"price1", 12.80},
         {"quantity_digits", 3},
         {"vendor_id", 2}},
        {{"id", 202}, {"num", 202}, {"nm", "Кисело мляко 3,6% 400 г"}, {"price1", 1.29}, {"vendor_id", 2}},
        {{"id", 203},
         {"num", 203},
         {"nm", "Кашкавал Витоша, насипно"},
         {"price1", 18.50},
         {"quantity_digits", 3},
         {"vendor_id", 2}},
        {{"id", 301}, {"num", 301}, {"nm", "Минерална вода 1,5 л"}, {"price1", 0.95}},
    });
}

// The code must belong to an item already stored, because the found item is dereferenced
// unchecked. In this list num equals id, so "201" gives the cheese with id 201.
DocLine docLine(Db& db, const char* code, double qty) {
    return DocLine::fromItem(*db.findItem(code), qty);
}

} // namespace

void docShots(Cash& cash, CashApp* app, QWidget& window, const QDir& out,
              const std::function<void(QWidget*, const QDir&, const QString&)>& save) {
    Db& db = cash.db();
    // Replaces the items left by saleShots and must come before the first docLine. The two
    // suppliers' ids are what vendor_id refers to; item 301 has none.
    db.replaceItems(bakeryItems(), json::array({{{"id", 1}, {"nm", "Хлебозавод Добруджа"}},
                                                {{"id", 2}, {"nm", "Млечни продукти Родопа"}}}));
    const std::string today = cash.today();
    // Falls back on 1, the id of the one cashier in demoStore, when nobody is logged in.
    const std::int64_t maria = cash.cashier ? cash.cashier->id : 1;

    // The id is kept to open this same delivery in an editor later. The last argument is the
    // supplier, here 1, to whom items 101, 102 and 105 belong; the documents without a supplier
    // pass 0.
    const auto first = db.saveDoc(DocKind::delivery, today, maria,
                                  {docLine(db, "101", 40), docLine(db, "102", 24), docLine(db, "105", 60)},
                                  cash.cashId, std::nullopt, 1);
    // Marking one delivery and leaving the next unmarked gives the list both a sent and an unsent
    // one.
    db.markSent(Table::docs, first);
    db.saveDoc(DocKind::delivery, today, maria, {docLine(db, "201", 8.45), docLine(db, "202", 36)},
               cash.cashId, std::nullopt, 2);
    const auto run1 = db.saveRequest(
        today, 1, maria, {docLine(db, "101", 50), docLine(db, "103", 12), docLine(db, "106", 30)});
    // Run 1 is sent while run 2 still waits, so the run list has both states to show.
    db.markSent(Table::requests, run1);
    db.saveRequest(today, 2, maria, {docLine(db, "102", 20), docLine(db, "104", 6)});
    // A request with no lines stands for the withdrawn run.
    db.saveRequest(today, 3, maria, {});
    db.saveDoc(DocKind::waste, today, maria, {docLine(db, "103", 3), docLine(db, "106", 5)}, cash.cashId,
               std::nullopt, 0);
    // Items 201 and 203 are sold loose with three quantity digits, hence 3.215 and 1.870 beside
    // the whole numbers.
    db.saveDoc(DocKind::revision, today, maria,
               {docLine(db, "101", 14), docLine(db, "201", 3.215), docLine(db, "203", 1.870),
                docLine(db, "301", 48)},
               cash.cashId, std::nullopt, 0);

    // Lets the list screens open and close further screens through the same CashApp. The lambdas
    // copy the pointer, so the app has to outlive the screens that hold them.
    const screens::ScreenStack stack{
        [app](QWidget* s, std::function<void()> closed) { app->push(s, closed); },
        [app](QWidget* s) { app->close(s); }};
    const QString day = QString::fromStdString(today);

    auto* requestDays = new screens::DaySelectScreen(cash, DocKind::request, day, stack);
    app->push(requestDays);
    save(&window, out, "docs-days-request");
    app->close(requestDays);

    auto* revisionDays = new screens::DaySelectScreen(cash, DocKind::revision, day, stack);
    app->push(revisionDays);
    save(&window, out, "docs-days-revision");
    app->close(revisionDays);

    auto* runs = new screens::CursSelectScreen(cash, day, stack);
    app->push(runs);
    // Moves on from the row the list opens with before the picture is taken.
    send(Qt::Key_Down);
    save(&window, out, "docs-runs");
    app->close(runs);

    auto* deliveries = new screens::DeliveriesScreen(cash, day, stack);
    app->push(deliveries);
    send(Qt::Key_Down);
    save(&window, out, "docs-deliveries");
    app->close(deliveries);

    // One editor picture. The keys decide how far the entry has got: "106\n" picks an item and
    // stops at its quantity, "105\n24" also leaves 24 typed but not entered, and "10" is an item
    // number not yet confirmed.
    struct Shot {
        DocKind kind;
        // Set for requests, the one kind here that belongs to a delivery run; the others pass 0.
        std::int64_t run;
        // Empty opens a new document; the first row passes the saved delivery's id instead.
        std::optional<std::int64_t> id;
        const char* keys; // typed once the editor is open
        const char* name;
    } shots[] = {
        {DocKind::delivery, 0, first, "106\n", "docs-editor-delivery"},
        {DocKind::delivery, 0, std::nullopt, "", "docs-editor-delivery-new"},
        {DocKind::request, 2, std::nullopt, "105\n24", "docs-editor-request"},
        {DocKind::revision, 0, std::nullopt, "203\n1.9", "docs-editor-revision"},
        {DocKind::waste, 0, std::nullopt, "103\n", "docs-editor-waste"},
        {DocKind::returned, 0, std::nullopt, "10", "docs-editor-returned"},
        {DocKind::stay, 0, std::nullopt, "", "docs-editor-stay"},
    };
    for (const Shot& s : shots) {
        auto* editor = new screens::DocScreen(cash, s.kind, day, s.run, s.id, {});
        app->push(editor);
        type(QString::fromUtf8(s.keys));
        save(&window, out, QString::fromUtf8(s.name));
        // Closed before the next one opens, so the following keys can't land in this editor.
        app->close(editor);
    }

    // A quantity above the bound is asked about before it is taken.
    auto* editor = new screens::DocScreen(cash, DocKind::delivery, day, 0, std::nullopt, {});
    app->push(editor);
    // The first line picks item 101, the second enters 99999999 as its quantity. The Enter after
    // it raises the question, which stays open for the picture.
    type("101\n99999999\n");
    save(&window, out, "docs-editor-big-quantity");
    // The question goes before the editor it was asked from is closed.
    for (auto* d : ui::CashDialog::openDialogs(&window))
        d->dismiss();
    app->close(editor);
}

} // namespace tavrik
