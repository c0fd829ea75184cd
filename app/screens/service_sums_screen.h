#pragma once
// "Служебни суми": money put into the drawer (change) or taken out of it (a collection) outside any sale.
// The device registers the sum and answers with the cash in the drawer; the till then stores the sum as
// the device registered it and lists today's sums. The work itself lives in ServiceSumSession (core): the
// screen turns keys into its intents and draws its state.

#include "base/value.h"
#include "entry/number_input.h"
#include "session/service_sum_session.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QKeyEvent;

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
}

namespace tavrik::screens {

class ServiceSumScreen : public QWidget, private ServiceSumSession::View {
    Q_OBJECT
public:
    ServiceSumScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);
    ~ServiceSumScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    QString amountText() const { return QString::fromStdString(session_->amount().text()); }
    bool out() const { return session_->out(); }
    bool busy() const;
    // Today's lines as shown.
    QStringList todayLines() const;

private:
    // Turns a key into the session's intent; every key is taken.
    bool _onKey(QKeyEvent* e);

    // What the session asks of the screen.
    void refresh() override { _refresh(); }
    void say(const std::string& text, bool error) override;
    void showBusy(const std::optional<std::string>& text) override;

    void _refresh();

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QLabel* heading_;
    QLabel* amountBox_;
    QLabel* today_;
    std::unique_ptr<ServiceSumSession> session_;
};

} // namespace tavrik::screens
