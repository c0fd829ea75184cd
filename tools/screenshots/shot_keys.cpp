/*
 * Feeds the focused widget made-up key presses and gives the pictures a printer to print on.
 * type() turns each supported character into one send() call, and each press goes to whatever
 * widget has the focus at that moment. The calls belong on the GUI thread with a running
 * QApplication, and settle() lets timers and queued work run between steps.
 */
#include "shot_keys.h"

#include "cash.h"
#include "db/db.h"
#include "fiscal/fiscal_service.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace tavrik::shots {

void settle(int ms) {
    // A nested loop, so painting, timers and queued calls go on while the caller waits.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void send(int key, const QString& text, std::uint32_t scanCode) {
    QWidget* target = QApplication::focusWidget();
    // Without a focused widget the key is dropped silently, so the focus has to be set first.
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

void hideNotices(QWidget& window) {
    for (QWidget* notice : window.findChildren<QWidget*>(QStringLiteral("noticeBar")))
        notice->hide();
}

std::unique_ptr<sim::FiscalSim> startPrinter(Cash& cash) {
    if (!qEnvironmentVariableIsSet("TAVRIK_FISCAL_SIM_BIN")) return nullptr;
    try {
        auto sim = std::make_unique<sim::FiscalSim>(std::vector<std::string>{
            "--protocol", "mx", "--time-scale", "0", "--quiet", "--last-receipt", "41"});
        // The new port is stored before the reset; an exception from either call also destroys the
        // simulator.
        cash.db().setSettings({{"fiscal_port", sim->linkSpec()}, {"fiscal_protocol", "mx"}});
        cash.fiscal().reset();
        return sim;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fiscal-sim: %s\n", e.what());
        return nullptr;
    }
}

} // namespace tavrik::shots
