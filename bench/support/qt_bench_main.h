#pragma once
// The main function of the benchmarks that draw screens: an offscreen Qt application (unless
// QT_QPA_PLATFORM names another platform) with the till's theme, around Google Benchmark's run.

#include "ui/theme.h"

#include <QApplication>
#include <benchmark/benchmark.h>

namespace tavrik::bench {

inline int runScreenBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui::applyCashTheme(app);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace tavrik::bench
