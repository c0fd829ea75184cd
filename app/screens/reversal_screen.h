#pragma once
// "Сторно": reverses an earlier fiscal receipt of this till. The cashier types the receipt's number; the
// receipt that the current device printed under it is shown with its lines; Q (operator error) or R
// (complaint or return) prints the reversal, after a confirmation.

#include "base/value.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QKeyEvent;

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
class CashTable;
} // namespace tavrik::ui

namespace tavrik::screens {

class ReversalScreen : public QWidget {
    Q_OBJECT
public:
    // onClose: the screen asks to be closed (Esc, or after a reversal).
    ReversalScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    QString number() const { return number_; }
    bool shown() const { return found_.has_value(); }
    ui::CashTable* table() const { return table_; }
    bool busy() const;

private:
    bool _onKey(QKeyEvent* e);
    // askDevice: a reversal of the receipt left under way is settled with the device, then it is found again.
    void _find(bool askDevice = true);
    void _reverse(int reason);
    void _reversed(const QString& fiscalNum, const QString& num);
    void _error(const QString& text, bool sound = true);
    void _forget();
    void _refresh();
    bool _reversible() const;
    // Why the shown receipt cannot be reversed now; empty when it can.
    QString _blocked() const;

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QLabel* heading_;
    QLabel* numberBox_;
    QLabel* date_;
    ui::CashTable* table_;
    QLabel* total_;
    QString number_;
    QString serial_;
    std::optional<Row> found_;
    Rows rows_;
};

} // namespace tavrik::screens
