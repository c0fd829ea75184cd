#pragma once
// The enquiries about the current day: "Продадени" (per item, the quantities requested for each delivery
// run against the quantity sold, with the device's turnover and cash) and "Продажби за деня" (the lines
// sold today with the day's total). Both are read once when they open.

#include <QWidget>

#include <functional>

class QKeyEvent;

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
class CashTable;
} // namespace tavrik::ui

namespace tavrik::screens {

// The keys both enquiries share: Esc closes, the arrows scroll the table.
class EnquiryScreen : public QWidget {
    Q_OBJECT
public:
    ui::CashScaffold* frame() const { return frame_; }
    ui::CashTable* table() const { return table_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    int scrollPosition() const;

protected:
    EnquiryScreen(Cash& cash, const QString& title, QWidget* parent);
    void setTable(ui::CashTable* table);

    Cash& cash_;
    ui::CashScaffold* frame_;
    ui::CashTable* table_ = nullptr;

private:
    bool _onKey(QKeyEvent* e);
    std::function<void()> onClose_;
};

class ItemsSoldScreen : public EnquiryScreen {
    Q_OBJECT
public:
    ItemsSoldScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);
};

class DailySalesScreen : public EnquiryScreen {
    Q_OBJECT
public:
    DailySalesScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);
};

} // namespace tavrik::screens
