#pragma once
// The sale screen ("Продажба"): the cashier builds a receipt from item numbers or barcodes and their
// quantities, corrects it, and finishes it with the cash payment (printed on the fiscal device, or a test
// receipt without one) or cancels it. Line by line, every line goes to the device as it is entered and the
// receipt is kept open in the store from its first line on; otherwise nothing reaches the device or the
// store before the receipt is finished.
//
// Device work never blocks the user-interface thread: the busy overlay shows while it runs and every key
// is ignored, so at most one device operation of the screen runs at a time.

#include "base/models.h"
#include "entry/entry_model.h"
#include "ui/dialogs.h"

#include <QFont>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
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

class SaleScreen : public QWidget {
    Q_OBJECT
public:
    using Mode = EntryModel::Mode;
    struct LastReceipt {
        QString num;
        double total = 0;
        double change = 0;
    };

    // onClose: the screen asks to be closed (Esc on an empty receipt).
    SaleScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);
    ~SaleScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    // The state, for the panels and for tests.
    const std::vector<SaleLine>& lines() const { return lines_; }
    Mode mode() const { return entry_.mode(); }
    QString codeInput() const { return QString::fromStdString(entry_.code()); }
    QString quantityInput() const { return QString::fromStdString(entry_.quantity()); }
    const std::optional<Item>& currentItem() const { return entry_.item(); }
    bool price2Toggle() const { return entry_.price2(); }
    int selected() const { return entry_.selected(); }
    QString message() const;
    bool messageIsError() const;
    bool busy() const;
    bool eachRow() const { return eachRow_; }
    bool production() const { return production_; }
    std::optional<std::int64_t> openReceiptId() const { return openId_; }
    const std::optional<LastReceipt>& lastReceipt() const { return last_; }
    std::int64_t todayCount() const { return todayCount_; }
    double todayTotal() const { return todayTotal_; }
    // The receipt total: the plain sum of the line sums.
    double total() const;
    // The status chip of the printing situation.
    QString situation() const;

    // The unit price the entry row shows for the current item ("" without one).
    QString entryPrice() const;
    // Every line's item name is shown whole at the screen's present size.
    bool namesShownWhole() const;
    // How far the lines are scrolled (0: the first line at the top).
    int linesScrollPosition() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool _onKey(QKeyEvent* event);
    // Does what the entry asks for after a key or a fed-back result.
    void _step(const EntryStep& step);
    // Adds the entry's line; finishes afterwards when asked to, and only when the line was added.
    void _add(const EntryStep& step);
    void _printLine(SaleLine line, std::function<void(std::optional<SaleLine>)> done);
    void _append(SaleLine line);
    void _deleteLine(std::size_t index);
    void _flipPrice2(std::size_t index);
    void _search();
    // Finishing (Q reaches the entry, which adds a pending line first) and cancelling.
    void _pay();
    void _print(double paid);
    void _printed(bool test, double total, double paid, const std::string& num);
    void _printFailed(const std::string& error);
    void _cancel();
    void _cancelConfirmed();
    void _cancelSettled(const std::optional<std::string>& paidAs);
    void _loadToday();
    void _push();

    void _say(const QString& text, bool error);
    void _clearMessage();
    void _setBusy(const std::optional<QString>& text);
    void _resetInput();
    void _refresh();
    void _focusBack();
    // A dialog's answer handler: it runs while the screen lives, with the focus back on the screen; a
    // failure is said in the status line, and the screen is redrawn after.
    template <class Fn> auto _answered(Fn fn) {
        return ui::whileAlive(this, [fn = std::move(fn)](SaleScreen& s, auto&&... answer) {
            s._focusBack();
            try {
                fn(s, std::forward<decltype(answer)>(answer)...);
            } catch (const std::exception& ex) {
                s._setBusy(std::nullopt);
                s._say(QString::fromUtf8(ex.what()), true);
            }
            s._refresh();
        });
    }

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    ReceiptView* receipt_;
    SidePanel* side_;

    std::vector<SaleLine> lines_;
    EntryModel entry_;
    bool eachRow_ = false;
    bool production_ = false;
    std::optional<std::int64_t> openId_;
    // The receipt in openId_ was sent whole and nobody can tell yet whether it came out: its lines stay as
    // they are until Q tries again (printing it only if it did not come out) or Esc cancels it.
    bool unsettled_ = false;
    std::optional<LastReceipt> last_;
    std::int64_t todayCount_ = 0;
    double todayTotal_ = 0;
    // The last key or finished receipt: the change stays on the screen for a quiet spell after it.
    std::chrono::steady_clock::time_point lastActivity_;
};

} // namespace tavrik::screens
