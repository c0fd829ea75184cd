#include "entry/entry_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tavrik {

namespace {
EntryStep next(EntryStep::Next what) {
    EntryStep step;
    step.next = what;
    return step;
}

EntryStep say(std::string text, bool error) {
    EntryStep step;
    step.say = EntryMessage{std::move(text), error};
    return step;
}
} // namespace

bool soldByWeight(const Item& item) {
    return item.quantityDigits >= 1;
}

bool hasSecondPrice(const Item& item) {
    return item.price2 > 0 && item.price2 != item.price1;
}

std::string EntryModel::quantityText(double qty, int digits) {
    digits = std::clamp(digits, 0, 6);
    char buf[64];
    if (digits > 3) {
        std::snprintf(buf, sizeof buf, "%.*f", digits, qty);
        return buf;
    }
    // Rounded on the decimal the double stands for, half away from zero, as the device rounds.
    std::int64_t scale = 1;
    for (int i = digits; i < 3; ++i)
        scale *= 10;
    const std::int64_t units = divRound(toThousandths(qty), scale);
    const std::int64_t whole = units / (1000 / scale);
    const std::int64_t part = units % (1000 / scale);
    if (digits == 0)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(units));
    else
        std::snprintf(buf, sizeof buf, "%s%lld.%0*lld", units < 0 && whole == 0 ? "-" : "",
                      static_cast<long long>(whole), digits, static_cast<long long>(part < 0 ? -part : part));
    return buf;
}

EntryStep EntryModel::press(EntryKey key, int lineCount) {
    using Kind = EntryKey::Kind;
    switch (key.kind) {
    case Kind::digit:
        _typeDigit(key.digit);
        return {};
    case Kind::dot:
        return _typeDot();
    case Kind::commaOrFinish:
        if (commaKeyMeaning(mode_ == Mode::quantity && !qty_.empty()) == CommaKey::decimalPoint)
            return _typeDot();
        return press(EntryKey::of(Kind::finish), lineCount);
    case Kind::enter:
        return _enter(false);
    case Kind::backspace:
        _backspace();
        return {};
    case Kind::escape:
        return _escape();
    case Kind::up:
    case Kind::down:
        _move(key.kind == Kind::up ? -1 : +1, lineCount);
        return {};
    case Kind::plus:
        if (!rules_.secondPrice) return {};
        if (mode_ == Mode::quantity && item_) return _plus();
        if (selected_ >= 0 && selected_ < lineCount) {
            EntryStep step;
            step.next = EntryStep::Next::flipPrice2;
            step.line = selected_;
            return step;
        }
        return {};
    case Kind::remove: {
        if (lineCount <= 0) return {};
        EntryStep step;
        step.next = EntryStep::Next::remove;
        step.line = selected_ >= 0 && selected_ < lineCount ? selected_ : lineCount - 1;
        return step;
    }
    case Kind::finish:
        if (mode_ == Mode::quantity) return _enter(true);
        return next(EntryStep::Next::finish);
    }
    return {};
}

EntryStep EntryModel::found(const std::optional<Item>& item, const std::optional<std::string>& existing) {
    if (!item) {
        EntryStep step = say("Няма артикул с код " + code_ + rules_.notFoundSuffix, true);
        code_.clear();
        return step;
    }
    return choose(*item, existing);
}

EntryStep EntryModel::refuse(std::string reason) {
    code_.clear();
    return say(std::move(reason), true);
}

EntryStep EntryModel::choose(const Item& item, const std::optional<std::string>& existing) {
    if (item.blocked) {
        code_.clear();
        return say(item.nm + rules_.blocked, true);
    }
    item_ = item;
    mode_ = Mode::quantity;
    code_.clear();
    qty_.clear();
    if (existing) return say("Вече има " + *existing + " — новото количество го заменя", false);
    return say("", false);
}

void EntryModel::added() {
    reset();
    selected_ = -1;
}

void EntryModel::reset() {
    mode_ = Mode::code;
    code_.clear();
    qty_.clear();
    item_.reset();
    price2_ = false;
}

void EntryModel::_typeDigit(int d) {
    selected_ = -1;
    if (d < 0 || d > 9) return;
    if (mode_ == Mode::quantity)
        qty_.typeDigit(d);
    else if (code_.size() < codeLimit)
        code_ += static_cast<char>('0' + d);
}

EntryStep EntryModel::_typeDot() {
    if (mode_ != Mode::quantity || !item_) return {};
    // For an item sold by the piece the point is said at once; after digits it stays typed all the same,
    // so that "2,5" does not become 25 pieces by the digit that follows, and Enter refuses a part of a
    // piece.
    const bool whole = !soldByWeight(*item_);
    if (!whole || !qty_.empty()) qty_.typePoint();
    if (whole) return say(item_->nm + " се продава на цели бройки", true);
    return {};
}

void EntryModel::_backspace() {
    if (mode_ == Mode::code) {
        if (!code_.empty()) code_.pop_back();
    } else if (!qty_.empty()) {
        qty_.backspace();
    } else {
        // Back to the code, with the item's number to correct rather than to type again.
        const std::string number = item_ ? std::to_string(item_->num) : std::string();
        reset();
        code_ = number;
    }
}

EntryStep EntryModel::_enter(bool finishing) {
    if (mode_ == Mode::code) {
        if (code_.empty()) return {};
        EntryStep step;
        step.next = EntryStep::Next::lookUp;
        step.code = code_;
        return step;
    }
    if (!item_) return {};
    // The typed text goes straight to thousandths, the precision the device takes: the line keeps exactly
    // that quantity, so its sum on the screen, in the store and on paper is the same.
    Milli milli = 1000;
    if (!qty_.empty()) milli = parseThousandths(qty_.text()).value_or(0);
    if (!soldByWeight(*item_) && milli % 1000 != 0)
        return say(item_->nm + " се продава на цели бройки", true);
    if (milli <= 0) return say("Количеството не може да бъде 0", true);
    if (rules_.maxQuantity && item_->maxQuantity > 0 && milli > toThousandths(item_->maxQuantity)) {
        // The greatest quantity stays typed, so a second Enter takes it.
        qty_.set(quantityText(item_->maxQuantity, item_->quantityDigits));
        return say("Максималното позволено количество за " + item_->nm + " е " + qty_.text(), true);
    }
    EntryStep step;
    step.next = EntryStep::Next::add;
    step.qty = milli;
    step.price2 = price2_;
    step.thenFinish = finishing;
    return step;
}

EntryStep EntryModel::_escape() {
    if (mode_ == Mode::quantity || !code_.empty() || selected_ >= 0) {
        reset();
        selected_ = -1;
        return {};
    }
    return next(EntryStep::Next::leave);
}

void EntryModel::_move(int delta, int lineCount) {
    if (lineCount <= 0) return;
    if (selected_ < 0) {
        // Down from no selection stays put: the newest line is at the bottom, up reaches it.
        if (delta < 0) selected_ = lineCount - 1;
        return;
    }
    const int next = selected_ + delta;
    selected_ = next >= lineCount || next < 0 ? 0 : next;
}

EntryStep EntryModel::_plus() {
    if (!hasSecondPrice(*item_)) return say(item_->nm + " няма втора цена", true);
    price2_ = !price2_;
    return {};
}

} // namespace tavrik
