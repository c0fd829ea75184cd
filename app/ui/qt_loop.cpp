#include "ui/qt_loop.h"

#include <QCoreApplication>
#include <QTimer>

namespace tavrik::ui {

void QtLoop::post(Task task) {
    // Queued to the application object, which lives on the user-interface thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

TimerHandle QtLoop::postDelayed(std::chrono::milliseconds delay, Task task) {
    auto cancelled = std::make_shared<bool>(false);
    QTimer::singleShot(delay, QCoreApplication::instance(), [cancelled, task = std::move(task)] {
        if (*cancelled) return;
        *cancelled = true;
        task();
    });
    return TimerHandle(cancelled);
}

} // namespace tavrik::ui
