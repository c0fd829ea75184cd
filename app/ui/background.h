#pragma once
// Work that takes longer than a frame, run away from the user-interface thread; the result comes back
// on that thread.

#include <QCoreApplication>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <optional>

namespace tavrik::ui {

// The pool of the program's own work away from the user-interface thread. Not Qt's global pool: Qt's
// painting splits a large fill or picture over that one and waits for the parts, so a long job there (a
// search copy being built) would hold a frame, and with it the cashier's next key, until it ended. Its
// threads stay once started: starting one is work for the thread that hands a job over, often the user
// interface's.
inline QThreadPool& backgroundPool() {
    static QThreadPool pool;
    static const bool kept = [] {
        pool.setExpiryTimeout(-1);
        return true;
    }();
    (void)kept;
    return pool;
}

// Runs work on the background pool; done(result, error) runs on the user-interface thread.
template <class T>
void runInBackground(std::function<T()> work, std::function<void(T, std::exception_ptr)> done) {
    backgroundPool().start([work = std::move(work), done = std::move(done)]() mutable {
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
    backgroundPool().waitForDone();
}

} // namespace tavrik::ui
