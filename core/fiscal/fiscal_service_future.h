#pragma once
// The result of one fiscal service job as the owning (user-interface) thread sees it.
//
// The worker finishes a job and posts its result to the Loop; only there, on the loop's thread, does the
// future become ready and its continuation run. A future is therefore used on the loop's thread only and
// needs no locking.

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

// A job's value or its failure.
template <typename T> class FiscalResult {
public:
    FiscalResult() = default;
    static FiscalResult of(T value) {
        FiscalResult r;
        r.value_ = std::move(value);
        return r;
    }
    static FiscalResult failure(std::exception_ptr error) {
        FiscalResult r;
        r.error_ = std::move(error);
        return r;
    }

    bool ok() const { return value_.has_value(); }
    // The value; a failure is rethrown as it was thrown in the job.
    const T& value() const {
        if (!value_)
            std::rethrow_exception(error_ ? error_ : std::make_exception_ptr(std::logic_error("no result")));
        return *value_;
    }
    std::exception_ptr error() const { return error_; }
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
    // The failure's text (a FiscalError's message is meant for the cashier as it stands); "" when ok.
    std::string message() const {
        if (!error_) return {};
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "?";
        }
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <typename T> class FiscalFuture {
public:
    using Continuation = std::function<void(const FiscalResult<T>&)>;

    FiscalFuture()
        : state_(std::make_shared<State>()) {}

    // Whether the result has arrived on the loop's thread.
    bool ready() const { return state_->result.has_value(); }
    // The result; only when ready().
    const FiscalResult<T>& result() const { return *state_->result; }
    // Runs fn with the result on the loop's thread: at once when it has arrived, else when it arrives.
    // One continuation per future; a later call replaces an earlier one that has not run yet.
    void then(Continuation fn) const {
        if (ready()) {
            fn(*state_->result);
            return;
        }
        state_->then = std::move(fn);
    }

    // For the worker: a task that, run on the loop's thread, settles this future with r.
    Loop::Task settler(FiscalResult<T> r) const {
        return [state = state_, r = std::move(r)]() {
            if (state->result) return;
            state->result = r;
            if (auto fn = std::move(state->then)) {
                state->then = nullptr;
                fn(*state->result);
            }
        };
    }

private:
    struct State {
        std::optional<FiscalResult<T>> result;
        Continuation then;
    };
    std::shared_ptr<State> state_;
};

// For tools and tests that own a ManualLoop: runs the loop until the future is ready or the time-out
// passes; none in the second case.
template <typename T>
std::optional<FiscalResult<T>> waitFor(ManualLoop& loop, const FiscalFuture<T>& future,
                                       std::chrono::milliseconds timeout) {
    if (!loop.runUntil([&future] { return future.ready(); }, timeout)) return std::nullopt;
    return future.result();
}

} // namespace tavrik
