#pragma once
// "Сторно": reverses an earlier fiscal receipt of this till. The cashier types the receipt's number; the
// receipt that the current device printed under it is shown with its lines; Q (operator error) or R
// (complaint or return) prints the reversal, after a confirmation. The reversal itself lives in
// ReversalSession (core): the screen turns keys into its intents and draws its state.

#include "base/value.h"
#include "session/reversal_session.h"

#include <QWidget>

#include <functional>
#include <memory>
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

class ReversalScreen : public QWidget, private ReversalSession::View {
    Q_OBJECT
public:
    // onClose: the screen asks to be closed (Esc, or after a reversal).
    ReversalScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);
    ~ReversalScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    QString number() const { return QString::fromStdString(session_->number()); }
    bool shown() const { return session_->found().has_value(); }
    ui::CashTable* table() const { return table_; }
    bool busy() const;

private:
    // Turns a key into the session's intent; false when the frame is to handle it.
    bool _onKey(QKeyEvent* e);

    // What the session asks of the screen.
    void refresh() override { _refresh(); }
    void say(const std::string& text, bool sound) override;
    void showBusy(const std::optional<std::string>& text) override;
    void ask(const std::string& title, const std::string& question) override;
    void done(const std::string& title, const std::string& text) override;
    void leave() override;

    void _refresh();

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QLabel* heading_;
    QLabel* numberBox_;
    QLabel* date_;
    ui::CashTable* table_;
    QLabel* total_;
    std::unique_ptr<ReversalSession> session_;
};

} // namespace tavrik::screens
