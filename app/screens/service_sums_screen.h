#pragma once
// "Служебни суми": money put into the drawer (change) or taken out of it (a collection) outside any sale.
// The device registers the sum and answers with the cash in the drawer; the till then stores the sum as
// the device registered it and lists today's sums.

#include "base/value.h"
#include "entry/number_input.h"

#include <QWidget>

#include <functional>

class QLabel;
class QKeyEvent;

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
}

namespace tavrik::screens {

class ServiceSumScreen : public QWidget {
    Q_OBJECT
public:
    ServiceSumScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    QString amountText() const { return QString::fromStdString(amount_.text()); }
    bool out() const { return out_; }
    bool busy() const;
    // Today's lines as shown.
    QStringList todayLines() const;

private:
    bool _onKey(QKeyEvent* e);
    void _save();
    void _load();
    void _refresh();

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QLabel* heading_;
    QLabel* amountBox_;
    QLabel* today_;
    // The device registers cents: at most two decimals.
    NumberInput amount_{9, 2, true};
    bool out_ = false;
    Rows sums_;
};

} // namespace tavrik::screens
