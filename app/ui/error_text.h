#pragma once
// How an error reaches the cashier's eyes: a system text in it ("Connection refused", "database or disk
// is full") is said in Bulgarian with what to do next, and the original goes to the events log. Every
// place that shows an error (the frame's status line, notices, error dialogs, the settings' result line)
// passes its text through here.

#include <QString>

namespace tavrik::ui {

QString errorText(const QString& text);

} // namespace tavrik::ui
