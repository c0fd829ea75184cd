// The fiscal service: its queue of device jobs, the device built from the settings, and the receipts.

#include "fiscal/fiscal_service.h"

#include "base/money.h"
#include "base/text.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"
#include "fiscal/link.h"
#include "fiscal/service_internal.h"

#include <algorithm>
#include <cmath>

namespace tavrik {

namespace {

constexpr int kDefaultBaud = 115200;
// Sequence numbers reserved ahead by one write of "fiscal_seq" (well inside both protocols' cycles).
constexpr int kSeqBlock = 16;
// A wait shorter than this is not worth a word on the screen.
constexpr double kWaitWorthTelling = 2.0;

} // namespace

FiscalService::FiscalService(Db& db, Loop& loop)
    : FiscalService(db, loop, Options{}) {}

FiscalService::FiscalService(Db& db, Loop& loop, Options options)
    : db_(db)
    , loop_(loop)
    , options_(std::move(options))
    , clock_(options_.clock ? *options_.clock : systemClock())
    , journal_(db.path().parent_path())
    , loadProblems_(journal_.load())
    , queue_(options_.jobLoop, [this] { _applyReset(); }) {}

FiscalService::~FiscalService() {
    *alive_ = false;
}

// ---- the queue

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
    live_.reset();
}

void FiscalService::reset() {
    queue_.poke();
}

void FiscalService::onWait(std::function<void(const std::optional<DeviceWait>&)> listener) {
    std::lock_guard lock(waitMu_);
    waitListener_ = std::move(listener);
}

void FiscalService::_tellWait(const std::optional<DeviceWait>& wait) {
    loop_.post([this, alive = alive_, wait] {
        if (!*alive) return;
        std::function<void(const std::optional<DeviceWait>&)> listener;
        {
            std::lock_guard lock(waitMu_);
            listener = waitListener_;
        }
        if (listener) listener(wait);
    });
}

FiscalDevice& FiscalService::_withDevice() {
    FiscalDevice* device = _device();
    if (!device) throw FiscalError(kNoDevice);
    const auto cap = parseWholeNumber(trim(_setting("fiscal_busy_cap", "")));
    device->setBusyCap(cap && *cap >= 10 && *cap <= 3600 ? static_cast<double>(*cap) : kDefaultBusyCap);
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

std::string FiscalService::_now() const {
    return isoDateTime(clock_.now());
}

FiscalDevice* FiscalService::_device() {
    const std::string port = _port();
    if (port.empty()) return nullptr;
    const std::string protocol = _protocol();
    const int baud = _baud();
    const std::string key = protocol + "|" + port + "|" + std::to_string(baud);
    if (!device_ || key != key_) {
        _applyReset();
        auto link = options_.link ? options_.link(port, baud) : FiscalLink::parse(port, baud);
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
        device_->setWaitObserver([this](const DeviceWait& w) {
            if (w.seconds < kWaitWorthTelling) return;
            waitShown_ = true;
            _tellWait(w);
        });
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

void FiscalService::_seen(FiscalDevice& device) {
    if (_explicitDevice()) return;
    try {
        const auto last = parseCount(device.lastReceiptNumber());
        if (last) db_.setSetting("fiscal_seen", padNumber(*last));
    } catch (...) {
        // Only the start-up check of missing numbers is less precise.
    }
}

// ---- receipts

JournalEntry FiscalService::_openFiscal(FiscalDevice& device, std::int64_t receiptId, const Identity& id,
                                        std::int64_t cents, bool live) {
    // Receipts the screens left open in the store without reaching the device are cancelled; whatever the
    // device holds open belongs to no operation of the journal (they are settled before every job): a
    // service receipt is closed, a fiscal one annulled or paid and closed.
    _settleOrphans(device, id, receiptId);
    const DeviceStatus s = device.status();
    if (s.serviceOpen || s.fiscalOpen) {
        if (device.cancelReceipt())
            db_.log("Отворен бон в апарата беше платен и приключен преди нов бон: №" +
                        device.lastReceiptNumber(),
                    "error");
        else if (s.fiscalOpen)
            _seen(device);
    }
    const std::string before = device.lastReceiptNumber();
    JournalEntry e;
    e.op = DeviceOp::receipt;
    e.serial = id.serial;
    e.receiptId = receiptId;
    e.cents = cents;
    e.live = live;
    e.before.last = parseCount(before);
    e = _begin(std::move(e), "Бонът");
    db_.setReceiptBefore(receiptId, before);
    return e;
}

std::string FiscalService::_explainRefusal(FiscalDevice& device, const std::string& error) {
    // "Not allowed" means something else is open more often than a day that needs its Z report.
    try {
        const DeviceStatus s = device.status();
        if (s.serviceOpen) return error + " — в апарата има отворен служебен бон";
        if (s.fiscalOpen) return error + " — в апарата има отворен бон";
    } catch (...) {
    }
    return error;
}

FiscalReceipt FiscalService::_fromStore(const Row& row) {
    FiscalReceipt r;
    r.date = toText(field(row, "fiscal_date"));
    r.fm = toTextOr(field(row, "fiscal_fm"));
    r.num = toTextOr(field(row, "fiscal_num"));
    r.serial = toTextOr(field(row, "fiscal_serial"));
    r.note = toText(field(row, "sync_error"));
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

FiscalReceipt FiscalService::_printed(FiscalDevice& device, JournalEntry& entry, const Identity& id,
                                      std::string num, std::optional<std::string> note) {
    if (live_ && live_->entry == entry.id) live_.reset();
    JournalEntry::Outcome o;
    o.num = std::move(num);
    o.date = _dateAfterClose(device);
    o.fm = id.fm;
    o.note = std::move(note);
    entry.outcome = o;
    FiscalReceipt r{o.date, id.fm, o.num, id.serial, o.note, std::nullopt};
    try {
        _recordReceipt(entry, id);
    } catch (const std::exception& e) {
        // On paper, not in the store: the journal keeps it, and it is recorded before any new receipt.
        r.storeError = e.what();
    }
    if (r.note) db_.log("Бон №" + r.num + ": " + *r.note, "warn");
    return r;
}

FiscalReceipt FiscalService::_receiptFailed(FiscalDevice& device, JournalEntry& entry, const Identity& id,
                                            const std::string& error) {
    const bool busy = error.rfind("Апаратът е зает", 0) == 0;
    Verdict v;
    try {
        v = _judge(device, entry);
    } catch (...) {
        // The entry waits in the journal: the next attempt, the cashier's cancel or the next start settles
        // it.
        throw FiscalUncertain(busy
                                  ? error + " — не се знае дали бонът е излязъл. Q — опитай пак, Esc — откажи"
                                  : notes::kReceiptUnknownYet);
    }
    // A whole receipt the device still holds: annulled before its payment, else paid what it owes and closed
    // (a refused close leaves it for the cashier's next Q, which only closes it).
    if (!entry.live) v = _closeOut(device, entry, v);
    switch (v.kind) {
    case Verdict::Kind::happened:
        return _printed(device, entry, id, v.num, std::string(notes::kSettled));
    case Verdict::Kind::notHappened:
        _seen(device);
        if (!entry.live) db_.failReceipt(*entry.receiptId, error);
        _journalDrop(entry.id);
        throw FiscalError(error);
    case Verdict::Kind::open:
        // Line by line: the receipt stays open on the device; the cashier pays again or cancels.
        throw FiscalError(error);
    case Verdict::Kind::unknown:
        break;
    }
    _unknown(entry, v.why);
}

Future<FiscalReceipt> FiscalService::printReceipt(std::int64_t receiptId, std::vector<SaleLine> lines,
                                                  double paid) {
    return _run<FiscalReceipt>(receiptId,
                               [this, receiptId, lines = std::move(lines), paid](FiscalDevice& device) {
                                   return _printSteps(device, receiptId, lines, paid);
                               });
}

Future<FiscalReceipt> FiscalService::storeAndPrint(Cashier cashier, std::vector<SaleLine> lines, double paid,
                                                   std::shared_ptr<std::optional<std::int64_t>> storedAs) {
    return _enqueue<FiscalReceipt>([this, cashier = std::move(cashier), lines = std::move(lines), paid,
                                    storedAs = std::move(storedAs)]() -> FiscalReceipt {
        // In the store before anything reaches the device, as when the cashier's side stores it.
        const std::int64_t receiptId = db_.openReceipt(cashier, lines, paid);
        *storedAs = receiptId;
        return _runNow<FiscalReceipt>(
            receiptId, [&](FiscalDevice& device) { return _printSteps(device, receiptId, lines, paid); });
    });
}

FiscalReceipt FiscalService::_printSteps(FiscalDevice& device, std::int64_t receiptId,
                                         const std::vector<SaleLine>& lines, double paid) {
    const Identity id = _identity(device);
    // An earlier attempt settled before this job may have printed it already.
    if (const auto row = db_.receipt(receiptId); row && toTextOr(field(*row, "status")) == status::closed)
        return _fromStore(*row);
    for (const JournalEntry& e : journal_.entries())
        if (e.op == DeviceOp::receipt && e.receiptId == receiptId && e.unknown)
            throw FiscalUnknown(notes::receiptUnknown("бонът"));
    std::int64_t cents = 0;
    for (const SaleLine& line : lines)
        cents += line.sumCents();
    JournalEntry entry = _openFiscal(device, receiptId, id, cents, false);
    const std::int64_t previous = entry.before.last.value_or(0);
    try {
        device.openReceipt(_operator(), _password());
    } catch (const FiscalError& e) {
        if (!e.uncertain()) return _receiptFailed(device, entry, id, _explainRefusal(device, e.what()));
        return _receiptFailed(device, entry, id, e.what());
    } catch (const std::exception& e) {
        return _receiptFailed(device, entry, id, e.what());
    }
    std::string num;
    try {
        for (const SaleLine& line : lines)
            device.sale(line.item.nm, line.item.taxDeal, line.price(), line.qty);
        device.payCash(paid);
        num = device.closeReceipt();
    } catch (const std::exception& e) {
        return _receiptFailed(device, entry, id, e.what());
    }
    const auto n = parseCount(num);
    if (!n || *n <= previous)
        return _receiptFailed(device, entry, id, "Апаратът върна невъзможен номер на бон (" + num + ")");
    return _printed(device, entry, id, num, std::nullopt);
}

Future<Nothing> FiscalService::liveOpen(std::int64_t receiptId) {
    return _run<Nothing>([this, receiptId](FiscalDevice& device) {
        const Identity id = _identity(device);
        if (live_ && live_->receiptId != receiptId) {
            // A receipt the screen left open line by line: settled like any interrupted one.
            const auto left = journal_.entry(live_->entry);
            live_.reset();
            if (left) {
                const std::string n = _settle(device, *left, Context::nextJob);
                if (!n.empty()) db_.log(n, "warn");
            }
        }
        live_.reset();
        JournalEntry entry = _openFiscal(device, receiptId, id, 0, true);
        try {
            device.openReceipt(_operator(), _password());
        } catch (const std::exception& e) {
            // The opening may have reached the device with only its answer lost.
            DeviceStatus s;
            try {
                s = _read<DeviceStatus>(device, [&] { return device.status(); });
            } catch (...) {
                throw FiscalUncertain(std::string(e.what()) + " — не се знае дали бонът е отворен");
            }
            if (!s.fiscalOpen) {
                const auto* fe = dynamic_cast<const FiscalError*>(&e);
                const std::string error =
                    fe && !fe->uncertain() ? _explainRefusal(device, e.what()) : e.what();
                db_.failReceipt(receiptId, error);
                _journalDrop(entry.id);
                throw FiscalError(error);
            }
        }
        live_ = Live{entry.id, receiptId, entry.before.last.value_or(0), 0};
        return Nothing{};
    });
}

Future<Nothing> FiscalService::liveSale(SaleLine line) {
    return _run<Nothing>([this, line = std::move(line)](FiscalDevice& device) {
        const std::int64_t before = live_ ? live_->cents : 0;
        try {
            device.sale(line.item.nm, line.item.taxDeal, line.price(), line.qty);
        } catch (const FiscalError& e) {
            if (!e.uncertain()) throw;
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
        } catch (const FiscalError& e) {
            if (!e.uncertain()) throw;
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
        subtotal = _read<std::int64_t>(device, [&] { return device.subtotal(); });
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
        if (const auto row = db_.receipt(receiptId); row && toTextOr(field(*row, "status")) == status::closed)
            return _fromStore(*row);
        std::optional<JournalEntry> entry;
        for (const JournalEntry& e : journal_.entries())
            if (e.op == DeviceOp::receipt && e.receiptId == receiptId) entry = e;
        if (!entry) throw FiscalError("Бонът не е отворен в апарата — откажи го с Esc и го въведи отново");
        const std::int64_t previous = entry->before.last.value_or(0);
        // What the device will print must be what the till records: a line whose answer was lost, or a
        // correction the device did not take, shows here before anything is paid.
        const std::int64_t subtotal = device.subtotal();
        const std::int64_t expected = toCents(total);
        if (subtotal != expected)
            throw FiscalError("Сумата в апарата е " + money(static_cast<double>(subtotal) / 100) +
                              " €, а на екрана " + money(total) +
                              " € — бонът не е платен. Откажи го с Esc и го въведи отново.");
        // A receipt paid at an earlier attempt is only closed: it is never paid twice.
        const std::optional<ReceiptPayment> before = device.payment();
        std::string error;
        if (!before || before->paid == 0) {
            try {
                device.payCash(paid);
            } catch (const std::exception& e) {
                error = e.what();
            }
        } else if (before->owed() > 0) {
            try {
                device.payRest(before->owed());
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        std::string num;
        bool closeUncertain = false;
        std::string closeError;
        try {
            num = device.closeReceipt();
            const auto n = parseCount(num);
            if (!n || *n <= previous)
                throw FiscalError("Апаратът върна невъзможен номер на бон (" + num + ")");
            return _printed(device, *entry, id, num, std::nullopt);
        } catch (const FiscalBusy& e) {
            error = e.what();
        } catch (const FiscalError& e) {
            closeUncertain = e.uncertain();
            closeError = e.what();
            if (error.empty()) error = kCloseFailed;
        } catch (const std::exception& e) {
            closeError = e.what();
            if (error.empty()) error = kCloseFailed;
        }
        // The device's state decides: it came out, or it is still open (paid or not).
        Verdict v;
        try {
            v = _judge(device, *entry);
        } catch (...) {
            throw FiscalUncertain(error + " — не се знае дали бонът е излязъл. Q — опитай пак, Esc — откажи");
        }
        if (v.kind == Verdict::Kind::happened)
            return _printed(device, *entry, id, v.num, std::string(notes::kSettled));
        if (v.kind == Verdict::Kind::open) {
            std::optional<ReceiptPayment> p;
            try {
                p = _read<std::optional<ReceiptPayment>>(device, [&] { return device.payment(); });
            } catch (...) {
            }
            if (p && p->total > 0 && p->owed() == 0) {
                // Paid in full, the close lost on its way: closed once more at once, never paid again.
                if (closeUncertain) {
                    try {
                        num = device.closeReceipt();
                        const auto n = parseCount(num);
                        if (n && *n > previous) return _printed(device, *entry, id, num, std::nullopt);
                    } catch (const std::exception&) {
                    }
                }
                throw FiscalPaidOpen("Бонът е платен, но не е приключен (" +
                                     (closeError.empty() ? error : closeError) + ") — Q го приключва");
            }
            throw FiscalError(error);
        }
        if (v.kind == Verdict::Kind::unknown) _unknown(*entry, v.why);
        throw FiscalError(error);
    });
}

Future<std::optional<FiscalReceipt>> FiscalService::cancelOpen(std::int64_t receiptId) {
    return _run<std::optional<FiscalReceipt>>(receiptId, [this, receiptId](FiscalDevice& device) {
        const Identity id = _identity(device);
        if (const auto row = db_.receipt(receiptId);
            row && toTextOr(field(*row, "status")) == status::closed) {
            if (live_ && live_->receiptId == receiptId) live_.reset();
            return std::optional(_fromStore(*row));
        }
        std::optional<JournalEntry> entry;
        for (const JournalEntry& e : journal_.entries())
            if (e.op == DeviceOp::receipt && e.receiptId == receiptId) entry = e;
        if (live_ && live_->receiptId == receiptId) live_.reset();
        if (!entry) {
            // Never reached the device, or settled as not printed: nothing there is this receipt's.
            db_.failReceipt(receiptId, notes::kCancelled, status::cancelled);
            return std::optional<FiscalReceipt>();
        }
        if (entry->unknown) throw FiscalUnknown(notes::receiptUnknown("бонът"));
        Verdict v;
        try {
            v = _judge(device, *entry);
        } catch (...) {
            throw FiscalUncertain(notes::kReceiptUnknownYet);
        }
        v = _closeOut(device, *entry, v);
        if (v.kind == Verdict::Kind::happened)
            return std::optional(_printed(device, *entry, id, v.num, std::string(notes::kPaidAtCancel)));
        if (v.kind == Verdict::Kind::unknown) _unknown(*entry, v.why);
        _seen(device);
        db_.failReceipt(receiptId, notes::kCancelled, status::cancelled);
        _journalDrop(entry->id);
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

} // namespace tavrik
