#include "fiscal/fiscal_service.h"

#include "base/money.h"
#include "base/text.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"
#include "fiscal/link.h"
#include "platform/durable_file.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

namespace tavrik {

namespace {

constexpr const char* kStopped = "Фискалната услуга е спряна";
constexpr const char* kRecoveredNote = "възстановен след прекъсване";
constexpr const char* kSettledNote = "излязъл въпреки грешка на връзката — изяснен от апарата";
constexpr const char* kEarlierAttemptNote = "излязъл при предишния опит — изяснен от апарата";
constexpr const char* kPaidAtCancelNote = "приключен при отказ (вече платен)";
constexpr const char* kCancelledNote = "отказан от касиерката";
constexpr const char* kStillOpen =
    "бонът остава отворен в апарата — оправи апарата и опитай пак или го откажи";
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

const char* reasonText(int reason) {
    return reason == 1 ? "рекламация / връщане" : "операторска грешка";
}

nlohmann::json valueJson(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* r = std::get_if<double>(&v)) return *r;
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    return nullptr;
}

Value jsonValue(const nlohmann::json& j) {
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    return Value{};
}

std::string jsonText(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

} // namespace

FiscalService::FiscalService(Db& db, Loop& loop)
    : FiscalService(db, loop, Options{}) {}

FiscalService::FiscalService(Db& db, Loop& loop, Options options)
    : db_(db)
    , loop_(loop)
    , options_(std::move(options))
    , clock_(options_.clock ? *options_.clock : systemClock())
    , worker_([this] { _worker(); }) {
    _loadReversals();
}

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

template <typename T> Future<T> FiscalService::_enqueue(std::function<T()> fn) {
    Future<T> future;
    Job job = [this, fn = std::move(fn), future](bool cancelled) mutable {
        Result<T> r = cancelled ? Result<T>::failure(std::make_exception_ptr(FiscalError(kStopped)))
                                : Result<T>::from(fn);
        loop_.post([jobs = jobs_, settle = std::move(future).settler(std::move(r))] {
            --*jobs;
            settle();
        });
    };
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            loop_.post(future.settler(Result<T>::failure(std::make_exception_ptr(FiscalError(kStopped)))));
            return future;
        }
        ++*jobs_;
        queue_.push_back(std::move(job));
    }
    wake_.notify_all();
    return future;
}

template <typename T> Future<T> FiscalService::_run(std::function<T(FiscalDevice&)> steps) {
    return _enqueue<T>([this, steps = std::move(steps)]() -> T {
        FiscalDevice& device = _withDevice();
        try {
            // A reversal left under way is settled before anything else can move the device's counter.
            bool underWay = false;
            {
                std::lock_guard lock(reversalsMu_);
                underWay = std::any_of(reversals_.begin(), reversals_.end(),
                                       [](const Reversal& r) { return !r.unknown; });
            }
            if (underWay) _settleReversals(device);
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
    if (device.hasOpenReceipt()) {
        if (device.cancelReceipt())
            // An open receipt that no store receipt owns could not be annulled: the device paid and printed
            // it.
            db_.log("Отворен бон в апарата беше платен и приключен преди нов бон: №" +
                        device.lastReceiptNumber(),
                    "error");
        else
            _seen(device);
    }
    const std::string before = device.lastReceiptNumber();
    db_.setReceiptBefore(receiptId, before);
    return before;
}

FiscalService::DeviceState FiscalService::_state(FiscalDevice& device) {
    // Two tries: a device still busy with the failed command (a late close) answers the second.
    for (int attempt = 1;; ++attempt) {
        try {
            // A late answer to the failed command must not be taken for the answer to these questions.
            device.disconnect();
            DeviceState s;
            s.open = device.hasOpenReceipt();
            s.last = device.lastReceiptNumber();
            if (!receiptNumber(s.last)) throw FiscalError("Апаратът върна неразбираем номер на бон");
            return s;
        } catch (...) {
            if (attempt >= 2) throw;
        }
    }
}

FiscalService::Settlement FiscalService::_settle(FiscalDevice& device, std::int64_t before, bool annul,
                                                 const std::string& what, bool paymentMayHaveBegun) {
    const std::string unknown = "Апаратът не отговаря и не се знае дали " + what +
                                " е излязъл — остава незавършен, докато апаратът не отговори";
    DeviceState s;
    try {
        s = _state(device);
    } catch (...) {
        throw FiscalUncertain(unknown);
    }
    if (!s.open) {
        // Closed since: the counter tells whether this receipt came out (an annulled one was settled by
        // the attempt that annulled it, which never leaves the receipt open in the store).
        if (*receiptNumber(s.last) > before) return {Fate::printed, s.last};
        return {Fate::notPrinted, {}};
    }
    if (!annul) return {Fate::stillOpen, {}};
    bool paidAndClosed = false;
    try {
        paidAndClosed = device.cancelReceipt();
    } catch (const std::exception&) {
        // The annulment's own answer failed: whether the receipt was annulled or paid and closed, the
        // counter cannot tell (an annulled receipt takes a number too).
        DeviceState after;
        try {
            after = _state(device);
        } catch (...) {
            throw FiscalUncertain(unknown);
        }
        if (after.open) return {Fate::stillOpen, {}};
        // Before any payment the device can only have annulled it.
        if (!paymentMayHaveBegun) {
            _seen(device);
            return {Fate::notPrinted, {}};
        }
        return {Fate::unknown, {}};
    }
    if (!paidAndClosed) {
        // An annulled receipt takes a number too: the start-up check must not miss it.
        _seen(device);
        return {Fate::notPrinted, {}};
    }
    try {
        return {Fate::printed, _state(device).last};
    } catch (...) {
        throw FiscalUncertain(unknown);
    }
}

void FiscalService::_unknownFate(std::optional<std::int64_t> receiptId, const std::string& what) {
    const std::string text = "Не се знае дали " + what + " е излязъл от апарата — провери с техник";
    if (receiptId) db_.failReceipt(*receiptId, "не се знае дали е излязъл (за техник)");
    db_.log(text, "error");
    throw FiscalError(text);
}

std::filesystem::path FiscalService::_pendingPath() const {
    return db_.path().parent_path() / "printed-pending.json";
}

void FiscalService::_storePrinted(std::int64_t receiptId, FiscalReceipt& receipt) {
    // The pending file goes first: if the store cannot take the receipt now (busy, disk full) or the till
    // stops before it does, the next job or the next start records it under its own number.
    nlohmann::json j = {{"id", receiptId},          {"date", receipt.date ? *receipt.date : ""},
                        {"fm", receipt.fm},         {"num", receipt.num},
                        {"serial", receipt.serial}, {"note", receipt.note ? *receipt.note : ""}};
    std::string fileError;
    try {
        platform::writeFileDurably(_pendingPath(), j.dump());
    } catch (const std::exception& e) {
        fileError = e.what();
    }
    try {
        db_.closeReceipt(receiptId, receipt.date, receipt.fm, receipt.num, receipt.serial, receipt.note);
        pending_.reset();
        std::error_code ec;
        std::filesystem::remove(_pendingPath(), ec);
        receipt.storeError.reset();
    } catch (const std::exception& e) {
        receipt.storeError = e.what();
        pending_ = Pending{receiptId, receipt};
        if (!fileError.empty()) receipt.storeError = *receipt.storeError + "; " + fileError;
    }
}

void FiscalService::_flushPending() {
    if (!pending_) return;
    FiscalReceipt r = pending_->receipt;
    _storePrinted(pending_->id, r);
    if (r.storeError)
        throw FiscalError("Бон №" + r.num + " е отпечатан, но още не е записан в касата (" + *r.storeError +
                          "). Нов бон не може да започне, докато не се запише.");
}

FiscalReceipt FiscalService::_recorded(FiscalDevice& device, std::int64_t receiptId, const Identity& id,
                                       std::string num, std::optional<std::string> note) {
    if (live_ && note) live_.reset();
    FiscalReceipt r{_dateAfterClose(device), id.fm, std::move(num), id.serial, std::move(note), std::nullopt};
    _storePrinted(receiptId, r);
    if (r.note) db_.log("Бон №" + r.num + ": " + *r.note, "warn");
    return r;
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

Future<FiscalReceipt> FiscalService::printReceipt(std::int64_t receiptId, std::vector<SaleLine> lines,
                                                  double paid) {
    return _run<FiscalReceipt>([this, receiptId, lines = std::move(lines), paid](FiscalDevice& device) {
        _flushPending();
        const Identity id = _identity(device);
        // A receipt whose earlier attempt ended uncertain: it may have come out already.
        if (const auto row = db_.receipt(receiptId)) {
            if (const auto before0 = receiptNumber(field(*row, "before_num"))) {
                const Settlement s = _settle(device, *before0, true, "бонът");
                if (s.fate == Fate::printed)
                    return _recorded(device, receiptId, id, s.num, std::string(kEarlierAttemptNote));
                if (s.fate == Fate::stillOpen) throw FiscalError(kStillOpen);
                if (s.fate == Fate::unknown) _unknownFate(receiptId, "бонът");
            }
        }
        for (const std::string& n : _settleOpen(device, id, receiptId))
            db_.log(n, "warn");
        const std::string before = _openFiscal(device, receiptId);
        const std::int64_t previous = *receiptNumber(before);
        bool paying = false;
        auto fail = [&](const std::string& message) -> FiscalReceipt {
            const Settlement s = _settle(device, previous, true, "бонът", paying);
            if (s.fate == Fate::printed)
                return _recorded(device, receiptId, id, s.num, std::string(kSettledNote));
            if (s.fate == Fate::stillOpen) throw FiscalError(message + "; " + kStillOpen);
            if (s.fate == Fate::unknown) _unknownFate(receiptId, "бонът");
            db_.failReceipt(receiptId, message);
            throw FiscalError(message);
        };
        try {
            device.openReceipt(_operator(), _password());
            for (const SaleLine& line : lines)
                device.sale(line.item.nm, line.item.taxDeal, line.price(), line.qty);
            paying = true;
            device.payCash(paid);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        std::string num;
        try {
            num = device.closeReceipt();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        const auto n = receiptNumber(num);
        if (!n || *n <= previous) return fail("Апаратът върна невъзможен номер на бон (" + num + ")");
        return _recorded(device, receiptId, id, num, std::nullopt);
    });
}

Future<Nothing> FiscalService::liveOpen(std::int64_t receiptId) {
    return _run<Nothing>([this, receiptId](FiscalDevice& device) {
        _flushPending();
        const Identity id = _identity(device);
        for (const std::string& n : _settleOpen(device, id, receiptId))
            db_.log(n, "warn");
        live_.reset();
        const std::int64_t before = *receiptNumber(_openFiscal(device, receiptId));
        try {
            device.openReceipt(_operator(), _password());
        } catch (const std::exception& e) {
            // The opening may have reached the device with only its answer lost.
            DeviceState s;
            try {
                s = _state(device);
            } catch (...) {
                throw FiscalUncertain(std::string(e.what()) + " — не се знае дали бонът е отворен");
            }
            if (!s.open) {
                db_.failReceipt(receiptId, e.what());
                throw FiscalError(e.what());
            }
        }
        live_ = Live{before, 0};
        return Nothing{};
    });
}

Future<Nothing> FiscalService::liveSale(SaleLine line) {
    return _run<Nothing>([this, line = std::move(line)](FiscalDevice& device) {
        const std::int64_t before = live_ ? live_->cents : 0;
        try {
            device.sale(line.item.nm, line.item.taxDeal, line.price(), line.qty);
        } catch (const std::exception& e) {
            _reconcileLine(device, before, before + line.sumCents(), e.what());
            return Nothing{};
        }
        if (live_) live_->cents = before + line.sumCents();
        return Nothing{};
    });
}

Future<Nothing> FiscalService::liveVoid(SaleLine line) {
    return _run<Nothing>([this, line = std::move(line)](FiscalDevice& device) {
        const std::int64_t before = live_ ? live_->cents : 0;
        try {
            device.voidSale(line.item.nm, line.item.taxDeal, lineSum(line.price(), line.qty));
        } catch (const std::exception& e) {
            _reconcileLine(device, before, before - line.sumCents(), e.what());
            return Nothing{};
        }
        if (live_) live_->cents = before - line.sumCents();
        return Nothing{};
    });
}

void FiscalService::_reconcileLine(FiscalDevice& device, std::int64_t without, std::int64_t with,
                                   const std::string& error) {
    std::int64_t subtotal = 0;
    try {
        device.disconnect();
        subtotal = device.subtotal();
    } catch (...) {
        throw FiscalUncertain(error +
                              " — не се знае дали редът е в бона; сумата ще се провери при плащането");
    }
    if (live_) live_->cents = subtotal;
    if (subtotal == with) return; // the line is in: only its answer was lost
    if (subtotal == without) throw FiscalError(error);
    throw FiscalError(error + " (сумата в апарата е " + money(static_cast<double>(subtotal) / 100) + ")");
}

Future<FiscalReceipt> FiscalService::liveClose(std::int64_t receiptId, double paid, double total) {
    return _run<FiscalReceipt>([this, receiptId, paid, total](FiscalDevice& device) {
        const Identity id = _identity(device);
        std::int64_t previous = 0;
        if (live_) {
            previous = live_->before;
        } else if (const auto row = db_.receipt(receiptId)) {
            previous = receiptNumber(field(*row, "before_num")).value_or(0);
        }
        // What the device will print must be what the till records: a line whose answer was lost, or a
        // correction the device did not take, shows here before anything is paid.
        const std::int64_t subtotal = device.subtotal();
        const std::int64_t expected = toCents(total);
        if (subtotal != expected)
            throw FiscalError("Сумата в апарата е " + money(static_cast<double>(subtotal) / 100) +
                              " €, а на екрана " + money(total) +
                              " € — бонът не е платен. Откажи го с Esc и го въведи отново.");
        std::string error;
        std::string num;
        bool paidInFull = false;
        try {
            device.payCash(paid);
            paidInFull = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The close is tried even after a failed payment (the device may have taken it all the same), and
        // once more when the device still holds the paid receipt open after a close whose answer failed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                num = device.closeReceipt();
                const auto n = receiptNumber(num);
                if (!n || *n <= previous)
                    throw FiscalError("Апаратът върна невъзможен номер на бон (" + num + ")");
                error.clear();
                break;
            } catch (const std::exception& e) {
                if (error.empty()) error = kCloseFailed;
                // Only a close whose answer failed is tried again; one the device refused stays refused.
                const auto* refusal = dynamic_cast<const FiscalError*>(&e);
                if (!paidInFull || attempt > 0 || (refusal && !refusal->uncertain())) break;
                try {
                    if (!_state(device).open) break;
                } catch (...) {
                    break;
                }
            }
        }
        if (error.empty()) {
            live_.reset();
            return _recorded(device, receiptId, id, num, std::nullopt);
        }
        // The receipt stays open on the device unless it came out: the cashier pays again or cancels.
        const Settlement s = _settle(device, previous, false, "бонът");
        if (s.fate == Fate::printed) {
            live_.reset();
            return _recorded(device, receiptId, id, s.num, std::string(kSettledNote));
        }
        throw FiscalError(error);
    });
}

Future<std::optional<FiscalReceipt>> FiscalService::cancelOpen(std::int64_t receiptId) {
    return _run<std::optional<FiscalReceipt>>([this, receiptId](FiscalDevice& device) {
        const Identity id = _identity(device);
        std::optional<std::int64_t> before;
        if (live_) before = live_->before;
        if (const auto row = db_.receipt(receiptId); row && !before)
            before = receiptNumber(field(*row, "before_num"));
        if (!before) {
            // Never reached the device: nothing there is this receipt's.
            db_.failReceipt(receiptId, kCancelledNote, status::cancelled);
            live_.reset();
            return std::optional<FiscalReceipt>();
        }
        const Settlement s = _settle(device, *before, true, "бонът");
        if (s.fate == Fate::stillOpen) throw FiscalError(kStillOpen);
        if (s.fate == Fate::unknown) _unknownFate(receiptId, "бонът");
        live_.reset();
        if (s.fate == Fate::printed)
            return std::optional(_recorded(device, receiptId, id, s.num, std::string(kPaidAtCancelNote)));
        db_.failReceipt(receiptId, kCancelledNote, status::cancelled);
        return std::optional<FiscalReceipt>();
    });
}

Future<FiscalReceipt> FiscalService::lastReceipt() {
    return _run<FiscalReceipt>([this](FiscalDevice& device) {
        const Identity id = _identity(device);
        const std::string num = device.lastReceiptNumber();
        const auto date = device.dateTime();
        return FiscalReceipt{date, id.fm, num, id.serial, std::nullopt, std::nullopt};
    });
}

Future<std::string> FiscalService::storno(Row receipt, Rows rows, int reason) {
    return _run<std::string>(
        [this, receipt = std::move(receipt), rows = std::move(rows), reason](FiscalDevice& device) {
            const Identity id = _identity(device);
            const std::int64_t receiptId = toInt(field(receipt, "id"));
            const std::string fiscalNum = toTextOr(field(receipt, "fiscal_num"));
            if (const auto why = reversalBlocked(receiptId)) throw FiscalError(*why);
            if (const auto stored = db_.receipt(receiptId); stored && toInt(field(*stored, "is_annul")) != 0)
                throw FiscalError("Бележка №" + fiscalNum + " вече е сторнирана");
            std::string stamp = toTextOr(field(receipt, "fiscal_date"));
            if (stamp.empty()) stamp = toTextOr(field(receipt, "created_at"));
            const TimePoint when = parseLocal(stamp).value_or(clock_.now());
            std::string fm = toTextOr(field(receipt, "fiscal_fm"));
            if (fm.empty()) fm = id.fm;
            if (device.hasOpenReceipt()) device.cancelReceipt();
            const std::int64_t previous = *receiptNumber(device.lastReceiptNumber());
            // Remembered before the device is asked: whatever happens next, the receipt cannot be reversed
            // a second time before this reversal is settled.
            const Reversal mark{receiptId, fiscalNum, id.serial, previous, reason, false};
            try {
                _putReversal(mark);
            } catch (const std::exception& e) {
                throw FiscalError(std::string("Сторното не може да започне: ") + e.what());
            }
            std::string num;
            std::string error;
            bool paying = false;
            try {
                device.openStorno(_operator(), _password(), when, fiscalNum, fm, reason);
                Cents sum = 0;
                for (const Row& row : rows) {
                    std::string tax = toTextOr(field(row, "tax_deal"));
                    if (tax.empty()) tax = "Б";
                    const double price = d(field(row, "price"));
                    const double qty = d(field(row, "qty"));
                    device.sale(toTextOr(field(row, "nm")), tax, price, qty);
                    sum += lineCents(toCents(price), toThousandths(qty));
                }
                paying = true;
                device.payCash(fromCents(sum));
                num = device.closeReceipt();
                const auto n = receiptNumber(num);
                if (!n || *n <= previous) error = "Апаратът върна невъзможен номер на бон (" + num + ")";
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (!error.empty()) {
                // Decided from the device: a reversal that came out is done, one still open is annulled (or
                // paid and closed when it can no longer be), so nothing is left open. When the device cannot
                // be read, the mark stays and the next device work settles it.
                const Settlement s = _settle(device, previous, true, "сторно бонът", paying);
                if (s.fate == Fate::unknown) {
                    Reversal unknown = mark;
                    unknown.unknown = true;
                    try {
                        _putReversal(unknown);
                    } catch (...) {
                        // The mark "under way" stays; the counter then takes the annulled reversal for a
                        // printed one, which annuls the receipt without paying anything out twice.
                    }
                    _unknownFate(std::nullopt, "сторно бонът");
                }
                if (s.fate == Fate::stillOpen) throw FiscalError(error + "; " + kStillOpen);
                if (s.fate == Fate::notPrinted) {
                    _dropReversal(receiptId);
                    throw FiscalError(error);
                }
                db_.log("Сторно бон №" + s.num + " е излязъл въпреки грешка: " + error, "warn");
                num = s.num;
            }
            _seen(device);
            _annulReversed(mark, num);
            return num;
        });
}

std::optional<std::string> FiscalService::reversalBlocked(std::int64_t receiptId) {
    std::lock_guard lock(reversalsMu_);
    for (const Reversal& r : reversals_) {
        if (r.receiptId != receiptId) continue;
        if (r.unknown)
            return "Не се знае дали сторно бонът на бележка №" + r.fiscalNum +
                   " е излязъл от апарата — провери с техник";
        return "Сторното на бележка №" + r.fiscalNum +
               " е започнато, но още не е изяснено с апарата — ново сторно не може да започне";
    }
    return std::nullopt;
}

Future<std::vector<std::string>> FiscalService::settleReversals() {
    return _run<std::vector<std::string>>([this](FiscalDevice& device) { return _settleReversals(device); });
}

std::vector<FiscalService::Reversal> FiscalService::reversalsUnderWay() {
    std::lock_guard lock(reversalsMu_);
    return reversals_;
}

bool FiscalService::settlesByCounter(const Reversal& r) {
    return !r.unknown && r.serial == db_.setting("fiscal_serial").value_or("");
}

void FiscalService::settleReversalByHand(std::int64_t receiptId, bool printed) {
    std::vector<Reversal> list = reversalsUnderWay();
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const Reversal& r) { return r.receiptId == receiptId; });
    if (it == list.end()) throw FiscalError("Няма започнато сторно на тази бележка");
    const Reversal mark = *it;
    if (settlesByCounter(mark))
        throw FiscalError("Сторното на бележка №" + mark.fiscalNum +
                          " ще се изясни от апарата по номерата му");
    list.erase(it);
    db_.transaction([&] {
        if (printed) {
            db_.annulReceipt(mark.receiptId, mark.reason);
            db_.log("Сторно на бон №" + mark.fiscalNum + " (" + reasonText(mark.reason) +
                        ") — по проверка на техник сторно бонът е излязъл",
                    "warn");
        } else {
            db_.log("Сторното на бон №" + mark.fiscalNum + " — по проверка на техник не е излязло", "warn");
        }
    });
    _saveReversals(list);
}

std::filesystem::path FiscalService::_reversalsPath() const {
    return db_.path().parent_path() / "reversals-pending.json";
}

void FiscalService::_loadReversals() {
    std::vector<Reversal> list;
    std::error_code ec;
    if (std::filesystem::exists(_reversalsPath(), ec)) {
        std::ifstream in(_reversalsPath(), std::ios::binary);
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_array()) {
            for (const auto& e : j) {
                if (!e.is_object() || !e.contains("receipt_id") || !e["receipt_id"].is_number_integer() ||
                    !e.contains("before") || !e["before"].is_number_integer())
                    continue;
                list.push_back(Reversal{e["receipt_id"].get<std::int64_t>(), jsonText(e, "fiscal_num"),
                                        jsonText(e, "serial"), e["before"].get<std::int64_t>(),
                                        e.value("reason", 0), e.value("unknown", false)});
            }
        } else {
            db_.log("Повреден файл на започнати сторна: " + _reversalsPath().string(), "error");
        }
    }
    std::lock_guard lock(reversalsMu_);
    reversals_ = std::move(list);
}

void FiscalService::_saveReversals(const std::vector<Reversal>& list) {
    if (list.empty()) {
        std::error_code ec;
        std::filesystem::remove(_reversalsPath(), ec);
        if (ec) throw std::runtime_error(ec.message());
    } else {
        nlohmann::json j = nlohmann::json::array();
        for (const Reversal& r : list)
            j.push_back({{"receipt_id", r.receiptId},
                         {"fiscal_num", r.fiscalNum},
                         {"serial", r.serial},
                         {"before", r.before},
                         {"reason", r.reason},
                         {"unknown", r.unknown}});
        platform::writeFileDurably(_reversalsPath(), j.dump());
    }
    std::lock_guard lock(reversalsMu_);
    reversals_ = list;
}

void FiscalService::_putReversal(const Reversal& r) {
    std::vector<Reversal> list;
    {
        std::lock_guard lock(reversalsMu_);
        list = reversals_;
    }
    std::erase_if(list, [&](const Reversal& x) { return x.receiptId == r.receiptId; });
    list.push_back(r);
    _saveReversals(list);
}

void FiscalService::_dropReversal(std::int64_t receiptId) {
    std::vector<Reversal> list;
    {
        std::lock_guard lock(reversalsMu_);
        list = reversals_;
    }
    std::erase_if(list, [&](const Reversal& x) { return x.receiptId == receiptId; });
    try {
        _saveReversals(list);
    } catch (const std::exception& e) {
        // The mark stays: settled again by the counter, it finds the same outcome.
        db_.log(std::string("Файлът на започнатите сторна не може да се запише: ") + e.what(), "error");
    }
}

void FiscalService::_annulReversed(const Reversal& r, const std::string& num) {
    try {
        db_.transaction([&] {
            db_.annulReceipt(r.receiptId, r.reason);
            db_.log("Сторно на бон №" + r.fiscalNum + " (" + reasonText(r.reason) + ") — сторно бон №" + num);
        });
    } catch (const std::exception& e) {
        // The mark stays "under way": the next device work annuls the receipt by the counter.
        throw FiscalError("Сторно бон №" + num + " е отпечатан, но бележка №" + r.fiscalNum +
                          " още не е отбелязана като сторнирана (" + e.what() +
                          ") — ще се отбележи при следващата работа с апарата");
    }
    _dropReversal(r.receiptId);
}

std::vector<std::string> FiscalService::_settleReversals(FiscalDevice& device) {
    std::vector<std::string> notices;
    if (_explicitDevice()) return notices;
    std::vector<Reversal> marks;
    {
        std::lock_guard lock(reversalsMu_);
        marks = reversals_;
    }
    for (const Reversal& m : marks) {
        if (m.unknown) continue;
        // Another device's counter says nothing about this reversal.
        if (_identity(device).serial != m.serial) continue;
        const Settlement s = _settle(device, m.before, true, "сторно бонът");
        if (s.fate == Fate::stillOpen)
            throw FiscalError("Сторно бонът на бележка №" + m.fiscalNum + " остава отворен в апарата");
        if (s.fate == Fate::unknown) {
            Reversal unknown = m;
            unknown.unknown = true;
            _putReversal(unknown);
            const std::string text =
                "Не се знае дали сторно бонът на бележка №" + m.fiscalNum + " е излязъл — провери с техник";
            db_.log(text, "error");
            notices.push_back(text);
            continue;
        }
        _seen(device);
        if (s.fate == Fate::printed) {
            _annulReversed(m, s.num);
            notices.push_back("Сторно бон №" + s.num + " на бележка №" + m.fiscalNum +
                              " е излязъл преди прекъсването — бележката е сторнирана");
            db_.log(notices.back(), "warn");
        } else {
            _dropReversal(m.receiptId);
            notices.push_back("Сторното на бележка №" + m.fiscalNum + " не е излязло от апарата");
            db_.log(notices.back(), "warn");
        }
    }
    return notices;
}

// ---- reports, sums, prints, clock, identity

Future<FiscalReport> FiscalService::report(bool zero, std::optional<std::int64_t> storeFor) {
    return _run<FiscalReport>([this, zero, storeFor](FiscalDevice& device) {
        const Identity id = _identity(device);
        if (!_explicitDevice()) {
            if (const auto error = _storeReports(std::nullopt))
                db_.log("Отпечатан Z отчет още не е записан: " + *error, "error");
        }
        const auto before = receiptNumber(device.lastReceiptNumber());
        // Remembered before the device is asked: a crash while the Z runs is told at the next start.
        const bool marked = zero && before && !_explicitDevice();
        if (marked) {
            try {
                platform::writeFileDurably(_reportRunningPath(),
                                           nlohmann::json{{"before", *before}, {"serial", id.serial}}.dump());
            } catch (const std::exception& e) {
                throw FiscalError(std::string("Z отчетът не може да започне: ") + e.what());
            }
        }
        ReportTotals totals;
        try {
            totals = device.report(zero);
        } catch (const FiscalError& e) {
            if (!e.uncertain()) {
                if (marked) _dropReportMark();
                throw;
            }
            // The answer was lost: the report takes a number of the device's counter when it comes out.
            const std::string what = zero ? "Z отчетът" : "X отчетът";
            DeviceState state;
            try {
                state = _state(device);
            } catch (...) {
                throw FiscalUncertain(std::string("Отговорът на апарата се загуби (") + e.what() + ") — " +
                                      what +
                                      " може да е отпечатан. Провери хартията, преди да го пуснеш отново.");
            }
            if (marked) _dropReportMark();
            if (before && *receiptNumber(state.last) > *before) {
                _seen(device);
                const std::string text =
                    zero ? std::string("Z отчетът е отпечатан и денят в апарата е нулиран, но сумите му не "
                                       "стигнаха до касата (") +
                               e.what() + "). Не го пускай отново — сумите са на хартията."
                         : std::string("X отчетът е отпечатан, но сумите му не стигнаха до касата (") +
                               e.what() + ").";
                db_.log(text, "error");
                throw FiscalUncertain(text);
            }
            throw FiscalError(what + " не е отпечатан (" + e.what() + ")" +
                              (zero ? " — денят в апарата не е нулиран" : ""));
        }
        // The report is out: nothing below may lose it.
        std::string lastNum;
        try {
            lastNum = device.lastReceiptNumber();
            if (!_explicitDevice()) db_.setSetting("fiscal_seen", lastNum);
        } catch (...) {
            if (before) lastNum = padNumber(*before + 1);
        }
        FiscalReport out{lastNum, id.serial, std::move(totals), std::nullopt};
        if (zero && storeFor && !_explicitDevice()) {
            Row row{{"serial_num", out.serial},
                    {"num", out.lastNum},
                    {"z_num", out.totals.zNum},
                    {"total", out.totals.total},
                    {"created_from", *storeFor}};
            static constexpr const char* kGroups[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
            for (std::size_t g = 0; g < 8; ++g)
                row[kGroups[g]] = g < out.totals.groups.size() ? out.totals.groups[g] : 0.0;
            out.storeError = _storeReports(row);
        }
        if (marked) _dropReportMark();
        return out;
    });
}

std::filesystem::path FiscalService::_reportsPath() const {
    return db_.path().parent_path() / "reports-pending.json";
}

std::filesystem::path FiscalService::_reportRunningPath() const {
    return db_.path().parent_path() / "report-running.json";
}

void FiscalService::_dropReportMark() {
    std::error_code ec;
    std::filesystem::remove(_reportRunningPath(), ec);
    if (ec) db_.log("Файлът на започнатия Z отчет не може да се изтрие: " + ec.message(), "error");
}

std::optional<std::string> FiscalService::_settleReportMark(FiscalDevice& device) {
    std::error_code ec;
    if (!std::filesystem::exists(_reportRunningPath(), ec)) return std::nullopt;
    std::ifstream in(_reportRunningPath(), std::ios::binary);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    in.close();
    if (!j.is_object() || !j.contains("before") || !j["before"].is_number_integer()) {
        db_.log("Повреден файл на започнат Z отчет: " + _reportRunningPath().string(), "error");
        _dropReportMark();
        return std::nullopt;
    }
    const std::int64_t before = j["before"].get<std::int64_t>();
    // Another device's counter says nothing about that report.
    if (_identity(device).serial != jsonText(j, "serial")) return std::nullopt;
    const auto last = receiptNumber(device.lastReceiptNumber());
    if (!last) throw FiscalError("Апаратът върна неразбираем номер на бон");
    _dropReportMark();
    // The report came out and reached the pending file (stored above) just before the crash.
    for (const Row& r : db_.unsentReports())
        if (toTextOr(field(r, "serial_num")) == jsonText(j, "serial") &&
            receiptNumber(toTextOr(field(r, "num"))).value_or(0) > before)
            return std::nullopt;
    if (*last > before) {
        _seen(device);
        const std::string text =
            "Z отчетът, пуснат преди прекъсването, е отпечатан и денят в апарата е нулиран, "
            "но сумите му не стигнаха до касата. Не го пускай отново — сумите са на хартията.";
        db_.log(text, "error");
        return text;
    }
    const std::string text =
        "Z отчетът, пуснат преди прекъсването, не е отпечатан — денят в апарата не е нулиран";
    db_.log(text, "warn");
    return text;
}

std::optional<std::string> FiscalService::_storeReports(const std::optional<Row>& add) {
    nlohmann::json pending = nlohmann::json::array();
    std::error_code ec;
    if (std::filesystem::exists(_reportsPath(), ec)) {
        std::ifstream in(_reportsPath(), std::ios::binary);
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_array())
            pending = std::move(j);
        else
            db_.log("Повреден файл на отпечатани отчети: " + _reportsPath().string(), "error");
    }
    if (!pending.empty() || add) {
        // The file first: a report the store cannot take now, or a stop before it does, is stored later.
        std::string fileError;
        if (add) {
            nlohmann::json j = nlohmann::json::object();
            for (const auto& [k, v] : *add)
                j[k] = valueJson(v);
            pending.push_back(std::move(j));
            try {
                platform::writeFileDurably(_reportsPath(), pending.dump());
            } catch (const std::exception& e) {
                fileError = e.what();
            }
        }
        nlohmann::json left = nlohmann::json::array();
        std::optional<std::string> storeError;
        for (const auto& j : pending) {
            if (!j.is_object()) continue;
            Row row;
            for (const auto& [k, v] : j.items())
                row[k] = jsonValue(v);
            try {
                if (storeError) throw std::runtime_error(*storeError);
                db_.transaction([&] {
                    db_.addReport(row);
                    db_.log("Z отчет №" + toTextOr(field(row, "z_num")) + ": " +
                            money(d(field(row, "total"))) + " €");
                });
            } catch (const std::exception& e) {
                if (!storeError) storeError = e.what();
                left.push_back(j);
            }
        }
        try {
            if (left.empty())
                std::filesystem::remove(_reportsPath(), ec);
            else if (left.size() != pending.size())
                platform::writeFileDurably(_reportsPath(), left.dump());
        } catch (const std::exception& e) {
            db_.log(std::string("Файлът на отпечатаните отчети не може да се запише: ") + e.what(), "error");
        }
        if (storeError && !fileError.empty()) return *storeError + "; " + fileError;
        return storeError;
    }
    return std::nullopt;
}

Future<double> FiscalService::serviceSum(double amount) {
    return _run<double>([this, amount](FiscalDevice& device) {
        const double cash = device.cashInOut(amount);
        _seen(device);
        return cash;
    });
}

Future<FiscalDay> FiscalService::dayInfo() {
    return _run<FiscalDay>([](FiscalDevice& device) {
        const auto turnover = device.turnover();
        const double cash = device.cashInDrawer();
        return FiscalDay{cash, turnover};
    });
}

Future<Nothing> FiscalService::printLines(std::vector<std::string> lines, int copies) {
    return _run<Nothing>([this, lines = std::move(lines), copies](FiscalDevice& device) {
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
        _seen(device);
        return Nothing{};
    });
}

Future<std::string> FiscalService::setClock() {
    return _run<std::string>([this](FiscalDevice& device) {
        device.setClock(clock_.now());
        const auto date = device.dateTime();
        return std::string("Часовникът на апарата е сверен: ") + date.value_or("?");
    });
}

Future<std::string> FiscalService::probe() {
    return _run<std::string>([this](FiscalDevice& device) {
        const DeviceInfo info = device.info();
        const auto date = device.dateTime();
        _storeIdentity(info);
        return "Апарат " + info.model + " · сериен " + info.serial + " · ФП " + info.fm + " · часовник " +
               date.value_or("?");
    });
}

// ---- start-up recovery

Future<std::vector<std::string>> FiscalService::recover() {
    return _enqueue<std::vector<std::string>>([this] { return _recover(); });
}

std::vector<std::string> FiscalService::_recover() {
    std::vector<std::string> notices;
    // A receipt that came out while the store could not take it: it goes in under its own number first,
    // so that no other receipt can be given that number.
    std::error_code ec;
    if (std::filesystem::exists(_pendingPath(), ec)) {
        std::ifstream in(_pendingPath(), std::ios::binary);
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
            const std::int64_t rid = j["id"].get<std::int64_t>();
            const auto text = [&j](const char* k) {
                return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
            };
            const auto row = db_.receipt(rid);
            if (row && toTextOr(field(*row, "status")) != status::closed) {
                const std::string date = text("date");
                const std::string note = text("note");
                db_.closeReceipt(rid, date.empty() ? std::nullopt : std::optional(date), text("fm"),
                                 text("num"), text("serial"),
                                 note.empty() ? std::string(kRecoveredNote) : note);
                notices.push_back("Бон №" + text("num") + " е излязъл преди прекъсването — записан");
                db_.log(notices.back(), "warn");
            }
        } else {
            db_.log("Повреден файл на отпечатан бон: " + _pendingPath().string(), "error");
        }
        std::filesystem::remove(_pendingPath(), ec);
    }

    if (!_explicitDevice()) {
        if (const auto error = _storeReports(std::nullopt)) {
            notices.push_back("Отпечатан Z отчет още не е записан в касата: " + *error);
            db_.log(notices.back(), "error");
        }
    }

    const Rows open = db_.openReceipts();
    if (!configured()) {
        if (open.empty()) return notices;
        db_.transaction([&] {
            for (const Row& r : open)
                db_.failReceipt(toInt(field(r, "id")), "прекъснат, без апарат", status::cancelled);
        });
        notices.push_back(std::to_string(open.size()) + " прекъснати тестови бона са отказани");
        return notices;
    }

    FiscalDevice& device = _withDevice();
    try {
        const Identity id = _identity(device);
        bool underWay = false;
        {
            std::lock_guard lock(reversalsMu_);
            underWay = std::any_of(reversals_.begin(), reversals_.end(),
                                   [](const Reversal& r) { return !r.unknown; });
        }
        if (underWay)
            for (std::string& n : _settleReversals(device))
                notices.push_back(std::move(n));
        if (auto n = _settleReportMark(device)) notices.push_back(std::move(*n));
        for (std::string& n : _settleOpen(device, id, std::nullopt))
            notices.push_back(std::move(n));
        try {
            for (std::string& n : _checkMissing(device, id))
                notices.push_back(std::move(n));
        } catch (const std::exception& e) {
            // Without open receipts a device that is off at the start is no news for the login page.
            if (!open.empty()) throw;
            db_.log(std::string("Номерата на апарата не са проверени: ") + e.what(), "warn");
        }
    } catch (...) {
        try {
            device.disconnect();
        } catch (...) {
        }
        std::error_code ec;
        if (std::filesystem::exists(_reportRunningPath(), ec)) {
            notices.push_back("Не се знае дали Z отчетът, пуснат преди прекъсването, е отпечатан. Провери "
                              "хартията, преди да го пуснеш отново.");
            db_.log(notices.back(), "error");
        }
        if (open.empty()) return notices;
        throw;
    }
    return notices;
}

std::vector<std::string> FiscalService::_settleOpen(FiscalDevice& device, const Identity& id,
                                                    std::optional<std::int64_t> except) {
    Rows open = db_.openReceipts();
    std::erase_if(open, [&](const Row& r) { return except && toInt(field(r, "id")) == *except; });
    std::vector<std::string> notices;
    if (open.empty()) return notices;

    // Everything is read from the device first, then the store is settled in one transaction: a device
    // that stops answering half way leaves every receipt "open" for the next try.
    const bool wasOpen = device.hasOpenReceipt();
    const bool closedByPaying = wasOpen ? device.cancelReceipt() : false;
    const std::string last = device.lastReceiptNumber();
    const auto lastNum = receiptNumber(last);
    if (!lastNum) throw FiscalError("Апаратът върна неразбираем номер на бон");
    if (wasOpen && !closedByPaying && !_explicitDevice()) db_.setSetting("fiscal_seen", last);
    std::optional<std::string> date;

    enum class Verdict { out, notOut, unknown };
    struct Decision {
        std::int64_t id;
        Verdict verdict;
        std::string num;
        double total;
    };
    std::vector<Decision> decisions;
    for (std::size_t i = 0; i < open.size(); ++i) {
        const auto before = receiptNumber(field(open[i], "before_num"));
        const bool isLast = i + 1 == open.size();
        Decision dec{toInt(field(open[i], "id")), Verdict::notOut, {}, 0};
        const Value& total = field(open[i], "total");
        dec.total = isNull(total) ? 0.0 : d(total);
        // Only the last receipt can have come out: no receipt opens on the device before the one before
        // it is settled. A receipt the device still had open was annulled above.
        if (isLast && !(wasOpen && !closedByPaying) && before && *before < *lastNum) {
            dec.num = padNumber(*lastNum);
            // A number the store already gives another receipt of this device cannot be this one's too:
            // the store cannot tell which number it got, and a technician must.
            dec.verdict = db_.receiptByNum(dec.num, id.serial) ? Verdict::unknown : Verdict::out;
        }
        decisions.push_back(dec);
    }
    if (std::any_of(decisions.begin(), decisions.end(),
                    [](const Decision& x) { return x.verdict == Verdict::out; }))
        date = device.dateTime();

    std::vector<std::pair<std::string, const char*>> logged;
    db_.transaction([&] {
        for (const Decision& dec : decisions) {
            switch (dec.verdict) {
            case Verdict::out:
                db_.closeReceipt(dec.id, date, id.fm, dec.num, id.serial, std::string(kRecoveredNote));
                logged.emplace_back("Бон №" + dec.num + " е излязъл преди прекъсването — записан", "warn");
                break;
            case Verdict::notOut:
                db_.failReceipt(dec.id, "прекъснат — не е излязъл от апарата", status::cancelled);
                logged.emplace_back("Прекъснат бон (" + money(dec.total) + " €) не е излязъл — отказан",
                                    "warn");
                break;
            case Verdict::unknown:
                db_.failReceipt(dec.id, "прекъснат — излязъл е, но номерът му не се знае (за техник)");
                logged.emplace_back(
                    "Прекъснат бон (" + money(dec.total) +
                        " €) е излязъл, но номерът му не може да се установи — провери с техник",
                    "error");
                break;
            }
        }
    });
    for (const auto& [text, level] : logged) {
        db_.log(text, level);
        notices.push_back(text);
    }
    return notices;
}

std::vector<std::string> FiscalService::_checkMissing(FiscalDevice& device, const Identity& id) {
    const auto last = receiptNumber(device.lastReceiptNumber());
    if (!last) throw FiscalError("Апаратът върна неразбираем номер на бон");
    if (_explicitDevice()) return {};
    std::optional<std::int64_t> known = db_.lastReceiptNum(id.serial);
    if (const auto seen = db_.setting("fiscal_seen"))
        if (const auto n = parseWholeNumber(trim(*seen))) known = std::max(known.value_or(0), *n);
    db_.setSetting("fiscal_seen", padNumber(*last));
    if (!known || *last <= *known) return {};
    const std::string from = padNumber(*known + 1);
    const std::string to = padNumber(*last);
    const std::string text = "Апаратът е издал документи, които ги няма в касата: №" + from +
                             (from == to ? "" : " – №" + to) + " — провери с техник";
    db_.log(text, "error");
    return {text};
}

void FiscalService::_seen(FiscalDevice& device) {
    if (_explicitDevice()) return;
    try {
        const auto last = receiptNumber(device.lastReceiptNumber());
        if (last) db_.setSetting("fiscal_seen", padNumber(*last));
    } catch (...) {
        // Only the start-up check of missing numbers is less precise.
    }
}

} // namespace tavrik
