// The stock document screens driven with real key events: from the menu through the day, run and
// deliveries lists into the editor, saved to the store, pushed to the head-office simulator and printed
// on fiscal-sim in both protocols.

#include "cash.h"
#include "db/sqlite.h"
#include "docs/slips.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "screens/doc_editor.h"
#include "screens/doc_lists.h"
#include "screens/menu_screen.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"
#include "velm_sim_process.h"

#include <QDate>
#include <QStackedLayout>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using nlohmann::json;
using screens::CursSelectScreen;
using screens::DaySelectScreen;
using screens::DeliveriesScreen;
using screens::DocScreen;
using test::press;
using test::typeDigits;

// Tests depend on how these items differ. Items 1, 2 and 5 come from vendor 7 and item 3 from
// vendor 8, while 4 and 6 have no vendor and so cannot go into a delivery. Items 3 and 4 take
// three quantity decimals, 5 is blocked, and the max_quantity of 5 on item 4 is there to be
// exceeded by a document.
json catalogue() {
    return json::array({
        {{"id", 1}, {"num", 1}, {"nm", "Хляб бял"}, {"price1", 1.2}, {"vendor_id", 7}},
        {{"id", 2}, {"num", 2}, {"nm", "Кифла"}, {"price1", 0.8}, {"vendor_id", 7}},
        {{"id", 3}, {"num", 3}, {"nm", "Сирене"}, {"price1", 12.8}, {"quantity_digits", 3}, {"vendor_id", 8}},
        {{"id", 4},
         {"num", 4},
         {"nm", "Бира наливна"},
         {"price1", 1.5},
         {"quantity_digits", 3},
         {"max_quantity", 5}},
        {{"id", 5}, {"num", 5}, {"nm", "Торта"}, {"price1", 20.0}, {"blocked", 1}, {"vendor_id", 7}},
        {{"id", 6}, {"num", 6}, {"nm", "Вода"}, {"price1", 0.9}, {"barcode", "3800001000011"}},
    });
}

// The ids must match the vendor_id values in catalogue(), and the names are compared with the
// supplier text on the screens and in the deliveries list.
json vendors() {
    return json::array({{{"id", 7}, {"nm", "Хлебозавод Добруджа"}}, {{"id", 8}, {"nm", "Млечни продукти"}}});
}

// The lines a slip puts on paper: the device prints the separator as a full line of dashes.
std::string onPaper(const std::vector<std::string>& lines, int width) {
    // Every line ends in a newline, the last one too, so the result can be searched for as one
    // unbroken block in the simulator's paper.
    std::string out;
    for (const std::string& l : lines)
        out += (l == "---" ? std::string(static_cast<std::size_t>(width), '-') : l) + "\n";
    return out;
}

// The search resumes one position after each match, so overlapping matches would be counted
// separately.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Owns a till, its window and a small screen stack. It does not override SetUp, so a test on the
// bare fixture must call start() itself before anything else; the derived fixtures do it in their
// SetUp.
class DocFixture : public ::testing::Test {
protected:
    // protocol: "" for no device. office: push to the head-office simulator.
    void start(const std::string& protocol = {}, bool office = false) {
        // All settings are written before the till and its services are built on this store, and
        // reload() comes after the catalogue is in place.
        auto store = Db::open();
        store->replaceItems(catalogue(), vendors());
        store->replaceCashiers(json::array(
            {{{"id", 7}, {"user", "maria"}, {"full_name", "Мария Петрова"}, {"section", "1111"}}}));
        store->setSetting("cash_id", "1");
        if (!protocol.empty()) {
            // The simulator has to exist before the settings are written, because its link is only
            // known from the running object.
            sim = std::make_unique<sim::FiscalSim>(
                std::vector<std::string>{"--protocol", protocol, "--time-scale", "0", "--quiet"});
            store->setSettings({{"fiscal_port", sim->linkSpec()}, {"fiscal_protocol", protocol}});
        }
        if (office) {
            velm = std::make_unique<velmsim::SimProcess>();
            store->setSettings({{"server", velm->url()}, {"token", "demo-token"}});
        }
        // Kept as a raw pointer because the next statement moves the store into the till while
        // also handing *db to both services. It must not be used after cash.reset().
        db = store.get();
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop),
                                      std::make_unique<FiscalService>(*db, loop), loop, nullptr);
        cash->reload();
        // The same id and name as the cashier row stored above; the run and delivery lists are
        // expected to show this name.
        cash->cashier = Cashier{7, "Мария Петрова"};
        today = QString::fromStdString(cash->today());
        window.resize(1280, 720);
        stack = new QStackedLayout(&window);
        // The key helpers send to the application's focus widget, so the window has to be shown
        // and active before the first key.
        test::showActive(&window);
    }

    // Waits at most 400 × 5 ms, about two seconds, for printing editors to finish, then dismantles
    // in order: screens, till, simulators.
    void TearDown() override {
        for (int i = 0; i < 400 && anyBusy(); ++i)
            QTest::qWait(5);
        // Every screen goes before the till it shows, those closed but not yet deleted too.
        screens.clear();
        // A closed screen was only taken out of the layout and is still a child of the window, so
        // this finds it even while its deleteLater() is pending. The stack's own list is cleared
        // first, as its pointers dangle after this loop.
        for (QWidget* w : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            delete w;
        // The till goes before the simulators, since the services handed to it were configured to
        // talk to them.
        cash.reset();
        sim.reset();
        velm.reset();
    }

    // Only screens still on the stack are examined; the cast gives null for menus and lists, which
    // are skipped.
    bool anyBusy() {
        for (QWidget* w : screens)
            if (auto* d = qobject_cast<DocScreen*>(w); d != nullptr && d->busy()) return true;
        return false;
    }

    // The screens' stack, as the application keeps it.
    screens::ScreenStack screenStack() {
        // Push: the screen is recorded before it is shown and focused. The handler is stored even
        // when empty, and close tests it before calling.
        return {[this](QWidget* s, std::function<void()> closed) {
                    screens.push_back(s);
                    closedHandlers[s] = std::move(closed);
                    stack->addWidget(s);
                    stack->setCurrentWidget(s);
                    s->setFocus();
                },
                [this](QWidget* s) {
                    // Close: a screen no longer on the stack is ignored, so a second close is
                    // harmless and does not call the handler again.
                    auto it = std::find(screens.begin(), screens.end(), s);
                    if (it == screens.end()) return;
                    screens.erase(it);
                    // The handler is moved out and its entry erased now, but it runs last, when
                    // the screen below is already current and focused. It may therefore open or
                    // close screens itself.
                    auto closed = std::move(closedHandlers[s]);
                    closedHandlers.erase(s);
                    stack->removeWidget(s);
                    // Deletion is deferred because a screen can ask to be closed from inside its
                    // own key handler, which still has to return through the object.
                    s->deleteLater();
                    if (!screens.empty()) {
                        stack->setCurrentWidget(screens.back());
                        screens.back()->setFocus();
                    }
                    if (closed) closed();
                }};
    }

    screens::MenuScreen* openMenu() {
        auto s = screenStack();
        auto* menu = new screens::MenuScreen(
            *cash, [] {}, [] {}, s.push, s.close);
        s.push(menu, {});
        return menu;
    }

    // The close callback needs the editor's own pointer, so it is set after construction. The
    // QPointer turns null when the editor is deleted, which keeps a late callback from passing on
    // a dangling pointer. Run 0 stands for documents without a run; requests pass a real one.
    DocScreen* openEditor(DocKind kind, const QString& day, std::int64_t run = 0,
                          std::optional<std::int64_t> id = std::nullopt) {
        auto s = screenStack();
        auto* editor = new DocScreen(*cash, kind, day, run, id, {});
        QPointer<DocScreen> self(editor);
        editor->setOnClose([s, self] {
            if (self) s.close(self);
        });
        s.push(editor, {});
        return editor;
    }

    // Pending events are handled first so that the stack has settled. Null means either an empty
    // stack or a top screen of another type, which is how tests check that an editor has closed.
    template <class T> T* top() {
        QApplication::processEvents();
        return screens.empty() ? nullptr : qobject_cast<T*>(screens.back());
    }
    // The last dialog in the list of open ones, or null when none is open; tests use the null to
    // prove that no question was asked.
    ui::CashDialog* dialog() {
        const auto open = ui::CashDialog::openDialogs(&window);
        return open.empty() ? nullptr : open.back();
    }

    // The target is looked up for each key, because the previous one may have moved the focus to
    // another screen or a dialog. The window is the fallback when nothing has focus.
    void key(int k, const QString& text = {}) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        press(target, k, text);
        QApplication::processEvents();
    }
    // Expects a capital Latin letter: 'V' is 21 after 'A', giving Qt::Key_V, and the event's text
    // is the lower-case "v". sendEvent() delivers synchronously, so the event can live on the
    // stack.
    void letter(char l) {
        QKeyEvent down = test::physicalLetter(l, Qt::Key_A + (l - 'A'), QString(QChar(l).toLower()));
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QApplication::sendEvent(target, &down);
        QApplication::processEvents();
    }
    void enter() { key(Qt::Key_Return, QStringLiteral("\r")); }
    void esc() { key(Qt::Key_Escape); }
    // Accepts digits and a point only. Focus is read again for every character, and unlike key()
    // there is no fallback to the window, so something must have focus.
    void type(const QString& text) {
        for (QChar c : text) {
            if (c == u'.')
                key(Qt::Key_Period, QStringLiteral("."));
            else
                typeDigits(QApplication::focusWidget(), QString(c));
        }
    }
    // A code, Enter, a quantity, Enter.
    void line(const QString& code, const QString& qty = {}) {
        // When the code is refused, the second Enter arrives with the entry still at the code.
        // Tests such as line("5") therefore also check that this empty Enter does not wipe the
        // error message.
        type(code);
        enter();
        type(qty);
        enter();
    }
    // The waiting runs the event loop, which lets background work and its callbacks proceed. The
    // condition is evaluated once more for the result, so it must give the same answer when called
    // again after succeeding.
    bool waitFor(const std::function<bool()>& done, int ms = 20000) {
        for (int waited = 0; waited < ms && !done(); waited += 10)
            QTest::qWait(10);
        return done();
    }
    // Gives "1×2.00 3×1.50", in the order of the vector passed in, so a comparison checks the
    // order of lines as well as their content.
    static std::string linesText(const std::vector<DocLine>& lines) {
        std::string out;
        for (const DocLine& l : lines)
            out += (out.empty() ? "" : " ") + std::to_string(l.num) + "×" + money(l.qty);
        return out;
    }

    // Members are destroyed in reverse order. The loop is declared before the till because the
    // till and both services were given references to it.
    test::TempDataHome home;
    ui::QtLoop loop;
    std::unique_ptr<sim::FiscalSim> sim;
    std::unique_ptr<velmsim::SimProcess> velm;
    Db* db = nullptr;
    std::unique_ptr<Cash> cash;
    QString today;
    QWidget window;
    QStackedLayout* stack = nullptr;
    // Bottom to top: the last element is the screen on show. The pointers do not own; the widgets
    // belong to the window once they are added to its layout.
    std::vector<QWidget*> screens;
    std::map<QWidget*, std::function<void()>> closedHandlers;
};

class DocScreensTest : public DocFixture {
protected:
    void SetUp() override { start(); }
};

TEST_F(DocScreensTest, TheDayListsOfferTheirDaysNewestFirst) {
    // firstOffset is how many days after today the list starts. Requests start 6 days ahead, so
    // today sits at row 6 and the 38 rows run from 07.03.2028 back to 30.01.2028; the others start
    // today at row 0.
    struct Case {
        DocKind kind;
        std::size_t rows;
        int current;
        int firstOffset;
    } cases[] = {{DocKind::request, 38, 6, 6},
                 {DocKind::revision, 4, 0, 0},
                 {DocKind::waste, 32, 0, 0},
                 {DocKind::delivery, 32, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(title(c.kind)));
        // On the 1st of March the list runs on into February without a gap.
        DaySelectScreen list(*cash, c.kind, "2028-03-01", screenStack());
        // The count is asserted, not just expected, because the loop below indexes by it.
        ASSERT_EQ(list.days().size(), c.rows);
        EXPECT_EQ(list.current(), c.current);
        EXPECT_EQ(list.table()->selected(), c.current);
        const QDate first = QDate(2028, 3, 1).addDays(c.firstOffset);
        for (std::size_t i = 0; i < c.rows; ++i)
            ASSERT_EQ(list.days()[i], first.addDays(-static_cast<int>(i)).toString(Qt::ISODate));
        EXPECT_EQ(list.table()->rows()[static_cast<std::size_t>(c.current)],
                  (QStringList{"01.03.2028", "сряда  · днес"}));
    }
    // 2028 is a leap year, so the row after 1 March must be 29 February. With 32 rows the last is
    // 31 days back: 30 January.
    DaySelectScreen list(*cash, DocKind::waste, "2028-03-01", screenStack());
    EXPECT_EQ(list.table()->rows()[1], (QStringList{"29.02.2028", "вторник"}));
    EXPECT_EQ(list.days().back(), "2028-01-30");
}

TEST_F(DocScreensTest, AWasteDocumentIsEnteredSavedReopenedAndLeft) {
    auto* menu = openMenu();
    ASSERT_TRUE(menu->run("8"));
    auto* days = top<DaySelectScreen>();
    ASSERT_NE(days, nullptr);
    EXPECT_EQ(days->frame()->status(), "");
    // Today is the row already selected, so Enter alone opens its document.
    enter();
    auto* editor = top<DocScreen>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->heading(), "Нова: брак за " + QString::fromStdString(bgDate(today.toStdString())));
    EXPECT_EQ(editor->entryTexts()[1], "Въведи номер на артикул и Enter (F2 — търсене)");

    line("3", ".5"); // a weighed item
    line("1", "2");
    line("4", "7"); // a sale's greatest quantity does not limit a document
    type("3");
    enter();
    EXPECT_EQ(editor->message(), "Вече има 0.500 — новото количество го заменя");
    EXPECT_FALSE(editor->messageIsError());
    type("1.5");
    enter(); // replaces the line, moved to the end
    // Item 3 was entered first with 0.5; entering it again removed that line and appended the new
    // one, so it now stands last.
    EXPECT_EQ(linesText(editor->lines()), "1×2.00 4×7.00 3×1.50");
    line("5");
    EXPECT_EQ(editor->message(), "Торта е блокиран");
    EXPECT_TRUE(editor->messageIsError());
    line("99");
    EXPECT_EQ(editor->message(), "Няма артикул с код 99");
    type("1");
    enter();
    type("0");
    enter();
    EXPECT_EQ(editor->message(), "Количеството не може да бъде 0");
    esc(); // back to the code, nothing else
    EXPECT_EQ(editor->mode(), DocScreen::Mode::code);
    // The lines are 1, 4 and 3, and two Ups must land on item 4 for the deletion below to name it.
    key(Qt::Key_Up);
    key(Qt::Key_Up); // the middle line
    letter('V');
    EXPECT_EQ(editor->message(), "Изтрит ред: Бира наливна");
    // 2.00 + 1.50 remain. The next V, pressed without moving, removes item 3 and leaves 2.00, so
    // the selection must stay on a valid line after a deletion.
    EXPECT_EQ(editor->totalText(), "Всичко: 3.50   ·   2 реда");
    letter('V');
    EXPECT_EQ(editor->totalText(), "Всичко: 2.00   ·   1 ред");
    line("3", "1.5");
    letter('P'); // no device: nothing is saved
    EXPECT_EQ(editor->message(), "Няма зададен фискален апарат — не може да се печата");
    // The missing device is noticed before the save, so P leaves no document behind in the store.
    EXPECT_FALSE(db->docIdFor(DocKind::waste, today.toStdString()));

    // Esc with changes asks; "Не" stays.
    esc();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->title(), "Излизане без запис?");
    // This Esc goes to the dialog, which has the focus, and answers "Не"; the editor underneath
    // stays open with its lines.
    esc();
    EXPECT_EQ(top<DocScreen>(), editor);
    // Q with a pending entry adds it, saves and closes.
    type("6");
    enter();
    type("3");
    letter('Q');
    EXPECT_EQ(top<DaySelectScreen>(), days);
    const auto id = db->docIdFor(DocKind::waste, today.toStdString());
    ASSERT_TRUE(id);
    EXPECT_EQ(linesText(db->docLines(*id)), "1×2.00 3×1.50 6×3.00");
    EXPECT_EQ(toTextOr(field(*db->doc(*id), "num")), "100000");
    // The latest entry in the event log must give the number of lines saved.
    EXPECT_NE(toTextOr(field(db->events().back(), "text")).find(": 3 реда"), std::string::npos);

    // Reopened with its lines; leaving without changes asks nothing.
    enter();
    editor = top<DocScreen>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->heading().left(10), "Редакция: ");
    EXPECT_EQ(editor->numberText(), "Номер 100000");
    EXPECT_EQ(linesText(editor->lines()), "1×2.00 3×1.50 6×3.00");
    // A refused print must not count as a change, otherwise the Esc that follows would open the
    // question about leaving without saving.
    letter('P'); // still no device
    esc();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(top<DaySelectScreen>(), days);
    esc();
    EXPECT_EQ(top<screens::MenuScreen>(), menu);
}

// "2,5" in every layout is two and a half in a document too (in BDS it used to save 2 and close the
// editor); Q saves once no quantity digits are pending.
TEST_F(DocScreensTest, TheCommaOfEveryLayoutIsTheDecimalPointAndQSaves) {
    int daysBack = 0;
    for (const test::Layout& layout : test::kLayouts) {
        // Names the layout in any failure message, as the same checks run once for each layout.
        SCOPED_TRACE(layout.name);
        // A day of its own for each layout's document.
        const QString day = QDate::fromString(today, Qt::ISODate).addDays(-daysBack++).toString(Qt::ISODate);
        auto* editor = openEditor(DocKind::waste, day);
        type("3");
        enter();
        type("2");
        // The key is sent as the layout produces it, yet the input must read "2.5" with a point
        // whatever character the layout gives.
        press(QApplication::focusWidget(), layout.comma);
        type("5");
        EXPECT_EQ(editor->quantityInput(), "2.5");
        enter();
        ASSERT_EQ(linesText(editor->lines()), "3×2.50");
        EXPECT_TRUE(top<DocScreen>() == editor);
        // Q with an item chosen and nothing typed adds 1, saves and closes.
        type("1");
        enter();
        press(QApplication::focusWidget(), layout.q);
        QApplication::processEvents();
        EXPECT_EQ(top<DocScreen>(), nullptr);
        const auto id = db->docIdFor(DocKind::waste, day.toStdString());
        ASSERT_TRUE(id);
        // Item 3 was entered before item 1, but lines read back from the store come in item order,
        // unlike the editor's, which keep the order of entry.
        EXPECT_EQ(linesText(db->docLines(*id)), "1×1.00 3×2.50");
    }
}

// A quantity above the bound (the setting "doc_quantity_limit", 1000 unless set) is confirmed first:
// 99 999 999 loaves used to be saved without a word.
TEST_F(DocScreensTest, AQuantityAboveTheBoundIsConfirmedFirst) {
    auto* editor = openEditor(DocKind::delivery, today);
    type("1");
    enter();
    type("99999999");
    enter();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->title(), "Голямо количество");
    esc(); // "Поправи": nothing added, the quantity stays to correct
    EXPECT_TRUE(editor->lines().empty());
    EXPECT_EQ(editor->mode(), DocScreen::Mode::quantity);
    EXPECT_EQ(editor->quantityInput(), "99999999");
    // Five of the eight digits go, leaving 999, just under the default bound of 1000.
    for (int i = 0; i < 5; ++i)
        key(Qt::Key_Backspace);
    enter(); // 999: no question
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(linesText(editor->lines()), "1×999.00");
    // Confirmed, it is taken; Q with a pending quantity above the bound saves once it is confirmed.
    type("2");
    enter();
    type("1500");
    // Q has to take the pending 1500 first, which opens the question. The Enter after it goes to
    // the dialog, and one confirmation then covers the line, the save and the closing.
    letter('Q');
    ASSERT_NE(dialog(), nullptr);
    enter();
    EXPECT_EQ(top<DocScreen>(), nullptr);
    const auto saved = db->docsFor(today.toStdString());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(linesText(db->docLines(toInt(field(saved[0], "id")))), "1×999.00 2×1500.00");

    // The bound is a setting; 0 asks nothing.
    db->setSetting("doc_quantity_limit", "0");
    // The limit is changed before this editor is opened, and the same 99999999 that was questioned
    // above now goes straight in.
    editor = openEditor(DocKind::waste, today);
    line("1", "99999999");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(linesText(editor->lines()), "1×99999999.00");
}

TEST_F(DocScreensTest, EmptyDocumentsAndKeysThatDoNothing) {
    // Q on an empty waste document saves it and closes.
    openEditor(DocKind::waste, today);
    letter('Q');
    // The editor was the only screen, so closing it empties the stack.
    EXPECT_TRUE(screens.empty());
    EXPECT_TRUE(db->docIdFor(DocKind::waste, today.toStdString()));

    // P on a revision does nothing; the chips offer no print.
    auto* revision = openEditor(DocKind::revision, today);
    line("1", "4");
    letter('P');
    EXPECT_EQ(revision->message(), "");
    EXPECT_FALSE(db->docIdFor(DocKind::revision, today.toStdString()));

    // A new, empty delivery is not saved.
    auto* delivery = openEditor(DocKind::delivery, today);
    letter('Q');
    EXPECT_EQ(delivery->message(), "Няма въведени артикули");
    EXPECT_EQ(top<DocScreen>(), delivery);
    // The waste document saved above is for the same day, so this also shows that docsFor() does
    // not return waste documents.
    EXPECT_TRUE(db->docsFor(today.toStdString()).empty());
}

TEST_F(DocScreensTest, ADeliveryKeepsToOneSupplier) {
    auto* editor = openEditor(DocKind::delivery, today);
    EXPECT_EQ(editor->supplierText(), "Доставчик: — (от първия артикул)");
    // Item 6 exists but has no vendor, so a delivery refuses it and the supplier stays open.
    line("6");
    EXPECT_EQ(editor->message(), "Няма артикул с код 6, който да се доставя от доставчик");
    line("3", "2.5");
    EXPECT_EQ(editor->supplierText(), "Доставчик: Млечни продукти");
    type("1");
    enter();
    EXPECT_EQ(editor->message(), "Не може в една доставка артикули от различни доставчици (Млечни продукти)");
    EXPECT_EQ(editor->codeInput(), "");
    // Removing the only line frees the supplier again, so items of vendor 7 can follow where
    // vendor 8 was fixed a moment ago.
    letter('V');
    EXPECT_EQ(editor->supplierText(), "Доставчик: — (от първия артикул)");
    line("1", "20");
    line("2", "30");
    EXPECT_EQ(editor->supplierId(), 7);
    letter('Q');
    const Rows docs = db->docsFor(today.toStdString());
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(toInt(field(docs[0], "vendor_id")), 7);
    EXPECT_EQ(linesText(db->docLines(toInt(field(docs[0], "id")))), "1×20.00 2×30.00");
}

TEST_F(DocScreensTest, AFailedSaveKeepsEveryLineAndQTriesAgain) {
    auto* editor = openEditor(DocKind::stay, today);
    line("1", "2");
    line("3", ".25");
    {
        // A second connection to the same database file plants a trigger that aborts each insert
        // into docs, so the till's own save fails inside SQLite. The block closes the connection
        // before the save is tried.
        Connection other(db->path());
        other.exec(
            "CREATE TRIGGER no_docs BEFORE INSERT ON docs BEGIN SELECT RAISE(ABORT, 'дискът е пълен'); END");
    }
    type("2");
    enter();
    letter('Q'); // the pending line is added, then the save fails
    EXPECT_TRUE(editor->messageIsError());
    EXPECT_NE(editor->message().indexOf("дискът е пълен"), -1) << editor->message().toStdString();
    EXPECT_EQ(top<DocScreen>(), editor);
    // The pending item 2 became a line with the default quantity of 1 before the save failed, and
    // it must survive with the rest so that Q can simply be pressed again.
    EXPECT_EQ(linesText(editor->lines()), "1×2.00 3×0.25 2×1.00");
    EXPECT_TRUE(editor->changed());
    EXPECT_FALSE(db->docIdFor(DocKind::stay, today.toStdString()));
    {
        Connection other(db->path());
        other.exec("DROP TRIGGER no_docs");
    }
    letter('Q');
    EXPECT_TRUE(screens.empty());
    const auto id = db->docIdFor(DocKind::stay, today.toStdString());
    ASSERT_TRUE(id);
    // Entered as 1, 3, 2 and read back in item order.
    EXPECT_EQ(linesText(db->docLines(*id)), "1×2.00 2×1.00 3×0.25");
}

TEST_F(DocScreensTest, TheRunListShowsEachRunsRequest) {
    const std::string day = today.toStdString();
    db->saveRequest(day, 2, 7,
                    {DocLine::fromItem(*db->findItem("1"), 12), DocLine::fromItem(*db->findItem("2"), 3.5)});
    // A request saved without lines counts as withdrawn: its row, index 3 for run 4, is shown
    // struck through.
    db->saveRequest(day, 4, 7, {});
    db->markSent(Table::requests, toInt(field(*db->request(day, 2), "id")));
    CursSelectScreen list(*cash, today, screenStack());
    const auto& rows = list.table()->rows();
    ASSERT_EQ(rows.size(), 20u);
    // Run n is at row n − 1. A run without a request has just its number, so the size is asserted
    // before the other columns of run 2 are read. Its quantity is 12 + 3.5 = 15.50.
    EXPECT_EQ(rows[0], QStringList{"1"});
    ASSERT_EQ(rows[1].size(), 5);
    EXPECT_EQ(rows[1][2], "Мария Петрова");
    EXPECT_EQ(rows[1][3], "15.50");
    EXPECT_EQ(rows[1][4], "✓ изпратена");
    EXPECT_EQ(rows[3][4], "✗ чака");
    EXPECT_EQ(list.table()->struck(), std::set<int>{3});
    // This list is a local object outside the fixture's stack, so it is shown and focused by hand
    // to make key() reach it.
    test::showActive(&list);
    list.frame()->setFocus();
    // More presses than the 20 rows need, to show that the selection stops at the last one, index
    // 19.
    for (int i = 0; i < 25; ++i)
        key(Qt::Key_Down);
    EXPECT_EQ(list.current(), 19);
}

TEST_F(DocScreensTest, ARequestIsOpenedFromItsRunAndSavedEmptyIsStruckThrough) {
    auto* menu = openMenu();
    menu->run("3");
    auto* days = top<DaySelectScreen>();
    ASSERT_NE(days, nullptr);
    EXPECT_EQ(days->current(), 6);
    enter();
    auto* runs = top<CursSelectScreen>();
    ASSERT_NE(runs, nullptr);
    // Two steps down from run 1 select run 3, which is row 2 in the checks below.
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    key(Qt::Key_Plus, QStringLiteral("+")); // like Enter
    auto* editor = top<DocScreen>();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->heading().startsWith("Нова: заявка за "));
    EXPECT_TRUE(editor->heading().endsWith(" · курс 3"));
    EXPECT_EQ(editor->numberText(), "");
    line("1", "10");
    letter('Q');
    ASSERT_EQ(top<CursSelectScreen>(), runs);
    EXPECT_EQ(runs->table()->rows()[2][3], "10.00");
    EXPECT_EQ(runs->table()->rows()[2][4], "✗ чака");
    // Emptied and saved: the request is withdrawn, shown struck through.
    enter();
    editor = top<DocScreen>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->numberText(), "Номер 1100000");
    // V removes the only line. Unlike a new delivery, a request may be saved empty: it is marked
    // deleted but keeps its row in the list.
    letter('V');
    letter('Q');
    ASSERT_EQ(top<CursSelectScreen>(), runs);
    EXPECT_EQ(toInt(field(*db->request(today.toStdString(), 3), "deleted")), 1);
    EXPECT_EQ(runs->table()->rows()[2][0], "3");
    EXPECT_EQ(runs->table()->struck(), std::set<int>{2});
}

// A delivery entered on the screen reaches head office with its number and lines; the list marks it sent.
TEST_F(DocFixture, ADeliveryEnteredOnTheScreenReachesHeadOffice) {
    // Uses the bare fixture because it needs the head-office simulator and no printer, a
    // combination the derived fixtures do not start.
    start({}, true);
    auto* menu = openMenu();
    menu->run("2");
    enter();
    auto* list = top<DeliveriesScreen>();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->table()->rows().empty());
    EXPECT_EQ(list->table()->selected(), -1);
    enter(); // nothing to open
    EXPECT_EQ(top<DeliveriesScreen>(), list);
    letter('N');
    auto* editor = top<DocScreen>();
    ASSERT_NE(editor, nullptr);
    line("1", "24");
    line("2", "60");
    // Replaces the 24 entered first, so the list total is 30 + 60 = 90.00 and head office must
    // receive 30, not 54.
    line("1", "30");
    letter('Q');
    ASSERT_EQ(top<DeliveriesScreen>(), list);
    // For 1 March 2028 this would be "1/280301/1".
    const QString number = "1/" + QDate::fromString(today, Qt::ISODate).toString("yyMMdd") + "/1";
    ASSERT_EQ(list->table()->rows().size(), 1u);
    EXPECT_EQ(list->table()->rows()[0][0], number);
    EXPECT_EQ(list->table()->rows()[0][1], "Хлебозавод Добруджа");
    EXPECT_EQ(list->table()->rows()[0][3], "Мария Петрова");
    EXPECT_EQ(list->table()->rows()[0][4], "90.00");

    auto control = velm->control();
    json got;
    // The push runs in the background, so the test polls the simulator and keeps the latest
    // message received for the checks below.
    ASSERT_TRUE(waitFor([&] {
        const json received = control.received("RPC.tavrik.Requests.createStoreInForPo");
        if (received.empty()) return false;
        got = received.back();
        return true;
    })) << "the delivery did not arrive";
    EXPECT_TRUE(got.value("accepted", false)) << got.dump();
    EXPECT_EQ(got["body"]["num"], number.toStdString());
    EXPECT_EQ(got["body"]["for_date"], today.toStdString());
    EXPECT_EQ(got["body"]["items"], (json{{"1", 30.0}, {"2", 60.0}}));

    // The list marks it sent as soon as the background push is through, without being reopened.
    EXPECT_TRUE(waitFor([&] { return list->table()->rows()[0][5] == "✓"; })) << "still \"✗ чака\"";
    EXPECT_TRUE(db->unsentDocs().empty());
    // Reopened from the list, with its supplier and lines.
    enter();
    editor = top<DocScreen>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->supplierText(), "Доставчик: Хлебозавод Добруджа");
    EXPECT_EQ(linesText(editor->lines()), "1×30.00 2×60.00");
}

// Printing on fiscal-sim: the paper shows exactly the laid-out lines, two copies of a waste slip.
class DocPrintTest : public DocFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { start(GetParam()); }
    // Must agree with the line width used when printing, because the expected slips are laid out
    // and their separators drawn with it.
    int width() const { return GetParam() == "mx" ? 42 : 36; }
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after a
    // call still run.
    void idle(DocScreen* s) {
        ASSERT_TRUE(waitFor([&] { return !s->busy(); })) << "the printing did not end";
    }
};

TEST_P(DocPrintTest, AWasteSlipComesOutTwiceAndARequestSlipOnce) {
    auto* waste = openEditor(DocKind::waste, today);
    line("1", "3");
    line("3", "1.255");
    line("2");
    letter('P');
    // Printing is asynchronous: P returns with the editor busy, and the result message may be read
    // only after idle().
    EXPECT_TRUE(waste->busy());
    idle(waste);
    EXPECT_EQ(waste->message(), "Отпечатано");
    EXPECT_FALSE(waste->changed());
    const auto id = db->docIdFor(DocKind::waste, today.toStdString());
    ASSERT_TRUE(id);
    // The expected text comes from the same layout function as the printout, so the whole slip is
    // compared. The search for the item line below makes sure that this text really has content.
    const std::string slip = onPaper(
        wastePrint(DocKind::waste, "100000", today.toStdString(), waste->lines(), "Мария Петрова", width()),
        width());
    EXPECT_NE(slip.find("   3 Сирене"), std::string::npos);
    EXPECT_EQ(occurrences(sim->paper(), slip), 2u) << sim->paper();

    // Empties the paper so that the counts below concern the request slip alone.
    sim->post("/paper/clear");
    // A request priced by head office: a line entered again keeps its unit price.
    DocLine priced = DocLine::fromItem(*db->findItem("1"), 10);
    // Differs on purpose from the catalogue price of 1.20. Entering 12 again must keep 1.25 and
    // give 15.00; the catalogue price would give 14.40.
    priced.price = 1.25;
    db->saveRequest(today.toStdString(), 5, 7, {priced});
    auto* request = openEditor(DocKind::request, today, 5);
    line("2", "40");
    line("1", "12");
    letter('P');
    idle(request);
    EXPECT_EQ(request->message(), "Отпечатано");
    const auto r = db->request(today.toStdString(), 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(request->numberText(), "Номер 1100000");
    const std::string requestSlip =
        onPaper(requestPrint("1100000", 5, db->requestLines(toInt(field(*r, "id"))), width()), width());
    EXPECT_NE(requestSlip.find("(1)Хляб бял\n12 x 1.25"), std::string::npos) << requestSlip;
    EXPECT_NE(requestSlip.find("15.00\n"), std::string::npos) << requestSlip;
    EXPECT_EQ(occurrences(sim->paper(), requestSlip), 1u) << sim->paper();
}

TEST_P(DocPrintTest, AFailedPrintKeepsTheDocumentAndPTriesAgain) {
    auto* editor = openEditor(DocKind::returned, today);
    line("1", "2");
    sim->post("/status", json{{"set", {"paper_out"}}});
    letter('P');
    idle(editor);
    EXPECT_TRUE(editor->messageIsError());
    EXPECT_TRUE(editor->message().startsWith("Печатът не мина: ")) << editor->message().toStdString();
    // The document is saved before it is printed, so a printer out of paper does not lose it.
    EXPECT_TRUE(db->docIdFor(DocKind::returned, today.toStdString()));
    sim->post("/status", json{{"clear", {"paper_out"}}});
    // Anything the failed attempt left on the paper is cleared, so the two headings counted at the
    // end come from the retry alone.
    sim->post("/paper/clear");
    letter('P');
    idle(editor);
    EXPECT_EQ(editor->message(), "Отпечатано");
    EXPECT_EQ(occurrences(sim->paper(), " / " + bgDate(today.toStdString()) + " г."), 2u);
}

// On paper as laid out: a classic printer cut the return heading to "… / 16.12.202" in both signed
// copies, and a weighed 0.755 kg came out as "0.76".
TEST_P(DocPrintTest, AReturnSlipKeepsItsDateAndTheWeighedQuantityOnPaper) {
    auto* editor = openEditor(DocKind::returned, today);
    line("3", "0.755");
    line("1", "12");
    letter('P');
    idle(editor);
    ASSERT_EQ(editor->message(), "Отпечатано");
    const std::string paper = sim->paper();
    // The spaced heading with a six-digit number, the date and " г." takes 40 characters, which
    // fits 42 but not 36; the compact one takes 34. Searching for it together with the newline
    // shows that nothing was cut from its end.
    const std::string heading = (width() == 36 ? "ВРЪЩАНЕ  No " : "В Р Ъ Щ А Н Е  No ") +
                                editor->number().toStdString() + " / " + bgDate(today.toStdString()) + " г.";
    EXPECT_EQ(occurrences(paper, heading + "\n"), 2u) << paper;
    EXPECT_EQ(occurrences(paper, " Сирене"), 2u) << paper;
    // The leading space and the newline pin the whole quantity: three decimals for the weighed
    // item, and none for the 12 pieces below.
    EXPECT_EQ(occurrences(paper, " 0.755\n"), 2u) << paper;
    EXPECT_EQ(occurrences(paper, " 12\n"), 2u) << paper;
}

TEST_P(DocPrintTest, AnEditorClosedWhileItPrintsPrintsOnce) {
    auto* editor = openEditor(DocKind::waste, today);
    line("1", "2");
    letter('P');
    ASSERT_TRUE(editor->busy());
    letter('P'); // ignored while busy
    esc();
    // The editor is deleted directly, past the stack's close, so its pointer must leave the list
    // first or TearDown would look at a dead object.
    screens.clear();
    delete editor;
    // The printout goes on in the service and ends without calling the screen back.
    ASSERT_TRUE(waitFor([&] { return occurrences(sim->paper(), "Б Р А К") == 2; }));
    // Both copies are already out. The extra 200 ms gives a print wrongly queued by the second P
    // time to show up as a third.
    QTest::qWait(200);
    EXPECT_EQ(occurrences(sim->paper(), "Б Р А К"), 2u);
}

// Each value is passed both to the simulator and to the fiscal_protocol setting, so every
// DocPrintTest case runs once per protocol.
INSTANTIATE_TEST_SUITE_P(BothProtocols, DocPrintTest, ::testing::Values("classic", "mx"));

} // namespace
} // namespace tavrik
