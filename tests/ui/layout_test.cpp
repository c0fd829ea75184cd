// The screens at the sizes shops have, from the smallest monitor (1024×768) to a large one (1600×1000),
// with everything the title bar can show (the message alert, unsent documents, an update on offer): the
// title, the cashier and the clock stay whole, item names are never cut, and no message makes a page
// wider than the window.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "screens/doc_editor.h"
#include "screens/doc_lists.h"
#include "screens/enquiry_screens.h"
#include "screens/messages_screen.h"
#include "screens/reversal_screen.h"
#include "screens/sale_screen.h"
#include "screens/service_sums_screen.h"
#include "temp_dir.h"
#include "ui/cash_table.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "ui/widgets.h"
#include "update/update_service.h"
#include "update_server.h"
#include "velm/sync.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using nlohmann::json;

// Builds a logged-in till at each window size and measures the real widgets after layout. SetUp
// fills the store so that the title bar is at its fullest, then opens CashApp at the size under
// test. Most screens go through checkScreen, which pushes one, measures it with checkFits, sets a
// long status message, measures again and closes it. The remaining checks send keys to the window
// and read back item names, scroll positions and selected rows. Measuring is only meaningful once
// pending events have run, as the layout settles there.
class LayoutTest : public ::testing::TestWithParam<QSize> {
protected:
    void SetUp() override {
        auto store = Db::open();
        store->replaceItems(
            json::array({
                {{"id", 1}, {"num", 101}, {"nm", "Хляб „Добруджа“ 400 г"}, {"price1", 1.09}},
                {{"id", 2}, {"num", 102}, {"nm", "Хляб „Добруджа“ 500 г"}, {"price1", 1.29}},
                {{"id", 3},
                 {"num", 103},
                 {"nm", "Козунак с орехи и стафиди, голям, празничен"},
                 {"price1", 12.35}},
                {{"id", 4}, {"num", 104}, {"nm", "Сирене краве, БДС, от Родопите"}, {"price1", 14.9}},
            }),
            json::array({{{"id", 1}, {"nm", "Хлебозавод „Добруджа“ АД, Добрич"}}}));
        store->setSetting("cash_id", "0029");
        store->putMessages(json::array(
            {{{"id", 1}, {"message", "Утре доставката е в 6:30"}, {"createdon", "2026-12-15 07:00:00"}}}));
        for (int i = 0; i < 3; ++i) { // unsent: the synchronisation button counts them
            const auto id = store->openReceipt(Cashier{1, "Мария Петрова"}, {}, 0);
            store->closeReceipt(id, std::nullopt, "", std::to_string(i + 1), "TEST0029");
        }
        // Keeps a plain pointer for the tests, because the store itself moves into Cash on the
        // next line. It is valid only as long as cash is.
        db = store.get();
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop),
                                      std::make_unique<FiscalService>(*db, loop), loop, nullptr);
        cash->reload();
        // Needs cash to exist, and comes before CashApp is built so that the offer is already
        // there when the title bar first appears.
        offerUpdate();
        window.resize(GetParam());
        app = new CashApp(*cash, true, {}, &window);
        app->resize(GetParam());
        test::showActive(&window);
        // Logs the cashier in directly, without keys on the login page.
        app->_login(Cashier{1, "Мария Петрова"});
    }

    // The app works on *cash, so it has to go first. Left to its parent window, it would be
    // deleted only after cash had been reset here.
    void TearDown() override {
        delete app;
        cash.reset();
    }

    // Build 7 on offer, as after the automatic check.
    void offerUpdate() {
        // The manifest's size and checksum are taken from these same 1024 bytes, so the offer and
        // the served installer agree.
        const std::string installer(1024, 'i');
        server.put("/tavrik/setup-7.exe", installer);
        server.put("/tavrik/latest.json", json{{"platforms",
                                                {{"windows",
                                                  {{"build", 7},
                                                   {"url", "setup-7.exe"},
                                                   {"size", installer.size()},
                                                   {"md5", updatesim::md5Hex(installer)}}}}}}
                                              .dump());
        UpdateService::Options o;
        // The running version carries build 5, lower than the 7 in the manifest, so the check
        // finds an update.
        o.productVersion = [] { return "1.0.0+5"; };
        o.diagnostics = [](const std::string&) {};
        cash->setUpdates(std::make_unique<UpdateService>(server.url("/tavrik/latest.json"), loop, o),
                         nullptr);
        // The check completes through the event loop. Waiting in 5 ms steps keeps it running, for
        // at most 2000 rounds or about 10 seconds.
        auto f = cash->updates()->check(true);
        for (int i = 0; i < 2000 && !f.ready(); ++i)
            QTest::qWait(5);
        ASSERT_TRUE(cash->updates()->update());
    }

    // Shows screen and checks what every screen owes the size: the page as wide as the window at most,
    // the title, the cashier and the clock whole and inside the window, with a short message and with a
    // long one.
    void checkScreen(QWidget* screen, const QString& title) {
        // Adds the title to every failure below, since several screens share these checks within
        // one test.
        SCOPED_TRACE(title.toStdString());
        app->push(screen);
        QApplication::processEvents();
        auto* frame = screen->findChild<ui::CashScaffold*>();
        ASSERT_NE(frame, nullptr);
        checkFits(screen, frame, title);
        // After a refused receipt the status line's text made the sale page wider than the window.
        frame->setStatus(
            QStringLiteral(
                "Апаратът не отпечата бона: апаратът отказа командата (код 0x2C), вероятно трябва Z "
                "отчет (меню 4 › Z отчет), после опитай пак; адрес "
                "tcp:192.168.100.200:4999/дълъг/път/без/интервали/до/апарата/на/касата"),
            true);
        QApplication::processEvents();
        checkFits(screen, frame, title);
        auto* status = frame->findChild<ui::MessageLine*>(QStringLiteral("statusText"));
        ASSERT_NE(status, nullptr);
        // Proves that the text was long enough to need wrapping, without which the second
        // checkFits would show nothing new.
        EXPECT_GT(status->linesFor(status->width()).size(), 1) << "the message wraps";
        // The frame and the status line belong to the screen, so nothing may use them after this.
        app->close(screen);
    }

    void checkFits(QWidget* screen, ui::CashScaffold* frame, const QString& title) {
        // A scroll area puts its page inside a viewport, so the page's parent is the viewport and
        // the parent of that is the scroll area.
        auto* holder = dynamic_cast<ui::PageScroll*>(screen->parentWidget()->parentWidget());
        ASSERT_NE(holder, nullptr);
        // A maximum of 0 means there is nothing to scroll to sideways.
        EXPECT_EQ(holder->horizontalScrollBar()->maximum(), 0);
        EXPECT_LE(screen->width(), holder->viewport()->width());
        const QRect inside(QPoint(0, 0), window.size());
        auto* titleLine = frame->findChild<ui::MessageLine*>(QStringLiteral("frameTitle"));
        ASSERT_NE(titleLine, nullptr);
        // The title is displayed in capitals; callers pass it in normal spelling.
        EXPECT_EQ(titleLine->text(), title.toUpper());
        EXPECT_FALSE(titleLine->elided()) << "the screen's title loses its end";
        for (const char* name : {"cashierName", "clock"}) {
            auto* label = frame->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr) << name;
            EXPECT_TRUE(label->isVisibleTo(frame)) << name;
            // Positions are relative to a label's own parent, so they are mapped to the window
            // before comparing. At 1024 pixels the last column is 1023: a label at x = 900 fits
            // with a width of 124 but not with 125.
            const QRect shown(label->mapTo(&window, QPoint(0, 0)), label->size());
            EXPECT_TRUE(inside.contains(shown)) << name << " leaves the window";
            // A label can lie inside the window and still be squeezed by the layout, so its width
            // is also held against what its text asks for.
            EXPECT_GE(label->width(), label->sizeHint().width()) << name << " is cut";
        }
    }

    test::TempDataHome home;
    ui::QtLoop loop;
    updatesim::UpdateServer server;
    Db* db = nullptr;
    std::unique_ptr<Cash> cash;
    QWidget window;
    CashApp* app = nullptr;
};

TEST_P(LayoutTest, TheSaleScreenShowsWholeNames) {
    auto* sale = new screens::SaleScreen(*cash, {});
    app->push(sale);
    // Key events go to the focused widget, so the frame must have the focus before any code is
    // typed.
    sale->frame()->setFocus();
    // A code followed by two Returns enters one line, so four codes must give four lines. Codes
    // 101 and 102 differ only near the end of their names, where a cut would make them look alike.
    for (const char* code : {"101", "102", "103", "104"}) {
        test::typeDigits(&window, code);
        test::press(&window, Qt::Key_Return, "\r");
        test::press(&window, Qt::Key_Return, "\r");
    }
    ASSERT_EQ(sale->lines().size(), 4u);
    QApplication::processEvents();
    // "Хляб „Добруджа“ 400 г" and "… 500 г" were both "Хляб Доб…" at 1024×768.
    EXPECT_TRUE(sale->namesShownWhole());
    app->close(sale);
    // A fresh screen, because checkScreen pushes and closes the one it is given.
    checkScreen(new screens::SaleScreen(*cash, {}), QStringLiteral("Продажба"));
}

TEST_P(LayoutTest, TheDocumentScreensKeepTheirTitlesWhole) {
    const QString today = QString::fromStdString(cash->today());
    // Lets the list screens open and close further screens through the same app that shows them.
    const screens::ScreenStack stack{
        [this](QWidget* s, std::function<void()> closed) { app->push(s, closed); },
        [this](QWidget* s) { app->close(s); }};
    checkScreen(new screens::DeliveriesScreen(*cash, today, stack),
                QStringLiteral("Доставки за ") + QString::fromStdString(bgDate(cash->today())));
    checkScreen(new screens::CursSelectScreen(*cash, today, stack),
                QStringLiteral("Заявки за ") + QString::fromStdString(bgDate(cash->today())));
    checkScreen(new screens::DocScreen(*cash, DocKind::returned, today, 0, std::nullopt, {}),
                QStringLiteral("Върнати количества"));
}

TEST_P(LayoutTest, TheBackOfficeScreensFit) {
    checkScreen(new screens::ReversalScreen(*cash, {}), QStringLiteral("Сторно"));
    checkScreen(new screens::ServiceSumScreen(*cash, {}), QStringLiteral("Служебни суми"));
    checkScreen(new screens::DailySalesScreen(*cash, {}),
                QStringLiteral("Продажби за ") + QString::fromStdString(bgDate(cash->today())));
    checkScreen(new screens::ItemsSoldScreen(*cash, {}),
                QStringLiteral("Продадени — ") + QString::fromStdString(bgDate(cash->today())));
    checkScreen(new screens::MessagesScreen(*cash, {}), QStringLiteral("Съобщения"));
}

// Page Down and Page Up move every page that scrolls (the settings took only Tab and ↓); a list with a
// current row moves it by the rows it shows.
TEST_P(LayoutTest, PageDownAndPageUpMoveEveryScrollingPage) {
    const auto pageDown = [&] { test::press(&window, Qt::Key_PageDown); };
    const auto pageUp = [&] { test::press(&window, Qt::Key_PageUp); };

    app->_settings(); // no settings password
    QApplication::processEvents();
    auto* settings = app->current();
    auto* form = settings->findChild<QScrollArea*>();
    ASSERT_NE(form, nullptr);
    // The form must be taller than its view at both sizes, or Page Down would have nothing to
    // move.
    ASSERT_GT(form->verticalScrollBar()->maximum(), 0);
    settings->findChild<QLineEdit*>()->setFocus(); // a field has the focus, as when typing in it
    pageDown();
    EXPECT_GT(form->verticalScrollBar()->value(), 0);
    pageUp();
    EXPECT_EQ(form->verticalScrollBar()->value(), 0);
    app->close(settings);

    json messages = json::array();
    // Ids start at 2 because SetUp already stored message 1. These 38 are enough to overflow the
    // inbox.
    for (int i = 2; i < 40; ++i)
        messages.push_back(
            {{"id", i}, {"message", "Съобщение " + std::to_string(i)}, {"createdon", "2026-12-15 07:00:00"}});
    db->putMessages(messages);
    auto* inbox = new screens::MessagesScreen(*cash, {});
    app->push(inbox);
    QApplication::processEvents();
    pageDown();
    EXPECT_GT(inbox->scrollPosition(), 0);
    app->close(inbox);

    const screens::ScreenStack stack{
        [this](QWidget* s, std::function<void()> closed) { app->push(s, closed); },
        [this](QWidget* s) { app->close(s); }};
    auto* days =
        new screens::DaySelectScreen(*cash, DocKind::waste, QString::fromStdString(cash->today()), stack);
    app->push(days);
    QApplication::processEvents();
    auto* table = days->table();
    // Read from the table and not fixed, since the number of rows shown depends on the window
    // size. From row 0, a table showing 12 rows must select row 12 after Page Down.
    const int page = table->visibleRows();
    // With a single visible row, a page step could not be told from a plain Down.
    ASSERT_GT(page, 1);
    pageDown();
    EXPECT_EQ(table->selected(), page);
    pageUp();
    EXPECT_EQ(table->selected(), 0);
    app->close(days);

    auto* sale = new screens::SaleScreen(*cash, {});
    app->push(sale);
    sale->frame()->setFocus();
    for (int i = 0; i < 30; ++i) {
        test::typeDigits(&window, "101");
        test::press(&window, Qt::Key_Return, "\r");
        test::press(&window, Qt::Key_Return, "\r");
    }
    QApplication::processEvents();
    // Entering lines can leave the list scrolled down. Two pages up must bring it to the top at
    // both sizes, which gives the Page Down below room to move.
    test::press(&window, Qt::Key_PageUp);
    test::press(&window, Qt::Key_PageUp);
    ASSERT_EQ(sale->linesScrollPosition(), 0);
    pageDown();
    EXPECT_GT(sale->linesScrollPosition(), 0);
    // Here the key scrolls the lines without selecting one, unlike in the table above.
    EXPECT_EQ(sale->selected(), -1);
    app->close(sale);
}

// Two sizes times four tests make eight runs.
INSTANTIATE_TEST_SUITE_P(Sizes, LayoutTest, ::testing::Values(QSize(1024, 768), QSize(1600, 1000)),
                         [](const ::testing::TestParamInfo<QSize>& i) {
                             // Test names may hold only letters, digits and underscores, so the
                             // size is written as "1024x768" with a plain letter x.
                             return std::to_string(i.param.width()) + "x" + std::to_string(i.param.height());
                         });

} // namespace
} // namespace tavrik
