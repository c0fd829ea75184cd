#pragma once
// What the crash tests share: the till restarted in this process as the host starts it, the login page's
// start-up notices, the demo shop's store and catalogue, and the driver program that is killed.

#include "app.h"
#include "child_process.h"
#include "db/db.h"
#include "host_api.h"
#include "sim_process.h"
#include "temp_dir.h"

#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" int tavrik_app_main(tavrik::HostWindow* host, int argc, char** argv);

namespace tavrik::test {

inline constexpr const char* kCode = "4711";

class TestHost : public HostWindow {
public:
    TestHost() { w.resize(1280, 720); }
    QMainWindow* window() override { return &w; }
    void show() override { w.show(); }
    void setFullScreen(bool) override {}
    bool isFullScreen() const override { return false; }
    CashApp* app() { return w.findChild<CashApp*>(); }
    QMainWindow w;
};

// The catalogue: line:1:2 = 2.40, line:2 = 2.35, line:3 = 7.10.
inline nlohmann::json catalogue() {
    return nlohmann::json::array({
        {{"id", 1}, {"num", 1}, {"nm", "Хляб бял"}, {"price1", 1.2}},
        {{"id", 2}, {"num", 2}, {"nm", "Мляко"}, {"price1", 2.35}},
        {{"id", 3}, {"num", 3}, {"nm", "Сирене"}, {"price1", 7.1}},
    });
}

inline std::vector<std::string> strings(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

inline std::string text(const Row& r, const char* column) {
    return toTextOr(field(r, column));
}

inline std::string driverProgram() {
    const char* program = std::getenv("TAVRIK_SALE_DRIVER_BIN");
    return program != nullptr ? program : "";
}

// Starts the till in this process as the host does; the root page it shows.
inline CashApp* startTill(TestHost& host) {
    EXPECT_EQ(tavrik_app_main(&host, 0, nullptr), 0);
    for (int i = 0; i < 2000 && host.app() == nullptr; ++i)
        QTest::qWait(5);
    return host.app();
}

inline QString noticeBand(CashApp* app) {
    auto* band = app->rootPage()->findChild<QLabel*>(QStringLiteral("notices"));
    return band != nullptr && band->isVisibleTo(app->rootPage()) ? band->text() : QString();
}

// The simulator keeps the device's memory in a file (it can be switched off and on again), receipt
// №0000041 was the last before the test; the store has the catalogue and one cashier, and a server that
// no one answers (with the catalogue, the till starts on the login page).
struct CrashShop {
    explicit CrashShop(const std::string& protocol, const std::string& printMode = "end") {
        simArgs = {"--protocol",
                   protocol,
                   "--time-scale",
                   "1",
                   "--line-ms",
                   "0",
                   "--close-ms",
                   "0",
                   "--x-report-ms",
                   "0",
                   "--z-report-ms",
                   "0",
                   "--quiet",
                   "--last-receipt",
                   "41",
                   "--state",
                   (home.path() / "device.json").string()};
        sim = std::make_unique<sim::FiscalSim>(simArgs);
        auto db = Db::open();
        db->replaceItems(catalogue(), nlohmann::json::array());
        db->replaceCashiers(
            nlohmann::json::array({{{"id", 7}, {"user", "m"}, {"full_name", "Мария"}, {"section", kCode}}}));
        db->setSettings({{"server", "http://127.0.0.1:9"},
                         {"token", "t"},
                         {"cash_id", "0029"},
                         {"fiscal_port", sim->linkSpec()},
                         {"fiscal_protocol", protocol},
                         {"print_mode", printMode}});
    }

    // Waits until the device's state satisfies there (which may assert on it); the till must still run
    // and report no error. Call through ASSERT_NO_FATAL_FAILURE.
    void waitForDevice(ChildProcess& till, const std::function<bool(const nlohmann::json&)>& there) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const nlohmann::json st = sim->state();
            if (there(st)) return;
            if (::testing::Test::HasFatalFailure()) return;
            till.pump();
            for (const auto& l : till.lines())
                ASSERT_NE(l.rfind("error", 0), 0u) << till.transcript();
            ASSERT_TRUE(till.running()) << "the till ended on its own\n" << till.transcript();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the device never got there: " << st.dump() << '\n'
                << till.transcript();
            std::this_thread::sleep_for(2ms);
        }
    }

    TempDataHome home;
    std::vector<std::string> simArgs;
    std::unique_ptr<sim::FiscalSim> sim;
};

} // namespace tavrik::test
