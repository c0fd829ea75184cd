#include "entry/number_input.h"

namespace tavrik {

void NumberInput::typeDigit(int d) {
    if (d < 0 || d > 9 || text_.size() >= maxLength_) return;
    if (const auto point = text_.find('.'); point != std::string::npos && maxDecimals_) {
        const auto decimals = text_.size() - point - 1;
        if (decimals >= static_cast<std::size_t>(*maxDecimals_)) return;
    }
    text_ += static_cast<char>('0' + d);
}

void NumberInput::typePoint() {
    if (hasPoint()) return;
    if (pointWithinLength_ && text_.size() >= maxLength_) return;
    if (maxDecimals_ && *maxDecimals_ <= 0) return;
    text_ = text_.empty() ? "0." : text_ + '.';
}

NumberInput::Outcome NumberInput::press(EntryKey key) {
    using Kind = EntryKey::Kind;
    switch (key.kind) {
    case Kind::digit:
        typeDigit(key.digit);
        return Outcome::edited;
    case Kind::commaOrFinish:
        if (commaKeyMeaning(!empty()) == CommaKey::finish) return Outcome::finish;
        [[fallthrough]];
    case Kind::dot:
        typePoint();
        return Outcome::edited;
    case Kind::backspace:
        backspace();
        return Outcome::edited;
    case Kind::enter:
    case Kind::finish:
        return Outcome::finish;
    default:
        return Outcome::none;
    }
}

void NumberInput::backspace() {
    if (!text_.empty()) text_.pop_back();
}

} // namespace tavrik
