#include "shot_keys.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

namespace tavrik::shots {

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void send(int key, const QString& text, std::uint32_t scanCode) {
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr) return;
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, scanCode, 0, 0, text);
    QApplication::sendEvent(target, &down);
}

void type(const QString& keys) {
    for (QChar c : keys) {
        if (c.isDigit())
            send(Qt::Key_0 + (c.unicode() - '0'), QString(c));
        else if (c == u'.')
            send(Qt::Key_Period, QStringLiteral("."));
        else if (c == u'+')
            send(Qt::Key_Plus, QStringLiteral("+"));
        else if (c == u'-')
            send(Qt::Key_Minus, QStringLiteral("-"));
        else if (c == u'\n')
            send(Qt::Key_Return, QStringLiteral("\r"));
    }
}

} // namespace tavrik::shots
