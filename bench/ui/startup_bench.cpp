// Start-up of the till with a 100,000-item catalogue: the time from the entry point to the first painted
// login page, and the resident memory then. Runs offscreen:
//   QT_QPA_PLATFORM=offscreen build/release/bench/ui/startup_bench

#include "app.h"
#include "db/db.h"
#include "host_api.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <string>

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
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    {
        auto db = tavrik::Db::open();
        nlohmann::json items = nlohmann::json::array();
        for (int i = 1; i <= 100000; ++i)
            items.push_back({{"id", i},
                             {"num", i},
                             {"nm", "Артикул " + std::to_string(i)},
                             {"price1", 1.5},
                             {"barcode", "380" + std::to_string(1000000 + i)}});
        db->replaceItems(items, nlohmann::json::array());
        db->setSettings({{"server", "http://127.0.0.1:9"}, {"token", "t"}, {"cash_id", "1"}});
    }
    QApplication qapp(argc, argv);
    const long before = residentKiB();
    Host host;
    host.w.resize(1280, 720);
    QElapsedTimer t;
    t.start();
    if (tavrik_app_main(&host, 0, nullptr) != 0) return 1;
    while (host.w.findChild<tavrik::CashApp*>() == nullptr)
        QTest::qWait(1);
    host.w.grab(); // the first painted frame
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    std::printf("first painted login page: %.1f ms\n", ms);
    std::printf("resident memory: %.1f MiB (Qt and the process before start-up: %.1f MiB)\n",
                residentKiB() / 1024.0, before / 1024.0);
    return 0;
}
