// Work run away from the user-interface thread never holds a frame up: Qt's painting splits a large fill
// over its global thread pool and waits for the parts, so the program's own long jobs run elsewhere.

#include "ui/background.h"

#include <QPainter>
#include <QPixmap>
#include <QThreadPool>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tavrik {
namespace {

using Clock = std::chrono::steady_clock;

// A dimmed layer over the whole window, as a dialog draws it: a blend of every row.
class Dimmed : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 90));
    }
};

TEST(BackgroundWork, AFrameIsPaintedWhileLongJobsRun) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> released{false};
    auto letJobsGo = [&] {
        if (!released.exchange(true)) release.set_value();
    };
    std::atomic<int> started{0};
    // More long jobs than either pool has threads.
    const int jobs =
        std::max(QThreadPool::globalInstance()->maxThreadCount(), ui::backgroundPool().maxThreadCount()) + 1;
    for (int i = 0; i < jobs; ++i)
        ui::runInBackground<int>(
            [gate, &started] {
                ++started;
                gate.wait();
                return 0;
            },
            [](int, std::exception_ptr) {});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (started < std::min(jobs, ui::backgroundPool().maxThreadCount()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Should the frame wait for the jobs, they are let go after a while, so the test ends either way.
    std::promise<void> painted;
    std::thread letGo([done = painted.get_future(), &letJobsGo]() mutable {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) letJobsGo();
    });
    Dimmed window;
    window.resize(1280, 720);
    const auto before = Clock::now();
    const QPixmap frame = window.grab();
    const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
    painted.set_value();
    letGo.join();
    letJobsGo();
    ui::waitForBackground();

    EXPECT_FALSE(frame.isNull());
    EXPECT_LT(seconds, 10.0);
    EXPECT_GE(started.load(), 1);
}

} // namespace
} // namespace tavrik
