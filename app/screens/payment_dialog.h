#pragma once
// "PaymentDialog": the cash payment of a receipt. The cashier types the amount given (or nothing, which
// pays exactly the total); the dialog shows the change and refuses an amount below the total. A click
// outside does not close it.

#include "base/money.h"
#include "entry/number_input.h"
#include "ui/dialogs.h"

#include <functional>
#include <optional>

namespace tavrik::screens {

class PaymentDialog : public ui::CashDialog {
    Q_OBJECT
public:
    // Opens the dialog over the window of parent; done gets the amount paid rounded to cents, or none
    // when the cashier went back with Esc.
    static PaymentDialog* open(QWidget* parent, double total,
                               std::function<void(std::optional<double>)> done);

    double total() const { return total_; }
    // The amount typed so far ("" = nothing typed).
    QString given() const { return QString::fromStdString(given_.text()); }
    // The total while nothing is typed, else the typed amount rounded half away from zero to cents (0 when
    // it does not parse).
    Cents paidCents() const;
    double paid() const;
    // paid() − total in cents, never below 0.
    double change() const;
    // The error under the amounts ("" when none).
    QString error() const { return error_; }

private:
    PaymentDialog(QWidget* parent, double total);
    bool _onKey(QKeyEvent* event);
    // The typed amount, exactly as typed, is at least the total.
    bool _enough() const;
    void _refresh();

    double total_;
    Cents totalCents_;
    // Digits while it is shorter than 8 characters; one point.
    NumberInput given_{8};
    QString error_;
    std::optional<double> answer_;
    class QLabel* givenLabel_ = nullptr;
    class QLabel* changeLabel_ = nullptr;
    class QLabel* errorLabel_ = nullptr;
};

} // namespace tavrik::screens
