// The item search dialog over a small catalogue, driven with real key events and mouse clicks.

#include "db/db.h"
#include "key_events.h"
#include "screens/item_search_dialog.h"
#include "temp_dir.h"
#include "ui/background.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using nlohmann::json;
using screens::ItemSearchDialog;
using test::press;

// Types and clicks into the search dialog and compares the rows, the selection and the answer it
// hands back. The fixture fills a store with bread items, one blocked, and a long run of
// near-identical wafers, then opens the dialog over a focusable page. Keys go to the window and
// reach whatever has the focus, so the window must be active first. The dialog reports through a
// callback that fills answer, which open() clears so that one test can use several dialogs.
json item(std::int64_t id, std::int64_t num, const std::string& nm, json extra = json::object()) {
    json j = {{"id", id}, {"num", num}, {"nm", nm}, {"price1", 1.2}};
    for (auto& [k, v] : extra.items())
        j[k] = v;
    return j;
}

class ItemSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = Db::open();
        json items = json::array({
            item(1, 1, "Хляб Добруджа"),
            item(2, 12, "Хляб бял", {{"vendor_id", 3}}),
            item(3, 123, "Кифла", {{"vendor_id", 3}}),
            item(4, 5, "Питка-хляб"),
            item(5, 7, "Хляб блокиран", {{"blocked", 1}, {"vendor_id", 3}}),
        });
        // Ids 100 to 144 and numbers 1000 to 1044: 45 wafers, more than the 40 rows the dialog
        // offers, so the limit and the scrolling both come into play.
        for (int i = 0; i < 45; ++i)
            items.push_back(item(100 + i, 1000 + i, "Вафла " + std::to_string(i)));
        // The single supplier has id 3, which ties it to items 2, 3 and 5; the others have none.
        db->replaceItems(items, json::array({{{"id", 3}, {"nm", "Мелница"}}}));

        w.resize(1280, 720);
        page = new QWidget(&w);
        // The page must accept focus, since a test expects it back there once the dialog has
        // closed.
        page->setFocusPolicy(Qt::StrongFocus);
        test::showActive(&w);
        page->setFocus();
    }
    // The search copy is built in the background: it finishes before the store goes.
    void TearDown() override { ui::waitForBackground(); }

    ItemSearchDialog* open(bool deliveryOnly = false) {
        answer.reset();
        dialog =
            ItemSearchDialog::open(page, *db, deliveryOnly, [this](std::optional<Item> v) { answer = v; });
        return dialog;
    }
    // Types text into whatever has the focus, one key event per character.
    void type(const QString& text) {
        // The key code is the upper-case code point, as Qt numbers Latin letters; the typed
        // character itself travels in the event's text.
        for (QChar c : text)
            press(&w, c == ' ' ? int(Qt::Key_Space) : int(c.toUpper().unicode()), QString(c));
    }
    std::vector<std::int64_t> resultIds() const {
        std::vector<std::int64_t> out;
        for (const Item& it : dialog->results())
            out.push_back(it.id);
        return out;
    }
    // Asks the window instead of the dialog pointer, which stays set after the dialog closes.
    bool isOpen() { return !ui::CashDialog::openDialogs(&w).empty(); }

    test::TempDataHome home;
    // Declared before w, so it is destroyed after the window and the widgets in it that were given
    // this store.
    std::unique_ptr<Db> db;
    QWidget w;
    QWidget* page = nullptr;
    ItemSearchDialog* dialog = nullptr;
    // Two levels: the outer one is empty until the callback runs, the inner one is empty when the
    // dialog closed without a choice. Hence the tests check answer first and *answer second.
    std::optional<std::optional<Item>> answer;
};

TEST_F(ItemSearchTest, TypingSearchesAndSelectsTheFirstRowEachTime) {
    auto* d = open();
    EXPECT_EQ(QApplication::focusWidget(), d->field());
    EXPECT_EQ(d->field()->placeholderText(), "Част от името или номер…");
    EXPECT_TRUE(d->results().empty());

    type("х");
    EXPECT_EQ(d->field()->text(), "х");
    // Items 1, 2 and 4; the blocked item 5 also matches but is left out. Two Downs from row 0
    // therefore reach the last row, 2.
    EXPECT_EQ(d->results().size(), 3u);
    press(&w, Qt::Key_Down);
    press(&w, Qt::Key_Down);
    EXPECT_EQ(d->selected(), 2);
    type("л");
    EXPECT_EQ(d->selected(), 0);
    press(&w, Qt::Key_Down);
    type("я");
    EXPECT_EQ(d->selected(), 0);
    type("б");
    // Best matches first; the blocked item is never offered; without a supplier is fine here.
    EXPECT_EQ(resultIds(), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(d->selected(), 0);

    // Backspace edits the text and searches again.
    press(&w, Qt::Key_Backspace);
    EXPECT_EQ(d->field()->text(), "хля");
    EXPECT_EQ(d->selected(), 0);
    EXPECT_EQ(d->results().size(), 3u);
    EXPECT_FALSE(answer);
}

TEST_F(ItemSearchTest, SpacesOnlyGiveNothingAndEnterDoesNothing) {
    auto* d = open();
    type("   ");
    EXPECT_EQ(d->field()->text(), "   ");
    EXPECT_TRUE(d->results().empty());
    press(&w, Qt::Key_Down);
    // The selection reads 0 even with no rows, so Enter has to look at the list as well before it
    // answers.
    EXPECT_EQ(d->selected(), 0);
    press(&w, Qt::Key_Return, "\r");
    press(&w, Qt::Key_Enter, "\r", 0, Qt::KeypadModifier);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(isOpen());
    // Spaces around a query do not matter.
    type("кифла ");
    // The field now holds "   кифла ", because the three spaces typed earlier are still there.
    EXPECT_EQ(resultIds(), std::vector<std::int64_t>{3});
}

TEST_F(ItemSearchTest, ArrowsStayWithinTheListAndScrollIt) {
    auto* d = open();
    type("вафла");
    ASSERT_EQ(d->results().size(), 40u); // at most 40 are offered
    press(&w, Qt::Key_Up);
    EXPECT_EQ(d->selected(), 0);
    // Five presses more than there are rows: the selection has to stop at 39 and not wrap round to
    // 0.
    for (int i = 0; i < 45; ++i)
        press(&w, Qt::Key_Down);
    EXPECT_EQ(d->selected(), 39);
    QApplication::processEvents();
    auto* bar = d->findChild<QScrollArea*>()->verticalScrollBar();
    EXPECT_GT(bar->value(), 0); // the last row was scrolled into view
    EXPECT_EQ(bar->value(), bar->maximum());
    press(&w, Qt::Key_Up);
    EXPECT_EQ(d->selected(), 38);

    // A new result goes back to the top.
    type(" 1");
    EXPECT_EQ(d->selected(), 0);
    EXPECT_EQ(bar->value(), 0);
    press(&w, Qt::Key_Return, "\r");
    ASSERT_TRUE(answer && *answer);
    // The query is now "вафла 1", for which the exact name comes ahead of longer ones such as
    // "Вафла 10".
    EXPECT_EQ((*answer)->nm, "Вафла 1");
}

TEST_F(ItemSearchTest, DeliveryOffersOnlyItemsWithASupplier) {
    open(true);
    type("хляб");
    // Items 1 and 4 have no supplier and item 5 is blocked, which leaves only item 2.
    EXPECT_EQ(resultIds(), std::vector<std::int64_t>{2});
    press(&w, Qt::Key_Escape);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);

    open(false);
    type("12");
    // Item 2 has the number 12, item 3 has 123, and id 112 is the wafer made with i = 12.
    EXPECT_EQ(resultIds(), (std::vector<std::int64_t>{2, 3, 112})); // "Вафла 12": a word starting with 12
}

TEST_F(ItemSearchTest, EnterTakesTheSelectedItemAndEscNothing) {
    open();
    type("хляб");
    press(&w, Qt::Key_Down);
    press(&w, Qt::Key_Enter, "\r", 0, Qt::KeypadModifier);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->id, 2);
    EXPECT_EQ((*answer)->nm, "Хляб бял");
    // Lets the closing finish before the open dialogs and the focus are looked at.
    QApplication::processEvents();
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(QApplication::focusWidget(), page);

    open();
    type("хляб");
    press(&w, Qt::Key_Escape);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    QApplication::processEvents();
    EXPECT_FALSE(isOpen());
}

TEST_F(ItemSearchTest, ClickOnARowTakesItAndOutsideTheCardGoesBack) {
    auto* d = open();
    type("хляб");
    QApplication::processEvents();
    auto* list = d->findChild<QWidget*>("searchResults");
    ASSERT_NE(list, nullptr);
    // The list's minimum height covers exactly its rows, so dividing by the three results gives
    // one row. The clicks below aim at row middles: 2.5 heights down is the third row, item 4, and
    // 3.5 is past the last.
    const int rowHeight = list->minimumHeight() / static_cast<int>(d->results().size());

    // Clicks inside the card but not on a row keep the dialog open.
    QTest::mouseClick(d->field(), Qt::LeftButton);
    QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(40, rowHeight * 3 + rowHeight / 2)); // below the rows
    EXPECT_FALSE(answer);
    EXPECT_TRUE(isOpen());

    QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(40, rowHeight * 2 + rowHeight / 2));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->id, 4);
    QApplication::processEvents();

    d = open();
    type("хляб");
    // A corner of the dialog widget itself, which reaches beyond the card; a click there counts as
    // going back.
    QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

TEST_F(ItemSearchTest, AStoreThatFailsLeavesTheListEmptyAndTheDialogUsable) {
    auto* d = open();
    type("хляб");
    ASSERT_FALSE(d->results().empty());
    db->close(); // every query now fails with "Базата е затворена"
    // The rows of the earlier query must go when the new one fails, or Enter could take an item
    // that no longer answers the text.
    type("а");
    EXPECT_TRUE(d->results().empty());
    press(&w, Qt::Key_Return, "\r");
    EXPECT_FALSE(answer);
    press(&w, Qt::Key_Escape);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

} // namespace
} // namespace tavrik
