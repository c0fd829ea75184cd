#include "shop_sim.h"

#include "base/clock.h"
#include "base/loop.h"
#include "base/models.h"
#include "base/money.h"
#include "base/planted.h"
#include "db/db.h"
#include "device_paper.h"
#include "fiscal/fiscal_service.h"
#include "session/doc_session.h"
#include "session/reports.h"
#include "session/reversal_session.h"
#include "session/sale_session.h"
#include "session/service_sum_session.h"
#include "store_faults.h"
#include "temp_dir.h"
#include "velm/sync.h"
#include "velm_sim_process.h"
#include "virtual_printer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrik::shop {
namespace {

using test::deviceFaultKinds;
using test::deviceFaults;
using test::Paper;
using test::readPaper;

// The device layer's second: the 5 s answer time-out is 100 ms, a close's 60 s is 1.2 s.
constexpr int kSecondMs = 20;
// The busy cap (device seconds; the smallest the setting takes).
constexpr int kBusyCap = 10;
// Attempts the till gets to settle what is pending once the faults have stopped.
constexpr int kSettleAttempts = 3;
const Cashier kCashier{1, "Иванка"};

// The till's clock: the host's (or, in the deterministic mode, the virtual time from a fixed start),
// moved by the schedule's jumps (forward, back, to just before midnight).
class ShopClock final : public Clock {
public:
    time_point now() const override {
        return (source_ ? source_() : std::chrono::system_clock::now()) +
               std::chrono::milliseconds(offsetMs_.load());
    }
    void setSource(std::function<time_point()> source) { source_ = std::move(source); }
    void jump(std::chrono::milliseconds by) { offsetMs_ += by.count(); }
    // To `before` ahead of the next local midnight.
    void toMidnight(std::chrono::milliseconds before) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now());
        std::tm local{};
        ::localtime_r(&t, &local);
        local.tm_hour = 24;
        local.tm_min = 0;
        local.tm_sec = 0;
        local.tm_isdst = -1;
        const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&local));
        jump(std::chrono::duration_cast<std::chrono::milliseconds>(midnight - before - now()));
    }

private:
    std::function<time_point()> source_;
    std::atomic<std::int64_t> offsetMs_{0};
};

// The virtual day starts at 08:00 local time on a fixed date.
std::time_t virtualStart() {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 8;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The printer simulator as the shop meets it: fiscal-sim as a process on real time, or in this process on
// virtual time (the deterministic mode).
class Printer {
public:
    Printer(const std::vector<std::string>& args, bool realTime) {
        if (realTime)
            process_ = std::make_unique<sim::FiscalSim>(args);
        else
            virtual_ = std::make_unique<VirtualPrinter>(args, virtualStart());
    }
    // None on real time.
    VirtualPrinter* virtualPrinter() { return virtual_.get(); }
    std::string linkSpec() const { return process_ ? process_->linkSpec() : "fiscal-sim"; }
    nlohmann::json state() { return process_ ? process_->state() : virtual_->state(); }
    std::string paper() { return process_ ? process_->paper() : virtual_->paper(); }
    nlohmann::json frames() { return process_ ? process_->frames() : virtual_->frames(); }
    void fault(const nlohmann::json& f) { process_ ? process_->fault(f) : virtual_->fault(f); }
    void clearFaults() { process_ ? process_->clearFaults() : virtual_->clearFaults(); }
    void clearFrames() {
        if (process_)
            process_->post("/frames/clear");
        else
            virtual_->clearFrames();
    }

private:
    std::unique_ptr<sim::FiscalSim> process_;
    std::unique_ptr<VirtualPrinter> virtual_;
};

// A broken invariant; ends the run.
struct Broken {
    std::string invariant;
    std::string detail;
};
// The run has reached the step it was to stop after.
struct Stopped {};
// The till was killed (deterministic mode): what it was doing ends here.
struct Killed {};

Item item(std::int64_t num, const char* name, double price1, double price2, bool weighed) {
    Item i;
    i.id = num;
    i.num = num;
    i.nm = name;
    i.price1 = price1;
    i.price2 = price2;
    i.taxDeal = "Б";
    i.quantityDigits = weighed ? 3 : 0;
    return i;
}

// Prices whose halves binary floating point rounds the wrong way are among them.
const std::vector<Item>& catalogue() {
    static const std::vector<Item> items{
        item(101, "Хляб бял", 1.20, 0, false),      item(102, "Мляко 3%", 2.35, 2.10, false),
        item(103, "Сирене", 9.45, 8.95, true),      item(104, "Кашкавал", 14.90, 0, true),
        item(105, "Вода 1.5 л", 0.85, 0.79, false), item(106, "Банани", 2.49, 0, true),
        item(107, "Кафе 250 г", 6.15, 5.55, false), item(108, "Шоколад", 2.05, 0, false),
    };
    return items;
}

enum class Op { sale, live, reversal, serviceSum, x, z, slip, restart };

const char* opName(Op op) {
    switch (op) {
    case Op::sale:
        return "sale";
    case Op::live:
        return "line-by-line sale";
    case Op::reversal:
        return "reversal";
    case Op::serviceSum:
        return "service sum";
    case Op::x:
        return "X report";
    case Op::z:
        return "Z report";
    case Op::slip:
        return "slip";
    case Op::restart:
        return "restart";
    }
    return "?";
}

// A step drawn in full before it runs.
struct Plan {
    Op op = Op::sale;
    std::vector<SaleLine> lines;
    Cents extra = 0;                // given beyond the total
    std::vector<std::size_t> voids; // line by line: lines corrected after they printed
    bool cancel = false;       // the cashier cancels (line by line), or presses Esc on an uncertain receipt
    std::int64_t reversed = 0; // the store receipt reversed
    int reason = 0;
    Cents amount = 0;                 // a service sum
    DocKind docKind = DocKind::waste; // a slip's document
    std::string fault;                // a device fault's kind, "kill", or empty
    int cmd = 0;
    int skip = 0;
    // A second device fault on a command that reads the device's state: it meets the settling of the
    // first (an answer garbled during the clean-up of a lost one).
    std::string second;
    int secondCmd = 0;
    int secondSkip = 0;
    bool storeFails = false; // the store's disk fails during the step: how, below
    DiskFault disk = DiskFault::none;
    int diskAfter = 0;  // commits that pass first
    int diskTimes = -1; // calls that fail then; negative: all until the step ends
    // Before the step the till's clock jumps by `clockJump` ms, or to `midnightBefore` ms before the next
    // midnight (the step crosses it); 0: neither.
    std::int64_t clockJump = 0;
    std::int64_t midnightBefore = 0;
    bool pull = false; // a forced catalogue pull runs beside the step
    // After the step's fault, the till is killed while its start settles what the fault left, on the read
    // of this command; 0: not.
    int settleCmd = 0;
    // The push to the head office after the step: a fault of its answers (velm-sim's kind), or none; an
    // outage that begins now (every call fails until it ends, `outage` steps later).
    std::string velmFault;
    int outage = 0;

    std::string text() const {
        std::ostringstream s;
        s << opName(op);
        if (op == Op::sale || op == Op::live) s << " of " << lines.size() << " lines";
        if (op == Op::reversal) s << " of receipt " << reversed;
        if (op == Op::serviceSum) s << " of " << centsText(amount);
        if (op == Op::slip) s << " of a " << tp(docKind) << " document";
        if (fault == "killStore")
            s << ", killed right after the store's sync " << cmd;
        else if (!fault.empty())
            s << ", " << fault << " on command " << cmd << " (frame " << skip + 1 << ")";
        if (!second.empty())
            s << " and " << second << " on command " << secondCmd << " (frame " << secondSkip + 1 << ")";
        if (settleCmd != 0) s << ", killed while settling it on command " << settleCmd;
        if (storeFails)
            s << ", the store's disk " << diskFaultName(disk) << " after " << diskAfter << " commits"
              << (diskTimes >= 0 ? " for " + std::to_string(diskTimes) : std::string());
        if (clockJump != 0) s << ", the clock moved by " << clockJump / 1000.0 << " s";
        if (midnightBefore != 0) s << ", the clock " << midnightBefore << " ms before midnight";
        if (pull) s << ", a catalogue pull beside it";
        if (!velmFault.empty()) s << ", the head office answering " << velmFault;
        if (outage > 0) s << ", the head office out for " << outage << " steps";
        return s.str();
    }
};

// What the store holds, read with a connection of its own.
struct Store {
    Cents total = 0;
    Cents paid = 0;
    Cents annulled = 0; // totals of the receipts a reversal annulled
    Cents service = 0;
    std::vector<std::string> duplicates;
    std::vector<std::pair<std::string, Cents>> reports; // Z number, total
    struct Receipt {
        Cents total = 0;
        Cents paid = 0;
        bool annulled = false;
        std::map<std::string, Cents> lines; // item name -> the sum of its lines
    };
    std::map<std::string, Receipt> receipts; // the closed ones, by number
};

class Sql {
public:
    explicit Sql(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.string().c_str(), &h_, SQLITE_OPEN_READWRITE, StoreDisk::plainVfs()) !=
            SQLITE_OK)
            throw std::runtime_error("cannot open the store");
        sqlite3_busy_timeout(h_, 5000);
    }
    ~Sql() { sqlite3_close(h_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error("store: " + text);
        }
    }
    // Each row's columns as text.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("store: ") + sqlite3_errmsg(h_));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* t = sqlite3_column_text(st, c);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    Cents cents(const std::string& sql) {
        const auto r = rows(sql);
        return r.empty() || r[0][0].empty() ? 0 : toCents(std::stod(r[0][0]));
    }

private:
    sqlite3* h_ = nullptr;
};

// The device's figures of the day and its counters.
struct Device {
    Cents total = 0;
    Cents storno = 0;
    Cents service = 0; // in minus out
    Cents cash = 0;
    std::int64_t z = 0;
    Cents paperCash = 0;
    std::map<std::string, test::PaperDoc> printed; // fiscal receipts that came out, by number
    std::vector<test::PaperDoc> reversed;          // reversal receipts that came out
    std::string open;
    bool busy = false;

    static Device of(const Paper& p) {
        const auto& st = p.state;
        Device d;
        d.total = p.total;
        d.storno = test::centsOf(st["day"]["storno_total"].get<double>());
        d.service =
            test::centsOf(st["service_in"].get<double>()) - test::centsOf(st["service_out"].get<double>());
        d.cash = test::centsOf(st["cash"].get<double>());
        d.z = p.zCount;
        d.paperCash = p.cash;
        for (const auto& doc : test::paperDocuments(p.roll)) {
            if (doc.annulled) continue;
            if (doc.kind == "ФИСКАЛЕН БОН") d.printed[doc.num] = doc;
            if (doc.kind == "СТОРНО БОН") d.reversed.push_back(doc);
        }
        d.open = p.open;
        d.busy = st.value("busy", false);
        return d;
    }
};

class Shop {
public:
    explicit Shop(const Options& o)
        : o_(o)
        , rng_(o.seed)
        , more_(o.seed ^ 0x5eed'c10c'd15cULL) {
        if (o.protocol != "classic" && o.protocol != "mx")
            throw std::runtime_error("no such protocol: " + o.protocol);
        sim_ = std::make_unique<Printer>(std::vector<std::string>{"--protocol", o.protocol, "--time-scale",
                                                                  "0.001", "--quiet", "--last-receipt", "41"},
                                         o.realTime);
        if (VirtualPrinter* v = sim_->virtualPrinter()) {
            const auto start = std::chrono::system_clock::from_time_t(virtualStart());
            clock_.setSource([v, start] {
                return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(v->elapsed());
            });
        }
        StoreDisk::sleepless(!o.realTime);
        folder_ = home_.path() / "till";
        std::filesystem::create_directories(folder_);
        StoreDisk::install(folder_);
        auto db = Db::openIn(folder_);
        dbPath_ = db->path();
        db->setSetting("fiscal_port", sim_->linkSpec());
        db->setSetting("fiscal_protocol", o.protocol);
        db->setSetting("fiscal_busy_cap", std::to_string(kBusyCap));
        const auto st = sim_->state();
        db->setSettings(
            {{"fiscal_serial", st["serial"].get<std::string>()}, {"fiscal_fm", st["fm"].get<std::string>()}});
        zBase_ = st["z_counter"].get<std::int64_t>();
        // A catalogue for the pulls beside the steps (the sales use items of their own).
        velm_ = std::make_unique<velmsim::SimProcess>(std::vector<std::string>{"--empty", "--items", "3000"});
        db->setSetting("server", velm_->url() + "/");
        db->setSetting("token", "demo-token");
        db->setSetting("cash_id", "1");
    }

    ~Shop() { _stopTill(); }

    Outcome run() {
        Outcome out;
        const auto wall = std::chrono::steady_clock::now();
        const std::clock_t cpu = std::clock();
        try {
            _startTill();
            pre_ = Device::of(readPaper(*sim_));
            for (day_ = 1; day_ <= o_.days; ++day_) {
                for (int s = 0; s < o_.steps; ++s) {
                    const Plan p = _draw();
                    if (o_.skip.count(stepNo_ + 1) == 1) {
                        ++stepNo_;
                        continue;
                    }
                    _step(p);
                }
                Plan z;
                z.op = Op::z;
                _arm(z);
                const std::int64_t before = pre_.z;
                _step(z);
                // A Z report that did not run (the device refused it, or it certainly did not come out) is
                // run again by the cashier, the device fine now.
                for (int again = 0; again < kSettleAttempts && pre_.z == before; ++again) {
                    Plan retry;
                    retry.op = Op::z;
                    _step(retry);
                }
                if (pre_.z == before)
                    throw Broken{"the day closes with a Z report once the faults stop", "no Z report ran"};
            }
        } catch (const Broken& b) {
            out.failure = Failure{day_, stepNo_, what_, b.invariant, b.detail};
        } catch (const Stopped&) {
        }
        figures_.cpuSeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
        figures_.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        figures_.receipts = static_cast<std::int64_t>(pre_.printed.size());
        figures_.reversals = static_cast<std::int64_t>(pre_.reversed.size());
        out.figures = figures_;
        out.record = _record();
        return out;
    }

private:
    // ---- the schedule
    std::uint64_t _next() { return rng_(); }
    std::size_t _pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(_next() % n); }
    bool _chance(double p) { return static_cast<double>(_next() >> 11) * 0x1.0p-53 < p; }
    // The faults added after the first seeds were kept draw from a stream of their own, so that a kept
    // seed still meets its device faults where it did.
    std::size_t _pick2(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(more_() % n); }
    bool _chance2(double p) { return static_cast<double>(more_() >> 11) * 0x1.0p-53 < p; }

    std::vector<SaleLine> _lines() {
        std::vector<SaleLine> out(1 + _pick(5));
        for (auto& l : out) {
            l.item = catalogue()[_pick(catalogue().size())];
            l.qty = l.item.quantityDigits > 0 ? static_cast<double>(50 + _pick(1950)) / 1000
                                              : static_cast<double>(1 + _pick(3));
            l.price2 = l.item.price2 > 0 && _chance(0.25);
        }
        return out;
    }

    Plan _draw() {
        Plan p;
        const double r = static_cast<double>(_next() >> 11) * 0x1.0p-53;
        p.op = r < 0.48   ? Op::sale
               : r < 0.64 ? Op::live
               : r < 0.73 ? Op::reversal
               : r < 0.81 ? Op::serviceSum
               : r < 0.86 ? Op::x
               : r < 0.93 ? Op::slip
                          : Op::restart;
        if (p.op == Op::sale || p.op == Op::live) {
            p.lines = _lines();
            p.extra = _chance(0.4) ? 0 : static_cast<Cents>(_pick(2000));
            p.cancel = _chance(p.op == Op::live ? 0.1 : 0.3);
            if (p.op == Op::live && _chance(0.3)) p.voids.push_back(_pick(p.lines.size()));
        }
        if (p.op == Op::reversal) {
            const auto candidates = _reversible();
            if (candidates.empty()) {
                p.op = Op::sale;
                p.lines = _lines();
            } else {
                p.reversed = candidates[_pick(candidates.size())];
                p.reason = static_cast<int>(_pick(2));
            }
        }
        if (p.op == Op::slip) {
            static const DocKind kinds[] = {DocKind::waste, DocKind::returned, DocKind::revision,
                                            DocKind::stay};
            p.docKind = kinds[_pick(4)];
            p.lines = _lines();
        }
        if (p.op == Op::serviceSum) {
            p.amount = static_cast<Cents>(500 + _pick(9500));
            // Out only what the drawer holds.
            if (_chance(0.4) && pre_.cash > 2 * p.amount) p.amount = -p.amount;
        }
        if (p.op != Op::restart) _arm(p);
        return p;
    }

    // The fault of a step, if it meets one.
    void _arm(Plan& p) {
        const double f = static_cast<double>(_next() >> 11) * 0x1.0p-53;
        const bool kill = f < o_.killRate;
        // The day's end is where a lost answer costs most: the Z report meets faults more often.
        const double rate = p.op == Op::z ? std::min(1.0, 2 * o_.faultRate) : o_.faultRate;
        if (kill || f < o_.killRate + rate) {
            const auto& kinds = deviceFaultKinds();
            p.fault = kill ? "kill" : kinds[_pick(kinds.size())];
            std::vector<int> cmds;
            switch (p.op) {
            case Op::sale:
                cmds = {48, 49, 49, 51, 53, 53, 56, 56, 74};
                break;
            case Op::live:
                cmds = {48, 49, 49, 53, 56, 56};
                break;
            case Op::reversal:
                cmds = {o_.protocol == "mx" ? 43 : 46, 49, 53, 56, 56};
                break;
            case Op::serviceSum:
                cmds = {70};
                break;
            case Op::x:
            case Op::z:
                cmds = {69, 69, 69, 64};
                break;
            case Op::slip:
                cmds = {38, 42, 39};
                break;
            case Op::restart:
                break;
            }
            p.cmd = cmds[_pick(cmds.size())];
            p.skip = p.cmd == 49 && !p.lines.empty() ? static_cast<int>(_pick(p.lines.size()))
                     : p.cmd == 42                   ? static_cast<int>(_pick(3))
                                                     : 0;
        }
        if (!p.fault.empty() && !kill && _chance(0.3)) {
            const auto& kinds = deviceFaultKinds();
            static const int reads[] = {74, 76, 51, 113};
            p.second = kinds[_pick(kinds.size())];
            p.secondCmd = reads[_pick(4)];
            p.secondSkip = static_cast<int>(_pick(3));
        }
        if (!p.fault.empty() && _chance(o_.killRate)) {
            static const int reads[] = {74, 76, 64, 113};
            p.settleCmd = reads[_pick(4)];
        }
        // Half the kills land on the store instead: right after one of its commits reached the disk.
        if (kill && _chance2(0.5)) {
            p.fault = "killStore";
            p.cmd = 1 + static_cast<int>(_pick2(4));
            p.skip = 0;
        }
        p.storeFails = _chance(o_.storeRate);
        if (p.storeFails) {
            static const DiskFault kinds[] = {DiskFault::full, DiskFault::ioError, DiskFault::busy};
            p.disk = kinds[_pick2(3)];
            p.diskAfter = static_cast<int>(_pick2(4));
            // A store held by another program for a moment, or for longer than the till waits.
            p.diskTimes = p.disk == DiskFault::busy && _chance2(0.5) ? 4 : -1;
        }
        if (_chance2(o_.clockRate)) {
            const std::size_t how = _pick2(3);
            if (how == 0) p.clockJump = static_cast<std::int64_t>(60'000 * (1 + _pick2(180)));
            if (how == 1) p.clockJump = -static_cast<std::int64_t>(1'000 * (1 + _pick2(600)));
            if (how == 2) p.midnightBefore = static_cast<std::int64_t>(1 + _pick2(400));
        }
        p.pull = p.fault.rfind("kill", 0) != 0 && _chance2(o_.pullRate);
        if (_chance(o_.velmRate)) {
            static const char* kinds[] = {"status", "notjson", "badutf8", "refuse", "slow", "wrongtoken"};
            p.velmFault = kinds[_pick(6)];
        }
        if (_chance(o_.velmRate / 4)) p.outage = 1 + static_cast<int>(_pick(4));
    }

    // Receipts of the device's day that a reversal may take.
    std::vector<std::int64_t> _reversible() {
        Sql sql(dbPath_);
        std::vector<std::int64_t> out;
        for (const auto& r :
             sql.rows("SELECT id FROM receipts WHERE status = 'closed' AND IFNULL(is_annul, 0) = 0 "
                      "AND id > " +
                      std::to_string(zBoundary_) + " ORDER BY id"))
            if (!service_->reversalBlocked(std::stoll(r[0]))) out.push_back(std::stoll(r[0]));
        return out;
    }

    // ---- the till
    void _startTill() {
        loop_ = std::make_unique<ManualLoop>();
        db_ = Db::openIn(folder_);
        db_->setClock(clock_);
        VirtualPrinter* printer = sim_->virtualPrinter();
        FiscalService::Options so;
        so.clock = &clock_;
        so.deviceClock = DeviceClock(std::chrono::milliseconds(kSecondMs), printer);
        if (printer) {
            so.jobLoop = loop_.get();
            so.link = [printer](const std::string&, int) { return printer->link(); };
        }
        service_ = std::make_unique<FiscalService>(*db_, *loop_, so);
        // The head office's time limits of 60 s last 3 s.
        SyncService::Options sync;
        sync.api.second = std::chrono::milliseconds(50);
        if (printer) sync.jobLoop = loop_.get();
        sync_ = std::make_unique<SyncService>(*db_, *loop_, sync);
    }
    void _stopTill() {
        sync_.reset();
        service_.reset();
        db_.reset();
        loop_.reset();
    }

    // Runs the loop until `done`; false when it is not within 60 s. In the deterministic mode the loop is
    // the only thread and its time virtual; a till killed meanwhile ends what it was doing (Killed).
    bool _runUntil(const std::function<bool()>& done) {
        if (o_.realTime) return loop_->runUntil(done, std::chrono::seconds(60));
        const bool ok = loop_->runVirtual([&] { return killed_ || done(); }, std::chrono::seconds(60));
        if (killed_) throw Killed{};
        return ok;
    }

    template <typename T> Result<T> _wait(const Future<T>& f) {
        if (!_runUntil([&f] { return f.ready(); }))
            throw Broken{"every device job ends", "no result within 60 s"};
        return f.result();
    }

    // The shop fixes the device (not for a till about to be killed).
    void _clearFaults() {
        if (!doomed_) sim_->clearFaults();
    }

    // ---- the flows, as the screens drive them
    void _exec(const Plan& p) {
        switch (p.op) {
        case Op::sale:
            return _sale(p);
        case Op::live:
            return _live(p);
        case Op::reversal:
            return _reversal(p);
        case Op::serviceSum:
            return _serviceSum(p);
        case Op::x:
        case Op::z:
            return _report(p.op == Op::z);
        case Op::slip:
            return _slip(p);
        case Op::restart:
            return;
        }
    }

    // The sale screen as the cashier meets it: the session the screen drives, its dialogs answered here.
    struct Screen : SaleSession::View {
        void changed() override {}
        void say(const std::string&, bool) override {}
        void showBusy(const std::optional<std::string>&) override {}
        void appended() override {}
        void finished() override {}
        void askSearch() override { asked = Asked::search; }
        void askPayment() override { asked = Asked::payment; }
        void askCancel(const std::string&, const std::string&) override { asked = Asked::cancel; }
        void leave() override { asked = Asked::leave; }

        enum class Asked { nothing, search, payment, cancel, leave } asked = Asked::nothing;
    };

    std::unique_ptr<SaleSession> _openSale(Screen& screen, bool eachRow) {
        db_->setSetting("print_mode", eachRow ? "each_row" : "end");
        SaleSession::Setup setup;
        setup.device = true;
        setup.cashier = kCashier;
        setup.cashId = "1";
        return std::make_unique<SaleSession>(*db_, *service_, *sync_, std::move(setup), screen);
    }

    // Until the device work the session started is over.
    template <class Session> void _idle(const Session& s) {
        if (!_runUntil([&] { return !s.busy(); }))
            throw Broken{"every device job ends", "no result within 60 s"};
    }

    // The line's item chosen by name (F2), its quantity typed, "+" for its second price, Enter.
    void _enterLine(SaleSession& s, Screen& screen, const SaleLine& l) {
        screen.asked = Screen::Asked::nothing;
        s.search();
        if (screen.asked != Screen::Asked::search) return;
        s.chosen(l.item);
        for (const EntryKey& k : _quantityKeys(l))
            s.press(k);
        if (l.price2) s.press(EntryKey::of(EntryKey::Kind::plus));
        _enter(s);
    }
    // The keys that type the line's quantity.
    static std::vector<EntryKey> _quantityKeys(const SaleLine& l) {
        char qty[32];
        std::snprintf(qty, sizeof qty, l.item.quantityDigits > 0 ? "%.3f" : "%.0f", l.qty);
        std::vector<EntryKey> keys;
        for (const char* c = qty; *c != '\0'; ++c)
            keys.push_back(*c == '.' ? EntryKey::of(EntryKey::Kind::dot) : EntryKey::typed(*c - '0'));
        return keys;
    }
    void _enter(SaleSession& s) {
        s.press(EntryKey::of(EntryKey::Kind::enter));
        _idle(s);
    }

    // Q and the payment dialog with the total and `extra` given; whether the receipt came out (and what the
    // cashier was told agrees with the paper).
    bool _pay(SaleSession& s, Screen& screen, Cents extra) {
        screen.asked = Screen::Asked::nothing;
        s.press(EntryKey::of(EntryKey::Kind::finish));
        if (screen.asked != Screen::Asked::payment) return false;
        const Cents total = toCents(s.total());
        s.paid(fromCents(total + extra));
        _idle(s);
        if (s.holdsReceipt()) return false;
        _told(s.lastReceipt()->num, total, total + extra);
        return true;
    }

    // Esc until the session asks to cancel the receipt, confirmed; whether it is gone.
    bool _cancel(SaleSession& s, Screen& screen) {
        const Cents total = toCents(s.total());
        screen.asked = Screen::Asked::nothing;
        for (int i = 0; i < 3 && screen.asked == Screen::Asked::nothing; ++i)
            s.escape();
        if (screen.asked != Screen::Asked::cancel) return !s.holdsReceipt();
        s.cancelAnswered(true);
        _idle(s);
        if (s.holdsReceipt()) return false;
        // The device had already taken the payment: the cashier is told the number it closed.
        const std::string paidAs = "Бонът вече беше платен — апаратът го приключи като №";
        if (s.message().rfind(paidAs, 0) == 0)
            _told(s.message().substr(paidAs.size(), 7), total, std::nullopt);
        return true;
    }

    void _sale(const Plan& p) {
        Screen screen;
        auto s = _openSale(screen, false);
        for (const SaleLine& l : p.lines)
            _enterLine(*s, screen, l);
        // The session keeps a receipt nobody can tell about: Q asks again with the same one, Esc cancels
        // it; after a receipt that certainly did not come out, the next Q starts a new one.
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0) {
                _clearFaults();
                if (s->unsettled() && p.cancel) {
                    if (_cancel(*s, screen)) return;
                    continue;
                }
            }
            if (_pay(*s, screen, p.extra)) return;
        }
    }

    void _live(const Plan& p) {
        Screen screen;
        auto s = _openSale(screen, true);
        // A line the device did not take stays in the entry; the cashier presses Enter once more, then
        // gives it up.
        for (const SaleLine& l : p.lines) {
            const std::size_t before = s->lines().size();
            _enterLine(*s, screen, l);
            if (s->lines().size() == before) {
                _clearFaults();
                _enter(*s);
            }
            if (s->lines().size() == before) s->escape();
        }
        for (std::size_t v : p.voids) {
            for (int attempt = 0; attempt < 2 && v < s->lines().size(); ++attempt) {
                if (attempt > 0) _clearFaults();
                const std::size_t before = s->lines().size();
                for (std::size_t up = 0; up <= before && s->entry().selected() != static_cast<int>(v); ++up)
                    s->press(EntryKey::of(EntryKey::Kind::up));
                s->press(EntryKey::of(EntryKey::Kind::remove));
                _idle(*s);
                if (s->lines().size() < before) break;
            }
        }
        const auto cancel = [&] {
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (attempt > 0) _clearFaults();
                if (_cancel(*s, screen)) return;
            }
        };
        if (p.cancel || s->lines().empty()) return cancel();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) _clearFaults();
            if (_pay(*s, screen, p.extra)) return;
        }
        cancel();
    }

    // The reversal screen: the receipt's number typed, Enter, Q or R, the question confirmed. After a failure
    // the cashier presses Q or R once more; the session refuses while the first reversal's outcome is not
    // known.
    struct ReversalScreen : ReversalSession::View {
        void refresh() override {}
        void say(const std::string&, bool) override {}
        void showBusy(const std::optional<std::string>&) override {}
        void ask(const std::string&, const std::string&) override { asked = true; }
        void done(const std::string&, const std::string& text) override { told = text; }
        void leave() override {}

        bool asked = false;
        std::string told;
    };

    void _reversal(const Plan& p) {
        const auto row = db_->receipt(p.reversed);
        if (!row) return;
        const std::string num = toTextOr(field(*row, "fiscal_num"));
        const Cents total = toCents(d(field(*row, "total")));
        ReversalScreen screen;
        ReversalSession s(*db_, *service_, *sync_, true, screen);
        for (const char c : num)
            s.digit(c - '0');
        s.find();
        if (!s.found()) return;
        for (int attempt = 0; attempt < 2 && screen.told.empty(); ++attempt) {
            if (attempt > 0) _clearFaults();
            screen.asked = false;
            s.reverse(p.reason);
            if (!screen.asked) return;
            s.answered(true);
            _idle(s);
        }
        if (screen.told.empty()) return;
        // "… (сторно бон №0000123)."
        const std::string mark = "сторно бон №";
        const auto at = screen.told.find(mark);
        if (at == std::string::npos)
            return _expect(false, "a reversal told as printed came out", "told: " + screen.told);
        _told(screen.told.substr(at + mark.size(), 7), total, std::nullopt, "СТОРНО БОН");
    }

    // The service sums screen: "−" for money taken out, the amount typed, Enter. A failure that says nothing
    // was done leaves the amount typed: the cashier presses Enter once more.
    struct ServiceSumScreen : ServiceSumSession::View {
        void refresh() override {}
        void say(const std::string&, bool isError) override { error = isError; }
        void showBusy(const std::optional<std::string>&) override {}

        bool error = false;
    };

    void _serviceSum(const Plan& p) {
        ServiceSumScreen screen;
        ServiceSumSession::Setup setup;
        setup.device = true;
        setup.cashier = kCashier;
        setup.today = [this] { return isoDate(clock_.now()); };
        ServiceSumSession s(*db_, *service_, std::move(setup), screen);
        if (p.amount < 0) s.direction(true);
        for (const char c : centsText(p.amount < 0 ? -p.amount : p.amount))
            s.press(c == '.' ? EntryKey::of(EntryKey::Kind::dot) : EntryKey::typed(c - '0'));
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) _clearFaults();
            screen.error = false;
            s.press(EntryKey::of(EntryKey::Kind::enter));
            _idle(s);
            if (!screen.error || s.amount().empty()) return;
        }
    }

    // An X or Z report from the menu; a failure that says the report did not run is run again once.
    void _report(bool zero) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) _clearFaults();
            struct Told {
                bool error = false;
                std::string message;
            };
            auto told = std::make_shared<std::optional<Told>>();
            runReport(*db_, *service_, *sync_, *loop_, true, kCashier, zero,
                      [told](bool error, const std::string& message) {
                          *told = Told{error, message};
                      });
            if (!_runUntil([&] { return told->has_value(); }))
                throw Broken{"every device job ends", "no result within 60 s"};
            if (!(*told)->error || (*told)->message.rfind("Отчетът не мина: ", 0) != 0) return;
        }
    }

    // The stock document's editor: each line's item chosen by name (F2), its quantity typed, Enter (a large
    // quantity confirmed); P saves it and prints its slip, Q saves a document that has none. After a
    // failure (the save refused or the slip not printed) the cashier presses the key once more.
    struct DocScreen : DocSession::View {
        void refresh() override {}
        void say(const std::string&, bool) override {}
        void showBusy(const std::optional<std::string>&) override {}
        void appended() override {}
        void askSearch(bool) override { asked = Asked::search; }
        void ask(const DocSession::Question&) override { asked = Asked::question; }
        void leave() override {}

        enum class Asked { nothing, search, question } asked = Asked::nothing;
    };

    void _slip(const Plan& p) {
        DocScreen screen;
        DocSession::Setup setup;
        setup.kind = p.docKind;
        setup.day = isoDate(clock_.now());
        setup.cashier = kCashier;
        setup.cashId = "1";
        setup.device = true;
        DocSession s(*db_, *service_, *sync_, std::move(setup), screen);
        // A document that could not be read: the first key reads it again.
        if (!s.loaded()) s.reload();
        if (!s.loaded()) return;
        for (const SaleLine& l : p.lines) {
            screen.asked = DocScreen::Asked::nothing;
            s.search();
            if (screen.asked != DocScreen::Asked::search) continue;
            s.chosen(l.item);
            for (const EntryKey& k : _quantityKeys(l))
                s.press(k);
            screen.asked = DocScreen::Asked::nothing;
            s.press(EntryKey::of(EntryKey::Kind::enter));
            if (screen.asked == DocScreen::Asked::question) s.answered(true);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) _clearFaults();
            if (s.printable())
                s.print();
            else
                s.press(EntryKey::of(EntryKey::Kind::finish));
            _idle(s);
            if (!s.messageIsError()) return;
        }
    }

    // What the cashier is told agrees with the paper: the receipt (of `kind`) came out with that number,
    // total and payment (`paid`: none when the device had taken a payment the store did not know of).
    void _told(const std::string& num, Cents total, std::optional<Cents> paid,
               const std::string& kind = "ФИСКАЛЕН БОН") {
        if (doomed_) return;
        for (const auto& doc : test::paperDocuments(sim_->paper())) {
            if (doc.kind != kind || doc.num != num) continue;
            _expect(!doc.annulled, "a receipt told as printed came out", "№" + num + " was annulled");
            _expect(doc.total == total, "a receipt told as printed came out with its total",
                    "№" + num + ": " + pair("printed", doc.total, "told", total));
            if (paid)
                _expect(doc.cash == *paid, "a receipt told as printed came out with its payment",
                        "№" + num + ": " + pair("paper", doc.cash, "given", *paid));
            return;
        }
        _expect(false, "a receipt told as printed came out", kind + " №" + num + " is not on the paper");
    }

    // While faults are still on, before anything is settled: the store never holds a receipt the device did
    // not print, nor a number twice.
    void _safe() {
        const Device dev = Device::of(readPaper(*sim_));
        const Store s = _store();
        for (const auto& [num, r] : s.receipts)
            _expect(dev.printed.count(num) == 1, "the store never holds a receipt the device did not print",
                    "№" + num + " is not on the paper");
        _expect(s.duplicates.empty(), "no number is stored twice",
                s.duplicates.empty() ? "" : "№" + s.duplicates.front());
    }

    // ---- a step
    void _step(const Plan& p) {
        ++figures_.steps;
        ++stepNo_;
        what_ = p.text();
        if (o_.verbose) std::cerr << "day " << day_ << " step " << stepNo_ << ": " << what_ << "\n";
        _keepFrames();
        if (p.clockJump != 0) {
            clock_.jump(std::chrono::milliseconds(p.clockJump));
            ++figures_.faults[p.clockJump > 0 ? "clockForward" : "clockBack"];
        }
        if (p.midnightBefore != 0) {
            clock_.toMidnight(std::chrono::milliseconds(p.midnightBefore));
            ++figures_.faults["clockMidnight"];
        }
        if (p.storeFails) StoreDisk::fail(p.disk, p.diskAfter, p.diskTimes);
        _armOffice(p);
        std::optional<Future<SyncService::PullResult>> pulling;
        if (p.pull) {
            pulling = sync_->pull(true);
            ++figures_.faults["pullBeside"];
        }
        bool met = false;
        if (p.op == Op::restart) {
            // The till is closed and started again between two sales.
            _stopTill();
            _startTill();
            _startUp();
        } else if (p.fault == "kill") {
            met = _killWhile(p.cmd, p.skip, [&] { _exec(p); });
        } else if (p.fault == "killStore") {
            met = _killAtSync(p.cmd, [&] { _exec(p); });
        } else {
            if (!p.fault.empty())
                for (const auto& f : deviceFaults(p.fault, p.cmd, p.skip, kSecondMs))
                    sim_->fault(f);
            if (!p.second.empty())
                for (const auto& f : deviceFaults(p.second, p.secondCmd, p.secondSkip, kSecondMs))
                    sim_->fault(f);
            _run(p);
            _safe();
            met = !p.fault.empty() && test::faultMet(*sim_, p.fault == "paperOut", p.cmd);
            if (!p.second.empty() && test::faultMet(*sim_, p.second == "paperOut", p.secondCmd))
                ++figures_.faults[p.second];
        }
        if (met) ++figures_.faults[p.fault];
        // A pull beside the step ends as it may (the store may have refused it); the next one is whole.
        if (pulling) _wait(*pulling);
        if (p.storeFails && StoreDisk::failed() > 0) ++figures_.faults[diskFaultName(p.disk)];
        // The shop fixes what went wrong; the till settles what is pending.
        sim_->clearFaults();
        StoreDisk::clear();
        // Killed again while the start settles it.
        if (p.settleCmd != 0 && _killWhile(p.settleCmd, 0, [&] { _startUp(); }))
            ++figures_.faults["killSettling"];
        _settle();
        _leftOnScreen();
        _push(p);
        _check(p);
        if (o_.stopAfter > 0 && stepNo_ >= o_.stopAfter) throw Stopped{};
    }

    // A push after the step (the screens' own has met the step's head-office fault, armed before it ran);
    // at the day's end the office is back and everything stored must reach it.
    // The head office's fault of the step is on before the step runs: the push the screens start right
    // after a receipt, a reversal, a Z report or a saved document meets it.
    void _armOffice(const Plan& p) {
        auto office = velm_->control();
        if (p.outage > 0 && outageLeft_ == 0) {
            office.fault({{"kind", "status"}, {"status", 503}});
            outageLeft_ = p.outage;
            ++figures_.faults["velmOutage"];
        }
        if (!p.velmFault.empty()) {
            nlohmann::json f = {{"kind", p.velmFault}, {"times", 1}};
            if (p.velmFault == "slow") f["delay_ms"] = 4000; // beyond the time limit: the answer is lost
            office.fault(f);
        }
    }

    void _push(const Plan& p) {
        auto office = velm_->control();
        if (p.op != Op::serviceSum && p.op != Op::x) _wait(sync_->push());
        if (!p.velmFault.empty()) {
            // Met when a call took it (a one-time fault is gone once it has).
            bool left = false;
            for (const auto& f : office.faults())
                left = left ||
                       (f.value("kind", "") == p.velmFault && f.contains("times") && !f["times"].is_null());
            if (!left) ++figures_.faults["velm_" + p.velmFault];
            office.clearFaults();
        }
        if (outageLeft_ > 0 && --outageLeft_ == 0) office.clearFaults();
        if (outageLeft_ > 0) office.fault({{"kind", "status"}, {"status", 503}});
        if (p.op != Op::z) return;
        // The day's end: the office is back; everything stored reaches it within a few pushes.
        office.clearFaults();
        outageLeft_ = 0;
        std::string why;
        for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
            const auto r = _wait(sync_->push());
            if (r.ok() && !r.value().error && r.value().failed == 0 && db_->unsentCount() == 0) return;
            why = r.ok() ? r.value().error.value_or("unsent " + std::to_string(db_->unsentCount()))
                         : r.errorText();
        }
        for (const auto& e : office.received())
            if (!e.value("accepted", true)) why += "; refused: " + e["body"].dump();
        throw Broken{"everything stored reaches the head office once it is back", why};
    }

    void _run(const Plan& p) {
        try {
            _exec(p);
        } catch (const Broken&) {
            throw;
        } catch (const std::exception& e) {
            // A store call of the screen failed (the screens tell it and go on).
            if (o_.verbose) std::cerr << "  the screen was told: " << e.what() << "\n";
        }
    }

    // The start of the till: what the journal and the store hold unsettled is settled.
    // A device that does not answer at the start is tried again (the cashier starts the till once more).
    void _startUp() {
        std::string why;
        for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
            const auto r = _wait(service_->recover());
            if (r.ok()) return;
            why = r.errorText();
            if (doomed_) return;
        }
        throw Broken{"the till starts again from its store and journal",
                     std::to_string(kSettleAttempts) + " starts failed: " + why};
    }

    // The device hangs on command `cmd` after carrying it out; the till is killed right then, and starts
    // again from its store and journal.
    bool _killWhile(int cmd, int skip, const std::function<void()>& work) {
        _stopTill();
        sim_->fault({{"type", "syn"}, {"forever", true}, {"cmd", cmd}, {"skip", skip}});
        if (VirtualPrinter* v = sim_->virtualPrinter()) {
            v->onHang([this] { _killNow(); });
            const bool killed = _killInProcess(work);
            v->onHang(nullptr);
            return killed;
        }
        return _killChild(work);
    }

    // The till ends right after its `syncs`-th sync of the store from its start (a commit on the disk and
    // nothing after it done), and starts again from its store and journal.
    bool _killAtSync(int syncs, const std::function<void()>& work) {
        _stopTill();
        const auto atSync = [&] {
            StoreDisk::endAfterSyncs(
                syncs, o_.realTime ? std::function<void()>() : [this] { _killNow(); });
            work();
        };
        return o_.realTime ? _killChild(atSync) : _killInProcess(atSync);
    }

    // Runs `work` in a child till that is killed when the device hangs (or that ends itself); true when it
    // did not end on its own.
    bool _killChild(const std::function<void()>& work) {
        std::cout.flush();
        std::cerr.flush();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            doomed_ = true;
            try {
                _startTill();
                work();
            } catch (...) {
            }
            ::_exit(0);
        }
        bool killed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                killed = WIFEXITED(status) && WEXITSTATUS(status) == 137;
                break;
            }
            if (sim_->state().value("busy", false) || std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _restart();
        return killed;
    }

    // The deterministic mode's kill: `work` runs in a till of this process until the kill point (_killNow);
    // what that till still does after it changes nothing that lasts, and it ends at the next turn of the
    // loop. Then its objects are destroyed, the files beside the store put back as the kill left them, and
    // a fresh till starts. True when the kill point came.
    bool _killInProcess(const std::function<void()>& work) {
        doomed_ = true;
        killed_ = false;
        try {
            _startTill();
            work();
        } catch (...) {
            // Killed, or whatever else the doomed till met: it is gone either way.
        }
        _stopTill();
        const bool killed = killed_;
        doomed_ = false;
        killed_ = false;
        if (killed) _restoreBeside();
        _restart();
        return killed;
    }

    // The kill point: nothing that lasts changes from here on. The store's disk refuses every write, the
    // files beside it (the device journal) are kept to be put back, and the till's link to the device is
    // cut (the device stays as it is: hung).
    void _killNow() {
        if (killed_) return;
        killed_ = true;
        StoreDisk::freeze();
        beside_.clear();
        for (const auto& e : std::filesystem::directory_iterator(folder_))
            if (_beside(e.path())) beside_[e.path()] = _readFile(e.path());
        sim_->virtualPrinter()->dropLinks();
    }

    // A file in the till's folder that is not the store's (its database, log and index).
    bool _beside(const std::filesystem::path& p) const {
        return std::filesystem::is_regular_file(p) &&
               p.filename().string().rfind(dbPath_.filename().string(), 0) != 0;
    }
    static std::string _readFile(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void _restoreBeside() {
        std::vector<std::filesystem::path> now;
        for (const auto& e : std::filesystem::directory_iterator(folder_))
            if (_beside(e.path())) now.push_back(e.path());
        for (const auto& p : now)
            if (beside_.count(p) == 0) std::filesystem::remove(p);
        for (const auto& [p, bytes] : beside_) {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        beside_.clear();
    }

    // The shop fixes what went wrong before the till is started again.
    void _restart() {
        sim_->clearFaults();
        StoreDisk::clear();
        _startTill();
        _startUp();
    }

    // A receipt the step's flow left open (its store writes failed until the cashier gave up) is still on
    // the screen: the cashier cancels it (Esc) before the next customer.
    void _leftOnScreen() {
        for (const Row& r : db_->openReceipts())
            _wait(service_->cancelOpen(toInt(field(r, "id"))));
    }

    void _settle() {
        std::string why;
        for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
            const auto r = _wait(service_->settlePending());
            if (r.ok()) return;
            why = r.errorText();
        }
        throw Broken{"everything settles once the faults stop",
                     std::to_string(kSettleAttempts) + " attempts failed: " + why};
    }

    // The frame log of the step before, kept; the device's log starts afresh for this one.
    void _keepFrames() {
        frameLog_ += sim_->frames().dump() + "\n";
        sim_->clearFrames();
    }

    Record _record() {
        Record r;
        try {
            r.paper = sim_->paper();
            r.frames = frameLog_ + sim_->frames().dump() + "\n";
            Sql sql(dbPath_);
            for (const char* table :
                 {"receipts", "receipt_rows", "reports", "service_sums", "docs", "doc_rows", "events"}) {
                r.store += std::string("-- ") + table + "\n";
                for (const auto& row : sql.rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                    for (const auto& c : row)
                        r.store += c + "|";
                    r.store += "\n";
                }
            }
            // The device journal and what it set aside (the key of the secrets at rest is random).
            std::set<std::filesystem::path> journal;
            for (const auto& e : std::filesystem::directory_iterator(folder_))
                if (_beside(e.path()) && e.path().filename().string().rfind("device-journal", 0) == 0)
                    journal.insert(e.path());
            for (const auto& p : journal)
                r.store += "-- " + p.filename().string() + "\n" + _readFile(p) + "\n";
        } catch (const std::exception& e) {
            r.store += std::string("unreadable: ") + e.what();
        }
        return r;
    }

    // ---- the invariants
    Store _store() {
        Sql sql(dbPath_);
        Store s;
        const std::string closed = "FROM receipts WHERE status = 'closed'";
        s.total = sql.cents("SELECT SUM(total) " + closed);
        s.paid = sql.cents("SELECT SUM(paid) " + closed);
        s.annulled = sql.cents("SELECT SUM(total) " + closed + " AND is_annul = 1");
        s.service = sql.cents("SELECT SUM(amount) FROM service_sums");
        for (const auto& r : sql.rows("SELECT fiscal_num " + closed +
                                      " GROUP BY fiscal_serial, fiscal_num HAVING COUNT(*) > 1"))
            s.duplicates.push_back(r[0]);
        for (const auto& r : sql.rows("SELECT fiscal_num, total, paid, IFNULL(is_annul, 0) " + closed)) {
            auto& receipt = s.receipts[r[0]];
            receipt.total = toCents(std::stod(r[1]));
            receipt.paid = toCents(std::stod(r[2]));
            receipt.annulled = r[3] == "1";
        }
        for (const auto& r :
             sql.rows("SELECT r.fiscal_num, w.nm, w.sum FROM receipt_rows w JOIN receipts r ON "
                      "r.id = w.receipt_id WHERE r.status = 'closed'")) {
            auto& lines = s.receipts[r[0]].lines;
            lines[r[1]] += toCents(std::stod(r[2]));
            if (lines[r[1]] == 0) lines.erase(r[1]);
        }
        for (const auto& r : sql.rows("SELECT z_num, total FROM reports ORDER BY id"))
            s.reports.emplace_back(r[0], toCents(std::stod(r[1])));
        return s;
    }

    void _expect(bool ok, const char* invariant, const std::string& detail) {
        ++figures_.invariants;
        if (!ok) throw Broken{invariant, detail};
    }

    static std::string pair(const char* a, Cents x, const char* b, Cents y) {
        return std::string(a) + " " + centsText(x) + ", " + b + " " + centsText(y);
    }

    void _check(const Plan& p) {
        const Paper paper = readPaper(*sim_);
        const Device dev = Device::of(paper);
        const Store s = _store();
        const std::int64_t zs = dev.z - pre_.z;
        _expect(zs >= 0 && zs <= 1, "a Z report runs once", std::to_string(zs) + " Z reports in one step");
        if (zs == 1) {
            // What the Z zeroed is the day's figures before the step.
            acc_.total += pre_.total;
            acc_.storno += pre_.storno;
            acc_.service += pre_.service;
            ++figures_.zReports;
        }
        // Receipt by receipt: what came out is in the store with its total and payments, and the store
        // holds nothing else.
        for (const auto& [num, doc] : dev.printed) {
            const auto it = s.receipts.find(num);
            _expect(it != s.receipts.end(), "every printed receipt is in the store", "№" + num + " is not");
            _expect(it->second.total == doc.total, "a stored receipt's total is the printed one",
                    "№" + num + ": " + pair("printed", doc.total, "stored", it->second.total));
            _expect(it->second.paid == doc.cash, "a stored receipt's payment is the one on the paper",
                    "№" + num + ": " + pair("paper", doc.cash, "stored", it->second.paid));
            _expect(it->second.lines == doc.lines, "a stored receipt's lines are the printed ones",
                    "№" + num + ": " + std::to_string(doc.lines.size()) + " items printed, " +
                        std::to_string(it->second.lines.size()) + " stored, or their sums differ");
        }
        for (const auto& [num, r] : s.receipts)
            _expect(dev.printed.count(num) == 1, "the store holds only receipts the device printed",
                    "№" + num + " is not on the paper");
        std::int64_t annulled = 0;
        for (const auto& [num, r] : s.receipts)
            annulled += r.annulled ? 1 : 0;
        _expect(annulled == static_cast<std::int64_t>(dev.reversed.size()),
                "every reversal that came out annulled one stored receipt",
                "reversals " + std::to_string(dev.reversed.size()) + ", annulled " +
                    std::to_string(annulled));
        _expect(s.total == acc_.total + dev.total, "the device and the store hold the same sales",
                pair("device", acc_.total + dev.total, "store", s.total));
        _expect(s.annulled == acc_.storno + dev.storno, "the device and the store hold the same reversals",
                pair("device", acc_.storno + dev.storno, "store", s.annulled));
        _expect(s.paid + s.annulled == dev.paperCash, "the paper's payments equal the store's paid",
                pair("paper", dev.paperCash, "store (paid and paid out)", s.paid + s.annulled));
        _expect(s.service == acc_.service + dev.service,
                "the drawer and the store hold the same service sums",
                pair("device", acc_.service + dev.service, "store", s.service));
        _expect(s.duplicates.empty(), "no number is stored twice",
                s.duplicates.empty() ? "" : "№" + s.duplicates.front());
        _expect(static_cast<std::int64_t>(s.reports.size()) == dev.z - zBase_, "each Z report is stored once",
                "device " + std::to_string(dev.z - zBase_) + ", store " + std::to_string(s.reports.size()));
        if (zs == 1) {
            const Cents stored = s.reports.back().second;
            _expect(stored == pre_.total, "a stored Z report holds the day the device zeroed",
                    pair("zeroed", pre_.total, "stored", stored));
            _expect(stored == s.total - atZ_.total, "a stored Z report holds the store's receipts of its day",
                    pair("receipts", s.total - atZ_.total, "Z report", stored));
            atZ_ = s;
            zBoundary_ = _maxReceiptId();
        }
        const Cents drawer =
            (s.total - atZ_.total) - (s.annulled - atZ_.annulled) + (s.service - atZ_.service);
        _expect(dev.cash == drawer, "the drawer equals the cash movements since the Z report",
                pair("device", dev.cash, "store", drawer));
        if ((p.op == Op::sale || p.op == Op::live) && zs == 0)
            _expect(dev.printed.size() <= pre_.printed.size() + 1, "a sale prints at most once",
                    std::to_string(dev.printed.size() - pre_.printed.size()) + " receipts");
        _checkOffice(s, p.op == Op::z);
        // Quiet: nothing left pending anywhere.
        const auto journal = service_->journal();
        _expect(journal.empty(), "the journal is empty when the till is quiet",
                journal.empty() ? ""
                                : std::to_string(journal.size()) + " entries, the first " +
                                      deviceOpWhat(journal.front().op));
        _expect(service_->journalAside().empty(), "nothing is kept aside", "an entry kept aside");
        _expect(db_->openReceipts().empty(), "no receipt is left open in the store", _openText());
        _expect(dev.open.empty() && !dev.busy, "nothing is left open on the device", dev.open);
        pre_ = dev;
    }

    // What the head office accepted is in the store (nothing it acknowledged is lost); at the day's end it
    // has every stored receipt as the store has it now, and every Z report.
    void _checkOffice(const Store& s, bool dayEnd) {
        std::map<std::string, nlohmann::json> receipts; // the last accepted body, by number
        std::set<std::string> reports;
        std::set<std::int64_t> docs;
        for (const auto& e : velm_->control().received()) {
            if (!e.value("accepted", false)) continue;
            const auto& b = e["body"];
            if (e["method"] == "RPC.tavrik.TavrikRetails.setRetail")
                receipts[b["num"].get<std::string>()] = b;
            if (e["method"] == "RPC.tavrik.RetailsReport.setReport")
                reports.insert(b["z_num"].get<std::string>());
            if (e["method"] == "RPC.tavrik.Requests.createCashRequests")
                docs.insert(b["id"].get<std::int64_t>());
        }
        for (const auto& [num, b] : receipts)
            _expect(s.receipts.count(num) == 1, "nothing the head office acknowledged is lost",
                    "receipt №" + num + " is not in the store");
        std::set<std::string> stored;
        for (const auto& [z, total] : s.reports)
            stored.insert(z);
        for (const auto& z : reports)
            _expect(stored.count(z) == 1, "nothing the head office acknowledged is lost",
                    "Z report №" + z + " is not in the store");
        if (!dayEnd) return;
        for (const auto& [num, r] : s.receipts) {
            const auto it = receipts.find(num);
            _expect(it != receipts.end(), "every stored receipt reaches the head office",
                    "№" + num + " did not");
            _expect(it->second.value("is_annul", 0) == (r.annulled ? 1 : 0),
                    "the head office knows what the store knows of a receipt",
                    "№" + num + " annulled or not");
            _expect(toCents(it->second.value("total_price_paid", 0.0)) == r.paid,
                    "the head office knows what the store knows of a receipt", "№" + num + " paid");
        }
        for (const auto& z : stored)
            _expect(reports.count(z) == 1, "every stored Z report reaches the head office",
                    "№" + z + " did not");
        for (const auto& r : Sql(dbPath_).rows("SELECT id FROM docs"))
            _expect(docs.count(std::stoll(r[0])) == 1, "every saved stock document reaches the head office",
                    "document " + r[0] + " did not");
    }

    // The open receipts and the till's last events, for the failure's text.
    std::string _openText() {
        Sql sql(dbPath_);
        std::string out;
        for (const auto& r : sql.rows("SELECT id, total, created_at FROM receipts WHERE status = 'open'"))
            out += "receipt " + r[0] + " (" + r[1] + ", " + r[2] + ") is open; ";
        out += "the till's last events:";
        for (const auto& r : sql.rows("SELECT at, text FROM events ORDER BY id DESC LIMIT 6"))
            out += "\n    " + r[0] + " " + r[1];
        return out;
    }

    std::int64_t _maxReceiptId() {
        const auto r = Sql(dbPath_).rows("SELECT IFNULL(MAX(id), 0) FROM receipts");
        return std::stoll(r[0][0]);
    }

    Options o_;
    std::mt19937_64 rng_;
    test::TempDataHome home_;
    std::unique_ptr<Printer> sim_;
    std::filesystem::path folder_;
    std::filesystem::path dbPath_;
    std::unique_ptr<ManualLoop> loop_;
    std::unique_ptr<Db> db_;
    std::unique_ptr<FiscalService> service_;
    std::unique_ptr<velmsim::SimProcess> velm_;
    std::unique_ptr<SyncService> sync_;
    std::mt19937_64 more_;
    ShopClock clock_;
    int stepNo_ = 0;      // steps drawn so far, skipped ones included
    int outageLeft_ = 0;  // steps the head office stays out
    bool doomed_ = false; // this till is to be killed: the shop fixes nothing for it, checks nothing
    bool killed_ = false; // it has been (deterministic mode)
    std::map<std::filesystem::path, std::string> beside_; // the files beside the store at the kill point
    std::string frameLog_;                                // the device's frame log, step by step

    // What the Z reports zeroed so far (the day's device figures before each).
    struct {
        Cents total = 0;
        Cents storno = 0;
        Cents service = 0;
    } acc_;
    Device pre_;                 // the device after the last step
    Store atZ_;                  // the store at the last Z report
    std::int64_t zBase_ = 0;     // the Z counter at the start
    std::int64_t zBoundary_ = 0; // the last store receipt before the last Z report
    Figures figures_;
    int day_ = 0;
    std::string what_;
};

// Takes the planted fault out at the end of a run.
struct PlantGuard {
    explicit PlantGuard(PlantedFault f) { plantFault(f); }
    ~PlantGuard() { plantFault(PlantedFault::none); }
    PlantGuard(const PlantGuard&) = delete;
    PlantGuard& operator=(const PlantGuard&) = delete;
};

} // namespace

const std::map<std::string, int>& plantNames() {
    static const std::map<std::string, int> names{
        {"cleanup-pays-total", static_cast<int>(PlantedFault::cleanupPaysTotal)},
        {"settled-receipt-not-stored", static_cast<int>(PlantedFault::settledReceiptNotStored)},
        {"entry-dropped-before-store", static_cast<int>(PlantedFault::entryDroppedBeforeStore)},
        {"z-oracle-not-printed", static_cast<int>(PlantedFault::zOracleNotPrinted)},
    };
    return names;
}

Outcome run(const Options& options) {
    PlantedFault plant = PlantedFault::none;
    if (!options.plant.empty()) {
        const auto it = plantNames().find(options.plant);
        if (it == plantNames().end()) throw std::runtime_error("no such planted fault: " + options.plant);
        plant = static_cast<PlantedFault>(it->second);
    }
    PlantGuard guard(plant);
    Shop shop(options);
    return shop.run();
}

std::string replayCommand(const Options& o) {
    std::ostringstream s;
    s << "shop-sim --seed " << o.seed << " --protocol " << o.protocol << " --days " << o.days << " --steps "
      << o.steps << " --fault-rate " << o.faultRate << " --kill-rate " << o.killRate << " --store-rate "
      << o.storeRate << " --velm-rate " << o.velmRate << " --clock-rate " << o.clockRate << " --pull-rate "
      << o.pullRate;
    if (!o.plant.empty()) s << " --plant " << o.plant;
    if (!o.skip.empty()) {
        s << " --skip ";
        const char* sep = "";
        for (int n : o.skip) {
            s << sep << n;
            sep = ",";
        }
    }
    if (o.stopAfter > 0) s << " --stop-after " << o.stopAfter;
    if (o.realTime) s << " --real-time";
    s << " --verbose";
    return s.str();
}

Options shrink(const Options& options, const Failure& failure,
               const std::function<void(const std::string&)>& progress) {
    Options best = options;
    best.stopAfter = failure.step;
    // Whether the run still breaks the same invariant; keeps the step it broke at.
    int at = failure.step;
    const auto fails = [&](const Options& o) {
        const Outcome out = run(o);
        if (!out.failure || out.failure->invariant != failure.invariant) return false;
        at = out.failure->step;
        return true;
    };
    if (!fails(best)) return options;
    best.stopAfter = at;
    progress("the steps after " + std::to_string(at) + " left out");
    // Halves of what is left, then quarters, ..., then single steps.
    for (int chunk = std::max(1, at / 2);; chunk /= 2) {
        for (int first = 1; first < best.stopAfter; first += chunk) {
            Options trial = best;
            bool any = false;
            for (int n = first; n < first + chunk && n < best.stopAfter; ++n)
                any = trial.skip.insert(n).second || any;
            if (!any || !fails(trial)) continue;
            trial.stopAfter = at;
            best = trial;
            progress(std::to_string(best.skip.size()) + " steps left out, the failure at step " +
                     std::to_string(at));
        }
        if (chunk == 1) break;
    }
    return best;
}

std::string failureText(const Options& o, const Failure& f) {
    std::ostringstream s;
    s << "seed " << o.seed << " (" << o.protocol << "), day " << f.day << ", step " << f.step << " ("
      << f.what << "): broken invariant: " << f.invariant << (f.detail.empty() ? "" : " — " + f.detail)
      << "\n  replay: " << replayCommand(o);
    return s.str();
}

} // namespace tavrik::shop
