#include "session/sale_session.h"

#include "base/clock.h"
#include "base/money.h"
#include "base/value.h"
#include "db/db.h"
#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"
#include "velm/sync.h"

#include <cstdio>
#include <exception>

namespace tavrik {

namespace {

const char* const kWaitsForDevice = "Бонът чака апарата: Q — опитай пак, Esc — откажи";

// Runs a store write; its failure (a full disk, a locked file) as text, "" when it went through.
std::string tryStore(const std::function<void()>& write) {
    try {
        write();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The number of a test receipt: its store id, seven digits.
std::string testNumber(std::int64_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(id));
    return buf;
}

bool isFinish(const EntryKey& key) {
    return key.kind == EntryKey::Kind::finish || key.kind == EntryKey::Kind::commaOrFinish;
}

} // namespace

SaleSession::SaleSession(Db& db, FiscalService& fiscal, SyncService& sync, Setup setup, View& view)
    : db_(db)
    , fiscal_(fiscal)
    , sync_(sync)
    , setup_(std::move(setup))
    , view_(view) {
    if (!setup_.today) setup_.today = [] { return isoDate(systemClock().now()); };
    if (setup_.device)
        situation_ =
            db_.settingOr("print_mode", "end") == "each_row" ? Situation::eachRow : Situation::atTheEnd;
    _loadToday();
}

SaleSession::~SaleSession() = default;

double SaleSession::total() const {
    return fromCents(totalCents(lines_));
}

std::string SaleSession::situationText() const {
    switch (situation_) {
    case Situation::noDevice:
        return "без апарат";
    case Situation::eachRow:
        return "Datecs · ред по ред";
    case Situation::atTheEnd:
        break;
    }
    return "Datecs";
}

bool SaleSession::holdsReceipt() const {
    return !lines_.empty() || openId_.has_value();
}

template <class Fn> void SaleSession::_guard(Fn fn) {
    try {
        fn();
    } catch (const std::exception& ex) {
        // A store that cannot be written (full disk, locked file): said on the status line, the receipt
        // stays as it is.
        _setBusy(std::nullopt);
        _say(ex.what(), true);
    }
    view_.changed();
}

template <class T, class Fn> auto SaleSession::_later(Fn fn) {
    return [life = std::weak_ptr<int>(life_), this, fn = std::move(fn)](const Result<T>& r) {
        if (life.expired()) return;
        _guard([&] { fn(r); });
    };
}

// ---------------------------------------------------------------- intents

void SaleSession::press(EntryKey key) {
    if (status_.busy()) return;
    _guard([&] {
        if (unsettled_ && !isFinish(key)) {
            // The receipt may already be on paper: its lines must stay what the device was given.
            if (key.kind != EntryKey::Kind::up && key.kind != EntryKey::Kind::down)
                _say(kWaitsForDevice, true);
            return;
        }
        _step(entry_.press(key, static_cast<int>(lines_.size())));
    });
}

void SaleSession::escape() {
    if (status_.busy()) return;
    _guard([&] {
        // The first Esc clears the entry or the selection.
        if (!unsettled_ &&
            entry_.press(EntryKey::of(EntryKey::Kind::escape), static_cast<int>(lines_.size())).next !=
                EntryStep::Next::leave)
            return;
        if (lines_.empty() && !openId_) return view_.leave();
        view_.askCancel("Откажи бона?", lines_.size() == 1 ? std::string("Редът ще се изтрие.")
                                                           : "Всички " + std::to_string(lines_.size()) +
                                                                 " реда ще се изтрият.");
    });
}

void SaleSession::search() {
    if (status_.busy() || refuseOtherKey()) return;
    view_.askSearch();
}

bool SaleSession::refuseOtherKey() {
    if (!unsettled_) return false;
    _say(kWaitsForDevice, true);
    view_.changed();
    return true;
}

void SaleSession::chosen(const std::optional<Item>& item) {
    _guard([&] {
        if (item) _step(entry_.choose(*item));
    });
}

void SaleSession::paid(const std::optional<double>& amount) {
    _guard([&] {
        if (amount) _print(*amount);
    });
}

void SaleSession::cancelAnswered(bool yes) {
    _guard([&] {
        if (yes) _cancelConfirmed();
    });
}

// ---------------------------------------------------------------- entering lines

void SaleSession::_step(const EntryStep& step) {
    if (step.say) {
        if (step.say->text.empty())
            _say("", false);
        else
            _say(step.say->text, step.say->error);
    }
    switch (step.next) {
    case EntryStep::Next::none:
    case EntryStep::Next::leave: // Esc reaches the entry through escape(), which goes on by itself
        return;
    case EntryStep::Next::lookUp:
        return _step(entry_.found(db_.findItem(step.code)));
    case EntryStep::Next::add:
        return _add(step);
    case EntryStep::Next::finish:
        return _pay();
    case EntryStep::Next::remove:
        return _deleteLine(static_cast<std::size_t>(step.line));
    case EntryStep::Next::flipPrice2:
        return _flipPrice2(static_cast<std::size_t>(step.line));
    }
}

void SaleSession::_add(const EntryStep& step) {
    SaleLine line{*entry_.item(), fromThousandths(step.qty), step.price2, false};
    const bool thenFinish = step.thenFinish;
    if (situation_ != Situation::eachRow) {
        _append(std::move(line));
        if (thenFinish) _pay();
        return;
    }
    std::weak_ptr<int> life = life_;
    _printLine(std::move(line), [this, life, thenFinish](std::optional<SaleLine> printed) {
        if (life.expired()) return;
        _guard([&] {
            try {
                if (printed) _append(std::move(*printed));
            } catch (const std::exception& ex) {
                _say(ex.what(), true);
            }
            // A line the device refused stops finishing: its message stands and the entry stays to correct.
            if (printed && thenFinish) _pay();
        });
    });
}

void SaleSession::_printLine(SaleLine line, std::function<void(std::optional<SaleLine>)> done) {
    _setBusy("Печата…");
    std::weak_ptr<int> life = life_;
    auto failed = [this, life, done](const std::string& error) {
        if (life.expired()) return;
        _say("Апаратът не прие реда: " + error, true);
        _setBusy(std::nullopt);
        done(std::nullopt);
    };
    auto sell = [this, life, line, done, failed]() {
        if (life.expired()) return;
        fiscal_.liveSale(line).then([this, life, line, done, failed](const Result<Nothing>& r) {
            if (!r.ok()) return failed(r.errorText());
            if (life.expired()) return;
            SaleLine printed = line;
            printed.printed = true;
            _setBusy(std::nullopt);
            done(std::move(printed));
        });
    };
    if (openId_) return sell();

    const std::int64_t id = db_.openReceipt(setup_.cashier.value_or(Cashier{}), {}, 0);
    openId_ = id;
    fiscal_.liveOpen(id).then([this, life, id, sell, failed](const Result<Nothing>& r) {
        if (r.ok()) return sell();
        // The receipt did not open on the device (the service has recorded it; one whose opening nobody
        // can tell is settled before the next receipt opens): the next line opens a new one.
        if (!life.expired() && openId_ == id) openId_.reset();
        failed(r.errorText());
    });
}

void SaleSession::_append(SaleLine line) {
    lines_.push_back(std::move(line));
    entry_.added();
    _say("", false);
    if (openId_) db_.setReceiptRows(*openId_, lines_);
    view_.appended();
}

void SaleSession::_deleteLine(std::size_t index) {
    if (index >= lines_.size() || status_.busy()) return;
    auto remove = [this, index] {
        if (index >= lines_.size()) return;
        const std::string name = lines_[index].item.nm;
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
        _say("Изтрит ред: " + name, false);
        entry_.clearSelection();
        if (openId_) db_.setReceiptRows(*openId_, lines_);
    };
    if (!lines_[index].printed) return remove();
    _setBusy("Корекция…");
    fiscal_.liveVoid(lines_[index]).then(_later<Nothing>([this, remove](const Result<Nothing>& r) {
        _setBusy(std::nullopt);
        if (r.ok())
            remove();
        else
            _say("Апаратът не прие корекцията: " + r.errorText(), true);
    }));
}

void SaleSession::_flipPrice2(std::size_t index) {
    if (index >= lines_.size()) return;
    SaleLine& line = lines_[index];
    if (line.printed)
        _say("Редът вече е в апарата — изтрий го и го въведи пак", true);
    else if (hasSecondPrice(line.item))
        line.price2 = !line.price2;
    else
        _say(line.item.nm + " няма втора цена", true);
}

// ---------------------------------------------------------------- finishing

void SaleSession::_pay() {
    if (lines_.empty()) return;
    view_.askPayment();
}

void SaleSession::_print(double paid) {
    const double sum = total();
    const std::vector<SaleLine> lines = lines_;
    const bool live = openId_.has_value() && !unsettled_;
    // The receipt's id in the store: known now when it is there already (printed line by line, or
    // waiting for its retry); a new one is stored by the printing job, off the cashier's thread.
    auto stored = std::make_shared<std::optional<std::int64_t>>(openId_);
    if (openId_)
        db_.setReceiptRows(*openId_, lines, paid);
    else if (situation_ == Situation::noDevice)
        *stored = db_.openReceipt(setup_.cashier.value_or(Cashier{}), lines, paid);
    _setBusy("Печата бона…");

    if (situation_ == Situation::noDevice) {
        const std::int64_t id = **stored;
        const std::string num = testNumber(id);
        db_.closeReceipt(id, std::nullopt, "", num, "TEST" + setup_.cashId);
        if (setup_.production) db_.failReceipt(id, "тестов бон без апарат", status::test);
        _printed(true, sum, paid, num);
        return;
    }

    Db& db = db_;
    auto settled =
        _later<FiscalReceipt>([this, &db, stored, live, sum, paid](const Result<FiscalReceipt>& r) {
            if (r.ok()) {
                const FiscalReceipt& fr = r.value();
                _printed(false, sum, paid, fr.num);
                if (fr.storeError)
                    // On paper but not yet in the store: kept aside and recorded before the next receipt.
                    _say("Бон №" + fr.num + " е отпечатан, но не е записан: " + *fr.storeError, true);
                else if (fr.note)
                    _say("Фискален бон №" + fr.num + " — " + *fr.note, true);
            } else if (!*stored) {
                // The store did not take it: nothing was printed, the lines stay for another try.
                _setBusy(std::nullopt);
                _say(r.errorText(), true);
            } else if (!live) {
                // Still "open" in the store: nobody can tell yet whether it came out, or the device keeps it
                // open. Q asks the device again before anything is printed; Esc cancels it.
                const std::int64_t id = **stored;
                std::optional<Row> row;
                tryStore([&] { row = db.receipt(id); });
                const bool open = row && toTextOr(field(*row, "status")) == status::open;
                unsettled_ = open;
                openId_ = open ? std::optional(id) : std::nullopt;
                if (r.isA<FiscalUncertain>() || r.isA<FiscalPaidOpen>() || r.isA<FiscalUnknown>()) {
                    // The text says what is known and what Q does now.
                    _setBusy(std::nullopt);
                    _say(r.errorText(), true);
                } else {
                    _printFailed(r.errorText());
                }
            } else if (r.isA<FiscalUncertain>() || r.isA<FiscalPaidOpen>()) {
                _setBusy(std::nullopt);
                _say(r.errorText(), true);
            } else {
                _printFailed(r.errorText());
            }
        });
    auto done = [&db, settled](const Result<FiscalReceipt>& r) {
        // The fiscal service has recorded in the store what became of the receipt; the failure is logged
        // even when the session is gone.
        if (!r.ok()) tryStore([&] { db.log("Бонът не излезе: " + r.errorText(), "error"); });
        settled(r);
    };
    if (live)
        fiscal_.liveClose(**stored, paid, sum).then(done);
    else if (*stored)
        fiscal_.printReceipt(**stored, lines, paid).then(done);
    else
        fiscal_.storeAndPrint(setup_.cashier.value_or(Cashier{}), lines, paid, stored).then(done);
}

void SaleSession::_printed(bool test, double sum, double paid, const std::string& num) {
    view_.finished();
    openId_.reset();
    unsettled_ = false;
    _setBusy(std::nullopt);
    last_ = LastReceipt{num, sum, fromCents(toCents(paid) - toCents(sum))};
    lines_.clear();
    entry_.clearSelection();
    entry_.reset();
    _say(test ? "Тестов бон №" + num + " (без апарат)" : "Фискален бон №" + num, false);
    _loadToday();
    _push();
}

void SaleSession::_printFailed(const std::string& error) {
    _setBusy(std::nullopt);
    _say("Апаратът не отпечата бона: " + error, true);
}

// ---------------------------------------------------------------- cancelling

void SaleSession::_cancelConfirmed() {
    if (!openId_) return _cancelSettled(std::nullopt);
    _setBusy("Анулиране…");
    fiscal_.cancelOpen(*openId_).then(
        _later<std::optional<FiscalReceipt>>([this](const Result<std::optional<FiscalReceipt>>& r) {
            // The fiscal service has recorded the outcome: cancelled, or closed when the device had
            // already taken the payment.
            if (!r.ok()) {
                _setBusy(std::nullopt);
                _say("Бонът не може да бъде анулиран: " + r.errorText(), true);
                return;
            }
            if (r.value()) _push();
            _cancelSettled(r.value() ? std::optional(r.value()->num) : std::nullopt);
        }));
}

void SaleSession::_cancelSettled(const std::optional<std::string>& paidAs) {
    openId_.reset();
    unsettled_ = false;
    _setBusy(std::nullopt);
    lines_.clear();
    entry_.clearSelection();
    if (paidAs) {
        _say("Бонът вече беше платен — апаратът го приключи като №" + *paidAs + "; записан", true);
        _loadToday();
    } else {
        _say("Бонът е отказан", false);
    }
}

// ---------------------------------------------------------------- helpers

void SaleSession::_loadToday() {
    // Figures that cannot be read now stay as they were: they are shown, never stored.
    std::pair<std::int64_t, double> figures{todayCount_, todayTotal_};
    tryStore([&] {
        figures =
            db_.salesFor(setup_.today(), setup_.cashier ? std::optional(setup_.cashier->id) : std::nullopt);
    });
    todayCount_ = figures.first;
    todayTotal_ = figures.second;
}

void SaleSession::_push() {
    sync_.quiet(sync_.pushAction());
}

void SaleSession::_say(const std::string& text, bool error) {
    status_.say(text, error);
}

void SaleSession::_setBusy(const std::optional<std::string>& text) {
    status_.setBusy(text);
}

} // namespace tavrik
