// The stock document editor's answer to keys with a 300-line revision open and 100,000 items in the
// store: the time from the key event until the window has been painted again. One iteration enters one
// line: an item number of the document (five digits at most), Enter (the look-up), a quantity digit and
// Enter (the line replaced and moved to the end), each key followed by its frame; "per_key" divides by
// the eight keys.
//
//   doc_editor_bench [--benchmark_filter=...]

#include "cash.h"
#include "catalogue.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "qt_bench_main.h"
#include "screens/doc_editor.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

using namespace tavrik;

namespace {

void BM_EditorLineEntry300(benchmark::State& state) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    ui::QtLoop loop;
    auto store = Db::openIn(home.path().toStdString() + "/store");
    store->replaceItems(bench::catalogue(100000), nlohmann::json::array());
    std::vector<DocLine> lines;
    std::vector<std::int64_t> nums;
    for (int i = 1; i <= 300; ++i) {
        const auto item = store->itemById(i * 311 + 7);
        if (!item || item->blocked) continue;
        lines.push_back(DocLine::fromItem(*item, 1 + i % 9));
        nums.push_back(item->num);
    }
    store->saveDoc(DocKind::revision, "2026-12-15", 1, lines, "0029", std::nullopt, 0);
    Db* db = store.get();
    Cash cash(std::move(store), std::make_unique<SyncService>(*db, loop),
              std::make_unique<FiscalService>(*db, loop), loop, nullptr);
    cash.reload();
    cash.cashier = Cashier{1, "Мария Петрова"};
    QWidget window;
    window.resize(1280, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* editor =
        new screens::DocScreen(cash, DocKind::revision, "2026-12-15", 0, std::nullopt, {}, &window);
    layout->addWidget(editor);
    test::showActive(&window);
    editor->frame()->setFocus();
    QApplication::processEvents();

    auto key = [&](int k, const QString& text) {
        test::press(QApplication::focusWidget(), k, text);
        QCoreApplication::sendPostedEvents();
        window.repaint();
    };
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string num = std::to_string(nums[next++ % nums.size()]);
        for (char c : num)
            key(Qt::Key_0 + (c - '0'), QString(QChar(c)));
        key(Qt::Key_Return, QStringLiteral("\r"));
        key(Qt::Key_3, QStringLiteral("3"));
        key(Qt::Key_Return, QStringLiteral("\r"));
    }
    if (editor->lines().size() != lines.size()) state.SkipWithError("the document did not keep its lines");
    state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.iterations()) * 8,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    delete editor;
}
BENCHMARK(BM_EditorLineEntry300)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return bench::runScreenBenchmarks(argc, argv);
}
