// Start-up through the application's entry point, as the host calls it.

#include "app.h"
#include "db/db.h"
#include "host_api.h"
#include "platform/data_dir.h"
#include "temp_dir.h"

#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

extern "C" int tavrik_app_main(tavrik::HostWindow* host, int argc, char** argv);

namespace tavrik {
namespace {

using nlohmann::json;

class TestHost : public HostWindow {
public:
    TestHost() { w.resize(1280, 720); }
    QMainWindow* window() override { return &w; }
    void show() override { w.show(); }
    void setFullScreen(bool on) override { fullScreen = on; }
    bool isFullScreen() const override { return fullScreen; }
    CashApp* app() { return w.findChild<CashApp*>(); }
    bool waitForApp() {
        for (int i = 0; i < 400 && app() == nullptr; ++i)
            QTest::qWait(5);
        return app() != nullptr;
    }
    QMainWindow w;
    bool fullScreen = false;
};

std::vector<std::string> eventTexts() {
    std::vector<std::string> out;
    for (const Row& r : Db::open()->events())
        out.push_back(toTextOr(field(r, "text")));
    return out;
}

TEST(Startup, AnEmptyStoreStartsWithTheFirstRunSettings) {
    test::TempDataHome home;
    TestHost host;
    ASSERT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
    ASSERT_TRUE(host.waitForApp());
    EXPECT_EQ(host.app()->page(), CashApp::Page::setup);
    EXPECT_TRUE(host.app()->notices().isEmpty());
    EXPECT_FALSE(host.fullScreen);
    EXPECT_EQ(eventTexts().front(), "Пускане на касата");
}

TEST(Startup, OpenReceiptsWithoutADeviceAreSettledAndTold) {
    test::TempDataHome home;
    {
        auto db = Db::open();
        // A server is set but it has no catalogue yet: still the first-run page.
        db->setSettings(
            {{"server", "http://127.0.0.1:9"}, {"token", "t"}, {"cash_id", "1"}, {"fullscreen", "1"}});
        db->openReceipt(Cashier{1, ""}, {}, 0);
        db->openReceipt(Cashier{1, ""}, {}, 0);
    }
    TestHost host;
    ASSERT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
    ASSERT_TRUE(host.waitForApp());
    EXPECT_EQ(host.app()->page(), CashApp::Page::setup);
    EXPECT_TRUE(host.fullScreen);
    ASSERT_EQ(host.app()->notices().size(), 1);
    EXPECT_TRUE(Db::open()->openReceipts().empty());

    // With a catalogue the login page shows the notice.
    Db::open()->replaceItems(json::array({{{"id", 1}, {"num", 1}, {"nm", "Хляб"}}}), json::array());
    Db::open()->openReceipt(Cashier{1, ""}, {}, 0);
    TestHost again;
    ASSERT_EQ(tavrik_app_main(&again, 0, nullptr), 0);
    ASSERT_TRUE(again.waitForApp());
    EXPECT_EQ(again.app()->page(), CashApp::Page::login);
    EXPECT_EQ(again.app()->notices().size(), 1);
}

TEST(Startup, AStoreThatCannotBeOpenedIsToldWithItsPath) {
    test::TempDataHome home;
    const auto file = platform::dataDir() / kDbFileName;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << std::string(4096, 'x');
    TestHost host;
    ASSERT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
    QWidget* page = host.w.centralWidget();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), "storeError");
    bool namesPath = false;
    for (QLabel* l : page->findChildren<QLabel*>())
        namesPath = namesPath || l->text().contains(QString::fromStdString(file.string()));
    EXPECT_TRUE(namesPath);
    EXPECT_EQ(host.app(), nullptr);
}

} // namespace
} // namespace tavrik
