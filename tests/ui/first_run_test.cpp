// The first-run settings against the head-office simulator: save, download, then the login page.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "screens/settings_screen.h"
#include "temp_dir.h"
#include "ui/qt_loop.h"
#include "velm/sync.h"
#include "velm_sim_process.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

// Runs the settings form against a simulator process, with a store, services and Cash built anew
// for each test. One test starts from CashApp and follows the form to the login page; the other
// shows the form alone, with a register that gets no items. Saving finishes later on the event
// loop, so both poll busy() through waitFor before they read the message.
class FirstRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = Db::open();
        // Taken before the move: both services need the store by reference, while Cash becomes its
        // owner.
        Db& db = *store;
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(db, loop),
                                      std::make_unique<FiscalService>(db, loop), loop, nullptr);
        cash->reload();
    }
    // Counts its own 10 ms waits, so the default allows 2000 rounds; qWait runs the event loop
    // meanwhile. The last done() catches a condition met in the final wait.
    bool waitFor(const std::function<bool()>& done, int ms = 20000) {
        for (int waited = 0; waited < ms && !done(); waited += 10)
            QTest::qWait(10);
        return done();
    }

    test::TempDataHome home;
    velmsim::SimProcess office;
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
};

TEST_F(FirstRunTest, SaveDownloadsTheCatalogueAndGoesOnToLogin) {
    QWidget window;
    window.resize(1280, 720);
    auto* app = new CashApp(*cash, false, {}, &window);
    app->resize(1280, 720);
    window.show();
    ASSERT_EQ(app->page(), CashApp::Page::setup);
    auto* s = qobject_cast<screens::SettingsScreen*>(app->rootPage());
    ASSERT_NE(s, nullptr);
    // The extra slash and the spaces around the token must be gone from the stored settings
    // compared below.
    s->field("server")->setText(QString::fromStdString(office.url()) + "/");
    s->field("token")->setText(" demo-token ");
    s->field("cash_id")->setText("1");
    s->save();
    ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
    EXPECT_EQ(s->message(), "Готово: 224 артикула, 3 касиери");
    EXPECT_FALSE(s->messageIsError());
    EXPECT_EQ(cash->db().setting("server"), office.url());
    EXPECT_EQ(cash->db().setting("token"), "demo-token");
    // 800 ms later the login page follows, with the till number loaded.
    ASSERT_TRUE(waitFor([&] { return app->page() == CashApp::Page::login; }, 3000));
    EXPECT_EQ(cash->cashId, "1");
    EXPECT_EQ(cash->db().count(Table::items), 224);
}

TEST_F(FirstRunTest, ARegisterWithoutItemsKeepsTheScreenOpenAndSaysWhy) {
    std::function<void()> done = [] { FAIL() << "the first-run page must stay"; };
    screens::SettingsScreen s(*cash, true, [&] { done(); });
    s.show();
    s.field("server")->setText(QString::fromStdString(office.url()));
    s.field("token")->setText("demo-token");
    s.field("cash_id")->setText("9");
    s.save();
    ASSERT_TRUE(waitFor([&] { return !s.busy(); }));
    EXPECT_TRUE(s.messageIsError());
    EXPECT_EQ(s.message(), "Грешка: Сървърът не върна нито един артикул за каса 9");
    // Outlasts the 800 ms delay before a successful save moves on, so a wrongly scheduled done()
    // would fail here.
    QTest::qWait(900);
    EXPECT_EQ(cash->db().setting("cash_id"), "9"); // the settings are kept for the next try
}

} // namespace
} // namespace tavrik
