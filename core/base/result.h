#pragma once
// The one way background work hands its result to the loop's (user-interface) thread.
//
// A service runs a job on its worker and posts the job's Result to the Loop; only there, on the loop's
// thread, does the Future become ready and its continuation run. A future is therefore used on the
// loop's thread only and needs no locking. A job that gives nothing back has the value Nothing.
//
//     sync.push().then([](const Result<SyncService::PushResult>& r) {
//         if (!r.ok()) show(r.errorText());   // the text is meant for the cashier as it stands
//     });

#include "base/loop.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tavrik {

// The value of a job that gives nothing back.
using Nothing = std::monostate;

// The text of a failure as it is shown and logged; "" for none.
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Неизвестна грешка";
    }
}

// A job's value or its failure.
template <typename T> class Result {
public:
    Result() = default;
    static Result success(T value) {
        Result r;
        r.value_ = std::move(value);
        return r;
    }
    static Result failure(std::exception_ptr error) {
        Result r;
        r.error_ = error ? std::move(error) : std::make_exception_ptr(std::logic_error("no result"));
        return r;
    }
    // Runs fn and keeps what it returns or throws.
    template <typename Fn> static Result from(Fn&& fn) {
        try {
            return success(fn());
        } catch (...) {
            return failure(std::current_exception());
        }
    }

    bool ok() const { return value_.has_value(); }
    // The value; a failure is rethrown as it was thrown in the job.
    const T& value() const {
        if (!value_)
            std::rethrow_exception(error_ ? error_ : std::make_exception_ptr(std::logic_error("no result")));
        return *value_;
    }
    const std::exception_ptr& error() const { return error_; }
    // The failure's text; "" when ok.
    std::string errorText() const { return tavrik::errorText(error_); }
    // Whether the failure is of type E (or derived from it).
    template <typename E> bool isA() const {
        if (!error_) return false;
        try {
            std::rethrow_exception(error_);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

// The result of a job that has been started, as the loop's thread sees it.
template <typename T> class Future {
public:
    using Continuation = std::function<void(const Result<T>&)>;

    Future()
        : state_(std::make_shared<State>()) {}

    // Whether the result has arrived on the loop's thread.
    bool ready() const { return state_->result.has_value(); }
    // The result; only when ready().
    const Result<T>& result() const { return *state_->result; }
    // Runs fn with the result on the loop's thread: at once when it has arrived, else when it arrives.
    // One continuation per future; a later call replaces an earlier one that has not run yet.
    void then(Continuation fn) const {
        if (ready()) {
            fn(*state_->result);
            return;
        }
        state_->then = std::move(fn);
    }

    // For the service: a task that, run on the loop's thread, settles this future with r. Only the
    // first settling counts.
    Loop::Task settler(Result<T> r) const& { return _settle(state_, std::move(r)); }
    // The same for a worker that holds a copy of the future: the copy hands its share to the task, so
    // the worker keeps nothing of the result, and what the job threw or returned is released on the
    // loop's thread, never on the worker's.
    //
    //     worker.push([future]() mutable { loop.post(std::move(future).settler(Result<T>::from(job))); });
    Loop::Task settler(Result<T> r) && { return _settle(std::move(state_), std::move(r)); }
    // Settles the future now; on the loop's thread only.
    void settle(Result<T> r) const { settler(std::move(r))(); }

private:
    struct State {
        std::optional<Result<T>> result;
        Continuation then;
    };
    static Loop::Task _settle(std::shared_ptr<State> state, Result<T> r) {
        return [state = std::move(state), r = std::move(r)]() {
            if (state->result) return;
            state->result = r;
            if (auto fn = std::move(state->then)) {
                state->then = nullptr;
                fn(*state->result);
            }
        };
    }
    std::shared_ptr<State> state_;
};

// For tools and tests that own a ManualLoop: runs the loop until the future is ready or the time-out
// passes; none in the second case.
template <typename T>
std::optional<Result<T>> waitFor(ManualLoop& loop, const Future<T>& future,
                                 std::chrono::milliseconds timeout) {
    if (!loop.runUntil([&future] { return future.ready(); }, timeout)) return std::nullopt;
    return future.result();
}

} // namespace tavrik
