#include "key_events.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"

#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using test::press;
using test::pressDigit;

struct Window {
    QWidget w;
    QWidget* page;
    Window() {
        w.resize(1280, 720);
        page = new QWidget(&w);
        page->setFocusPolicy(Qt::StrongFocus);
        test::showActive(&w);
        page->setFocus();
    }
    ui::CashDialog* topDialog() {
        auto open = ui::CashDialog::openDialogs(&w);
        return open.empty() ? nullptr : open.back();
    }
};

TEST(Dialogs, ChooseDialogTakesOnlyTheDigitsOfItsOptions) {
    Window win;
    std::optional<std::optional<QString>> answer;
    ui::chooseDialog(win.page, "Отчети",
                     {{"1", "X отчет"}, {"2", "Z отчет"}, {"3", "Периодичен"}, {"4", "Контролна лента"}},
                     [&](std::optional<QString> v) { answer = v; });
    ASSERT_NE(win.topDialog(), nullptr);
    pressDigit(&win.w, 7);
    EXPECT_FALSE(answer);
    pressDigit(&win.w, 3);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, QString("3"));
    QApplication::processEvents();
    EXPECT_EQ(win.topDialog(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), win.page); // the focus goes back to the screen

    answer.reset();
    ui::chooseDialog(win.page, "Избор", {{"1", "Едно"}}, [&](std::optional<QString> v) { answer = v; });
    press(&win.w, Qt::Key_Escape);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

TEST(Dialogs, ConfirmAndInfoKeys) {
    Window win;
    std::vector<bool> answers;
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        ui::confirmDialog(win.page, "Въпрос", "Сигурен ли си?", [&](bool v) { answers.push_back(v); });
        press(&win.w, Qt::Key_Space, " "); // ignored
        press(&win.w, key, key == Qt::Key_Escape ? QString() : QString("\r"));
    }
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));

    int closed = 0;
    auto* info = ui::infoDialog(
        win.page, "Грешка", "Няма хартия", [&] { ++closed; }, true);
    EXPECT_EQ(info->title(), "Грешка");
    press(&win.w, Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
}

TEST(Dialogs, KeysNeverReachTheScreenUnderneath) {
    Window win;
    test::KeyCounter counter;
    win.page->installEventFilter(&counter);
    ui::confirmDialog(win.page, "Въпрос", "Текст", [](bool) {});
    pressDigit(&win.w, 5);
    press(&win.w, Qt::Key_F5);
    press(&win.w, Qt::Key_Tab); // the focus stays with the dialog
    pressDigit(&win.w, 5);
    EXPECT_EQ(counter.keys, 0);
    press(&win.w, Qt::Key_Escape);
    pressDigit(&win.w, 5);
    EXPECT_EQ(counter.keys, 1);
}

// A screen that paints itself in one colour and counts how often it was painted.
struct PaintedPage : QWidget {
    QColor colour = Qt::darkGreen;
    int paints = 0;
    explicit PaintedPage(QWidget* parent)
        : QWidget(parent) {}
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter(this).fillRect(rect(), colour);
    }
};

// The colour a pixel of `under` shows beneath an open dialog.
QRgb dimmed(const QColor& under) {
    QImage one(1, 1, QImage::Format_ARGB32_Premultiplied);
    one.fill(under);
    QPainter(&one).fillRect(0, 0, 1, 1, QColor(0, 0, 0, 120));
    return one.pixel(0, 0);
}

TEST(Dialogs, TheScreenUnderneathIsShownDimmedAsItStoodAndNotPaintedAgain) {
    QWidget w;
    w.resize(1280, 720);
    auto* page = new PaintedPage(&w);
    page->setGeometry(w.rect());
    test::showActive(&w);
    QApplication::processEvents();
    const auto pixel = [&] { return w.grab().toImage().pixel(20, 20); };

    // A change the window has not painted yet when the dialog opens is in what the dialog shows.
    page->colour = Qt::darkBlue;
    page->update();
    ui::confirmDialog(page, "Въпрос", "Текст", [](bool) {});
    QApplication::processEvents();
    EXPECT_EQ(pixel(), dimmed(Qt::darkBlue));

    // While the dialog is open, neither its own frames nor a repaint asked for underneath paint the
    // screen again.
    const int paints = page->paints;
    page->update();
    QApplication::processEvents();
    press(&w, Qt::Key_Space, " ");
    QApplication::processEvents();
    EXPECT_EQ(page->paints, paints);

    // A window that changes its size lays its screen out again: shown as it changes from then on.
    w.resize(1024, 768);
    page->setGeometry(w.rect());
    page->colour = Qt::darkRed;
    QApplication::processEvents();
    EXPECT_EQ(pixel(), dimmed(Qt::darkRed));
    EXPECT_GT(page->paints, paints);

    press(&w, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(ui::CashDialog::openDialogs(&w).empty());
    EXPECT_EQ(pixel(), QColor(Qt::darkRed).rgba());
}

TEST(CashTable, RevealRule) {
    struct Case {
        int index, offset, visible, maxOffset;
        std::optional<int> expected;
    } cases[] = {
        {10, 0, 200, 1000, 306},          // below the view: its bottom at the view's bottom
        {2, 200, 200, 1000, 92},          // above the view: its top at the view's top
        {4, 92, 200, 1000, std::nullopt}, // already visible
        {-1, 0, 200, 1000, std::nullopt}, {20, 0, 200, 300, 300}, // clamped to the largest offset
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::CashTable::revealOffset(c.index, c.offset, c.visible, c.maxOffset), c.expected)
            << c.index;
}

TEST(CashTable, SelectingARowScrollsItIntoView) {
    QWidget w;
    auto* table =
        new ui::CashTable({{"№", 80.0, false}, {"Артикул", std::nullopt}, {"Сума", 120.0, true}}, &w);
    auto* l = new QVBoxLayout(&w);
    l->addWidget(table);
    w.resize(600, 320);
    w.show();
    std::vector<QStringList> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back({QString::number(i), "Хляб"}); // two texts in three columns
    table->setRows(rows);
    QApplication::processEvents();
    table->setSelected(30);
    QApplication::processEvents();
    const int offset = table->controller()->value();
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, 30 * ui::CashTable::kRowHeight);
    table->setSelected(0);
    EXPECT_EQ(table->controller()->value(), 0);
    const auto geo = table->columnGeometry(600);
    EXPECT_EQ(geo[1].first, 80);
    EXPECT_EQ(geo[1].second, 400);
}

} // namespace
} // namespace tavrik
