#pragma once
// The lists that lead from the menu to the stock document editor: the day list of a document kind, the
// delivery runs of a day (requests) and the deliveries of a day. Each is a keyboard-driven table with a
// highlighted current row; the run and deliveries lists load again whenever the editor closes, so a saved
// document shows its new totals and its unsent mark at once.

#include "base/models.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
class CashTable;
} // namespace tavrik::ui

namespace tavrik::screens {

// How the lists show the next screen on top of themselves and close a screen they showed.
struct ScreenStack {
    // Shows a screen on top; closed runs once it has been closed.
    std::function<void(QWidget* screen, std::function<void()> closed)> push;
    std::function<void(QWidget* screen)> close;
};

// The weekday's name of an ISO date, Monday "понеделник" to Sunday "неделя"; "" for no date.
QString weekdayName(const QString& isoDay);

class DaySelectScreen : public QWidget {
    Q_OBJECT
public:
    // today: yyyy-MM-dd, the day the offered days are counted from.
    DaySelectScreen(Cash& cash, DocKind kind, const QString& today, ScreenStack stack,
                    QWidget* parent = nullptr);

    ui::CashScaffold* frame() const { return frame_; }
    ui::CashTable* table() const { return table_; }
    const std::vector<QString>& days() const { return days_; }
    int current() const { return current_; }

private:
    bool _onKey(QKeyEvent* event);
    void _open();

    Cash& cash_;
    DocKind kind_;
    ScreenStack stack_;
    ui::CashScaffold* frame_;
    ui::CashTable* table_;
    std::vector<QString> days_;
    int current_ = 0;
};

class CursSelectScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRuns = 20;

    CursSelectScreen(Cash& cash, QString day, ScreenStack stack, QWidget* parent = nullptr);
    ~CursSelectScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    ui::CashTable* table() const { return table_; }
    int current() const { return current_; }
    // Reads the day's requests again (also whenever the synchronisation's state changes, so a request the
    // head office took shows "✓ изпратена" without reopening the list).
    void reload();

private:
    bool _onKey(QKeyEvent* event);
    void _open();

    Cash& cash_;
    QString day_;
    ScreenStack stack_;
    ui::CashScaffold* frame_;
    ui::CashTable* table_;
    int current_ = 0;
    // A push in the background marks what it sent at once.
    int syncListener_ = 0;
};

class DeliveriesScreen : public QWidget {
    Q_OBJECT
public:
    DeliveriesScreen(Cash& cash, QString day, ScreenStack stack, QWidget* parent = nullptr);
    ~DeliveriesScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    ui::CashTable* table() const { return table_; }
    int current() const { return current_; }
    const std::vector<std::int64_t>& ids() const { return ids_; }
    void reload();

private:
    bool _onKey(QKeyEvent* event);
    void _open(std::optional<std::int64_t> id);

    Cash& cash_;
    QString day_;
    ScreenStack stack_;
    ui::CashScaffold* frame_;
    ui::CashTable* table_;
    std::vector<std::int64_t> ids_;
    int current_ = 0;
    int syncListener_ = 0;
};

} // namespace tavrik::screens
