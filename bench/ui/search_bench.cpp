// The item search dialog over a catalogue of 10,000, 100,000 and 300,000 items (the argument): the time
// from a key event sent to the dialog's field until the dialog has searched and repainted its results.
// Runs offscreen:
//   QT_QPA_PLATFORM=offscreen build/release/bench/ui/search_bench [--benchmark_filter=...]

#include "catalogue.h"
#include "db/db.h"
#include "screens/item_search_dialog.h"
#include "ui/background.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>

using namespace tavrik;
using nlohmann::json;
using tavrik::bench::catalogue;
using tavrik::bench::vendors;

namespace {

// Counts the paint events of a widget: proof that a keystroke was repainted inside the timed part.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<Db> db;
    QWidget window;
    QWidget* page;

    explicit Fixture(int items) {
        db = Db::openIn(dir.path().toStdString());
        db->replaceItems(catalogue(items), vendors());
        window.resize(1280, 720);
        page = new QWidget(&window);
        page->setFocusPolicy(Qt::StrongFocus);
        window.show();
        QApplication::setActiveWindow(&window);
        QApplication::processEvents();
    }
};

// The fixtures live until main() ends them, before the application object goes (their windows need it).
std::map<int, std::unique_ptr<Fixture>>& fixtures() {
    static std::map<int, std::unique_ptr<Fixture>> all;
    return all;
}

Fixture& fixture(int items) {
    auto& f = fixtures()[items];
    if (!f) f = std::make_unique<Fixture>(items);
    return *f;
}

screens::ItemSearchDialog* openDialog(Fixture& f, PaintCounter& counter) {
    auto* d = screens::ItemSearchDialog::open(f.page, *f.db, false, {});
    QApplication::processEvents(); // the dialog's first paint is not part of a keystroke
    d->findChild<QWidget*>(QStringLiteral("searchResults"))->installEventFilter(&counter);
    return d;
}

void closeDialog(screens::ItemSearchDialog* d) {
    d->dismiss();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One key press and release on the field, then the event loop runs until the repaint is done.
void typeKey(QWidget* field, QChar c) {
    const int key = c.isDigit() ? Qt::Key_0 + c.digitValue() : c.toUpper().unicode();
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &up);
    QApplication::processEvents();
}

// Each iteration is one keystroke of the query; the field is cleared (untimed) when the query is complete.
void BM_Keystroke(benchmark::State& state, const QString& query) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    f.db->searchItems("x", false); // the catalogue's search copy is built before (see the next benchmark)
    PaintCounter counter;
    auto* d = openDialog(f, counter);
    int i = 0;
    std::int64_t keys = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        typeKey(d->field(), query[i]);
        ++keys;
        rows += d->results().size();
        if (++i == query.size()) {
            state.PauseTiming();
            d->field()->clear();
            QApplication::processEvents();
            i = 0;
            state.ResumeTiming();
        }
    }
    state.counters["rows"] = benchmark::Counter(static_cast<double>(rows) / static_cast<double>(keys));
    state.counters["paints/key"] = benchmark::Counter(static_cast<double>(counter.paints) /
                                                      static_cast<double>(keys + keys / query.size()));
    closeDialog(d);
}
BENCHMARK_CAPTURE(BM_Keystroke, bread, QStringLiteral("хля"))
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Keystroke, number, QStringLiteral("1234"))
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Keystroke, two_words, QStringLiteral("кроасан мак"))
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);

// The first keystroke after the catalogue was replaced (a pull), typed at once when the dialog has opened
// or after a pause a cashier would make (milliseconds as the argument). Only the keystroke is timed; the
// dialog builds the store's search copy in the background from the moment it opens.
void BM_FirstKeystrokeAfterReplacement(benchmark::State& state) {
    const int n = static_cast<int>(state.range(1));
    Fixture& f = fixture(n);
    json items = catalogue(n);
    const json vs = vendors();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < items.size(); i += 100)
            items[i]["price1"] = 1.0 + ++round; // a changed catalogue: a new search copy
        f.db->replaceItems(items, vs);
        PaintCounter counter;
        auto* d = openDialog(f, counter);
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < state.range(0))
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        state.ResumeTiming();
        typeKey(d->field(), QChar(u'х'));
        state.PauseTiming();
        if (d->results().empty() || counter.paints == 0) state.SkipWithError("no results painted");
        closeDialog(d);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstKeystrokeAfterReplacement)
    ->Args({0, 10000})
    ->Args({0, 100000})
    ->Args({0, 300000})
    ->Args({400, 100000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Moving the selection: the arrow key and the repaint of the rows.
void BM_ArrowDown(benchmark::State& state) {
    Fixture& f = fixture(100000);
    f.db->searchItems("x", false);
    PaintCounter counter;
    auto* d = openDialog(f, counter);
    d->field()->setText(QStringLiteral("хляб"));
    QApplication::processEvents();
    for (auto _ : state) {
        for (int key : {Qt::Key_Down, Qt::Key_Up}) {
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(d->field(), &down);
            QApplication::processEvents();
        }
    }
    state.SetLabel("down and up, 40 rows");
    closeDialog(d);
}
BENCHMARK(BM_ArrowDown)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ui::applyCashTheme(app);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ui::waitForBackground(); // the search copy built in the background is done before the store goes
    fixtures().clear();      // their windows go while the application object is still there
    return 0;
}
