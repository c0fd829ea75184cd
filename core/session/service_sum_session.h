#pragma once
// Service sums ("Служебни суми") as their screen drives them: money put into the drawer (change) or taken
// out of it (a collection) outside any sale. The device registers the sum and answers with the cash in the
// drawer; the fiscal service stores the sum as the device registered it; today's sums are listed.
//
// Driven by intents and answering through its View, like SaleSession.

#include "base/models.h"
#include "base/value.h"
#include "entry/number_input.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrik {

class Db;
class FiscalService;

class ServiceSumSession {
public:
    class View {
    public:
        virtual ~View() = default;
        // The state changed: draw it again.
        virtual void refresh() = 0;
        // The status line; an error is coloured.
        virtual void say(const std::string& text, bool error) = 0;
        // The busy text over the screen; none: the device work is over.
        virtual void showBusy(const std::optional<std::string>& text) = 0;
    };

    struct Setup {
        bool device = false; // a fiscal device is configured
        std::optional<Cashier> cashier;
        // Today as an ISO date (today's sums); the host clock's when not given.
        std::function<std::string()> today;
    };

    // The store and the service outlive the session; so does the view. Reads today's sums.
    ServiceSumSession(Db& db, FiscalService& fiscal, Setup setup, View& view);
    ~ServiceSumSession();
    ServiceSumSession(const ServiceSumSession&) = delete;
    ServiceSumSession& operator=(const ServiceSumSession&) = delete;

    // ---- intents
    // Digits, the point and Backspace go to the amount; Q and Enter put it through. What the amount made of
    // the key.
    NumberInput::Outcome press(EntryKey key);
    // "−" (out of the drawer) or "+" (into it).
    void direction(bool out);

    // ---- the state
    const NumberInput& amount() const { return amount_; }
    bool out() const { return out_; }
    const Rows& sums() const { return sums_; }
    bool busy() const { return busy_.has_value(); }

private:
    void _save();
    void _load();
    void _setBusy(const std::optional<std::string>& text);

    Db& db_;
    FiscalService& fiscal_;
    Setup setup_;
    View& view_;
    // The device registers cents: at most two decimals.
    NumberInput amount_{9, 2, true};
    bool out_ = false;
    Rows sums_;
    std::optional<std::string> busy_;
    // Expires with the session: device results that arrive later are dropped.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

} // namespace tavrik
