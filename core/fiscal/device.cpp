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

// What the reader thread and the waiting command share during one attempt.
struct Attempt {
    std::mutex mutex;
    std::condition_variable changed;
    ByteCollector collector;
    std::chrono::steady_clock::time_point deadline;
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

Answer FiscalDevice::exec(unsigned command, std::string_view data, int timeoutSec) {
    using Dir = FrameTrace::Direction;
    connect();
    const Bytes bytes = cp1251Encode(data);
    const auto timeout = clock_.seconds(timeoutSec);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Attempt a;
        const auto start = clock_.now();
        const auto limit = start + clock_.seconds(std::max(timeoutSec, maxWaitSec));
        {
            std::lock_guard lock(a.mutex);
            a.deadline = start + timeout;
        }
        auto subscription =
            link_->subscribe([&a, timeout, limit, this](const std::uint8_t* b, std::size_t n) {
                std::lock_guard lock(a.mutex);
                if (a.collector.settled()) return;
                const std::size_t syns = a.collector.feed(b, n);
                if (syns > 0) {
                    a.syns += syns;
                    a.deadline = std::min(limit, clock_.now() + timeout);
                }
                if (syns > 0 || a.collector.settled()) a.changed.notify_all();
            });
        seq_ = nextSeq(seq_);
        const Bytes request = frame(seq_, command, bytes);
        if (trace_)
            _trace(traceLine(std::chrono::system_clock::now(), Dir::sent, request, command, classicLayout()));
        {
            std::lock_guard lock(linkMutex_);
            if (!connected_) throw FiscalError("Връзката с апарата е затворена");
            link_->write(request);
        }

        std::unique_lock lock(a.mutex);
        while (!a.collector.settled() && clock_.now() < a.deadline)
            a.changed.wait_until(lock, a.deadline);
        const ByteCollector::Result result = a.collector.result();
        const Bytes answer = a.collector.frame();
        const std::size_t syns = a.syns;
        const std::size_t skipped = a.collector.skipped();
        lock.unlock();
        subscription.reset();

        if (trace_) {
            const auto now = std::chrono::system_clock::now();
            if (skipped)
                _trace(traceEvent(now, Dir::received, std::to_string(skipped) + " байта извън отговор"));
            if (syns) _trace(traceEvent(now, Dir::received, "SYN x" + std::to_string(syns)));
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
        case ByteCollector::Result::answer:
            return parse(answer);
        case ByteCollector::Result::nak:
            continue;
        case ByteCollector::Result::overflow:
            throw FiscalError("Апаратът върна твърде дълъг отговор (команда " + hex(command) + ")");
        case ByteCollector::Result::pending:
            throw FiscalError("Апаратът не отговаря (команда " + hex(command) + ")");
        }
    }
    throw FiscalError("Апаратът отказва команда " + hex(command));
}

std::optional<std::string> FiscalDevice::dateTime() {
    return parseDeviceDate(exec(62, "").text());
}

void FiscalDevice::closeNonFiscal() {
    exec(39, "", 10);
}

} // namespace tavrik
