// The root pages driven with real key events through the real frame: login, menu, settings gate.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "screens/login_screen.h"
#include "screens/menu_screen.h"
#include "screens/sale_screen.h"
#include "screens/settings_screen.h"
#include "temp_dir.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using nlohmann::json;
using test::press;
using test::typeDigits;

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = Db::open();
        store->replaceItems(json::array({{{"id", 1}, {"num", 1}, {"nm", "Хляб"}, {"price1", 1.2}}}),
                            json::array());
        store->replaceCashiers(
            json::array({{{"id", 7}, {"user", "m"}, {"full_name", "Мария"}, {"section", "7"}},
                         {{"id", 8}, {"user", "i"}, {"full_name", "Иван"}, {"section", "0012345678"}}}));
        store->setSetting("cash_id", "0029");
        Db& db = *store;
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(db, loop),
                                      std::make_unique<FiscalService>(db, loop), loop, nullptr);
        cash->reload();
        window.resize(1280, 720);
        app = new CashApp(*cash, true, {QStringLiteral("Бележка от старта")}, &window);
        app->resize(1280, 720);
        test::showActive(&window);
        app->current()->setFocus();
    }

    screens::LoginScreen* login() { return qobject_cast<screens::LoginScreen*>(app->rootPage()); }
    // Waits for the background login check to come back.
    void waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i)
            QTest::qWait(5);
    }

    test::TempDataHome home;
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
    QWidget window;
    CashApp* app = nullptr;
};

TEST_F(ScreensTest, LoginCodeRules) {
    ASSERT_NE(login(), nullptr);
    typeDigits(&window, "12345678901"); // 11 digits: the first 10 stay
    EXPECT_EQ(login()->code(), "1234567890");
    press(&window, Qt::Key_Backspace);
    EXPECT_EQ(login()->code(), "123456789");

    // A wrong code: "Грешен код", the code cleared, still the login page.
    press(&window, Qt::Key_Return, "\r");
    waitFor([&] { return !login()->error().isEmpty(); });
    EXPECT_EQ(login()->error(), "Грешен код");
    EXPECT_EQ(login()->code(), "");
    EXPECT_EQ(app->page(), CashApp::Page::login);
    // Any key clears the error.
    typeDigits(&window, "0");
    EXPECT_EQ(login()->error(), "");
    press(&window, Qt::Key_Backspace);

    // Leading zeros count: 007 is not the cashier whose code is 7.
    typeDigits(&window, "007");
    press(&window, Qt::Key_Enter, "\r", 0, Qt::KeypadModifier);
    waitFor([&] { return !login()->error().isEmpty(); });
    EXPECT_EQ(login()->error(), "Грешен код");

    typeDigits(&window, "0012345678");
    press(&window, Qt::Key_Return, "\r");
    waitFor([&] { return app->page() == CashApp::Page::menu; });
    ASSERT_EQ(app->page(), CashApp::Page::menu);
    EXPECT_EQ(cash->cashier->fullName, "Иван");
    EXPECT_TRUE(app->notices().isEmpty()); // notices are shown until the first login only
    EXPECT_EQ(app->rootPage()->objectName(), "menu-8");
    EXPECT_EQ(toTextOr(field(cash->db().events().front(), "text")), "Вход: Иван");
}

TEST_F(ScreensTest, LoginInfoLine) {
    cash->db().setSetting("last_sync", "2025-03-07 09:05:03");
    login()->loadInfo();
    EXPECT_EQ(login()->info(), "Каса 0029 · 1 артикул · 2 касиери · синхронизирано 07.03 09:05");
    const auto id = cash->db().openReceipt(Cashier{7, ""}, {}, 0);
    cash->db().closeReceipt(id, std::nullopt, "", "1", "X");
    login()->loadInfo();
    EXPECT_TRUE(login()->info().endsWith(" · 1 неизпратен")) << login()->info().toStdString();
}

TEST_F(ScreensTest, MenuLettersByScanCodeEscLogsOutAndPushedPagesGo) {
    app->_login(Cashier{7, "Мария"});
    auto* menu = qobject_cast<screens::MenuScreen*>(app->rootPage());
    ASSERT_NE(menu, nullptr);
    menu->frame()->setFocus();

    // Q has no entry: not consumed by the menu (the frame passes it on) and nothing changes.
    press(&window, 0x42f, QStringLiteral("я"), platform::letterScanCode('Q'));
    EXPECT_EQ(app->page(), CashApp::Page::menu);

    // A screen pushed above the menu; Esc there is not the menu's, logout pops it.
    auto* pushed = new QWidget;
    app->push(pushed);
    EXPECT_EQ(app->current(), pushed);
    app->_logout();
    EXPECT_EQ(app->page(), CashApp::Page::login);
    EXPECT_EQ(app->current(), app->rootPage());
    EXPECT_FALSE(cash->cashier);

    // Esc on the menu is "0": the cashier is logged out.
    app->_login(Cashier{7, "Мария"});
    static_cast<screens::MenuScreen*>(app->rootPage())->frame()->setFocus();
    press(&window, Qt::Key_Escape);
    EXPECT_EQ(app->page(), CashApp::Page::login);
    EXPECT_EQ(toTextOr(field(cash->db().events().front(), "text")), "Изход: Мария");
}

TEST_F(ScreensTest, MenuKeysAreSwallowedWhileBusy) {
    app->_login(Cashier{7, "Мария"});
    auto* menu = static_cast<screens::MenuScreen*>(app->rootPage());
    menu->frame()->setFocus();
    menu->setBusy(QStringLiteral("Z отчет…"));
    press(&window, Qt::Key_Escape);
    press(&window, Qt::Key_0, "0");
    EXPECT_EQ(app->page(), CashApp::Page::menu);
    menu->setBusy(std::nullopt);
    // Physical S (Cyrillic "с" in the BDS layout) is the reversal entry: handled, the menu stays.
    press(&window, 0x421, QStringLiteral("с"), platform::letterScanCode('S'));
    EXPECT_EQ(app->page(), CashApp::Page::menu);
}

// The menu's badge counts the messages the cashier has not read: read on the messages screen, it is gone
// as soon as the menu shows again, not at the frame's next periodic look.
TEST_F(ScreensTest, TheMenuBadgeIsCurrentWhenTheMessagesScreenCloses) {
    cash->db().putMessages(nlohmann::json::array({{{"id", 1},
                                                   {"message", "Инвентаризация в петък"},
                                                   {"createdon", "2026-12-15 08:00:00"},
                                                   {"user", "Офис"}}}));
    app->_login(Cashier{7, "Мария"});
    auto* menu = static_cast<screens::MenuScreen*>(app->rootPage());
    waitFor([&] { return menu->frame()->unreadCount() == 1; });
    ASSERT_EQ(menu->frame()->unreadCount(), 1);
    menu->frame()->setFocus();
    typeDigits(&window, "9");
    ASSERT_NE(app->current(), app->rootPage());
    press(&window, Qt::Key_Escape);
    waitFor([&] { return app->current() == app->rootPage(); });
    ASSERT_EQ(app->current(), app->rootPage());
    QCoreApplication::processEvents();
    EXPECT_EQ(menu->frame()->unreadCount(), 0);
}

TEST_F(ScreensTest, SettingsGate) {
    std::vector<bool> answers;
    auto gate = [&] {
        screens::settingsGate(app->current(), *cash, [&](bool ok) { answers.push_back(ok); });
    };
    gate(); // no password: open at once, no dialog
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(ui::CashDialog::openDialogs(&window).empty());

    cash->db().setSetting("settings_password", "Тайна 1");
    for (const QString& typed :
         {QStringLiteral("тайна 1"), QStringLiteral("Тайна 1 "), QStringLiteral("Тайна 1")}) {
        gate();
        auto* field = window.findChild<QLineEdit*>("passwordField");
        ASSERT_NE(field, nullptr);
        field->setText(typed);
        press(field, Qt::Key_Return, "\r");
        QApplication::processEvents();
        // A wrong password shows "Грешна парола"; Enter closes it.
        if (auto open = ui::CashDialog::openDialogs(&window); !open.empty()) {
            EXPECT_EQ(open.back()->title(), "Настройки");
            press(&window, Qt::Key_Return, "\r");
        }
    }
    EXPECT_EQ(answers, (std::vector<bool>{true, false, false, true}));
}

TEST_F(ScreensTest, SettingsSaveWithServerChangeAsksAndClears) {
    Db& db = cash->db();
    db.setSettings({{"server", "https://old.example"},
                    {"fiscal_protocol", "classic"},
                    {"fiscal_serial", "DT1"},
                    {"fiscal_fm", "FM1"},
                    {"items_checksum", "abc"},
                    {"cashiers_checksum", "def"}});
    const auto id = db.openReceipt(Cashier{7, ""}, {}, 0);
    db.closeReceipt(id, std::nullopt, "", "1", "X"); // one unsent receipt
    screens::SettingsScreen s(*cash, false, {});
    s.show();

    // Only the till number changes: the question comes; declining stores nothing.
    s.field("cash_id")->setText("0030");
    s.save();
    auto open = ui::CashDialog::openDialogs(&s);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.back()->title(), "Смяна на сървъра или касата");
    press(open.back(), Qt::Key_Escape);
    EXPECT_EQ(s.message(), "Не е записано");
    EXPECT_EQ(db.setting("cash_id"), "0029");

    s.save();
    press(ui::CashDialog::openDialogs(&s).back(), Qt::Key_Return, "\r");
    EXPECT_EQ(s.message(), "Записано");
    EXPECT_EQ(db.setting("cash_id"), "0030");
    EXPECT_EQ(db.setting("items_checksum"), "");
    EXPECT_EQ(db.setting("cashiers_checksum"), "");
    EXPECT_EQ(db.setting("fiscal_serial"), "DT1"); // port and protocol unchanged: the identity stays
    EXPECT_EQ(toTextOr(field(db.events().front(), "level")), "warn");
    EXPECT_EQ(toTextOr(field(db.events().front(), "text")),
              "Сървърът/касата сменени: https://old.example (0029) → https://old.example (0030)");
    EXPECT_EQ(cash->cashId, "0030");

    // Trailing slashes are dropped and the preset follows; a new protocol forgets the device identity.
    s.field("server")->setText(screens::productionServer() + "//");
    s.setProtocol("mx");
    s.save();
    press(ui::CashDialog::openDialogs(&s).back(), Qt::Key_Return, "\r");
    EXPECT_EQ(db.setting("server"), screens::productionServer().toStdString());
    EXPECT_EQ(db.setting("fiscal_protocol"), "mx");
    EXPECT_EQ(db.setting("fiscal_serial"), "");
    s.choosePreset(false);
    EXPECT_EQ(s.field("server")->text(), "");
    EXPECT_FALSE(s.presetSelected());
}

// The till's window never grows past the screen, whatever page is shown and however large the fonts make
// it: a page taller than the window scrolls inside it, and the frame's bars stay in view (the status
// line shows every error).
TEST_F(ScreensTest, NoPageGrowsTheWindowAndTheStatusLineStaysInView) {
    for (const QSize client : {QSize(1024, 520), QSize(1280, 600), QSize(1366, 698)}) {
        SCOPED_TRACE(client.width());
        QMainWindow main;
        auto* till = new CashApp(*cash, true, {}, &main);
        main.setCentralWidget(till);
        main.resize(client);
        test::showActive(&main);
        auto fits = [&] {
            QApplication::processEvents();
            EXPECT_EQ(main.size(), client);
            EXPECT_LE(main.minimumSizeHint().height(), client.height());
            EXPECT_LE(main.minimumSizeHint().width(), client.width());
        };
        till->_login(Cashier{7, "Мария"});
        auto* sale = new screens::SaleScreen(*cash, {});
        till->push(sale);
        fits();
        auto* status = sale->frame()->findChild<QWidget*>(QStringLiteral("statusBar"));
        ASSERT_NE(status, nullptr);
        const QRect shown(status->mapTo(&main, QPoint(0, 0)), status->size());
        EXPECT_TRUE(main.rect().contains(shown)) << shown.y() << "+" << shown.height();
        till->close(sale);

        auto* tall = new QWidget;
        tall->setMinimumSize(1500, 2000);
        till->push(tall);
        fits();
        till->close(tall);

        till->_settings(); // no settings password: the settings screen opens at once
        fits();
        till->popAll();
    }
}

} // namespace
} // namespace tavrik
