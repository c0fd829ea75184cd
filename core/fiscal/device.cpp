#include "fiscal/device.h"

#include "base/money.h"
#include "base/planted.h"
#include "base/tax_groups.h"
#include "fiscal/format.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrik {

namespace {

// What the reader thread and the waiting command share during one command: the collector of the frame
// now on the wire, its number, and when waiting for it ends.
struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    ByteCollector collector;
    int seq = -1; // the sequence number of the frame on the wire
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point limit;
    std::size_t syns = 0;
};

} // namespace

void DeviceClock::sleepSeconds(double n) const {
    if (time_)
        time_->waitUntil(time_->now() + seconds(n), {});
    else
        std::this_thread::sleep_for(seconds(n));
}

nlohmann::ordered_json ReportTotals::toJson() const {
    nlohmann::ordered_json j;
    j["z_num"] = zNum;
    j["total"] = total;
    static const char* const keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (std::size_t i = 0; i < 8; ++i)
        j[keys[i]] = i < groups.size() ? groups[i] : 0.0;
    return j;
}

FiscalDevice::FiscalDevice(std::unique_ptr<FiscalLink> link, int seq, DeviceClock clock)
    : link_(std::move(link))
    , seq_(seq)
    , clock_(clock) {}

FiscalDevice::~FiscalDevice() {
    try {
        disconnect();
    } catch (...) {
    }
}

void FiscalDevice::connect() {
    std::lock_guard lock(linkMutex_);
    if (connected_) return;
    link_->open();
    connected_ = true;
}

void FiscalDevice::disconnect() {
    std::lock_guard lock(linkMutex_);
    if (!connected_) return;
    connected_ = false;
    link_->close();
}

void FiscalDevice::_trace(const std::string& line) const {
    if (trace_) trace_->line(line);
}

void FiscalDevice::reserveSeq(std::function<void(int mark)> save, int block) {
    // The length of the protocol's cycle of numbers.
    const int first = nextSeq(-1);
    int cycle = 1;
    for (int n = nextSeq(first); n != first && cycle < 0x10000; n = nextSeq(n))
        ++cycle;
    saveSeq_ = std::move(save);
    seqBlock_ = std::clamp(block, 1, std::max(1, cycle - 1));
    seqMark_.reset();
}

int FiscalDevice::_takeSeq() {
    const int n = nextSeq(seq_);
    if (saveSeq_ && (!seqMark_ || n == *seqMark_)) {
        int mark = n;
        for (int i = 0; i < seqBlock_; ++i)
            mark = nextSeq(mark);
        saveSeq_(mark); // before the frame: the saved mark is ahead of every number sent
        seqMark_ = mark;
    }
    seq_ = n;
    return n;
}

Answer FiscalDevice::exec(unsigned command, std::string_view data, int timeoutSec,
                          const AnswerCheck& accept) {
    using Dir = FrameTrace::Direction;
    const Bytes bytes = cp1251Encode(data);
    // Only the till's own separators reach a frame: a byte that frames or ends a command (01h-05h) or
    // any other control byte in the data would let the device read something else than was meant.
    for (const std::uint8_t b : bytes)
        if ((b < 0x20 && b != 0x09) || b == 0x7F)
            throw FiscalError("Данните за апарата съдържат управляващ знак (команда " + hex(command) +
                              ") — командата не е изпратена");
    connect();
    const auto timeout = clock_.seconds(timeoutSec);
    const auto reaskWait = clock_.seconds(std::min(timeoutSec, 5));
    const auto firstSent = clock_.now();
    // A SYN moves the time-out on, but the whole command is never waited for beyond the busy cap; a
    // device that stayed busy past it in an earlier command gets only its plain time-out.
    const double capSec = stuck_ ? timeoutSec : std::max<double>(timeoutSec, busyCap_);
    const auto overall = firstSent + clock_.seconds(capSec);

    Exchange x;
    // A well-formed frame with another number answers an earlier frame (late, after a re-ask): passed
    // over. A bad frame, or one with our number, is for exec to judge.
    x.collector.setFilter([this, &x](const Bytes& f) { return !defect(f) && head(f).seq != x.seq; });
    auto subscription = link_->subscribe([&x, timeout, this](const std::uint8_t* b, std::size_t n) {
        std::lock_guard lock(x.mutex);
        if (x.collector.settled()) return;
        const std::size_t syns = x.collector.feed(b, n);
        if (syns > 0) {
            x.syns += syns;
            x.deadline = std::max(x.deadline, std::min(x.limit, clock_.now() + timeout));
        }
        // A SYN only moves the deadline: the waiting command sees it when its old deadline comes. Waking
        // it for every SYN would spin it as fast as a flooding device sends.
        if (x.collector.settled()) x.changed.notify_all();
    });

    int naks = 0;
    int reasks = 0;
    int clashes = 0;
    bool timedOut = false;   // a time-out has been re-asked already
    bool mayHaveRun = false; // a frame of this command may have been executed: only its number may go again
    bool fresh = true;       // the next frame takes a new number

    while (true) {
        const int frameSeq = fresh ? _takeSeq() : seq_;
        const Bytes request = frame(frameSeq, command, bytes);
        {
            std::lock_guard lock(x.mutex);
            x.collector.restart();
            x.seq = frameSeq;
            x.syns = 0;
            const auto now = clock_.now();
            const auto wait = fresh ? timeout : reaskWait;
            x.limit = std::max(overall, now + wait);
            x.deadline = std::min(x.limit, now + wait);
        }
        if (trace_) {
            const auto now = std::chrono::system_clock::now();
            if (!fresh)
                _trace(traceEvent(now, Dir::sent, "повторно питане със същия номер (" + hex(command) + ")"));
            _trace(traceLine(now, Dir::sent, request, command, classicLayout()));
        }
        {
            std::lock_guard lock(linkMutex_);
            if (!connected_) throw FiscalError("Връзката с апарата е затворена", mayHaveRun);
            try {
                link_->write(request);
            } catch (const FiscalError& e) {
                throw FiscalError(e.message(), true); // part of the frame may have gone out
            }
        }

        std::unique_lock lock(x.mutex);
        // On a virtual time the answer's bytes arrive while it runs what is scheduled, and the listener
        // takes the exchange's lock: it is released meanwhile.
        const auto waitUntil = [&](std::chrono::steady_clock::time_point until) {
            DeviceTime* time = clock_.time();
            if (!time) {
                x.changed.wait_until(lock, until);
                return;
            }
            lock.unlock();
            time->waitUntil(until, [&x] {
                std::lock_guard settledLock(x.mutex);
                return x.collector.settled();
            });
            lock.lock();
        };
        auto report = firstSent + clock_.second();
        while (!x.collector.settled() && clock_.now() < x.deadline) {
            if (!waitObserver_) {
                waitUntil(x.deadline);
                continue;
            }
            waitUntil(std::min(x.deadline, report));
            const auto now = clock_.now();
            if (x.collector.settled() || now < report) continue;
            const DeviceWait w{command, std::chrono::duration<double>(now - firstSent) / clock_.second(),
                               x.syns > 0};
            report = now + clock_.second();
            lock.unlock();
            waitObserver_(w);
            lock.lock();
        }
        const bool capped = !x.collector.settled() && x.syns > 0 && x.deadline >= x.limit;
        const ByteCollector::Result result = x.collector.result();
        const Bytes answer = x.collector.frame();
        const std::size_t syns = x.syns;
        const std::size_t skipped = x.collector.skipped();
        const std::vector<Bytes> passedOver = x.collector.passedOver();
        lock.unlock();

        if (trace_) {
            const auto now = std::chrono::system_clock::now();
            if (skipped)
                _trace(traceEvent(now, Dir::received, std::to_string(skipped) + " байта извън отговор"));
            if (syns) _trace(traceEvent(now, Dir::received, "SYN x" + std::to_string(syns)));
            for (const Bytes& f : passedOver) {
                _trace(traceLine(now, Dir::received, f, command, classicLayout()));
                _trace(traceEvent(now, Dir::received, "отговор на по-ранна рамка, пропуснат"));
            }
            switch (result) {
            case ByteCollector::Result::answer:
                _trace(traceLine(now, Dir::received, answer, command, classicLayout()));
                break;
            case ByteCollector::Result::nak:
                _trace(traceEvent(now, Dir::received, "NAK"));
                break;
            case ByteCollector::Result::overflow:
                _trace(traceEvent(now, Dir::received, "твърде дълъг отговор"));
                break;
            case ByteCollector::Result::pending:
                _trace(traceEvent(now, Dir::received, "няма отговор (" + hex(command) + ")"));
                break;
            }
        }

        if (result != ByteCollector::Result::pending) stuck_ = false;
        switch (result) {
        case ByteCollector::Result::nak:
            // The device refused this frame unread. Under a new number unless an earlier frame of this
            // command may have run: then only its own number is safe (the device would run a new one).
            if (++naks >= 3) throw FiscalError("Апаратът отказва команда " + hex(command), mayHaveRun);
            fresh = !mayHaveRun;
            continue;
        case ByteCollector::Result::overflow:
            throw FiscalError("Апаратът върна твърде дълъг отговор (команда " + hex(command) + ")", true);
        case ByteCollector::Result::pending:
            if (capped) {
                // Busy past the cap: asking again would only be answered with more SYN.
                stuck_ = true;
                throw FiscalBusy("Апаратът е зает повече от " + std::to_string(std::lround(capSec)) +
                                 " s (команда " + hex(command) + ")");
            }
            // A link closed meanwhile (a reset from another thread) is not asked again.
            if (timedOut || reasks >= maxReasks || !connected_)
                throw FiscalError("Апаратът не отговаря (команда " + hex(command) + ")", true);
            timedOut = true;
            ++reasks;
            mayHaveRun = true;
            fresh = false;
            continue;
        case ByteCollector::Result::answer:
            break;
        }

        std::optional<std::string> problem = defect(answer);
        if (!problem) {
            const AnswerHead h = head(answer);
            if (h.command != command) {
                // Our number, another command: the device answered our frame with its own last answer,
                // taking it for a repeat (a number used again after a restart). Ours did not run.
                if (trace_)
                    _trace(traceEvent(std::chrono::system_clock::now(), Dir::received,
                                      "апаратът взе рамката за повторение на " + hex(h.command) +
                                          "; нов номер"));
                if (++clashes > maxReasks)
                    throw FiscalError("Апаратът върна неразбираем отговор (команда " + hex(command) + ")",
                                      mayHaveRun);
                mayHaveRun = false;
                fresh = true;
                continue;
            }
            Answer parsed = parse(answer);
            if (fits(parsed) && (!accept || accept(parsed))) return parsed;
            problem = "неразбираеми данни";
        }
        if (trace_)
            _trace(
                traceEvent(std::chrono::system_clock::now(), Dir::received, "повреден отговор: " + *problem));
        if (reasks >= maxReasks)
            throw FiscalError("Апаратът върна неразбираем отговор (команда " + hex(command) + ")", true);
        ++reasks;
        mayHaveRun = true;
        fresh = false;
    }
}

std::int64_t DailyRecord::total() const {
    std::int64_t t = 0;
    for (const std::int64_t g : groups)
        t += g;
    return t;
}

int FiscalDevice::taxGroupOf(const std::string& tax, const std::string& name) {
    if (const auto g = tax_groups::number(tax)) return *g - 1;
    throw FiscalError("„" + name + "“ е с данъчна група „" + itemName(tax, 8) +
                      "“, каквато апаратът няма (А–З) — не може да се продаде");
}

void FiscalDevice::annul() {
    exec(60, "", 10);
}

bool FiscalDevice::cancelReceipt(std::optional<std::int64_t> limit,
                                 const std::function<void(bool)>& annulling) {
    // Each step is read back from the device before the next: a lost answer never makes it pay twice.
    const auto tolerate = [](const FiscalError& e) {
        if (!e.uncertain() || dynamic_cast<const FiscalBusy*>(&e)) throw;
    };
    const DeviceStatus s = status();
    // A service receipt left open blocks every fiscal one.
    if (s.serviceOpen) closeNonFiscal();
    if (!s.fiscalOpen) return false;
    std::optional<ReceiptPayment> p = payment();
    if (!p || p->paid == 0) {
        // Before any payment the device annuls it.
        if (annulling) annulling(true);
        try {
            annul();
        } catch (const FiscalError& e) {
            tolerate(e);
        }
        if (!status().fiscalOpen) return false;
        if (annulling) annulling(false);
        p = payment();
    }
    // The payment has begun: only what is still owed is paid, and nothing when nothing is.
    const std::int64_t total = p ? p->total : limit ? subtotal() : 0;
    if (limit && total > *limit)
        throw FiscalError("Отвореният бон в апарата е за " + centsText(total) + " €, а в касата е за " +
                          centsText(*limit) + " € — не е доплатен и остава отворен за техник");
    if (planted(PlantedFault::cleanupPaysTotal) && p) payRest(p->total);
    for (int attempt = 0; attempt < 2 && !(p && p->owed() == 0); ++attempt) {
        try {
            payRest(p ? std::optional(p->owed()) : std::nullopt);
        } catch (const FiscalError& e) {
            tolerate(e);
        }
        if (!p) break; // the device paid exactly what it said was due
        p = payment();
    }
    std::optional<std::string> why;
    try {
        why = refusal(exec(56, "", 30));
    } catch (const FiscalError& e) {
        tolerate(e);
    }
    if (status().fiscalOpen)
        throw FiscalPaidOpen("Бонът е платен, но апаратът не го приключи" +
                             (why ? " (" + *why + ")" : std::string()) +
                             " — оправи апарата и опитай пак: бонът само ще се приключи");
    return true;
}

std::optional<std::string> FiscalDevice::dateTime() {
    return parseDeviceDate(exec(62, "").text());
}

void FiscalDevice::closeNonFiscal() {
    exec(39, "", 10);
}

} // namespace tavrik
