#pragma once
// Key events as a real keyboard sends them: the Qt key, the typed text and the native scan code of the
// physical key, so layouts can be simulated (Latin, Bulgarian BDS, phonetic).

#include "platform/scan_codes.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace tavrik::test {

inline QKeyEvent keyEvent(int key, const QString& text = {}, std::uint32_t scanCode = 0,
                          Qt::KeyboardModifiers mods = Qt::NoModifier, QEvent::Type type = QEvent::KeyPress) {
    return QKeyEvent(type, key, mods, scanCode, 0, 0, text);
}

// The key at the physical position of a Latin letter, typing text in the active layout.
inline QKeyEvent physicalLetter(char letter, int key, const QString& text) {
    return keyEvent(key, text, platform::letterScanCode(letter));
}

// The keys of a keyboard layout that matter to typing numbers: the physical Q key (which finishes), and
// the keys that type "," and "." in it, each as the event it sends (Qt key, text, scan code).
struct Layout {
    const char* name;
    struct Key {
        int key;
        QString text;
        std::uint32_t scanCode;
        QKeyEvent event() const {
            return QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, scanCode, 0, 0, text);
        }
    };
    Key q;
    Key comma;
    Key period;
};

// XKB key codes (Linux input code + 8) of the keys that are no letters: AB08 (Latin ","), AB09 (Latin "."),
// AE12 (Latin "=", the BDS ".").
inline std::uint32_t xkb(std::uint32_t linuxCode) {
    return linuxCode + platform::scanCodeOffset();
}

// Latin (us), Bulgarian BDS (the comma is the Q key, the period the "=" key) and Bulgarian phonetic (Q types
// "я", comma and period where the Latin ones are).
inline const Layout kLayouts[] = {
    {"Latin",
     {Qt::Key_Q, "q", platform::letterScanCode('Q')},
     {Qt::Key_Comma, ",", xkb(51)},
     {Qt::Key_Period, ".", xkb(52)}},
    {"BDS",
     {Qt::Key_Comma, ",", platform::letterScanCode('Q')},
     {Qt::Key_Comma, ",", platform::letterScanCode('Q')},
     {Qt::Key_Period, ".", xkb(13)}},
    {"phonetic",
     {0x42f, QString::fromUtf8("я"), platform::letterScanCode('Q')},
     {Qt::Key_Comma, ",", xkb(51)},
     {Qt::Key_Period, ".", xkb(52)}},
};

// Sends a key press (and release) to the widget that has the focus in w's window, or to w.
inline void press(QWidget* w, int key, const QString& text = {}, std::uint32_t scanCode = 0,
                  Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr || target->window() != w->window()) target = w;
    QKeyEvent down = keyEvent(key, text, scanCode, mods);
    QApplication::sendEvent(target, &down);
    QKeyEvent up = keyEvent(key, text, scanCode, mods, QEvent::KeyRelease);
    QApplication::sendEvent(target, &up);
}

// Shows a top-level widget and makes it the active window, so the keyboard focus works offscreen too.
inline void showActive(QWidget* w) {
    w->show();
    w->activateWindow();
    QApplication::setActiveWindow(w);
    QApplication::processEvents();
}

// Counts the key presses that reach the widget it is installed on as an event filter.
struct KeyCounter : QObject {
    int keys = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) ++keys;
        return false;
    }
};

inline void press(QWidget* w, const Layout::Key& k) {
    press(w, k.key, k.text, k.scanCode);
}

inline void pressDigit(QWidget* w, int digit) {
    press(w, Qt::Key_0 + digit, QString::number(digit));
}
inline void typeDigits(QWidget* w, const QString& digits) {
    for (QChar c : digits)
        pressDigit(w, c.unicode() - '0');
}

} // namespace tavrik::test
