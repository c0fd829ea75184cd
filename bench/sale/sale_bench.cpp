// The sale screen's answer to keys with a 100,000-item catalogue and no fiscal device ("без апарат"): the
// time from the key event until the screen has handled it and the window has painted the next frame. The
// goal is one frame (16 ms) for Enter on a code.
//
//   build/release/bench/sale/sale_bench [--window=1920x1080] [--benchmark_filter=...]
//
// Runs offscreen (raster painting into the window's backing store, as on a till without a GPU). Every
// figure is the wall time per key; the counters give the median, the 90th percentile and the worst
// iteration, "handled" is the part until the key event returned (the rest is layout and painting) and
// "last_frame" the time until the last frame the key caused (after a new line, the list scrolls to its
// end in the frame after the first).
// The Db* benchmarks time the store look-up alone and Repaint a whole frame without a key, to tell
// the pieces apart.

#include "cash.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "quiet_offscreen.h"
#include "screens/sale_screen.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace tavrik;
using nlohmann::json;
using screens::SaleScreen;

namespace {

constexpr int kItems = 100000;

// The window size (--window=WxH).
QSize windowSize(1280, 720);

// ---------------------------------------------------------------- the catalogue

// A 13-digit EAN code: 380 (Bulgaria), nine digits of the item and the check digit.
std::string ean13(int n) {
    std::string digits = std::to_string(1000000000 + n).substr(1); // nine digits
    std::string code = "380" + digits;
    int sum = 0;
    for (std::size_t i = 0; i < code.size(); ++i)
        sum += (code[i] - '0') * (i % 2 == 0 ? 1 : 3);
    code += static_cast<char>('0' + (10 - sum % 10) % 10);
    return code;
}

bool weighed(int num) {
    return num % 10 == 0;
}

bool blocked(int num) {
    return num % 997 == 0;
}

// An item that can be sold by its barcode (items sold by weight have none).
bool sellable(int num) {
    return !weighed(num) && !blocked(num);
}

json catalogue() {
    static const char* const words[] = {"Хляб",    "Баница", "Кифла",    "Кроасан", "Питка",  "Сладки",
                                        "Козунак", "Торта",  "Бисквити", "Багета",  "Мекица", "Симит"};
    static const char* const kinds[] = {"класик",    "пълнозърнест", "с маслини", "със сирене",
                                        "с шоколад", "с мармалад",   "с орехи",   "без глутен"};
    json items = json::array();
    for (int num = 1; num <= kItems; ++num) {
        json item;
        item["id"] = num;
        item["num"] = num;
        item["nm"] = std::string(words[num % 12]) + " " + kinds[(num / 12) % 8] + " №" + std::to_string(num);
        if (!weighed(num)) item["barcode"] = ean13(num);
        item["price1"] = 0.5 + (num % 1999) / 100.0;
        item["price2"] = num % 13 == 0 ? 0.4 + (num % 1999) / 125.0 : 0.0;
        item["tax_deal"] = num % 50 == 0 ? "А" : "Б";
        item["quantity_digits"] = weighed(num) ? 3 : 0;
        item["max_quantity"] = weighed(num) ? 25.0 : 200.0;
        item["blocked"] = blocked(num) ? 1 : 0;
        items.push_back(std::move(item));
    }
    return items;
}

// Item numbers spread over the catalogue (at most five digits, so they are looked up as numbers), the
// same sequence in every run.
class Picker {
public:
    int next() {
        for (;;) {
            state_ = state_ * 1103515245u + 12345u;
            const int num = static_cast<int>((state_ >> 8) % 99999u) + 1;
            if (sellable(num)) return num;
        }
    }

private:
    std::uint32_t state_ = 12345;
};

// ---------------------------------------------------------------- the window

// Counts the paint events of every widget.
class PaintCounter : public QObject {
public:
    long paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// The top-level window; a frame is an update request that painted something.
class FrameWindow : public QWidget {
public:
    explicit FrameWindow(const PaintCounter& counter)
        : counter_(counter) {}
    long frames = 0;

protected:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::UpdateRequest) return QWidget::event(e);
        const long before = counter_.paints;
        const bool r = QWidget::event(e);
        if (counter_.paints != before) ++frames;
        return r;
    }

private:
    const PaintCounter& counter_;
};

struct Timing {
    double handled = 0; // seconds until the key event returned
    double painted = 0; // seconds until the next frame was painted
    double last = 0;    // seconds until the last frame the key caused (a scroll after the first frame)
};

class Rig {
public:
    Rig() {
        qputenv("XDG_DATA_HOME", home_.path().toUtf8());
        auto store = Db::openIn(home_.path().toStdString() + "/store");
        store->replaceItems(catalogue(), json::array());
        store->setSetting("cash_id", "0029");
        db = store.get();
        cash_ = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop_),
                                       std::make_unique<FiscalService>(*db, loop_), loop_, nullptr);
        cash_->reload();
        cash_->cashier = Cashier{7, "Мария"};
        qApp->installEventFilter(&counter_);
        window_.resize(windowSize);
        auto* layout = new QVBoxLayout(&window_);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new SaleScreen(
            *cash_, [] {}, &window_);
        layout->addWidget(screen);
        test::showActive(&window_);
        screen->frame()->setFocus();
        settle();
    }
    ~Rig() { qApp->removeEventFilter(&counter_); }

    // Lets the window finish every pending layout, timer of zero and paint.
    void settle() {
        for (int quiet = 0, round = 0; quiet < 3 && round < 100; ++round) {
            const long before = window_.frames;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            quiet = window_.frames == before ? quiet + 1 : 0;
        }
    }

    void press(int key, const QString& text = {}) { test::press(&window_, key, text); }
    void type(const std::string& digits) {
        for (char c : digits)
            test::pressDigit(&window_, c - '0');
    }
    void enter() { press(Qt::Key_Return, QStringLiteral("\r")); }

    // Sends the key (press and release) to the focused widget and waits for the next painted frame.
    Timing timeKey(int key, const QString& text) {
        settle();
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr || target->window() != &window_) target = &window_;
        QKeyEvent down = test::keyEvent(key, text);
        QKeyEvent up = test::keyEvent(key, text, 0, Qt::NoModifier, QEvent::KeyRelease);
        const long before = window_.frames;
        QElapsedTimer t;
        t.start();
        QApplication::sendEvent(target, &down);
        QApplication::sendEvent(target, &up);
        Timing out;
        out.handled = static_cast<double>(t.nsecsElapsed()) / 1e9;
        while (window_.frames == before && t.elapsed() < 5000)
            QCoreApplication::processEvents();
        out.painted = static_cast<double>(t.nsecsElapsed()) / 1e9;
        if (window_.frames == before) {
            out.painted = -1;
            return out;
        }
        out.last = out.painted;
        for (int quiet = 0; quiet < 3;) {
            const long frames = window_.frames;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (window_.frames == frames) {
                ++quiet;
            } else {
                quiet = 0;
                out.last = static_cast<double>(t.nsecsElapsed()) / 1e9;
            }
        }
        return out;
    }

    // Back to code mode with an empty entry, keeping the lines.
    void clearEntry() {
        if (screen->mode() == SaleScreen::Mode::quantity || !screen->codeInput().isEmpty())
            press(Qt::Key_Escape);
    }

    // Exactly n lines on the receipt, the entry empty.
    bool receiptOf(std::size_t n) {
        clearEntry();
        while (screen->lines().size() > n)
            press(Qt::Key_Delete);
        while (screen->lines().size() < n) {
            type(std::to_string(picker.next()));
            enter();
            enter();
            if (screen->mode() != SaleScreen::Mode::code) return false;
        }
        settle();
        return screen->lines().size() == n;
    }

    // The whole window rendered at once without a key (into a pixmap, as a screenshot would): the cost
    // of painting every widget of a frame.
    double paintAll() {
        settle();
        QElapsedTimer t;
        t.start();
        const QPixmap frame = window_.grab();
        const double s = static_cast<double>(t.nsecsElapsed()) / 1e9;
        return frame.isNull() ? -1 : s;
    }

    Db* db = nullptr;
    SaleScreen* screen = nullptr;
    Picker picker;

private:
    QTemporaryDir home_;
    ui::QtLoop loop_;
    std::unique_ptr<Cash> cash_;
    PaintCounter counter_;
    FrameWindow window_{counter_};
};

std::unique_ptr<Rig> rig;

Rig& theRig() {
    if (!rig) rig = std::make_unique<Rig>();
    return *rig;
}

// ---------------------------------------------------------------- figures

class Samples {
public:
    void add(const Timing& t) {
        painted_.push_back(t.painted);
        handled_.push_back(t.handled);
        last_.push_back(t.last);
    }
    void add(double seconds) { painted_.push_back(seconds); }
    void report(benchmark::State& state) {
        if (painted_.empty()) return;
        state.counters["p50_ms"] = quantile(painted_, 0.5);
        state.counters["p90_ms"] = quantile(painted_, 0.9);
        state.counters["max_ms"] = quantile(painted_, 1.0);
        if (handled_.empty()) return;
        state.counters["handled_p50_ms"] = quantile(handled_, 0.5);
        state.counters["last_frame_p50_ms"] = quantile(last_, 0.5);
    }

private:
    static double quantile(std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)] * 1e3;
    }
    std::vector<double> painted_;
    std::vector<double> handled_;
    std::vector<double> last_;
};

// Records one timed key; false (and the benchmark stops with an error) when no frame followed it.
bool record(benchmark::State& state, Samples& samples, const Timing& t) {
    if (t.painted < 0) {
        state.SkipWithError("no frame was painted after the key");
        return false;
    }
    state.SetIterationTime(t.painted);
    samples.add(t);
    return true;
}

// ---------------------------------------------------------------- benchmarks

// Enter on an item number typed in code mode: the item is found and the screen goes to quantity mode.
void BM_EnterOnItemNumber(benchmark::State& state) {
    Rig& r = theRig();
    if (!r.receiptOf(static_cast<std::size_t>(state.range(0))))
        return state.SkipWithError("receipt not built");
    Samples samples;
    for (auto _ : state) {
        const int num = r.picker.next();
        r.clearEntry();
        r.type(std::to_string(num));
        if (!record(state, samples, r.timeKey(Qt::Key_Return, QStringLiteral("\r")))) break;
        if (r.screen->mode() != SaleScreen::Mode::quantity || r.screen->currentItem()->num != num) {
            state.SkipWithError("the item was not found");
            break;
        }
    }
    r.clearEntry();
    samples.report(state);
}
BENCHMARK(BM_EnterOnItemNumber)
    ->Arg(0)
    ->Arg(50)
    ->ArgName("lines")
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// Enter on a 13-digit barcode: looked up by barcode only.
void BM_EnterOnBarcode(benchmark::State& state) {
    Rig& r = theRig();
    if (!r.receiptOf(0)) return state.SkipWithError("receipt not built");
    Samples samples;
    for (auto _ : state) {
        const int num = r.picker.next();
        r.clearEntry();
        r.type(ean13(num));
        if (!record(state, samples, r.timeKey(Qt::Key_Return, QStringLiteral("\r")))) break;
        if (r.screen->mode() != SaleScreen::Mode::quantity || r.screen->currentItem()->num != num) {
            state.SkipWithError("the item was not found by its barcode");
            break;
        }
    }
    r.clearEntry();
    samples.report(state);
}
BENCHMARK(BM_EnterOnBarcode)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// Enter in quantity mode (quantity 2) on a receipt of 50 lines: the 51st line is appended.
void BM_EnterQuantityOnto50Lines(benchmark::State& state) {
    Rig& r = theRig();
    Samples samples;
    for (auto _ : state) {
        if (!r.receiptOf(50)) {
            state.SkipWithError("receipt not built");
            break;
        }
        r.type(std::to_string(r.picker.next()));
        r.enter();
        r.type("2");
        if (!record(state, samples, r.timeKey(Qt::Key_Return, QStringLiteral("\r")))) break;
        if (r.screen->lines().size() != 51 || r.screen->mode() != SaleScreen::Mode::code) {
            state.SkipWithError("the line was not added");
            break;
        }
    }
    samples.report(state);
}
BENCHMARK(BM_EnterQuantityOnto50Lines)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// One digit typed in code mode: on an empty screen (the hint gives way to the list) and on a receipt of
// 50 lines with four digits typed already.
void BM_DigitKey(benchmark::State& state) {
    Rig& r = theRig();
    const auto lines = static_cast<std::size_t>(state.range(0));
    const std::string typed = std::string("1234").substr(0, static_cast<std::size_t>(state.range(1)));
    if (!r.receiptOf(lines)) return state.SkipWithError("receipt not built");
    Samples samples;
    for (auto _ : state) {
        r.clearEntry();
        r.type(typed);
        if (!record(state, samples, r.timeKey(Qt::Key_5, QStringLiteral("5")))) break;
        if (r.screen->codeInput() != QString::fromStdString(typed + "5")) {
            state.SkipWithError("the digit was not typed");
            break;
        }
    }
    r.clearEntry();
    samples.report(state);
}
BENCHMARK(BM_DigitKey)
    ->Args({0, 0})
    ->Args({50, 4})
    ->ArgNames({"lines", "typed"})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// The pieces: a whole frame of the screen painted without a key (50 lines, code mode) ...
void BM_PaintWholeWindow(benchmark::State& state) {
    Rig& r = theRig();
    if (!r.receiptOf(50)) return state.SkipWithError("receipt not built");
    Samples samples;
    for (auto _ : state) {
        const double s = r.paintAll();
        if (s < 0) {
            state.SkipWithError("the window could not be rendered");
            break;
        }
        state.SetIterationTime(s);
        samples.add(s);
    }
    samples.report(state);
}
BENCHMARK(BM_PaintWholeWindow)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// ... and the store look-up alone, by number and by barcode.
void BM_DbFindItem(benchmark::State& state) {
    Rig& r = theRig();
    const bool barcode = state.range(0) != 0;
    Picker picker;
    for (auto _ : state) {
        const int num = picker.next();
        const auto item = r.db->findItem(barcode ? ean13(num) : std::to_string(num));
        if (!item || item->num != num) {
            state.SkipWithError("the item was not found");
            break;
        }
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_DbFindItem)->Arg(0)->Arg(1)->ArgName("barcode")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(QLatin1String("--window="))) continue;
        const QStringList wh = arg.mid(9).split(u'x');
        const int w = wh.size() == 2 ? wh[0].toInt() : 0;
        const int h = wh.size() == 2 ? wh[1].toInt() : 0;
        if (w < 800 || h < 600) {
            std::fprintf(stderr, "--window wants WIDTHxHEIGHT, at least 800x600\n");
            return 1;
        }
        windowSize = QSize(w, h);
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    QApplication app(argc, argv);
    bench::quietOffscreen();
    benchmark::RunSpecifiedBenchmarks();
    rig.reset(); // the widgets go before the application object
    benchmark::Shutdown();
    return 0;
}
