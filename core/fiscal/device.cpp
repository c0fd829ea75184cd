#include "fiscal/device.h"

#include "fiscal/format.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrik {

namespace {

// However long a device keeps sending SYN, one frame is never waited for longer than this.
constexpr int maxWaitSec = 300;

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
    connect();
    const Bytes bytes = cp1251Encode(data);
    const auto timeout = clock_.seconds(timeoutSec);
    const auto reaskWait = clock_.seconds(std::min(timeoutSec, 5));
    const auto longest = clock_.seconds(std::max(timeoutSec, maxWaitSec));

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
            x.deadline = std::min(x.limit, clock_.now() + timeout);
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
            x.limit = now + longest;
            x.deadline = now + (fresh ? timeout : reaskWait);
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
        while (!x.collector.settled() && clock_.now() < x.deadline)
            x.changed.wait_until(lock, x.deadline);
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

std::optional<std::string> FiscalDevice::dateTime() {
    return parseDeviceDate(exec(62, "").text());
}

void FiscalDevice::closeNonFiscal() {
    exec(39, "", 10);
}

} // namespace tavrik
