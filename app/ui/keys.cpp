/*
 * Reads a key event from three sources: the scan code for the physical key, the typed text, and
 * Qt's key code with the keypad modifier. The small predicates each combine the sources they need,
 * and entryKeyOf asks them in a fixed order because one event can satisfy several of them. Nothing
 * here keeps state or accepts the event.
 */
#include "ui/keys.h"

#include "platform/scan_codes.h"

#include <QKeyEvent>

namespace tavrik::ui {

namespace {
// 0 marks a letter that isLetter does not support.
int qtLetterKey(char letter) {
    switch (letter) {
    case 'Q':
        return Qt::Key_Q;
    case 'S':
        return Qt::Key_S;
    case 'G':
        return Qt::Key_G;
    case 'J':
        return Qt::Key_J;
    case 'N':
        return Qt::Key_N;
    case 'P':
        return Qt::Key_P;
    case 'R':
        return Qt::Key_R;
    case 'V':
        return Qt::Key_V;
    default:
        return 0;
    }
}
// The numeric pad key the event comes from, by its scan code; none without one (some platforms).
std::optional<platform::PadKey> padKey(const QKeyEvent* e) {
    return platform::padKeyOf(e->nativeScanCode());
}

bool fromPad(const QKeyEvent* e, platform::PadKey key) {
    // An empty optional equals no key, so an event without a pad key gives false.
    return padKey(e) == key;
}
} // namespace

int pageDirection(const QKeyEvent* e) {
    if (e->key() == Qt::Key_PageDown) return 1;
    if (e->key() == Qt::Key_PageUp) return -1;
    return 0;
}

bool isKeyDown(const QKeyEvent* e) {
    return e->type() == QEvent::KeyPress;
}

bool isEnter(const QKeyEvent* e) {
    return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || fromPad(e, platform::PadKey::enter);
}

bool isPlus(const QKeyEvent* e) {
    return e->text() == QLatin1String("+") || fromPad(e, platform::PadKey::plus) ||
           (e->key() == Qt::Key_Plus && e->modifiers().testFlag(Qt::KeypadModifier));
}

bool isMinus(const QKeyEvent* e) {
    return e->text() == QLatin1String("-") || fromPad(e, platform::PadKey::minus) ||
           (e->key() == Qt::Key_Minus && e->modifiers().testFlag(Qt::KeypadModifier));
}

bool isLetter(const QKeyEvent* e, char letter) {
    // Looked up even when the scan code decides below, since this is what limits the letters to
    // the supported ones.
    const int qtKey = qtLetterKey(letter);
    if (qtKey == 0) return false;
    // The scan code says where the key is; without one (some platforms) the Latin key is the best guess.
    if (e->nativeScanCode() != 0) return e->nativeScanCode() == platform::letterScanCode(letter);
    return e->key() == qtKey;
}

namespace {
bool typesSeparator(const QKeyEvent* e) {
    const QString t = e->text();
    return t == QStringLiteral(".") || t == QStringLiteral(",");
}
} // namespace

bool isDot(const QKeyEvent* e) {
    if (fromPad(e, platform::PadKey::dot)) return true;
    const bool keypad = e->modifiers().testFlag(Qt::KeypadModifier);
    if (keypad && (e->key() == Qt::Key_Period || e->key() == Qt::Key_Comma)) return true;
    return typesSeparator(e);
}

std::optional<int> digitOf(const QKeyEvent* e) {
    // The subtraction needs d0 to d9 to come first and in sequence in PadKey: d7 minus d0 gives 7.
    // Asking the pad first makes its keys digits even when Qt reports them as arrows.
    if (const auto pad = padKey(e); pad && *pad <= platform::PadKey::d9)
        return static_cast<int>(*pad) - static_cast<int>(platform::PadKey::d0);
    const QString t = e->text();
    if (t.size() == 1 && t[0] >= QLatin1Char('0') && t[0] <= QLatin1Char('9')) return t[0].unicode() - '0';
    // Reached when neither the scan code nor the text gave a digit.
    if (e->modifiers().testFlag(Qt::KeypadModifier) && e->key() >= Qt::Key_0 && e->key() <= Qt::Key_9)
        return e->key() - Qt::Key_0;
    return std::nullopt;
}

std::optional<EntryKey> entryKeyOf(const QKeyEvent* e) {
    using Kind = EntryKey::Kind;
    if (const auto digit = digitOf(e)) return EntryKey::typed(*digit);
    // Must come before isDot, which would also accept this comma and lose the finishing meaning of
    // the key.
    if (typesSeparator(e) && isLetter(e, 'Q')) return EntryKey::of(Kind::commaOrFinish);
    // Must come before the switch: with NumLock off the pad's decimal key can arrive as Key_Delete
    // and would remove instead of typing a point.
    if (isDot(e)) return EntryKey::of(Kind::dot);
    if (isPlus(e)) return EntryKey::of(Kind::plus);
    if (isEnter(e)) return EntryKey::of(Kind::enter);
    switch (e->key()) {
    case Qt::Key_Backspace:
        return EntryKey::of(Kind::backspace);
    case Qt::Key_Delete:
        return EntryKey::of(Kind::remove);
    case Qt::Key_Up:
        return EntryKey::of(Kind::up);
    case Qt::Key_Down:
        return EntryKey::of(Kind::down);
    default:
        break;
    }
    // Letters are tried last, so a character already recognised above wins over the position of
    // its key.
    if (isLetter(e, 'Q')) return EntryKey::of(Kind::finish);
    if (isLetter(e, 'V')) return EntryKey::of(Kind::remove);
    return std::nullopt;
}

} // namespace tavrik::ui
