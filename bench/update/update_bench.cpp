// The self-update against update-sim (a separate process, so the memory figures are the till's own):
//   BM_Download100MB   UpdateService's download: streamed to disk through MD5
//   BM_PlainCurl100MB  the curl program fetching the same file to disk, for the ratio
//   BM_Check           a whole check: manifest, parse, HEAD of the installer
//   BM_ManifestRefused a check against a manifest of 1 GiB (announced with its length) and one without
//                      end: refused while it comes in; the peak memory it cost and the time to the refusal
//   BM_TrickleDownload an installer of 1 MiB sent one byte per 10 s of the till's time (the till's
//                      second is 10 ms here): the download fails at its bound, 60 s plus the size at the
//                      slowest rate (8 KiB/s); failed_after_s against bound_s, in the till's seconds
// Counters: MB/s (bytes_per_second), rss_growth_MB (peak resident memory above the start of the run).

#include "base/loop.h"
#include "base/result.h"
#include "update/update_service.h"

#include "update_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrik;

constexpr std::int64_t kSize = 100 * 1024 * 1024;

// Starts the peak below from the memory resident now (Linux 4.0 and later).
void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Peak resident memory of this process in kB.
long peakRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

using Server = bench::UpdateServer;

Server& server() {
    static Server s(kSize);
    return s;
}

UpdateService::Options quiet() {
    UpdateService::Options o;
    o.diagnostics = [](const std::string&) {};
    o.productVersion = [] { return "1.0.0+5"; };
    return o;
}

UpdateInfo published(UpdateService& service, ManualLoop& loop) {
    auto r = waitFor(loop, service.check(true), std::chrono::seconds(60));
    if (!r || !r->ok() || r->value() != UpdateCheck::available || !service.update())
        throw std::runtime_error("the check did not find the build");
    return *service.update();
}

void BM_Download100MB(benchmark::State& state) {
    Server& s = server();
    ManualLoop loop;
    UpdateService service(s.manifest, loop, quiet());
    const UpdateInfo info = published(service, loop);
    const long before = peakRssKb();
    for (auto _ : state) {
        auto file = service._download(info, s.folder / "dl", [](int) {});
        benchmark::DoNotOptimize(file);
        std::filesystem::remove(file);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["rss_growth_MB"] = static_cast<double>(peakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_Download100MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCurl100MB(benchmark::State& state) {
    Server& s = server();
    const std::string url = s.manifest.substr(0, s.manifest.rfind('/') + 1) + s.file.filename().string();
    const std::string target = (s.folder / "curl.bin").string();
    const std::string command = "curl -s -f -o '" + target + "' '" + url + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        std::filesystem::remove(target);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_PlainCurl100MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Check(benchmark::State& state) {
    Server& s = server();
    ManualLoop loop;
    UpdateService service(s.manifest, loop, quiet());
    for (auto _ : state) {
        auto r = waitFor(loop, service.check(true), std::chrono::seconds(60));
        if (!r || !r->ok() || r->value() != UpdateCheck::available) state.SkipWithError("check failed");
    }
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManifestRefused(benchmark::State& state) {
    const std::int64_t bytes = state.range(0);
    Server s(1024, {"--manifest-bytes", std::to_string(bytes)}, "-manifest");
    ManualLoop loop;
    UpdateService service(s.manifest, loop, quiet());
    resetPeakRss();
    const long before = peakRssKb();
    for (auto _ : state) {
        auto r = waitFor(loop, service.check(true), std::chrono::seconds(60));
        if (!r || !r->ok() || r->value() != UpdateCheck::upToDate) state.SkipWithError("not refused");
    }
    state.counters["rss_growth_MB"] = static_cast<double>(peakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_ManifestRefused)
    ->Arg(1LL << 30)
    ->Arg(-1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TrickleDownload(benchmark::State& state) {
    constexpr std::int64_t size = 1 << 20;
    Server s(size, {"--chunk-size", "1", "--chunk-delay", "100"}, "-trickle");
    ManualLoop loop;
    UpdateService::Options o = quiet();
    o.second = std::chrono::milliseconds(10);
    UpdateService service(s.manifest, loop, o);
    const UpdateInfo info = published(service, loop);
    const std::int64_t bound = UpdateService::downloadBound(size, UpdateService::kMinRate);
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        try {
            service._download(info, s.folder / "dl", [](int) {});
            state.SkipWithError("the trickle was taken");
        } catch (const UpdateException&) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
    }
    state.counters["bound_s"] = static_cast<double>(bound);
    state.counters["failed_after_s"] = seconds / 0.010; // in the till's seconds
}
BENCHMARK(BM_TrickleDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
