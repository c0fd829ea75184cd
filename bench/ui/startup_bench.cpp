// Cold start of the till at scale: 300,000 items and a year of receipts (200 a day, four lines each) in
// the store. The time from the entry point to the first painted login page, and on to the first possible
// sale (the cashier's code taken, "1" on the menu, the sale screen painted), with the resident memory at
// each. Goals: 400 ms, 1 s, 150 MB. Runs offscreen:
//   QT_QPA_PLATFORM=offscreen build/release/bench/ui/startup_bench [--items=N] [--days=N]
// Filling the store takes a while; only the start is timed.

#include "app.h"
#include "base/clock.h"
#include "db/db.h"
#include "host_api.h"
#include "screens/login_screen.h"
#include "screens/menu_screen.h"
#include "screens/sale_screen.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int tavrik_app_main(tavrik::HostWindow* host, int argc, char** argv);

namespace {

class Host : public tavrik::HostWindow {
public:
    QMainWindow* window() override { return &w; }
    void show() override { w.show(); }
    void setFullScreen(bool) override {}
    bool isFullScreen() const override { return false; }
    QMainWindow w;
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    int items = 300000;
    int days = 365;
    std::string started; // the data folder filled by this program before it started itself again
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--items=", 0) == 0)
            items = std::stoi(a.substr(8));
        else if (a.rfind("--days=", 0) == 0)
            days = std::stoi(a.substr(7));
        else if (a.rfind("--start=", 0) == 0)
            started = a.substr(8);
        else {
            std::fprintf(stderr, "usage: startup_bench [--items=N] [--days=N]\n");
            return 2;
        }
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // No update server: the first check would come a minute after the start anyway.
    qputenv("CASHAPP_UPDATE_URL", "http://127.0.0.1:9/tavrik/latest.json");
    if (started.empty()) {
        // The store is filled here; the start is timed in a fresh image of this program (exec), so its
        // memory counts from an empty process.
        QTemporaryDir home;
        home.setAutoRemove(false);
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        auto db = tavrik::Db::open();
        nlohmann::json catalogue = nlohmann::json::array();
        for (int i = 1; i <= items; ++i)
            catalogue.push_back({{"id", i},
                                 {"num", i},
                                 {"nm", "Артикул " + std::to_string(i)},
                                 {"price1", 1.5},
                                 {"barcode", "380" + std::to_string(1000000 + i)}});
        db->replaceItems(catalogue, nlohmann::json::array());
        db->replaceCashiers(
            nlohmann::json::array({{{"id", 7}, {"full_name", "Мария"}, {"section", "1234"}}}));
        db->setSettings({{"server", "http://127.0.0.1:9"}, {"token", "t"}, {"cash_id", "1"}});
        // A year of closed receipts, each day's at its own date, all sent already.
        tavrik::ManualClock clock(std::chrono::system_clock::now() - std::chrono::hours(24) * (days + 1));
        db->setClock(clock);
        std::vector<tavrik::SaleLine> lines;
        for (int l = 0; l < 4; ++l) {
            tavrik::Item item;
            item.id = l + 1;
            item.num = l + 1;
            item.nm = "Артикул " + std::to_string(l + 1);
            item.price1 = 1.5;
            lines.push_back(tavrik::SaleLine{item, 1, false, false});
        }
        long num = 0;
        for (int day = 0; day < days; ++day) {
            clock.advance(std::chrono::hours(24));
            db->transaction([&] {
                for (int r = 0; r < 200; ++r) {
                    const auto id = db->openReceipt(tavrik::Cashier{7, "Мария"}, lines, 10);
                    db->closeReceipt(id, db->now(), "02512345", std::to_string(++num), "DT512345");
                    db->markSent(tavrik::Table::receipts, id);
                }
            });
        }
        db->setClock(tavrik::systemClock());
        db.reset();
        std::printf("store: %d items, %d receipts over %d days\n", items, days * 200, days);
        std::fflush(stdout);
        std::string self = argv[0];
        std::string start = "--start=" + home.path().toStdString();
        char* again[] = {self.data(), start.data(), nullptr};
        execv("/proc/self/exe", again);
        std::perror("exec");
        return 1;
    }
    struct Remove {
        std::string dir;
        ~Remove() { QDir(QString::fromStdString(dir)).removeRecursively(); }
    } remove{started};
    int qargc = 1;
    QApplication qapp(qargc, argv);
    const long before = residentKiB();
    Host host;
    host.w.resize(1280, 720);
    QElapsedTimer t;
    t.start();
    if (tavrik_app_main(&host, 0, nullptr) != 0) return 1;
    tavrik::CashApp* app = nullptr;
    while ((app = host.w.findChild<tavrik::CashApp*>()) == nullptr)
        QTest::qWait(1);
    host.w.grab(); // the first painted frame
    const double loginMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    const long loginKiB = residentKiB();

    auto* login = qobject_cast<tavrik::screens::LoginScreen*>(app->rootPage());
    if (login == nullptr) {
        std::fprintf(stderr, "the till did not start on the login page\n");
        return 1;
    }
    for (const char* k : {"1", "2", "3", "4", "OK"})
        login->press(QString::fromLatin1(k));
    tavrik::screens::MenuScreen* menu = nullptr;
    while ((menu = host.w.findChild<tavrik::screens::MenuScreen*>()) == nullptr && t.elapsed() < 30000)
        QTest::qWait(1);
    if (menu == nullptr || !menu->run(QStringLiteral("1"))) {
        std::fprintf(stderr, "no menu after the login\n");
        return 1;
    }
    tavrik::screens::SaleScreen* sale = nullptr;
    while (((sale = host.w.findChild<tavrik::screens::SaleScreen*>()) == nullptr || !sale->isVisible()) &&
           t.elapsed() < 30000)
        QTest::qWait(1);
    if (sale == nullptr) {
        std::fprintf(stderr, "no sale screen\n");
        return 1;
    }
    host.w.grab();
    const double saleMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    std::printf("first painted login page: %.1f ms (goal 400 ms: %.2f of it), resident %.1f MiB\n", loginMs,
                loginMs / 400.0, loginKiB / 1024.0);
    std::printf("first possible sale: %.1f ms (goal 1000 ms: %.2f of it), resident %.1f MiB (goal 150 MiB: "
                "%.2f of it)\n",
                saleMs, saleMs / 1000.0, residentKiB() / 1024.0, residentKiB() / 1024.0 / 150.0);
    std::printf("Qt and the process before start-up: %.1f MiB\n", before / 1024.0);
    return 0;
}
