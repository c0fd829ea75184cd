#pragma once
// The sale screen ("Продажба"): the cashier builds a receipt from item numbers or barcodes and their
// quantities, corrects it, and finishes it with the cash payment (printed on the fiscal device, or a test
// receipt without one) or cancels it.
//
// The sale itself lives in SaleSession (core): the screen turns keys into its intents, opens the dialogs
// it asks for and draws its state. Device work never blocks the user-interface thread: the busy overlay
// shows while it runs and every key is ignored.

#include "base/models.h"
#include "entry/entry_model.h"
#include "session/sale_session.h"
#include "ui/dialogs.h"

#include <QFont>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
}

namespace tavrik::screens {

// How an item name is drawn in a column of the given width: at the row's size when it fits, else at the
// smaller size on one line or broken at spaces over two; elided only when even that cannot hold it
// (whole is then false).
struct NameLayout {
    QFont font;
    QStringList lines;
    bool whole = true;
};
NameLayout nameLayout(const QString& name, int width, qreal size, bool bold);

class ReceiptView;
class SidePanel;

class SaleScreen : public QWidget, private SaleSession::View {
    Q_OBJECT
public:
    using Mode = EntryModel::Mode;
    using LastReceipt = SaleSession::LastReceipt;

    // onClose: the screen asks to be closed (Esc on an empty receipt).
    SaleScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);
    ~SaleScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    // The state, for the panels and for tests: the session's.
    const SaleSession& session() const { return *session_; }
    const std::vector<SaleLine>& lines() const { return session_->lines(); }
    Mode mode() const { return session_->entry().mode(); }
    QString codeInput() const { return QString::fromStdString(session_->entry().code()); }
    QString quantityInput() const { return QString::fromStdString(session_->entry().quantity()); }
    const std::optional<Item>& currentItem() const { return session_->entry().item(); }
    bool price2Toggle() const { return session_->entry().price2(); }
    int selected() const { return session_->entry().selected(); }
    QString message() const;
    bool messageIsError() const;
    bool busy() const;
    bool eachRow() const { return session_->eachRow(); }
    bool production() const { return session_->production(); }
    std::optional<std::int64_t> openReceiptId() const { return session_->openReceiptId(); }
    const std::optional<LastReceipt>& lastReceipt() const { return session_->lastReceipt(); }
    std::int64_t todayCount() const { return session_->todayCount(); }
    double todayTotal() const { return session_->todayTotal(); }
    // The receipt total: the plain sum of the line sums.
    double total() const { return session_->total(); }
    // The status chip of the printing situation.
    QString situation() const { return QString::fromStdString(session_->situationText()); }

    // The unit price the entry row shows for the current item ("" without one).
    QString entryPrice() const;
    // Every line's item name is shown whole at the screen's present size.
    bool namesShownWhole() const;
    // How far the lines are scrolled (0: the first line at the top).
    int linesScrollPosition() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Turns a key into the session's intent; false when the frame is to handle it.
    bool _onKey(QKeyEvent* event);

    // What the session asks of the screen.
    void changed() override { _refresh(); }
    void say(const std::string& text, bool error) override;
    void showBusy(const std::optional<std::string>& text) override;
    void appended() override;
    void finished() override;
    void askSearch() override { _search(); }
    void askPayment() override { _pay(); }
    void askCancel(const std::string& title, const std::string& question) override;
    void leave() override;

    // The dialogs: their answers go to the session.
    void _search();
    void _pay();

    void _refresh();
    void _focusBack();
    // A dialog's answer handler: it runs while the screen lives, with the focus back on the screen.
    template <class Fn> auto _answered(Fn fn) {
        return ui::whileAlive(this, [fn = std::move(fn)](SaleScreen& s, auto&&... answer) {
            s._focusBack();
            fn(s, std::forward<decltype(answer)>(answer)...);
        });
    }

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    ReceiptView* receipt_;
    SidePanel* side_;
    std::unique_ptr<SaleSession> session_;
    // The last key or finished receipt: the change stays on the screen for a quiet spell after it.
    std::chrono::steady_clock::time_point lastActivity_;
};

} // namespace tavrik::screens
