// The update button in the frame's title bar and on the settings screen, and the settings screen's
// check for a new version, against a local update server.

#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "platform/scan_codes.h"
#include "screens/doc_editor.h"
#include "screens/sale_screen.h"
#include "screens/settings_screen.h"
#include "temp_dir.h"
#include "ui/dialogs.h"
#include "ui/held_work.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "ui/update_button.h"
#include "ui/widgets.h"
#include "update/inno_installer.h"
#include "update/update_service.h"
#include "update_server.h"
#include "velm/sync.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tavrik {
namespace {

using test::press;

class UpdateButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        installer_ = std::string(200 * 1024, 'i');
        server_.put("/tavrik/setup-7.exe", installer_);
        publish(7);
        auto store = Db::open();
        Db& db = *store;
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(db, loop),
                                      std::make_unique<FiscalService>(db, loop), loop, nullptr);
        cash->reload();
        window.resize(1280, 720);
        test::showActive(&window);
    }

    void publish(std::int64_t build, std::int64_t size = 0) {
        server_.put("/tavrik/latest.json",
                    nlohmann::json{{"platforms",
                                    {{"windows",
                                      {{"build", build},
                                       {"url", "setup-7.exe"},
                                       {"size", size ? size : static_cast<std::int64_t>(installer_.size())},
                                       {"md5", updatesim::md5Hex(installer_)}}}}}}
                        .dump());
    }

    // The update service, and the installer when withInstaller (its process start only records); on
    // updateLoop when given (its waits then run on that loop's virtual clock).
    void useUpdates(bool withInstaller, std::string manifest = "", Loop* updateLoop = nullptr) {
        UpdateService::Options o;
        o.second = std::chrono::milliseconds(10);
        o.productVersion = [] { return "1.0.0+5"; };
        o.diagnostics = [](const std::string&) {};
        std::unique_ptr<WindowsInnoInstaller> installer;
        if (withInstaller) {
            std::filesystem::create_directories(tmp.path() / "program");
            std::ofstream(tmp.path() / "program" / "unins000.exe") << "u";
            WindowsInnoInstaller::Options io;
            io.programFolder = tmp.path() / "program";
            io.downloadBase = tmp.path() / "cache";
            io.diagnostics = [](const std::string&) {};
            io.start = [this](const std::filesystem::path& p, const std::vector<std::string>& args) {
                started = p;
                arguments = args;
            };
            installer = WindowsInnoInstaller::fromEnvironment([this] { ++closed; }, io);
        }
        cash->setUpdates(std::make_unique<UpdateService>(
                             manifest.empty() ? server_.url("/tavrik/latest.json") : manifest,
                             updateLoop != nullptr ? *updateLoop : static_cast<Loop&>(loop), o),
                         std::move(installer));
    }

    UpdateCheck check() {
        auto f = cash->updates()->check(true);
        for (int i = 0; i < 2000 && !f.ready(); ++i)
            QTest::qWait(5);
        EXPECT_TRUE(f.ready());
        return f.result().value();
    }
    void waitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i)
            QTest::qWait(5);
        ASSERT_TRUE(done());
    }

    updatesim::UpdateServer server_;
    std::string installer_;
    test::TempDataHome home;
    test::TempDir tmp;
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
    QWidget window;
    std::filesystem::path started;
    std::vector<std::string> arguments;
    int closed = 0;
};

TEST_F(UpdateButtonTest, FrameButtonFollowsTheServiceAndHandsOver) {
    useUpdates(true);
    auto* frame = new ui::CashScaffold(cash->frame(), QStringLiteral("Продажба"), &window);
    frame->resize(1280, 720);
    frame->show();
    auto* button = frame->findChild<ui::UpdateButton*>("updateButton");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisible()); // no update: no space taken

    ASSERT_EQ(check(), UpdateCheck::available);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), "⬆ Обнови до v7");
    EXPECT_TRUE(button->font().bold());
    EXPECT_TRUE(button->styleSheet().contains("background: white; color: #2e7d32", Qt::CaseInsensitive))
        << button->styleSheet().toStdString();

    // A receipt on the sale screen: only the notice.
    {
        QObject receipt;
        cash->work().add(&receipt, [] { return ui::HeldWork::Held{"бона", true}; });
        button->click();
        EXPECT_EQ(ui::currentNotice(button), "Първо приключи или откажи бона, после обнови");
        EXPECT_TRUE(ui::CashDialog::openDialogs(&window).empty());
    }

    // Declined: nothing happens; confirmed: it downloads with whole percents, then hands over.
    button->click();
    auto open = ui::CashDialog::openDialogs(&window);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.back()->title(), "Обновяване до v7");
    press(open.back(), Qt::Key_Escape);
    EXPECT_EQ(cash->updates()->phase(), UpdatePhase::idle);

    server_.behave("/tavrik/setup-7.exe", {.chunkDelayMs = 20, .chunkSize = 16 * 1024});
    QStringList labels;
    const int listener = cash->updates()->addListener([&] {
        if (labels.isEmpty() || labels.back() != button->text()) labels << button->text();
        // During the download the press stops it; afterwards nothing can be pressed.
        const UpdatePhase phase = cash->updates()->phase();
        if (phase == UpdatePhase::downloading) {
            EXPECT_TRUE(button->isEnabled());
        }
        if (phase == UpdatePhase::waiting || phase == UpdatePhase::installing) {
            EXPECT_FALSE(button->isEnabled());
        }
    });
    button->click();
    press(ui::CashDialog::openDialogs(&window).back(), Qt::Key_Return, "\r");
    waitUntil([&] { return closed == 1; });
    cash->updates()->removeListener(listener);
    EXPECT_TRUE(labels.contains("Тегли v7… 0 %")) << labels.join(" | ").toStdString();
    EXPECT_TRUE(labels.contains("Тегли v7… 48 %")) << labels.join(" | ").toStdString(); // 16 KiB of 200
    EXPECT_EQ(labels.filter("Тегли v7… 0 %").size(), 1) << labels.join(" | ").toStdString();
    EXPECT_TRUE(labels.contains("Инсталира v7…")) << labels.join(" | ").toStdString();
    EXPECT_EQ(started, tmp.path() / "cache" / "TavrikCash-update" / "setup-7.exe");
    EXPECT_EQ(arguments,
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-"}));
}

// A download that crawls can be stopped from the button's place: it asks first, then the phase is idle
// again with nothing to show as a failure, and the button offers the update anew.
TEST_F(UpdateButtonTest, APressDuringTheDownloadStopsItAfterAsking) {
    useUpdates(true);
    auto* button = new ui::UpdateButton(*cash->updates(), cash->installer(), &cash->work(),
                                        ui::UpdateButton::Style::plain, &window);
    button->show();
    ASSERT_EQ(check(), UpdateCheck::available);
    server_.behave("/tavrik/setup-7.exe", {.chunkDelayMs = 100, .chunkSize = 1});
    button->click();
    press(ui::CashDialog::openDialogs(&window).back(), Qt::Key_Return, "\r");
    waitUntil(
        [&] { return cash->updates()->progress().value_or(0) > 0 || button->text() == "Тегли v7… 0 %"; });
    ASSERT_EQ(cash->updates()->phase(), UpdatePhase::downloading);
    EXPECT_TRUE(button->isEnabled());

    // Declined: it goes on.
    button->click();
    auto open = ui::CashDialog::openDialogs(&window);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.back()->title(), "Спиране на тегленето");
    press(open.back(), Qt::Key_Escape);
    EXPECT_EQ(cash->updates()->phase(), UpdatePhase::downloading);

    button->click();
    press(ui::CashDialog::openDialogs(&window).back(), Qt::Key_Return, "\r");
    waitUntil([&] { return cash->updates()->phase() == UpdatePhase::idle; });
    EXPECT_EQ(button->text(), "⬆ Обнови до v7");
    EXPECT_FALSE(cash->updates()->lastError());
    EXPECT_EQ(ui::currentNotice(button), "") << "a stop is no failure";
    EXPECT_EQ(closed, 0);
}

TEST_F(UpdateButtonTest, WithoutInstallerTheButtonTellsWhereToGetIt) {
    useUpdates(false);
    ASSERT_EQ(check(), UpdateCheck::available);
    ui::UpdateButton button(*cash->updates(), cash->installer(), &cash->work(),
                            ui::UpdateButton::Style::plain, &window);
    button.show();
    EXPECT_TRUE(button.styleSheet().contains("background: #2e7d32; color: white", Qt::CaseInsensitive));
    button.click();
    auto open = ui::CashDialog::openDialogs(&window);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.back()->title(), "Обновяване");
    const auto texts = open.back()->findChildren<QLabel*>();
    bool found = false;
    for (auto* l : texts)
        found = found || l->text().endsWith("Изтегли новата версия от:\n" +
                                            QString::fromStdString(server_.url("/tavrik/setup-7.exe")));
    EXPECT_TRUE(found);
    press(open.back(), Qt::Key_Return, "\r");
    EXPECT_EQ(cash->updates()->phase(), UpdatePhase::idle);
}

// Unsaved work is never lost by the update: document lines were dropped after a dialog that said the
// documents are kept, and an update waiting for a receipt closed the till 2–4 s after Q, over the change.
TEST_F(UpdateButtonTest, AnUpdateNeverClosesOverWorkOnAScreen) {
    ManualLoop updateLoop; // the update's waits run on its virtual clock
    useUpdates(true, "", &updateLoop);
    cash->db().replaceItems(nlohmann::json::array({{{"id", 1}, {"num", 1}, {"nm", "Хляб"}, {"price1", 1.2}}}),
                            nlohmann::json::array());
    auto checked = cash->updates()->check(true);
    ASSERT_TRUE(updateLoop.runUntil([&] { return checked.ready(); }));
    auto clock = std::chrono::steady_clock::now();
    cash->work().now = [&] { return clock; };
    auto* layout = new QVBoxLayout(&window);
    const auto type = [&](const QString& keys) {
        for (QChar c : keys)
            c == u'\n' ? press(&window, Qt::Key_Return, "\r") : test::typeDigits(&window, QString(c));
    };
    auto pumpUntil = [&](const std::function<bool()>& done) { return updateLoop.runUntil(done); };

    // Document lines not saved: the button says what to do first; nothing is downloaded or closed.
    auto* doc = new screens::DocScreen(*cash, DocKind::waste, QString::fromStdString(cash->today()), 0,
                                       std::nullopt, {}, &window);
    layout->addWidget(doc);
    doc->frame()->setFocus();
    type("1\n2\n");
    ASSERT_TRUE(doc->changed());
    auto* button = doc->frame()->findChild<ui::UpdateButton*>("updateButton");
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(ui::currentNotice(button), "Първо приключи или откажи документа, после обнови");
    EXPECT_TRUE(ui::CashDialog::openDialogs(&window).empty());
    EXPECT_EQ(cash->updates()->phase(), UpdatePhase::idle);
    delete doc;

    // Pressed on an empty sale screen; a receipt begins while it downloads: the update waits for it.
    auto* sale = new screens::SaleScreen(*cash, {}, &window);
    layout->addWidget(sale);
    sale->frame()->setFocus();
    button = sale->frame()->findChild<ui::UpdateButton*>("updateButton");
    button->click();
    press(ui::CashDialog::openDialogs(&window).back(), Qt::Key_Return, "\r");
    sale->frame()->setFocus();
    type("1\n\n");
    ASSERT_EQ(sale->lines().size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return cash->updates()->phase() == UpdatePhase::waiting; }));
    EXPECT_EQ(ui::UpdateButton::labelFor(*cash->updates()), "Чака да свърши бона…");
    // Finished: the change stays on the screen; the update still waits while the cashier is at it.
    test::press(&window, Qt::Key_Q, "q", platform::letterScanCode('Q'));
    press(ui::CashDialog::openDialogs(&window).back(), Qt::Key_Return, "\r");
    ASSERT_TRUE(sale->lastReceipt());
    for (int i = 0; i < 5; ++i)
        updateLoop.advance(UpdateService::kIdlePoll);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(cash->updates()->phase(), UpdatePhase::waiting);
    // A quiet spell after it: installed.
    clock += ui::HeldWork::kQuietSpell;
    updateLoop.advance(UpdateService::kIdlePoll);
    EXPECT_EQ(closed, 1);

    // Again, with the change on the screen and the cashier at the keys: the press goes on (nothing is
    // unsaved) and the update waits until the cashier leaves the sale screen.
    sale->frame()->setFocus();
    press(&window, Qt::Key_Up);
    button->click();
    ASSERT_FALSE(ui::CashDialog::openDialogs(&window).empty());
    press(ui::CashDialog::openDialogs(&window).back(), Qt::Key_Return, "\r");
    ASSERT_TRUE(pumpUntil([&] { return cash->updates()->phase() == UpdatePhase::waiting; }));
    updateLoop.advance(UpdateService::kIdlePoll);
    EXPECT_EQ(closed, 1);
    delete sale;
    updateLoop.advance(UpdateService::kIdlePoll);
    EXPECT_EQ(closed, 2);
}

TEST_F(UpdateButtonTest, SettingsRowAndTheFourCheckResults) {
    useUpdates(true);
    cash->updates()->start();
    screens::SettingsScreen s(
        *cash, false, [] {}, &window);
    s.resize(1280, 720);
    s.show();
    auto* version = s.findChild<QLabel*>("versionText");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Версия v5");
    auto* manifest = s.findChild<QLabel*>("manifestAddress");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->text().toStdString(), server_.url("/tavrik/latest.json"));
    auto* button = s.findChild<ui::UpdateButton*>("updateButton");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisible());

    auto checkNow = [&] {
        s.checkForUpdate();
        EXPECT_EQ(s.message(), "Проверка за нова версия…");
        waitUntil([&] { return s.message() != "Проверка за нова версия…"; });
        return s.message();
    };
    EXPECT_EQ(checkNow(), "Има нова версия v7 — бутонът „Обнови“ е горе");
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "⬆ Обнови до v7");
    publish(5);
    EXPECT_EQ(checkNow(), "Това е последната версия (v5)");
    EXPECT_FALSE(button->isVisible());
    publish(8, 99);
    EXPECT_EQ(checkNow(), "Новата версия още не е качена докрай — пак по-късно");
    server_.behave("/tavrik/latest.json", {.status = 500});
    EXPECT_EQ(checkNow(), "Сървърът за обновяване не отговаря (" +
                              QString::fromStdString(server_.url("/tavrik/latest.json")) + ")");
}

} // namespace
} // namespace tavrik
