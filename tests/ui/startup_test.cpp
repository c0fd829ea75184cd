// Start-up through the application's entry point, as the host calls it.

#include "app.h"
#include "db/db.h"
#include "host_api.h"
#include "platform/data_dir.h"
#include "screens/login_screen.h"
#include "temp_dir.h"
#include "ui/dialogs.h"

#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

// The texts of the labels under w, joined.
QString labelTexts(QWidget* w) {
    QStringList out;
    for (QLabel* l : w->findChildren<QLabel*>())
        out << l->text();
    return out.join(QLatin1Char('\n'));
}

// A file no one may write, not even the superuser (the tests may run as root, for whom permissions
// alone do not stop a write): the immutable flag where the file system has it, else no write bits.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& file)
        : file_(file) {
        std::filesystem::permissions(file, std::filesystem::perms::owner_read);
        immutable_ = flag(true);
    }
    ~ReadOnlyFile() {
        if (immutable_) flag(false);
        std::filesystem::permissions(file_, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
    }
    // Whether a write to it fails now.
    bool holds() const {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }

private:
    bool flag(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    std::filesystem::path file_;
    bool immutable_ = false;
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
    {
        TestHost host;
        ASSERT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
        ASSERT_TRUE(host.waitForApp());
        EXPECT_EQ(host.app()->page(), CashApp::Page::setup);
        EXPECT_TRUE(host.fullScreen);
        ASSERT_EQ(host.app()->notices().size(), 1);
        EXPECT_TRUE(Db::open()->openReceipts().empty());
    } // the till closes: the next one may take the folder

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

// One till per data folder: a second start while the first runs refuses at once on the store's page,
// naming the holder; once the first has gone (however it went) the folder is free again.
TEST(Startup, ASecondTillOnTheSameFolderRefusesToStart) {
    test::TempDataHome home;
    auto first = std::make_unique<TestHost>();
    ASSERT_EQ(tavrik_app_main(first.get(), 0, nullptr), 0);
    ASSERT_TRUE(first->waitForApp());

    TestHost second;
    ASSERT_EQ(tavrik_app_main(&second, 0, nullptr), 0);
    QWidget* page = second.w.centralWidget();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), "storeError");
    EXPECT_TRUE(labelTexts(page).contains(
        QStringLiteral("касата вече работи (TavrikCash, процес %1, от ").arg(::getpid())))
        << labelTexts(page).toStdString();
    EXPECT_EQ(second.app(), nullptr);
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"Пускане на касата"}) << "the second one wrote nothing";

    first.reset();
    TestHost third;
    ASSERT_EQ(tavrik_app_main(&third, 0, nullptr), 0);
    EXPECT_TRUE(third.waitForApp());
}

// A store the till cannot write shows its page with what to do, instead of the window going away.
TEST(Startup, AReadOnlyStoreShowsItsPage) {
    test::TempDataHome home;
    const auto file = platform::dataDir() / kDbFileName;
    Db::open(); // created, and closed again
    ReadOnlyFile readOnly(file);
    if (!readOnly.holds()) GTEST_SKIP() << "no way to make a file read-only here";
    TestHost host;
    ASSERT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
    QWidget* page = host.w.centralWidget();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), "storeError");
    const QString text = labelTexts(page);
    EXPECT_TRUE(text.contains(QString::fromStdString(file.string()))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("само за четене"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Провери диска и правата върху папката"))) << text.toStdString();
    EXPECT_TRUE(host.w.isVisible());
}

// The key under the login codes and the protected settings is lost: the till makes a new one, and says
// so at start, at a login with the right code, and at the settings gate, instead of "Грешен код".
TEST(Startup, ALostKeyIsNamedAtLoginAndAtTheSettingsGate) {
    test::TempDataHome home;
    {
        auto db = Db::open();
        db->replaceItems(json::array({{{"id", 1}, {"num", 1}, {"nm", "Хляб"}}}), json::array());
        db->replaceCashiers(json::array({{{"id", 7}, {"full_name", "Мария"}, {"section", "7"}}}));
        db->setSettings({{"server", "http://127.0.0.1:9"}, {"cash_id", "1"}, {"settings_password", "тайна"}});
        ASSERT_FALSE(db->keyChanged());
    }
    ASSERT_TRUE(std::filesystem::remove(platform::dataDir() / "secret.key"));
    TestHost host;
    ASSERT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
    ASSERT_TRUE(host.waitForApp());
    ASSERT_EQ(host.app()->page(), CashApp::Page::login);
    EXPECT_TRUE(host.app()->notices().contains(QString::fromUtf8(Db::kKeyChanged)));

    auto* login = qobject_cast<screens::LoginScreen*>(host.app()->rootPage());
    ASSERT_NE(login, nullptr);
    login->press(QStringLiteral("7"));
    login->press(QStringLiteral("OK"));
    for (int i = 0; i < 400 && login->error().isEmpty(); ++i)
        QTest::qWait(5);
    EXPECT_EQ(login->error(), QString::fromUtf8(Db::kKeyChanged));

    host.app()->_settings();
    const auto open = ui::CashDialog::openDialogs(&host.w);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(labelTexts(open.back()).contains(QStringLiteral("Ключът е сменен")))
        << labelTexts(open.back()).toStdString();
}

} // namespace
} // namespace tavrik
