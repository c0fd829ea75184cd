#pragma once
// The text of a number being typed: the quantity of an item line, the amount given in the payment, a
// service sum. Digits and at most one decimal point, within the limits of the place it is typed in.
//
// It also holds the one rule for the key that types a decimal separator where the finish key is (the Q
// key of the Bulgarian BDS layout types ","): that key is the decimal point while digits of a number are
// pending, and finishes otherwise. Every screen that takes a number follows it, so "2,5" typed in any
// layout is two and a half wherever it is typed.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace tavrik {

// What a key means to an entry; the screens map physical keys to these. commaOrFinish is the finish key
// when it types "," or "." (the Q key of the BDS layout): see commaKeyMeaning.
struct EntryKey {
    enum class Kind { digit, dot, enter, backspace, escape, up, down, plus, remove, finish, commaOrFinish };
    Kind kind;
    int digit = 0; // for Kind::digit: 0..9

    static EntryKey typed(int d) { return {Kind::digit, d}; }
    static constexpr EntryKey of(Kind k) { return {k, 0}; }
};

// What the key at the finish key's place means when it types "," or ".": the decimal point while digits
// are pending (something of a number is typed), finishing otherwise.
enum class CommaKey { decimalPoint, finish };
constexpr CommaKey commaKeyMeaning(bool digitsPending) {
    return digitsPending ? CommaKey::decimalPoint : CommaKey::finish;
}

class NumberInput {
public:
    // maxLength: a digit is taken only while the text is shorter. maxDecimals: digits after the point
    // (none: no limit). pointWithinLength: the point, too, only while the text is shorter than maxLength
    // (else it is taken whatever the length: it only says where the digits typed so far stand).
    explicit NumberInput(std::size_t maxLength, std::optional<int> maxDecimals = std::nullopt,
                         bool pointWithinLength = false)
        : maxLength_(maxLength)
        , maxDecimals_(maxDecimals)
        , pointWithinLength_(pointWithinLength) {}

    // A digit 0..9; dropped beyond the limits.
    void typeDigit(int d);
    // The decimal point ("0." on an empty text); dropped when there is one already or beyond the limits.
    void typePoint();
    void backspace();
    void clear() { text_.clear(); }
    // Replaces the text (a value the screen puts back for correcting).
    void set(std::string text) { text_ = std::move(text); }

    // A key of a screen that takes only this number (the payment, a service sum): digits, the point and
    // Backspace edit it; Enter and the finish key finish it; the finish key typing a comma follows
    // commaKeyMeaning. Every other key is none of its business.
    enum class Outcome { edited, finish, none };
    Outcome press(EntryKey key);

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    bool hasPoint() const { return text_.find('.') != std::string::npos; }

private:
    std::size_t maxLength_;
    std::optional<int> maxDecimals_;
    bool pointWithinLength_;
    std::string text_;
};

} // namespace tavrik
