/*
 * Turns a typed amount and a direction into one registration on the fiscal device, then reads the
 * day's sums again. A finishing key in press runs _save, which checks the amount, sets the busy
 * text and hands the signed sum to the fiscal service. The continuation clears the busy text,
 * reports the outcome and, on success, reloads the list. While busy_ is set, press and direction
 * do nothing, so a second sum cannot start before the first is answered.
 */
#include "session/service_sum_session.h"

#include "base/clock.h"
#include "base/money.h"
#include "db/db.h"
#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"

#include <exception>

namespace tavrik {

ServiceSumSession::ServiceSumSession(Db& db, FiscalService& fiscal, Setup setup, View& view)
    : db_(db)
    , fiscal_(fiscal)
    , setup_(std::move(setup))
    , view_(view) {
    // Filled in before _load, which calls setup_.today().
    if (!setup_.today) setup_.today = [] { return isoDate(systemClock().now()); };
    _load();
}

ServiceSumSession::~ServiceSumSession() = default;

NumberInput::Outcome ServiceSumSession::press(EntryKey key) {
    if (busy_) return NumberInput::Outcome::none;
    const auto outcome = amount_.press(key);
    // The caller gets finish even when _save refuses the amount.
    if (outcome == NumberInput::Outcome::finish) _save();
    view_.refresh();
    return outcome;
}

void ServiceSumSession::direction(bool out) {
    if (busy_) return;
    out_ = out;
    view_.refresh();
}

void ServiceSumSession::_save() {
    const auto cents = parseCents(amount_.text());
    if (!cents || *cents <= 0) {
        view_.say("Въведи сума", true);
        return;
    }
    if (!setup_.device) {
        view_.say("Няма зададен фискален апарат", true);
        return;
    }
    // The amount as the device registers it: whole cents.
    const double value = fromCents(*cents);
    // The sign carries the direction: 12.50 taken out is 1250 cents, value 12.5 and amount -12.5.
    const double amount = out_ ? -value : value;
    // Copied for the continuation, which resets out_ before it words the message.
    const bool out = out_;
    _setBusy("Служебна сума…");
    // The service registers the sum, and stores and logs it once the device has it.
    fiscal_.serviceSum(amount, setup_.cashier ? setup_.cashier->id : 0)
        .then([this, life = std::weak_ptr<int>(life_), value, out](const Result<FiscalServiceSum>& r) {
            // Must come first: once the session is gone, this may not be touched.
            if (life.expired()) return;
            _setBusy(std::nullopt);
            if (!r.ok()) {
                if (r.isA<FiscalUnknown>() || r.isA<FiscalUncertain>()) {
                    // It may be in the drawer already: the amount is not left typed for a second Q.
                    amount_.clear();
                    out_ = false;
                    view_.say(r.errorText(), true);
                } else {
                    // Other failures leave the amount and direction in place, so Q can try again.
                    view_.say("Не мина: " + r.errorText(), true);
                }
                view_.refresh();
                return;
            }
            const FiscalServiceSum& sum = r.value();
            amount_.clear();
            out_ = false;
            if (sum.storeError) {
                // The device has registered it: the cashier must not put it through again.
                view_.say(*sum.storeError, true);
            } else {
                const std::string text = std::string("Служебно ") + (out ? "изведени" : "въведени") + " " +
                                         money(value) + " € · в касата " + money(sum.cash) + " €";
                view_.say(text + (sum.note ? " (" + *sum.note + ")" : std::string()), false);
            }
            _load();
            view_.refresh();
        });
}

void ServiceSumSession::_load() {
    try {
        // If the read throws, sums_ keeps its previous rows.
        sums_ = db_.serviceSums(setup_.today());
    } catch (const std::exception& e) {
        view_.say(std::string("Днешните суми не могат да се прочетат: ") + e.what(), true);
    }
}

void ServiceSumSession::_setBusy(const std::optional<std::string>& text) {
    busy_ = text;
    view_.showBusy(text);
}

} // namespace tavrik
