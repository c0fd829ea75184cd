#pragma once
// The synchronisation with the head office: push of the documents the server has not accepted yet,
// pull of the catalogue, cashiers, requests and messages, the periodic schedule and the connection
// test.
//
// Server traffic runs on the service's own worker thread: push and pull are jobs of one FIFO, so at
// most one talks to the server and a later caller runs after the earlier one. The connection test runs
// on a second worker, apart from that queue. Results and the observable state (busy, lastError,
// unsent) are handed to the loop's thread; every public method is called on that thread.

#include "base/job_queue.h"
#include "base/loop.h"
#include "base/result.h"
#include "base/value.h"
#include "db/db.h"
#include "velm/velm_api.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrik {

class SyncService {
public:
    struct Conf {
        VelmApi api;
        std::string cashId;
    };
    struct PushResult {
        std::optional<std::string> error; // the last failure of the run
        int failed = 0;
        int sent = 0;
    };
    struct PullResult {
        std::int64_t cashiers = 0;
        std::int64_t items = 0;
        std::int64_t messages = 0;
        std::int64_t requests = 0;
        // Rows of the catalogue, the cashiers, the requests and the messages that were not stored
        // (impossible values, or replaced by a later row with the same key); each is named in the
        // events log.
        std::int64_t refused = 0;
    };
    struct Options {
        // Passed to every server client; tests shorten the time limits with it.
        VelmApi::Options api;
        // The workers' priority: the till runs its server traffic below the user interface.
        JobQueue::Priority priority = JobQueue::Priority::normal;
        // The deterministic mode of a simulator: the server traffic runs as tasks of this loop (the
        // service's own) instead of on worker threads; none (the default): worker threads.
        Loop* jobLoop = nullptr;
    };

    // An operation of the service started for quiet(): it calls finished once, with its failure or none.
    using Action = std::function<void(std::function<void(std::exception_ptr)> finished)>;

    // The store outlives the service.
    SyncService(Db& db, Loop& loop);
    SyncService(Db& db, Loop& loop, Options options);
    // Stops the timer, abandons the server call in progress and drops the waiting ones; callbacks that
    // have not run yet never run.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // ---- observable state (loop thread)
    // A push or pull is running, or waiting behind the running one.
    bool busy() const { return pending_ > 0; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    std::int64_t unsent() const { return unsent_; }
    // The listener is called on the loop's thread after any of the three changes.
    int addListener(std::function<void()> listener);
    void removeListener(int id);

    // ---- operations (start on the loop thread; their futures settle there)
    Future<PushResult> push();
    Future<PullResult> pull(bool force = false);
    // A push, then a forced pull, summed up in one line.
    Future<std::string> syncAll();
    // Runs the action so that its failure is recorded (lastError, events log) instead of raised;
    // then refreshes the unsent count and calls done.
    void quiet(Action action, std::function<void()> done = {});
    // The push after a save: skipped while the last call found no server, until a run succeeds.
    Action pushAction();
    Action pushPullAction(); // a push followed by a pull without force

    void start();
    void stop();
    bool periodic() const { return timer_.active(); }
    void refreshCount();
    // Tries the server with the values given (not the stored settings); the text of success.
    Future<std::string> test(const std::string& server, const std::string& token, const std::string& cashId);

    // ---- the work itself, blocking; run on the worker
    Conf _conf();
    PushResult _push();
    PullResult _pull(bool force);
    std::string _test(const std::string& server, const std::string& token, const std::string& cashId);
    static std::optional<std::string> _checksum(const VelmApi& api, const std::string& method,
                                                VelmApi::Query query);

    // ---- payloads
    static nlohmann::ordered_json retailPayload(const Record& receipt, const std::string& cashId);
    static nlohmann::ordered_json reportPayload(const Row& report, const std::string& cashId);
    static nlohmann::ordered_json requestPayload(const Record& request, const std::string& cashId);
    static nlohmann::ordered_json deliveryPayload(const Record& doc, const std::string& cashId);
    static nlohmann::ordered_json docPayload(const Record& doc, DocKind kind, const std::string& cashId);
    static nlohmann::ordered_json _items(const Rows& rows);

    static std::string summary(const PushResult& push, const PullResult& pull);
    // The period of "sync_minutes": 30 when absent, empty or not a whole number; at least 1.
    static std::int64_t periodMinutes(const std::optional<std::string>& setting);
    // The share of the stored catalogue (or cashiers) that a list with refused rows must keep to
    // replace it, in percent: "pull_min_percent", 50 when absent or not a whole number, 0..100.
    static constexpr std::int64_t kMinKeptPercent = 50;
    static std::int64_t minKeptPercent(const std::optional<std::string>& setting);

private:
    // Runs the job alone on the worker; its future settles on the loop thread.
    template <class T> Future<T> _exclusive(std::function<T()> job);
    void _post(std::function<void()> task);
    void _notify();
    void _setLastError(std::optional<std::string> text);
    void _tick();

    Db& db_;
    Loop& loop_;
    Options options_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::atomic<bool> cancel_{false};
    // The last server call of a push or pull found no server (written by the worker).
    std::atomic<bool> unreachable_{false};

    // Loop thread only.
    int pending_ = 0;
    std::optional<std::string> lastError_;
    std::int64_t unsent_ = 0;
    std::map<int, std::function<void()>> listeners_;
    int nextListener_ = 1;
    TimerHandle timer_;
    std::chrono::milliseconds period_{0};

    // Last: the workers stop (and join) before the rest goes.
    JobQueue tester_;
    JobQueue worker_;
};

} // namespace tavrik
