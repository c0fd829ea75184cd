#pragma once
// Work that takes longer than a frame, run away from the user-interface thread; the result comes back
// on that thread.

#include <QCoreApplication>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <optional>

namespace tavrik::ui {

// Runs work on the thread pool; done(result, error) runs on the user-interface thread.
template <class T>
void runInBackground(std::function<T()> work, std::function<void(T, std::exception_ptr)> done) {
    QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)]() mutable {
        T result{};
        std::exception_ptr error;
        try {
            result = work();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done = std::move(done), result = std::move(result), error]() mutable {
                done(std::move(result), error);
            },
            Qt::QueuedConnection);
    });
}

// Waits for background work still running (before the store it uses goes away).
inline void waitForBackground() {
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace tavrik::ui
