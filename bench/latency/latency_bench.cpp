// What the cashier feels while the till works in the background: the real sale screen (offscreen) types
// realistic receipts at a cashier's pace (item numbers, some quantities, an F2 search by name, Q and
// Enter to pay on fiscal-sim at its real speed) and every key is timed from the moment it was due to the
// end of the first frame painted after it was handled. A key is posted to the event queue at its time,
// as the window system would post it, so a loop that is busy or flooded when it is due makes it late.
// Meanwhile, each alone and then all together:
//   pull      a forced pull of the whole catalogue (300,000 items) from velm-sim
//   push      a push of a backlog of 10,000 closed receipts
//   download  installer downloads (100 MB each) from update-sim at full speed, one after another
//   z         a Z report at the printer simulator's real speed (30 s)
//   catalogue a change of the head office's catalogue, the periodic pull that takes it, and a search
//             right after
// For each, per kind of key: the count, p50, p99 and the worst. Goal: p99 <= 16 ms, max <= 50 ms.
//
//   QT_QPA_PLATFORM=offscreen build/release/bench/latency/latency_bench [--scale=0.1] [--pace=150]
//                                                                        [--only=pull,z]
// --scale shrinks the catalogue, the backlog, the installer and the Z report's time for a quick run;
// --pace is the time between keys in ms; --only runs the named combinations ("none" is the quiet till,
// "all" everything together). --explain=MS tells of every key slower than MS when it reached its widget,
// how long the cashier's thread ran and waited for a processor meanwhile, and where that thread was
// every 5 ms from the key's time on (raw return addresses: `addr2line -f -C -e` names them), and the
// events the loop handled meanwhile (by QEvent type).

#include "cash.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "quiet_offscreen.h"
#include "screens/sale_screen.h"
#include "sim_process.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "update/update_service.h"
#include "update_server.h"
#include "velm/sync.h"
#include "velm_sim_process.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavrik;
using screens::SaleScreen;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Settings {
    double scale = 1.0;
    int paceMs = 150;
    std::set<std::string> only;
    double explainMs = 0; // 0: keys are only timed
    std::size_t items() const {
        return std::max<std::size_t>(1000, static_cast<std::size_t>(300000 * scale));
    }
    int backlog() const { return std::max(100, static_cast<int>(10000 * scale)); }
    std::int64_t installerBytes() const {
        return std::max<std::int64_t>(1 << 20, static_cast<std::int64_t>(100.0 * 1024 * 1024 * scale));
    }
    int zReportMs() const { return std::max(1000, static_cast<int>(30000 * scale)); }
};

double millis(SteadyClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// What the cashier's thread did during one key: its time on a processor and waiting for one (the
// kernel's schedstat of the thread), and its stacks every 5 ms from the key's time on (a timer of the
// kernel signals the thread itself, so a busy machine delays the samples no more than the thread).
class Explainer {
public:
    explicit Explainer(double lateMs)
        : lateMs_(lateMs) {
        void* warm[4];
        backtrace(warm, 4); // loads what backtrace needs outside the signal handler
        self_ = this;
        struct sigaction sa {};
        sa.sa_handler = &Explainer::onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGPROF, &sa, nullptr);
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGPROF;
        ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid)); // sigev_notify_thread_id
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0)
            throw std::runtime_error("no timer for --explain");
    }
    ~Explainer() {
        timer_delete(timer_);
        self_ = nullptr;
    }

    struct Sched {
        double runMs = 0;
        double waitMs = 0;
        long majorFaults = 0;  // page faults that read from the disk
        long blockIoTicks = 0; // time waited for block input and output, in clock ticks
    };
    static Sched sched() {
        std::ifstream in("/proc/thread-self/schedstat");
        double run = 0, wait = 0;
        in >> run >> wait;
        Sched s{run / 1e6, wait / 1e6};
        // /proc/thread-self/stat: the fields after the name's closing parenthesis, from the state (3rd) on.
        std::ifstream st("/proc/thread-self/stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string v; fields >> v;)
            f.push_back(v);
        if (f.size() > 39) {
            s.majorFaults = std::stol(f[12 - 3]);
            s.blockIoTicks = std::stol(f[42 - 3]);
        }
        return s;
    }

    // At the key's time: the samples' times count from here.
    void begin() {
        stacks_ = 0;
        at_ = sched();
        clock_gettime(CLOCK_MONOTONIC, &due_);
        arm(kEveryMs);
    }
    // Prints what happened during a key that took longer than the limit.
    void end(const char* kind, double ms, double deliveredMs, const std::map<int, int>& events) {
        arm(0);
        if (ms <= lateMs_) return;
        const Sched now = sched();
        std::printf(
            "    slow %s: %.1f ms, reached its widget at %.1f ms; ran %.1f ms, waited for a processor "
            "%.1f ms; %ld page faults read the disk, %ld ticks waited for it\n",
            kind, ms, deliveredMs, now.runMs - at_.runMs, now.waitMs - at_.waitMs,
            now.majorFaults - at_.majorFaults, now.blockIoTicks - at_.blockIoTicks);
        std::printf("      events:");
        for (const auto& [type, n] : events)
            std::printf(" %d×%d", type, n);
        std::printf("\n");
        const int n = std::min(static_cast<int>(stacks_), kStacks);
        for (int i = 0; i < n; ++i) {
            std::printf("      stack at +%.1f ms:", at_ms_[i]);
            char** names = backtrace_symbols(stack_[i].data(), depth_[i]);
            for (int f = 2; f < depth_[i]; ++f)
                std::printf(" %s", names ? names[f] : "?");
            std::printf("\n");
            std::free(names);
        }
    }

private:
    static constexpr int kStacks = 24;
    static constexpr int kEveryMs = 5;
    static inline Explainer* self_ = nullptr;

    void arm(int ms) {
        itimerspec t{};
        t.it_value.tv_nsec = ms * 1000000L;
        t.it_interval.tv_nsec = ms * 1000000L;
        timer_settime(timer_, 0, &t, nullptr);
    }

    static void onSignal(int) {
        Explainer* e = self_;
        if (e == nullptr) return;
        const int i = e->stacks_;
        if (i >= kStacks) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        e->at_ms_[i] = static_cast<double>(now.tv_sec - e->due_.tv_sec) * 1e3 +
                       static_cast<double>(now.tv_nsec - e->due_.tv_nsec) / 1e6;
        e->depth_[i] = backtrace(e->stack_[i].data(), static_cast<int>(e->stack_[i].size()));
        e->stacks_ = i + 1;
    }

    double lateMs_;
    timer_t timer_{};
    timespec due_{};
    Sched at_;
    volatile sig_atomic_t stacks_ = 0;
    std::array<std::array<void*, 40>, kStacks> stack_{};
    std::array<int, kStacks> depth_{};
    std::array<double, kStacks> at_ms_{};
};

// Counts paint events everywhere, and notes when a posted key reached its widget.
class Watcher : public QObject {
public:
    long paints = 0;
    bool delivered = false;
    SteadyClock::time_point deliveredAt;
    // The frames painted by the time the key's release arrives, right after the key was handled: a frame
    // painted while it was handled (the screen as it stood, before a dialog it opens) is not its answer.
    bool handled = false;
    long paintsWhenHandled = 0;
    std::map<int, int> events; // by type, while counting
    bool counting = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        if (counting) ++events[static_cast<int>(event->type())];
        if (event->type() == QEvent::KeyPress && watched->isWidgetType() && !delivered) {
            delivered = true;
            deliveredAt = SteadyClock::now();
        }
        if (event->type() == QEvent::KeyRelease && watched->isWidgetType() && delivered && !handled) {
            handled = true;
            paintsWhenHandled = paints; // the key's own frame may be painted in the same turn of the loop
        }
        return QObject::eventFilter(watched, event);
    }
};

// The timings of one kind of key.
class Samples {
public:
    void add(double v) { v_.push_back(v); }
    void add(const Samples& other) { v_.insert(v_.end(), other.v_.begin(), other.v_.end()); }
    std::size_t count() const { return v_.size(); }
    double quantile(double q) const {
        if (v_.empty()) return 0;
        std::vector<double> s = v_;
        std::sort(s.begin(), s.end());
        const auto i = static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5);
        return s[std::min(i, s.size() - 1)];
    }

private:
    std::vector<double> v_;
};

class Rig {
public:
    explicit Rig(const Settings& settings)
        : settings_(settings)
        , velm_({"--items", std::to_string(settings.items())}, velmBinary())
        , fiscal_({"--protocol", "classic", "--quiet", "--z-report-ms", std::to_string(settings.zReportMs())})
        , update_(settings.installerBytes()) {
        if (settings.explainMs > 0) explainer_ = std::make_unique<Explainer>(settings.explainMs);
        qputenv("XDG_DATA_HOME", home_.path().toUtf8());
        auto store = Db::openIn(home_.path().toStdString() + "/store");
        store->setSettings({{"server", velm_.url()},
                            {"token", "demo-token"},
                            {"cash_id", "1"},
                            {"fiscal_port", fiscal_.linkSpec()},
                            {"fiscal_protocol", "classic"},
                            {"print_mode", "end"}});
        db_ = store.get();
        // The services as the program starts them: server traffic and downloads below the interface.
        SyncService::Options so;
        so.priority = JobQueue::Priority::background;
        cash_ = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db_, loop_, so),
                                       std::make_unique<FiscalService>(*db_, loop_), loop_, nullptr);
        UpdateService::Options o;
        o.priority = JobQueue::Priority::background;
        o.productVersion = [] { return "1.0.0+5"; };
        o.diagnostics = [](const std::string&) {};
        cash_->setUpdates(std::make_unique<UpdateService>(update_.manifest, loop_, o), nullptr);
        cash_->reload();
        cash_->cashier = Cashier{7, "Мария"};

        // The catalogue in place, as on a till that has run before; the search copy built.
        if (!waitFor(cash_->sync().pull(true), 600)) throw std::runtime_error("the first pull failed");
        db_->prepareSearch();
        if (!waitFor(cash_->updates()->check(true), 60) || !cash_->updates()->update())
            throw std::runtime_error("the update server offers nothing");
        installer_ = *cash_->updates()->update();

        qApp->installEventFilter(&watcher_);
        window_.resize(1280, 720);
        auto* layout = new QVBoxLayout(&window_);
        layout->setContentsMargins(0, 0, 0, 0);
        screen_ = new SaleScreen(
            *cash_, [] {}, &window_);
        layout->addWidget(screen_);
        test::showActive(&window_);
        screen_->frame()->setFocus();
        idleFor(300);
    }
    ~Rig() { qApp->removeEventFilter(&watcher_); }

    // One combination: the background work of the named kinds started together, receipts typed until
    // it is all over (and at least two). The samples by kind of key.
    std::map<std::string, Samples> run(const std::set<std::string>& work) {
        samples_.clear();
        if (work.count("push")) addBacklog();
        std::atomic<int> open{0};
        bool downloading = work.count("download") > 0;
        const bool searchAfterChange = work.count("catalogue") > 0;
        std::atomic<bool> changed{false};
        std::thread changer;
        auto finished = [&open](const char* what) {
            return [&open, what](const auto& r) {
                if (!r.ok()) std::fprintf(stderr, "  %s failed: %s\n", what, r.errorText().c_str());
                --open;
            };
        };
        if (work.count("push")) {
            ++open;
            cash_->sync().push().then(finished("push"));
        }
        auto changeCatalogue = [&] {
            // The head office changes its catalogue (one item more); its checksum tells the periodic pull.
            ++open;
            changer = std::thread([this, &changed] {
                velm_.control().generateItems(settings_.items() + (++changes_));
                changed = true;
            });
        };
        if (work.count("pull")) {
            ++open;
            cash_->sync().pull(true).then([&, done = finished("pull")](const auto& r) {
                done(r);
                if (searchAfterChange) changeCatalogue();
            });
        } else if (searchAfterChange) {
            changeCatalogue();
        }
        if (work.count("z")) {
            ++open;
            cash_->fiscal().report(true, 7).then(finished("Z report"));
        }
        bool downloadRunning = false;
        std::function<void()> download = [&] {
            downloadRunning = true;
            cash_->updates()
                ->download(installer_, home_.path().toStdString() + "/download")
                .then([&](const Result<std::filesystem::path>& r) {
                    downloadRunning = false;
                    if (!r.ok()) std::fprintf(stderr, "  download failed: %s\n", r.errorText().c_str());
                    if (downloading) download();
                });
        };
        if (downloading) download();

        bool searchDue = false;
        int receipts = 0;
        next_ = SteadyClock::now();
        const auto started = SteadyClock::now();
        while (receipts < 2 || open > 0) {
            if (changed.exchange(false)) {
                changer.join();
                cash_->sync().pull(false).then([&, done = finished("pull after the change")](const auto& r) {
                    done(r);
                    searchDue = true;
                });
            }
            typeReceipt(searchDue);
            ++receipts;
            if (millis(SteadyClock::now() - started) > 15 * 60 * 1000.0) {
                std::fprintf(stderr, "  the background work did not end in 15 minutes\n");
                break;
            }
        }
        downloading = false;
        // The last download ends before the next combination.
        waitUntil([&] { return !downloadRunning; }, 120000);
        std::printf("  %d receipts in %.1f s\n", receipts, millis(SteadyClock::now() - started) / 1000.0);
        return std::move(samples_);
    }

private:
    static std::string velmBinary() {
        const char* env = std::getenv("TAVRIK_VELM_SIM_BIN");
        return std::string(env && *env ? env : VELM_SIM_DEFAULT_BIN);
    }

    template <class T> bool waitFor(Future<T> future, int seconds) {
        bool ok = false;
        bool done = false;
        future.then([&](const Result<T>& r) {
            ok = r.ok();
            if (!ok) std::fprintf(stderr, "%s\n", r.errorText().c_str());
            done = true;
        });
        waitUntil([&] { return done; }, seconds * 1000);
        return ok;
    }

    // Runs the loop until the condition holds or the time is out.
    template <class F> bool waitUntil(F condition, int timeoutMs) {
        const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (SteadyClock::now() >= end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void idleFor(int msTime) {
        const auto end = SteadyClock::now() + std::chrono::milliseconds(msTime);
        waitUntil([&] { return SteadyClock::now() >= end; }, msTime + 1000);
    }

    // Closed receipts of five lines waiting to be sent.
    void addBacklog() {
        Item item;
        item.id = 1;
        item.num = 1;
        item.nm = "Хляб класик №1";
        item.price1 = 1.2;
        item.barcode = "3800000000101";
        const std::vector<SaleLine> lines(5, SaleLine{item, 2, false, false});
        db_->transaction([&] {
            for (int i = 1; i <= settings_.backlog(); ++i) {
                const auto id = db_->openReceipt(Cashier{7, "Мария"}, lines, 20);
                db_->closeReceipt(id, std::string("2026-12-15 10:00:00"), "02512345",
                                  std::to_string(1000000 + (++backlogNum_)), "DT512345");
            }
        });
    }

    // The loop runs until the key is due (a loop held past it makes the key late, as it would be), then
    // the key is posted to the focused widget and timed until the first frame painted after it was handled.
    void key(const char* kind, int k, const QString& text = {}) {
        next_ += std::chrono::milliseconds(settings_.paceMs);
        while (SteadyClock::now() < next_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_ - SteadyClock::now());
            QTimer::singleShot(std::max<long long>(0, left.count()), [] {});
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const auto due = next_;
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) target = &window_;
        watcher_.delivered = false;
        watcher_.handled = false;
        if (explainer_) explainer_->begin();
        watcher_.events.clear();
        watcher_.counting = explainer_ != nullptr;
        double deliveredMs = -1;
        QCoreApplication::postEvent(target, new QKeyEvent(test::keyEvent(k, text)));
        QCoreApplication::postEvent(
            target, new QKeyEvent(test::keyEvent(k, text, 0, Qt::NoModifier, QEvent::KeyRelease)));
        long paintsAfterKey = -1;
        for (;;) {
            QCoreApplication::processEvents();
            if (watcher_.handled && paintsAfterKey < 0) {
                paintsAfterKey = watcher_.paintsWhenHandled;
                deliveredMs = millis(watcher_.deliveredAt - due);
            }
            if (paintsAfterKey >= 0 && watcher_.paints > paintsAfterKey) break;
            if (millis(SteadyClock::now() - due) > 5000) break;
            // A frame may need its update request: the loop is asked again at once.
        }
        const auto end = SteadyClock::now();
        samples_[kind].add(millis(end - due));
        watcher_.counting = false;
        if (explainer_) explainer_->end(kind, millis(end - due), deliveredMs, watcher_.events);
        // A key that took longer than the pace moves the schedule on: the cashier waits for the screen.
        if (end > next_) next_ = end;
    }

    void digits(const char* kind, const std::string& s) {
        for (char c : s)
            key(kind, Qt::Key_0 + (c - '0'), QString(QChar(c)));
    }

    int nextNumber() {
        const int highest = static_cast<int>(std::min<std::size_t>(settings_.items(), 99999));
        for (;;) {
            rnd_ = rnd_ * 1103515245u + 12345u;
            const int num = static_cast<int>((rnd_ >> 8) % static_cast<unsigned>(highest)) + 1;
            if (num % 10 != 0 && num % 997 != 0) return num; // neither weighed nor blocked
        }
    }

    void sellByNumber() {
        digits("digit", std::to_string(nextNumber()));
        key("enter_code", Qt::Key_Return, QStringLiteral("\r"));
        if ((rnd_ >> 4) % 3 == 0) digits("qty_digit", std::to_string(2 + (rnd_ >> 9) % 2));
        key("enter_qty", Qt::Key_Return, QStringLiteral("\r"));
    }

    void sellBySearch() {
        key("f2_open", Qt::Key_F2);
        for (QChar c : QStringLiteral("кифл"))
            key("search_char", static_cast<int>(c.unicode()), QString(c));
        key("search_choose", Qt::Key_Return, QStringLiteral("\r"));
        key("enter_qty", Qt::Key_Return, QStringLiteral("\r"));
    }

    // Six items by number and one found by name (two when a search is due after a catalogue change),
    // then Q and Enter; waits (untimed) until the printer is done.
    void typeReceipt(bool& searchDue) {
        for (int i = 0; i < 6; ++i) {
            if (i == 3) sellBySearch();
            if (searchDue) {
                searchDue = false;
                sellBySearch();
            }
            sellByNumber();
        }
        key("q_finish", Qt::Key_Q, QStringLiteral("q"));
        key("enter_pay", Qt::Key_Return, QStringLiteral("\r"));
        waitUntil([&] { return !screen_->busy(); }, 180000);
        next_ = std::max(next_, SteadyClock::now());
    }

    Settings settings_;
    QTemporaryDir home_;
    velmsim::SimProcess velm_;
    sim::FiscalSim fiscal_;
    bench::UpdateServer update_;
    ui::QtLoop loop_;
    Db* db_ = nullptr;
    std::unique_ptr<Cash> cash_;
    UpdateInfo installer_;
    Watcher watcher_;
    QWidget window_;
    SaleScreen* screen_ = nullptr;
    std::map<std::string, Samples> samples_;
    std::unique_ptr<Explainer> explainer_;
    SteadyClock::time_point next_;
    std::uint32_t rnd_ = 12345;
    int backlogNum_ = 0;
    std::size_t changes_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--scale=", 0) == 0) {
            settings.scale = std::stod(a.substr(8));
        } else if (a.rfind("--pace=", 0) == 0) {
            settings.paceMs = std::stoi(a.substr(7));
        } else if (a.rfind("--explain=", 0) == 0) {
            settings.explainMs = std::stod(a.substr(10));
        } else if (a.rfind("--only=", 0) == 0) {
            std::string list = a.substr(7);
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                settings.only.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: latency_bench [--scale=F] [--pace=MS] [--only=none,pull,...] "
                                 "[--explain=MS]\n");
            return 2;
        }
    }
    QApplication app(argc, argv);
    bench::quietOffscreen();
    if (!qEnvironmentVariableIsSet("TAVRIK_FISCAL_SIM_BIN"))
        qputenv("TAVRIK_FISCAL_SIM_BIN", FISCAL_SIM_DEFAULT_BIN);

    const std::vector<std::pair<std::string, std::set<std::string>>> combinations = {
        {"none", {}},
        {"pull", {"pull"}},
        {"push", {"push"}},
        {"download", {"download"}},
        {"z", {"z"}},
        {"catalogue", {"catalogue"}},
        {"all", {"pull", "push", "download", "z", "catalogue"}},
    };
    std::printf(
        "catalogue %zu items, backlog %d receipts, installer %.0f MB, Z report %.1f s, a key every %d ms\n",
        settings.items(), settings.backlog(), static_cast<double>(settings.installerBytes()) / 1048576.0,
        settings.zReportMs() / 1000.0, settings.paceMs);
    std::fflush(stdout);
    auto rig = std::make_unique<Rig>(settings);
    bool met = true;
    for (const auto& [name, work] : combinations) {
        if (!settings.only.empty() && !settings.only.count(name)) continue;
        std::printf("%s\n", name.c_str());
        std::fflush(stdout);
        auto samples = rig->run(work);
        Samples every;
        for (const auto& [kind, s] : samples)
            every.add(s);
        samples["(every key)"] = every;
        for (const auto& [kind, s] : samples) {
            std::printf("  %-14s n=%4zu  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", kind.c_str(), s.count(),
                        s.quantile(0.5), s.quantile(0.99), s.quantile(1.0));
            met = met && s.quantile(0.99) <= 16.0 && s.quantile(1.0) <= 50.0;
        }
        std::fflush(stdout);
    }
    std::printf("goal (p99 <= 16 ms, max <= 50 ms for every kind of key): %s\n", met ? "met" : "not met");
    rig.reset(); // the widgets go before the application object
    return 0;
}
