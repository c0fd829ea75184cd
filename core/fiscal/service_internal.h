#pragma once
// What the three parts of the fiscal service share and nobody else needs: the notes kept with receipts
// settled from the device, the texts said more than once, and the fresh read of the device's state.

#include "fiscal/error.h"
#include "fiscal/fiscal_service.h"

#include <string>
#include <vector>

namespace tavrik {

namespace notes {
inline constexpr const char* kStopped = "Фискалната услуга е спряна";
inline constexpr const char* kRecovered = "възстановен след прекъсване";
inline constexpr const char* kSettled = "излязъл въпреки грешка на връзката — изяснен от апарата";
inline constexpr const char* kEarlierAttempt = "излязъл при предишния опит — изяснен от апарата";
inline constexpr const char* kPaidAtCancel = "приключен при отказ (вече платен)";
inline constexpr const char* kCancelled = "отказан от касиерката";
inline constexpr const char* kReceiptUnknownYet =
    "Апаратът не отговаря и не се знае дали бонът е излязъл — остава незавършен, докато апаратът не отговори";
inline std::string receiptUnknown(const std::string& what) {
    return "Не се знае дали " + what + " е излязъл от апарата — провери с техник";
}
inline const char* reasonText(int reason) {
    return reason == 1 ? "рекламация / връщане" : "операторска грешка";
}
} // namespace notes

// A decided outcome the store would not take: it stays in the journal and is stored later.
class StoreRefused : public FiscalError {
public:
    explicit StoreRefused(const std::string& message)
        : FiscalError(message, false) {}
};

template <typename T> Future<T> FiscalService::_enqueue(std::function<T()> fn) {
    Future<T> future;
    ++*jobs_;
    JobQueue::Job job = [this, fn = std::move(fn), future](bool cancelled) mutable {
        Result<T> r = cancelled ? Result<T>::failure(std::make_exception_ptr(FiscalError(notes::kStopped)))
                                : Result<T>::from(fn);
        if (!cancelled && waitShown_) {
            waitShown_ = false;
            _tellWait(std::nullopt);
        }
        loop_.post([jobs = jobs_, settle = std::move(future).settler(std::move(r))] {
            --*jobs;
            settle();
        });
    };
    if (!queue_.push(std::move(job))) {
        --*jobs_;
        loop_.post(future.settler(Result<T>::failure(std::make_exception_ptr(FiscalError(notes::kStopped)))));
    }
    return future;
}

template <typename T> Future<T> FiscalService::_run(std::function<T(FiscalDevice&)> steps) {
    return _run<T>(std::nullopt, std::move(steps));
}

template <typename T>
Future<T> FiscalService::_run(std::optional<std::int64_t> receiptId, std::function<T(FiscalDevice&)> steps) {
    return _enqueue<T>(
        [this, receiptId, steps = std::move(steps)]() -> T { return _runNow<T>(receiptId, steps); });
}

template <typename T>
T FiscalService::_runNow(std::optional<std::int64_t> receiptId,
                         const std::function<T(FiscalDevice&)>& steps) {
    jobReceipt_ = receiptId;
    FiscalDevice& device = _withDevice();
    try {
        // Whatever a lost answer or a stop left unfinished is settled before anything else can move
        // the device's counters.
        for (const std::string& n :
             _settleJournal(device, Context::nextJob, live_ ? std::optional(live_->entry) : std::nullopt))
            db_.log(n, "warn");
        return steps(device);
    } catch (...) {
        // The next job starts on a freshly opened link.
        try {
            device.disconnect();
        } catch (...) {
        }
        throw;
    }
}

template <typename T> T FiscalService::_read(FiscalDevice& device, const std::function<T()>& read) {
    // Two tries: a device still busy with the failed command (a late close) answers the second. The link is
    // reopened first, so a late answer to the failed command is never taken for the answer to this one.
    for (int attempt = 1;; ++attempt) {
        try {
            device.disconnect();
            return read();
        } catch (const FiscalBusy&) {
            throw;
        } catch (...) {
            if (attempt >= 2) throw;
        }
    }
}

} // namespace tavrik
