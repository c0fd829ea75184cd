// The dialogs the cashier opens most, over a sale screen holding a receipt of twelve lines, on a till
// without a printer: the time from the key (F2, Q, a digit of the amount given) until the window has
// painted the frame that answers it. Runs offscreen:
//   QT_QPA_PLATFORM=offscreen build/release/bench/ui/dialog_bench [--benchmark_filter=...]

#include "cash.h"
#include "catalogue.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "qt_bench_main.h"
#include "screens/sale_screen.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <functional>

using namespace tavrik;

namespace {

// Counts paint events everywhere: proof that the key's frame was painted inside the timed part.
struct PaintCounter : QObject {
    long paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

struct Till {
    Till() {
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        auto store = Db::openIn(home.path().toStdString() + "/store");
        store->replaceItems(bench::catalogue(10000), bench::vendors());
        Db* db = store.get();
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop),
                                      std::make_unique<FiscalService>(*db, loop), loop, nullptr);
        cash->reload();
        cash->cashier = Cashier{7, "Мария"};
        window.resize(1280, 720);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new screens::SaleScreen(
            *cash, [] {}, &window);
        layout->addWidget(screen);
        test::showActive(&window);
        screen->frame()->setFocus();
        for (int n : {101, 2002, 303, 4004, 505, 6006, 707, 8008, 909, 1111, 1212, 1313}) {
            test::typeDigits(&window, QString::number(n));
            press(Qt::Key_Return, QStringLiteral("\r"));
            press(Qt::Key_Return, QStringLiteral("\r"));
        }
        QApplication::processEvents();
        qApp->installEventFilter(&counter);
    }

    void press(int key, const QString& text = {}) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        test::press(target, key, text);
    }
    // Q at its physical place.
    void finishKey() {
        QKeyEvent down = test::physicalLetter('Q', Qt::Key_Q, QStringLiteral("q"));
        QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : &window, &down);
    }
    // Runs the loop until the frame the last key asked for is painted.
    void painted(benchmark::State& state) {
        const long before = counter.paints;
        QApplication::processEvents();
        if (counter.paints == before) state.SkipWithError("the key painted nothing");
    }
    void closeDialogs() {
        for (ui::CashDialog* d : ui::CashDialog::openDialogs(&window))
            d->dismiss();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    QTemporaryDir home;
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
    QWidget window;
    screens::SaleScreen* screen = nullptr;
    PaintCounter counter;
};

Till& till() {
    static Till* t = new Till; // lives until the process ends, after the application object
    return *t;
}

// Times `open` (a key that opens a dialog) until its frame is painted, closing the dialog untimed.
void timeOpening(benchmark::State& state, const std::function<void(Till&)>& open) {
    Till& t = till();
    for (auto _ : state) {
        open(t);
        t.painted(state);
        state.PauseTiming();
        if (ui::CashDialog::openDialogs(&t.window).empty()) state.SkipWithError("the key opened no dialog");
        t.closeDialogs();
        state.ResumeTiming();
    }
}

// Times a digit typed where the focus is until its frame is painted (Backspace between, untimed).
void timeDigit(benchmark::State& state) {
    Till& t = till();
    for (auto _ : state) {
        t.press(Qt::Key_5, QStringLiteral("5"));
        t.painted(state);
        state.PauseTiming();
        t.press(Qt::Key_Backspace);
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_OpenSearch(benchmark::State& state) {
    timeOpening(state, [](Till& t) { t.press(Qt::Key_F2); });
}
BENCHMARK(BM_OpenSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenPayment(benchmark::State& state) {
    timeOpening(state, [](Till& t) { t.finishKey(); });
}
BENCHMARK(BM_OpenPayment)->Unit(benchmark::kMillisecond)->UseRealTime();

// A digit of the amount given, typed into the open payment dialog.
void BM_PaymentDigit(benchmark::State& state) {
    till().finishKey();
    QApplication::processEvents();
    timeDigit(state);
    till().closeDialogs();
}
BENCHMARK(BM_PaymentDigit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A digit typed on the sale screen itself, for comparison.
void BM_SaleDigit(benchmark::State& state) {
    timeDigit(state);
}
BENCHMARK(BM_SaleDigit)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return bench::runScreenBenchmarks(argc, argv);
}
