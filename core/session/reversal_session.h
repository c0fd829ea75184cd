#pragma once
// The reversal ("Сторно") of an earlier fiscal receipt of this till, as its screen drives it: the cashier
// types the receipt's number, the receipt the current device printed under it is found with its lines,
// and Q (operator error) or R (complaint or return) prints the reversal after a confirmation. A reversal
// still under way for the receipt is settled with the device first.
//
// Driven by intents and answering through its View, like SaleSession.

#include "base/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrik {

class Db;
class FiscalService;
class SyncService;

class ReversalSession {
public:
    static constexpr std::size_t kMaxDigits = 7;

    class View {
    public:
        virtual ~View() = default;
        // The state changed: draw it again.
        virtual void refresh() = 0;
        // The status line: "" clears it; every other text is shown as an error, with the alert when `sound`.
        virtual void say(const std::string& text, bool sound) = 0;
        // The busy text over the screen; none: the device work is over.
        virtual void showBusy(const std::optional<std::string>& text) = 0;
        // Whether to print the reversal -> answered.
        virtual void ask(const std::string& title, const std::string& question) = 0;
        // The reversal came out: tell it, then leave the screen.
        virtual void done(const std::string& title, const std::string& text) = 0;
        // Esc: leave the screen.
        virtual void leave() = 0;
    };

    // The store and the services outlive the session; so does the view. device: a fiscal device is
    // configured. Reads the device's serial number from the settings.
    ReversalSession(Db& db, FiscalService& fiscal, SyncService& sync, bool device, View& view);
    ~ReversalSession();
    ReversalSession(const ReversalSession&) = delete;
    ReversalSession& operator=(const ReversalSession&) = delete;

    // ---- intents
    void digit(int d);
    void backspace();
    // Enter: finds the receipt of the typed number.
    void find();
    // Q (0, operator error) or R (1, complaint or return): asks to reverse the receipt found.
    void reverse(int reason);
    void answered(bool yes);
    void escape();

    // ---- the state
    const std::string& number() const { return number_; }
    // The serial number of the device the receipts are looked up for; empty when it is not known.
    const std::string& serial() const { return serial_; }
    const std::optional<Row>& found() const { return found_; }
    const Rows& rows() const { return rows_; }
    bool busy() const { return busy_.has_value(); }
    // The receipt found is not annulled yet.
    bool reversible() const;
    // Why the receipt found cannot be reversed now; empty when it can.
    std::string blocked() const;

    static std::string reasonText(int reason);

private:
    // askDevice: a reversal of the receipt left under way is settled with the device, then it is found again.
    void _find(bool askDevice);
    void _forget();
    void _error(const std::string& text, bool sound = true);
    void _setBusy(const std::optional<std::string>& text);

    Db& db_;
    FiscalService& fiscal_;
    SyncService& sync_;
    bool device_;
    View& view_;
    std::string number_;
    std::string serial_;
    std::optional<Row> found_;
    Rows rows_;
    std::optional<std::string> busy_;
    std::optional<int> asked_; // the reason of the reversal asked about
    std::string askedNum_;     // and the receipt's fiscal number
    // Expires with the session: device results that arrive later are dropped.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

} // namespace tavrik
