#pragma once
// Key recognition for a till used with the keyboard in the Latin and the Bulgarian layouts. The numeric
// pad's keys are taken by their physical key, so the pad types digits whatever NumLock says (with NumLock
// off its decimal key would otherwise be Delete and its digits arrows).

#include "entry/entry_model.h"

#include <optional>

class QKeyEvent;

namespace tavrik::ui {

// The Enter key or the keypad Enter key.
bool isEnter(const QKeyEvent* e);
// A typed "+" or the keypad + key.
bool isPlus(const QKeyEvent* e);
// A typed "-" or the keypad − key.
bool isMinus(const QKeyEvent* e);
// The key at the physical position of a Latin letter, whatever layout is active. Defined for
// Q, S, G, J, N, P, R and V; any other letter gives false.
bool isLetter(const QKeyEvent* e, char letter);
// A decimal point: "." or "," typed on whatever key the layout puts it (in the BDS layout the comma is
// the Q key), or the keypad decimal key.
bool isDot(const QKeyEvent* e);
// The digit typed (exactly one ASCII digit), else the digit of a keypad digit key, else none.
std::optional<int> digitOf(const QKeyEvent* e);
// What a key means to an entry (digit, decimal point, +, Enter, Backspace, Delete or V, the arrows, Q
// finishing); none for any other key. The typed character is read first: the Q key that types a comma
// (BDS) is commaOrFinish, which the entry resolves by what is typed (commaKeyMeaning). Escape stays with
// the screen.
std::optional<EntryKey> entryKeyOf(const QKeyEvent* e);
// Page Down: +1, Page Up: -1, any other key: 0. Every page that scrolls moves by a page on them.
int pageDirection(const QKeyEvent* e);
// Key-down or key-repeat: the events the screens act on.
bool isKeyDown(const QKeyEvent* e);

} // namespace tavrik::ui
