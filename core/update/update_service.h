#pragma once
// "UpdateService": keeps the till on the latest published build. It reads the manifest latest.json,
// compares the build published for Windows with the running program's, makes sure the announced
// installer is complete on the server, downloads it on request (streamed to disk through its digest),
// waits until the till is idle and hands the file to the installer.
//
// Every public method is called on the loop's thread; the network work runs on the service's worker
// and its results come back through the loop. Diagnostics are single lines beginning "[Update] ".

#include "base/job_queue.h"
#include "base/loop.h"
#include "base/result.h"
#include "update/manifest_url.h"
#include "update/update_http.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrik {

// One published build.
struct UpdateInfo {
    std::string platform = "windows";
    std::string version = "?";
    std::int64_t build = 0;
    std::string url;
    std::int64_t size = 0;
    std::string md5;                   // lower case
    std::optional<std::string> sha256; // lower case, when the manifest carries one

    std::string label() const { return "v" + std::to_string(build); }
    std::string full() const { return version + "+" + std::to_string(build); }
    // The last path segment of url, percent-decoded.
    std::string fileName() const;
    std::string toString() const;
};

enum class UpdateCheck { available, upToDate, notReady, unreachable };
enum class UpdatePhase { idle, downloading, waiting, installing, failed };

// A failure of a download or an installation; its text is the message.
class UpdateException : public std::runtime_error {
public:
    explicit UpdateException(const std::string& message)
        : std::runtime_error(message) {}
};

// What installs a downloaded build (WindowsInnoInstaller).
class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    // The download folder, emptied; called on the service's worker.
    virtual std::filesystem::path downloadDir() = 0;
    // Starts the installer and closes the till; on the loop's thread. Throws when it cannot start.
    virtual void apply(const UpdateInfo& update, const std::filesystem::path& file) = 0;
};

class UpdateService {
public:
    struct Options {
        // The length of one second of the network time limits; tests shorten it. The timers run on
        // the loop's own clock.
        std::chrono::milliseconds second{1000};
        // The running program's version text ("1.0.0+5"); the platform's when not given.
        std::function<std::string()> productVersion;
        // Where the "[Update] " lines go; standard error when not given. Called on the loop's thread
        // and on the worker.
        std::function<void(const std::string&)> diagnostics;
        // The slowest average rate a download may keep, in bytes per second, read when a download
        // starts (start-up binds it to the setting "update_min_rate"); kMinRate when not given.
        std::function<std::int64_t()> minRate;
        // The worker's priority: the till checks and downloads below the user interface.
        JobQueue::Priority priority = JobQueue::Priority::normal;
    };

    static constexpr const char* kPlatform = "windows";
    static constexpr std::chrono::seconds kFirstCheck{60};
    static constexpr std::chrono::seconds kPeriod{21600};
    static constexpr std::chrono::seconds kIdlePoll{2};
    // A manifest is a few hundred bytes; anything longer is refused while it is received.
    static constexpr std::size_t kMaxManifestBytes = 64 * 1024;
    // A download gets kDownloadGrace plus its size at kMinRate (the setting "update_min_rate", in
    // KiB per second, may set another rate), so a trickle of bytes cannot hold it for ever.
    static constexpr std::int64_t kMinRate = 8 * 1024;
    static constexpr std::int64_t kDownloadGrace = 60;
    static constexpr std::int64_t kMaxDownloadSeconds = 7 * 24 * 3600;

    UpdateService(std::string manifestUrl, Loop& loop);
    UpdateService(std::string manifestUrl, Loop& loop, Options options);
    // Abandons the request in progress; callbacks not run yet never run.
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    static std::string manifestUrlFrom(const std::optional<std::string>& environmentValue) {
        return tavrik::manifestUrlFrom(environmentValue);
    }

    // ---- observable state (loop thread)
    const std::string& manifestUrl() const { return manifestUrl_; }
    // The running program's build; none until read (`start`, `check` or `_installed`).
    std::optional<std::int64_t> installed() const { return installed_; }
    const std::optional<UpdateInfo>& update() const { return update_; }
    std::optional<double> progress() const { return progress_; }
    UpdatePhase phase() const { return phase_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    // Called after any of the observable values changes.
    int addListener(std::function<void()> listener);
    void removeListener(int id);

    // True while the till is working on something an installation must not cut; until set, never.
    std::function<bool()> isBusy;

    // ---- operations (loop thread)
    // Starts the automatic checks once: the first after 60 s, then every 6 hours.
    void start();
    bool started() const { return started_; }
    Future<UpdateCheck> check(bool manual = false);
    // Downloads the build into the folder: the verified file, or UpdateException.
    Future<std::filesystem::path> download(const UpdateInfo& info, const std::filesystem::path& folder);
    // Completes when isBusy is false, testing it every 2 s.
    Future<Nothing> waitUntilIdle();
    // Downloads, waits and hands over to the installer; never fails (a failure ends in `failed`, a
    // cancelled download in `idle`).
    Future<Nothing> install(UpdateInstaller& installer);
    // Stops the download of install() under way: the partial file goes and the phase returns to idle.
    // False when no download runs.
    bool cancelDownload();

    // The rate of the setting "update_min_rate" (whole KiB per second, at least 1) in bytes per second;
    // kMinRate when it is absent or not such a number.
    static std::int64_t minRateFrom(const std::optional<std::string>& setting);
    // The seconds a download of size bytes may take at the slowest: kDownloadGrace plus size at minRate,
    // at most kMaxDownloadSeconds.
    static std::int64_t downloadBound(std::int64_t size, std::int64_t minRate);

    // The build from a version text "version+build"; 0 when it has none.
    static std::int64_t buildOf(const std::string& productVersion);
    // Reads latest.json; calls report with the reason and gives none when it is unusable.
    static std::optional<UpdateInfo> parseManifest(const std::string& body, const std::string& manifestUrl,
                                                   const std::function<void(const std::string&)>& report);
    // Whether a downloaded file may be stored under this name: a plain name in the download folder.
    static bool isSafeFileName(const std::string& name);

    // ---- the work itself, blocking; run on the worker
    // The body, none for HTTP 404; throws on any other failure.
    std::optional<std::string> _get(const std::string& address) const;
    std::int64_t _installed();
    // None when the installer is complete on the server, otherwise the reason.
    std::optional<std::string> _whyNotOnServer(const UpdateInfo& info) const;
    // progress receives whole percents as they change. The download ends in UpdateException when it
    // takes longer than downloadBound(info.size, minRate) or when stop is set.
    std::filesystem::path _download(const UpdateInfo& info, const std::filesystem::path& folder,
                                    const std::function<void(int)>& percent, std::int64_t minRate = kMinRate,
                                    const std::atomic<bool>* stop = nullptr) const;

private:
    struct Found;
    void _tick();
    void _say(const std::string& line) const;
    void _post(std::function<void()> task);
    void _notify();
    void _setProgress(std::optional<double> p);
    void _setPhase(UpdatePhase p);
    void _failInstall(const std::string& text, const Future<Nothing>& done);
    void _poll(const Future<Nothing>& done);
    std::int64_t _minRate() const;

    std::string manifestUrl_;
    Loop& loop_;
    Options options_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::atomic<bool> cancel_{false};
    // Set by cancelDownload(); read by the download on the worker.
    std::atomic<bool> stopDownload_{false};
    UpdateHttp http_;

    // Loop thread only.
    std::optional<std::int64_t> installed_;
    std::optional<UpdateInfo> update_;
    std::optional<double> progress_;
    UpdatePhase phase_ = UpdatePhase::idle;
    std::optional<std::string> lastError_;
    std::map<int, std::function<void()>> listeners_;
    int nextListener_ = 1;
    bool started_ = false;
    TimerHandle firstTimer_;
    TimerHandle periodTimer_;
    TimerHandle idleTimer_;

    // Last: the worker stops (and joins) before the rest goes.
    JobQueue worker_;
};

} // namespace tavrik
