// Opening the day's enquiries on a busy till: 100,000 items in the store and a full day of 2,000 closed
// receipts (six lines each, about 10,000 different items sold) with three requested runs of 400 items.
// One iteration builds the screen (its store reads included) and paints it once: what the shop manager
// waits for after pressing the menu key. No printer is configured, so the sold-items screen reads the
// day's count and total from the store.
//
//   enquiry_bench [--benchmark_filter=...]

#include "base/clock.h"
#include "cash.h"
#include "catalogue.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "qt_bench_main.h"
#include "screens/enquiry_screens.h"
#include "ui/qt_loop.h"
#include "velm/sync.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <random>

using namespace tavrik;

namespace {

constexpr int kItems = 100000;
constexpr int kReceipts = 2000;

struct BusyDay {
    BusyDay() {
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        auto store = Db::openIn(home.path().toStdString() + "/store");
        store->replaceItems(bench::catalogue(kItems), bench::vendors());
        std::mt19937 rng(7);
        auto someItem = [&] {
            for (;;) {
                const auto item = store->itemById(1 + static_cast<std::int64_t>(rng() % kItems));
                if (item && !item->blocked) return *item;
            }
        };
        store->transaction([&] {
            for (int r = 1; r <= kReceipts; ++r) {
                std::vector<SaleLine> lines;
                double paid = 0;
                for (int l = 0; l < 6; ++l) {
                    lines.push_back(SaleLine{someItem(), 1.0 + l % 3, false, false});
                    paid += lines.back().sum();
                }
                const auto id = store->openReceipt(Cashier{1, "Мария"}, lines, paid);
                store->closeReceipt(id, std::nullopt, "02512345", std::to_string(100000 + r), "DT512345");
            }
            for (int run = 1; run <= 3; ++run) {
                std::vector<DocLine> lines;
                for (int l = 0; l < 400; ++l)
                    lines.push_back(DocLine::fromItem(someItem(), 1 + l % 12));
                store->saveRequest(isoDate(systemClock().now()), run, 1, lines);
            }
        });
        Db* db = store.get();
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop),
                                      std::make_unique<FiscalService>(*db, loop), loop, nullptr);
        cash->reload();
        cash->cashier = Cashier{1, "Мария Петрова"};
        window.resize(1280, 720);
        layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        test::showActive(&window);
    }
    // Builds the screen in the window and paints it.
    template <class Screen> void open() {
        auto* screen = new Screen(
            *cash, [] {}, &window);
        layout->addWidget(screen);
        QCoreApplication::sendPostedEvents();
        window.repaint();
        delete screen;
    }
    QTemporaryDir home;
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
    QWidget window;
    QVBoxLayout* layout = nullptr;
};

BusyDay& day() {
    static BusyDay* d = new BusyDay; // lives until the process ends, after the application object
    return *d;
}

void BM_OpenItemsSold(benchmark::State& state) {
    BusyDay& d = day();
    for (auto _ : state)
        d.open<screens::ItemsSoldScreen>();
}
BENCHMARK(BM_OpenItemsSold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenDailySales(benchmark::State& state) {
    BusyDay& d = day();
    for (auto _ : state)
        d.open<screens::DailySalesScreen>();
}
BENCHMARK(BM_OpenDailySales)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return bench::runScreenBenchmarks(argc, argv);
}
