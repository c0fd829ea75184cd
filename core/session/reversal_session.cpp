/*
 * Looks up a stored receipt by typed number and device serial, and has the fiscal service print
 * its reversal once the cashier confirms. A lookup fills found_ and rows_ together; reverse()
 * checks them and puts the question, and answered() sends them to the device. Typing drops the
 * receipt found, so what can be reversed belongs to the number on the screen. While busy_ holds a
 * text, the typing, finding, reversing and leaving intents do nothing.
 */
#include "session/reversal_session.h"

#include "base/models.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"
#include "velm/sync.h"

#include <exception>
#include <utility>

namespace tavrik {

ReversalSession::ReversalSession(Db& db, FiscalService& fiscal, SyncService& sync, bool device, View& view)
    : db_(db)
    , fiscal_(fiscal)
    , sync_(sync)
    , device_(device)
    , view_(view) {
    // A failed read must not stop the session from being built: the serial stays empty and _find
    // refuses every lookup with a message.
    try {
        serial_ = db_.setting("fiscal_serial").value_or("");
    } catch (const std::exception&) {
        serial_.clear();
    }
}

ReversalSession::~ReversalSession() = default;

std::string ReversalSession::reasonText(int reason) {
    return reason == 1 ? "рекламация / връщане" : "операторска грешка";
}

bool ReversalSession::reversible() const {
    return found_ && toInt(field(*found_, "is_annul")) == 0;
}

// Empty also when no receipt is found, so callers check found_ themselves before taking it as a
// go-ahead.
std::string ReversalSession::blocked() const {
    if (!found_) return {};
    return fiscal_.reversalBlocked(toInt(field(*found_, "id"))).value_or("");
}

// ---------------------------------------------------------------- intents

void ReversalSession::digit(int d) {
    if (busy_) return;
    // The first digit after a successful lookup starts a new number: with 123 found, typing 4
    // gives 4, not 1234.
    if (found_) {
        _forget();
        number_.clear();
    }
    if (number_.size() < kMaxDigits) number_ += std::to_string(d);
    view_.refresh();
}

void ReversalSession::backspace() {
    if (busy_) return;
    _forget();
    if (!number_.empty()) number_.pop_back();
    view_.refresh();
}

void ReversalSession::find() {
    if (busy_) return;
    _find(true);
}

void ReversalSession::escape() {
    if (busy_) return;
    view_.leave();
}

void ReversalSession::_find(bool askDevice) {
    if (number_.empty()) return;
    if (serial_.empty()) {
        _error("Няма връзка с касовия апарат (серийният номер не е известен)");
        return;
    }
    std::optional<Row> receipt;
    // Both reads go into locals, so a failure between them never leaves a receipt paired with the
    // lines of another.
    Rows rows;
    try {
        receipt = db_.receiptByNum(number_, serial_);
        if (receipt) rows = db_.receiptRows(toInt(field(*receipt, "id")));
    } catch (const std::exception& e) {
        _forget();
        _error(std::string("Бележката не може да се прочете: ") + e.what());
        view_.refresh();
        return;
    }
    if (!receipt) {
        _forget();
        _error("Не е намерена касова бележка №" + number_ + " за апарат " + serial_);
        view_.refresh();
        return;
    }
    found_ = std::move(receipt);
    rows_ = std::move(rows);
    if (!reversible()) {
        _error("Бележка №" + number_ + " вече е сторнирана", false);
    } else if (const std::string why = blocked(); !why.empty()) {
        // A reversal of it is still under way: the device is asked now what became of it.
        _error(why, false);
        // The lookup repeated after settling passes askDevice false, so a receipt that is still
        // blocked ends here instead of asking the device in a loop.
        if (!askDevice || !device_) {
            view_.refresh();
            return;
        }
        const std::int64_t id = toInt(field(*found_, "id"));
        fiscal_.settlePending().then(
            [this, life = std::weak_ptr<int>(life_), id](const Result<std::vector<std::string>>& r) {
                // No busy text is set while settling, so the cashier may have typed on, found
                // another receipt or left. The expiry test comes first because the members are
                // gone with the session.
                if (life.expired() || !found_ || toInt(field(*found_, "id")) != id || busy_) return;
                if (!r.ok()) {
                    _error(blocked() + " (" + r.errorText() + ")", false);
                    return;
                }
                _find(false);
            });
    } else {
        view_.say("", false);
    }
    view_.refresh();
}

void ReversalSession::reverse(int reason) {
    if (busy_ || !found_ || !reversible()) return;
    if (const std::string why = blocked(); !why.empty()) {
        _error(why);
        return;
    }
    if (!device_) {
        _error("Няма зададен фискален апарат");
        return;
    }
    asked_ = reason;
    askedNum_ = toTextOr(field(*found_, "fiscal_num"));
    view_.ask("Сторно на бон №" + askedNum_,
              "Сума " + money(d(field(*found_, "total"))) + " €, причина: " + reasonText(reason) + ".");
}

void ReversalSession::answered(bool yes) {
    // Taking the reason out clears it, so a second answer to the same question prints nothing.
    const auto reason = std::exchange(asked_, std::nullopt);
    if (!reason || !yes || !found_) return;
    // Set before the device call, so found_ and rows_ stay unchanged until the result arrives.
    _setBusy("Печата сторно бон…");
    // The service prints the reversal and marks the receipt annulled in the store.
    fiscal_.storno(*found_, rows_, *reason)
        .then([this, life = std::weak_ptr<int>(life_), fiscalNum = askedNum_](const Result<std::string>& r) {
            if (life.expired()) return;
            _setBusy(std::nullopt);
            if (r.ok()) {
                sync_.quiet(sync_.pushAction());
                view_.done("Сторно", "Бон №" + fiscalNum + " е сторниран (сторно бон №" + r.value() + ").");
                return;
            }
            // The receipt stays found after a failure, so reverse() can be tried again and checks
            // blocked() anew.
            _error("Сторното не мина: " + r.errorText());
            view_.refresh();
        });
}

// ---------------------------------------------------------------- helpers

void ReversalSession::_forget() {
    found_.reset();
    rows_.clear();
}

void ReversalSession::_error(const std::string& text, bool sound) {
    view_.say(text, sound);
}

void ReversalSession::_setBusy(const std::optional<std::string>& text) {
    busy_ = text;
    view_.showBusy(text);
}

} // namespace tavrik
