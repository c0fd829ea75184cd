#include "fiscal/fiscal_service.h"

#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"
#include "fiscal/link.h"
#include "base/text.h"

#include <cmath>
#include <ctime>

namespace tavrik {

namespace {

constexpr const char* kStopped = "Фискалната услуга е спряна";
constexpr const char* kRecoveredNote = "възстановен след прекъсване";
constexpr int kDefaultBaud = 115200;
// Sequence numbers reserved ahead by one write of "fiscal_seq" (well inside both protocols' cycles).
constexpr int kSeqBlock = 16;

// Whole number of a receipt number text; none when it is not one.
std::optional<std::int64_t> receiptNumber(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* s = std::get_if<std::string>(&v)) return parseWholeNumber(trim(*s));
    if (const auto* r = std::get_if<double>(&v)) return static_cast<std::int64_t>(*r);
    return std::nullopt;
}

// A local date and time "YYYY-MM-DD[ T]HH:MM[:SS]" (or a date alone) as a time point; none when the
// text is not one.
std::optional<TimePoint> parseLocal(const std::string& text) {
    std::string s = trim(text);
    if (const auto space = s.find(' '); space != std::string::npos) s[space] = 'T';
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    const int n = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    const bool dateOnly = n == 3 && s.size() == 10;
    if (!(dateOnly || n == 5 || n == 6)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59)
        return std::nullopt;
    return localTimePoint(y, mo, d, h, mi, sec);
}

double cents(double x) {
    return std::round(x * 100) / 100;
}

} // namespace

FiscalService::FiscalService(Db& db, Loop& loop)
    : FiscalService(db, loop, Options{}) {}

FiscalService::FiscalService(Db& db, Loop& loop, Options options)
    : db_(db)
    , loop_(loop)
    , options_(std::move(options))
    , clock_(options_.clock ? *options_.clock : systemClock())
    , worker_([this] { _worker(); }) {}

FiscalService::~FiscalService() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// ---- the queue

void FiscalService::_worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return stopping_ || resetRequested_ || !queue_.empty(); });
            if (resetRequested_) {
                resetRequested_ = false;
                lock.unlock();
                _applyReset();
                continue;
            }
            if (stopping_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(false);
    }
    // Jobs that never ran fail; their callers are told instead of waiting for ever.
    std::deque<Job> left;
    {
        std::lock_guard lock(mu_);
        left.swap(queue_);
    }
    for (auto& job : left)
        job(true);
    _applyReset();
}

void FiscalService::_applyReset() {
    if (device_) {
        try {
            device_->disconnect();
        } catch (...) {
        }
    }
    device_.reset();
    key_.clear();
    memIdentity_.reset();
}

void FiscalService::reset() {
    {
        std::lock_guard lock(mu_);
        resetRequested_ = true;
    }
    wake_.notify_all();
}

template <typename T> FiscalFuture<T> FiscalService::_enqueue(std::function<T()> fn) {
    FiscalFuture<T> future;
    Job job = [this, fn = std::move(fn), future](bool cancelled) {
        FiscalResult<T> r;
        if (cancelled) {
            r = FiscalResult<T>::failure(std::make_exception_ptr(FiscalError(kStopped)));
        } else {
            try {
                r = FiscalResult<T>::of(fn());
            } catch (...) {
                r = FiscalResult<T>::failure(std::current_exception());
            }
        }
        loop_.post(future.settler(std::move(r)));
    };
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            loop_.post(
                future.settler(FiscalResult<T>::failure(std::make_exception_ptr(FiscalError(kStopped)))));
            return future;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_all();
    return future;
}

template <typename T> FiscalFuture<T> FiscalService::_run(std::function<T(FiscalDevice&)> steps) {
    return _enqueue<T>([this, steps = std::move(steps)]() -> T {
        FiscalDevice& device = _withDevice();
        try {
            return steps(device);
        } catch (...) {
            // The next job starts on a freshly opened link.
            try {
                device.disconnect();
            } catch (...) {
            }
            throw;
        }
    });
}

FiscalDevice& FiscalService::_withDevice() {
    FiscalDevice* device = _device();
    if (!device) throw FiscalError(kNoDevice);
    return *device;
}

// ---- settings

std::string FiscalService::_setting(const char* key, const char* fallback) {
    const auto v = db_.setting(key);
    if (!v || v->empty()) return fallback;
    return *v;
}

bool FiscalService::_explicitDevice() const {
    return options_.port || options_.protocol || options_.baud;
}

std::string FiscalService::_port() {
    if (options_.port) return *options_.port;
    return db_.setting("fiscal_port").value_or("");
}

std::string FiscalService::_protocol() {
    if (options_.protocol) return options_.protocol->empty() ? "classic" : *options_.protocol;
    return _setting("fiscal_protocol", "classic");
}

int FiscalService::_baud() {
    if (options_.baud && *options_.baud > 0) return *options_.baud;
    const auto n = parseWholeNumber(trim(_setting("fiscal_baud", "115200")));
    if (!n || *n <= 0 || *n > 100000000) return kDefaultBaud;
    return static_cast<int>(*n);
}

std::string FiscalService::_operator() {
    return _setting("fiscal_operator", "1");
}

std::string FiscalService::_password() {
    return _setting("fiscal_password", _protocol() == "mx" ? "2957" : "4718");
}

bool FiscalService::configured() {
    return !_port().empty();
}

int FiscalService::textWidth() {
    return _protocol() == "mx" ? 42 : 36;
}

FiscalDevice* FiscalService::_device() {
    const std::string port = _port();
    if (port.empty()) return nullptr;
    const std::string protocol = _protocol();
    const int baud = _baud();
    const std::string key = protocol + "|" + port + "|" + std::to_string(baud);
    if (!device_ || key != key_) {
        _applyReset();
        auto link = FiscalLink::parse(port, baud);
        // Sequence numbers go on from the mark kept in the store, ahead of every number sent before, so
        // that a device never takes the first frame after a restart for a repeat of the last one.
        const auto saved = parseWholeNumber(trim(db_.setting("fiscal_seq").value_or("")));
        const int mark = saved && *saved > 0 && *saved <= 0xFF ? static_cast<int>(*saved) : 0;
        if (protocol == "mx")
            device_ = std::make_unique<DatecsMx>(
                std::move(link), DatecsMx::validSeq(mark) ? mark : DatecsMx::firstSeq, options_.deviceClock);
        else
            device_ = std::make_unique<DatecsClassic>(
                std::move(link), DatecsClassic::validSeq(mark) ? mark : DatecsClassic::firstSeq,
                options_.deviceClock);
        device_->reserveSeq([this](int next) { db_.setSetting("fiscal_seq", std::to_string(next)); },
                            kSeqBlock);
        device_->setTrace(options_.trace);
        key_ = key;
    }
    return device_.get();
}

FiscalService::Identity FiscalService::_identity(FiscalDevice& device) {
    if (_explicitDevice()) {
        if (!memIdentity_) {
            const DeviceInfo info = device.info();
            memIdentity_ = Identity{info.fm, info.serial};
        }
        return *memIdentity_;
    }
    const std::string serial = db_.setting("fiscal_serial").value_or("");
    const std::string fm = db_.setting("fiscal_fm").value_or("");
    if (!serial.empty() && !fm.empty()) return Identity{fm, serial};
    const DeviceInfo info = device.info();
    _storeIdentity(info);
    return Identity{info.fm, info.serial};
}

void FiscalService::_storeIdentity(const DeviceInfo& info) {
    if (_explicitDevice()) {
        memIdentity_ = Identity{info.fm, info.serial};
        return;
    }
    db_.setSettings({{"fiscal_serial", info.serial}, {"fiscal_fm", info.fm}, {"fiscal_model", info.model}});
}

// ---- receipts

// Steps shared by printReceipt and liveOpen after the identity and before opening the receipt: a receipt
// left open in the device cleared, and the device's last number remembered in the store.
std::string FiscalService::_openFiscal(FiscalDevice& device, std::int64_t receiptId) {
    if (device.hasOpenReceipt() && device.cancelReceipt()) {
        // A receipt left from an earlier attempt could not be annulled: the device paid and printed it.
        db_.log("Отворен бон в апарата беше платен и приключен преди нов бон: №" + device.lastReceiptNumber(),
                "warn");
    }
    const std::string before = device.lastReceiptNumber();
    db_.setReceiptBefore(receiptId, before);
    return before;
}

// After a close that failed (no answer, a lost answer, a dropped connection): whether the receipt came
// out all the same. The device's last number above `before` means it did; the result is that number.
// With `settle`, a receipt still open in the device is first annulled, or paid and closed when it can no
// longer be annulled, so that it never comes out later unrecorded. Failures here are swallowed: the
// caller then reports the close's own failure.
std::optional<std::string> FiscalService::_cameOut(FiscalDevice& device, const std::string& before,
                                                   bool settle) {
    const auto previous = parseWholeNumber(trim(before));
    if (!previous) return std::nullopt;
    try {
        // A late answer to the failed close must not be taken for the answer to the next command.
        device.disconnect();
        if (settle && device.hasOpenReceipt()) {
            try {
                device.cancelReceipt();
            } catch (const FiscalError&) {
            }
        }
        const std::string last = device.lastReceiptNumber();
        const auto n = parseWholeNumber(trim(last));
        if (n && *n > *previous) return last;
    } catch (...) {
    }
    return std::nullopt;
}

// The device date of a receipt that has come out. A failure to read it must not turn a printed receipt
// into a failed one: the date is then none, as for a clock that cannot be read.
std::optional<std::string> FiscalService::_dateAfterClose(FiscalDevice& device) {
    try {
        return device.dateTime();
    } catch (...) {
        try {
            device.disconnect();
        } catch (...) {
        }
        return std::nullopt;
    }
}

FiscalFuture<FiscalReceipt> FiscalService::printReceipt(std::int64_t receiptId, std::vector<SaleLine> lines,
                                                        double paid) {
    return _run<FiscalReceipt>([this, receiptId, lines = std::move(lines), paid](FiscalDevice& device) {
        const Identity id = _identity(device);
        const std::string before = _openFiscal(device, receiptId);
        try {
            device.openReceipt(_operator(), _password());
            for (const SaleLine& line : lines)
                device.sale(line.item.nm, line.item.taxDeal, line.price(), line.qty);
            device.payCash(paid);
        } catch (...) {
            try {
                device.cancelReceipt();
            } catch (...) {
            }
            throw;
        }
        std::string num;
        try {
            num = device.closeReceipt();
        } catch (...) {
            const auto out = _cameOut(device, before, true);
            if (!out) throw;
            num = *out;
        }
        return FiscalReceipt{_dateAfterClose(device), id.fm, num, id.serial};
    });
}

FiscalFuture<Nothing> FiscalService::liveOpen(std::int64_t receiptId) {
    return _run<Nothing>([this, receiptId](FiscalDevice& device) {
        _identity(device);
        liveBefore_ = _openFiscal(device, receiptId);
        device.openReceipt(_operator(), _password());
        return Nothing{};
    });
}

FiscalFuture<Nothing> FiscalService::liveSale(SaleLine line) {
    return _run<Nothing>([line = std::move(line)](FiscalDevice& device) {
        device.sale(line.item.nm, line.item.taxDeal, line.price(), line.qty);
        return Nothing{};
    });
}

FiscalFuture<Nothing> FiscalService::liveVoid(SaleLine line) {
    return _run<Nothing>([line = std::move(line)](FiscalDevice& device) {
        device.voidSale(line.item.nm, line.item.taxDeal, lineSum(line.price(), line.qty));
        return Nothing{};
    });
}

FiscalFuture<FiscalReceipt> FiscalService::liveClose(double paid) {
    return _run<FiscalReceipt>([this, paid](FiscalDevice& device) {
        const Identity id = _identity(device);
        try {
            device.subtotal();
        } catch (const FiscalError&) {
        }
        std::optional<FiscalError> payment;
        try {
            device.payCash(paid);
        } catch (const FiscalError& e) {
            payment = e;
        }
        std::string num;
        try {
            num = device.closeReceipt();
        } catch (const FiscalError&) {
            const auto out = liveBefore_ ? _cameOut(device, *liveBefore_, false) : std::nullopt;
            if (!out) {
                if (payment) throw *payment;
                throw FiscalError(kCloseFailed);
            }
            num = *out;
        } catch (...) {
            const auto out = liveBefore_ ? _cameOut(device, *liveBefore_, false) : std::nullopt;
            if (!out) throw;
            num = *out;
        }
        liveBefore_.reset();
        return FiscalReceipt{_dateAfterClose(device), id.fm, num, id.serial};
    });
}

FiscalFuture<bool> FiscalService::cancelOpen() {
    return _run<bool>([this](FiscalDevice& device) {
        const bool paidAndClosed = device.cancelReceipt();
        liveBefore_.reset();
        return paidAndClosed;
    });
}

FiscalFuture<FiscalReceipt> FiscalService::lastReceipt() {
    return _run<FiscalReceipt>([this](FiscalDevice& device) {
        const Identity id = _identity(device);
        const std::string num = device.lastReceiptNumber();
        const auto date = device.dateTime();
        return FiscalReceipt{date, id.fm, num, id.serial};
    });
}

FiscalFuture<std::string> FiscalService::storno(Row receipt, Rows rows, int reason) {
    return _run<std::string>([this, receipt = std::move(receipt), rows = std::move(rows),
                              reason](FiscalDevice& device) {
        const Identity id = _identity(device);
        std::string stamp = toTextOr(field(receipt, "fiscal_date"));
        if (stamp.empty()) stamp = toTextOr(field(receipt, "created_at"));
        const TimePoint when = parseLocal(stamp).value_or(clock_.now());
        std::string fm = toTextOr(field(receipt, "fiscal_fm"));
        if (fm.empty()) fm = id.fm;
        if (device.hasOpenReceipt()) device.cancelReceipt();
        device.openStorno(_operator(), _password(), when, toTextOr(field(receipt, "fiscal_num")), fm, reason);
        try {
            double sum = 0;
            for (const Row& row : rows) {
                std::string tax = toTextOr(field(row, "tax_deal"));
                if (tax.empty()) tax = "Б";
                const double price = d(field(row, "price"));
                const double qty = d(field(row, "qty"));
                device.sale(toTextOr(field(row, "nm")), tax, price, qty);
                sum += lineSum(price, qty);
            }
            device.payCash(cents(sum));
        } catch (...) {
            try {
                device.cancelReceipt();
            } catch (...) {
            }
            throw;
        }
        return device.closeReceipt();
    });
}

// ---- reports, sums, prints, clock, identity

FiscalFuture<FiscalReport> FiscalService::report(bool zero) {
    return _run<FiscalReport>([this, zero](FiscalDevice& device) {
        const Identity id = _identity(device);
        ReportTotals totals = device.report(zero);
        const std::string lastNum = device.lastReceiptNumber();
        return FiscalReport{lastNum, id.serial, std::move(totals)};
    });
}

FiscalFuture<double> FiscalService::serviceSum(double amount) {
    return _run<double>([amount](FiscalDevice& device) { return device.cashInOut(amount); });
}

FiscalFuture<FiscalDay> FiscalService::dayInfo() {
    return _run<FiscalDay>([](FiscalDevice& device) {
        const auto turnover = device.turnover();
        const double cash = device.cashInDrawer();
        return FiscalDay{cash, turnover};
    });
}

FiscalFuture<Nothing> FiscalService::printLines(std::vector<std::string> lines, int copies) {
    return _run<Nothing>([lines = std::move(lines), copies](FiscalDevice& device) {
        for (int copy = 0; copy < copies; ++copy) {
            device.openNonFiscal();
            try {
                for (const std::string& line : lines) {
                    if (line == "---")
                        device.printSeparator();
                    else
                        device.printText(line);
                }
            } catch (...) {
                try {
                    device.closeNonFiscal();
                } catch (...) {
                }
                throw;
            }
            device.closeNonFiscal();
        }
        return Nothing{};
    });
}

FiscalFuture<std::string> FiscalService::setClock() {
    return _run<std::string>([this](FiscalDevice& device) {
        device.setClock(clock_.now());
        const auto date = device.dateTime();
        return std::string("Часовникът на апарата е сверен: ") + date.value_or("?");
    });
}

FiscalFuture<std::string> FiscalService::probe() {
    return _run<std::string>([this](FiscalDevice& device) {
        const DeviceInfo info = device.info();
        const auto date = device.dateTime();
        _storeIdentity(info);
        return "Апарат " + info.model + " · сериен " + info.serial + " · ФП " + info.fm + " · часовник " +
               date.value_or("?");
    });
}

// ---- start-up recovery

FiscalFuture<std::vector<std::string>> FiscalService::recover() {
    return _enqueue<std::vector<std::string>>([this] { return _recover(); });
}

std::vector<std::string> FiscalService::_recover() {
    const Rows open = db_.openReceipts();
    std::vector<std::string> notices;
    if (open.empty()) return notices;

    if (!configured()) {
        db_.transaction([&] {
            for (const Row& r : open)
                db_.failReceipt(toInt(field(r, "id")), "прекъснат, без апарат", status::cancelled);
        });
        notices.push_back(std::to_string(open.size()) + " прекъснати тестови бона са отказани");
        return notices;
    }

    // Everything is read from the device first, then the store is settled in one transaction: a device
    // that stops answering half way leaves every receipt "open" for the next start.
    FiscalDevice& device = _withDevice();
    struct Decision {
        std::int64_t id;
        bool cameOut;
        double total;
    };
    std::vector<Decision> decisions;
    Identity id;
    std::string last;
    std::optional<std::string> date;
    try {
        id = _identity(device);
        const bool wasOpen = device.hasOpenReceipt();
        const bool closedByPaying = wasOpen ? device.cancelReceipt() : false;
        last = device.lastReceiptNumber();
        const auto lastNum = parseWholeNumber(trim(last));
        bool anyOut = false;
        for (std::size_t i = 0; i < open.size(); ++i) {
            const auto before = receiptNumber(field(open[i], "before_num"));
            const bool out = !(wasOpen && !closedByPaying) && before && lastNum && *before < *lastNum &&
                             i + 1 == open.size();
            const Value& total = field(open[i], "total");
            decisions.push_back({toInt(field(open[i], "id")), out, isNull(total) ? 0.0 : d(total)});
            anyOut = anyOut || out;
        }
        if (anyOut) date = device.dateTime();
    } catch (...) {
        try {
            device.disconnect();
        } catch (...) {
        }
        throw;
    }

    db_.transaction([&] {
        for (const Decision& dec : decisions) {
            if (dec.cameOut) {
                db_.closeReceipt(dec.id, date, id.fm, last, id.serial, std::string(kRecoveredNote));
                notices.push_back("Бон №" + last + " е излязъл преди прекъсването — записан");
            } else {
                db_.failReceipt(dec.id, "прекъснат — не е излязъл от апарата", status::cancelled);
                notices.push_back("Прекъснат бон (" + money(dec.total) + " €) не е излязъл — отказан");
            }
        }
    });
    for (const std::string& notice : notices)
        db_.log(notice, "warn");
    return notices;
}

} // namespace tavrik
