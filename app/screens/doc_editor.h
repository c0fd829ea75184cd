#pragma once
// The stock document editor: one screen for every kind of stock document (delivery, request of a delivery
// run, revision, waste, returned and remaining quantities). Items are entered by number or barcode and
// a quantity, as on the sale screen, but without prices; a document holds each item once, so entering an
// item again replaces its line. Q saves and closes, Esc leaves (asking first when something changed), P
// saves and prints the slip of a request, a waste or a return document on the fiscal device.
//
// Every save starts a push of the documents to head office. A save the store refuses keeps every typed
// line on the screen and says why; Q tries again.

#include "base/models.h"
#include "base/money.h"
#include "entry/entry_model.h"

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

class QLabel;

namespace tavrik::screens {

class DocEntryRow;

class DocScreen : public QWidget {
    Q_OBJECT
public:
    using Mode = EntryModel::Mode;

    // day: yyyy-MM-dd. run: the delivery run of a request (1 to 20). docId: the delivery opened from the
    // deliveries list, none for a new one (other kinds find the day's document themselves). onClose: the
    // screen asks to be closed (saved with Q, or left with Esc).
    DocScreen(Cash& cash, DocKind kind, QString day, std::int64_t run, std::optional<std::int64_t> docId,
              std::function<void()> onClose, QWidget* parent = nullptr);

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    // The state, for the view and for tests.
    DocKind kind() const { return kind_; }
    const std::vector<DocLine>& lines() const { return lines_; }
    Mode mode() const { return entry_.mode(); }
    QString codeInput() const { return QString::fromStdString(entry_.code()); }
    QString quantityInput() const { return QString::fromStdString(entry_.quantity()); }
    const std::optional<Item>& currentItem() const { return entry_.item(); }
    int selected() const { return entry_.selected(); }
    std::optional<std::int64_t> docId() const { return docId_; }
    QString number() const { return number_; }
    std::int64_t supplierId() const { return supplierId_; }
    QString supplierName() const { return supplierName_; }
    bool changed() const { return changed_; }
    bool fromServer() const { return fromServer_; }
    bool printable() const;
    QString message() const;
    bool messageIsError() const;
    bool busy() const;
    // What the screen shows: the heading and its number, the supplier line, the entry row's cells and the
    // total line.
    QString heading() const;
    QString numberText() const;
    QString supplierText() const;
    QStringList entryTexts() const;
    QString totalText() const;
    // The quantity above which a line is confirmed first: the setting "doc_quantity_limit" (default
    // 1000; 0 asks nothing).
    std::optional<Milli> quantityBound() const;

private:
    bool _onKey(QKeyEvent* event);
    bool _load();
    void _step(const EntryStep& step);
    void _choose(const std::optional<Item>& item, bool typed);
    void _add(const EntryStep& step);
    void _addConfirmed(const EntryStep& step);
    void _deleteLine(std::size_t index);
    void _search();
    // Saves the document: its id, or none when it was refused (the reason is on the status line).
    std::optional<std::int64_t> _save();
    void _print();
    void _leave();
    void _close();
    void _say(const QString& text, bool error);
    void _refresh();
    void _focusBack();

    Cash& cash_;
    DocKind kind_;
    QString day_;
    std::int64_t run_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QLabel* heading_;
    QLabel* numberLabel_;
    QLabel* supplier_;
    QLabel* server_;
    ui::CashTable* table_;
    DocEntryRow* entryRow_;
    QLabel* total_;

    EntryModel entry_;
    std::vector<DocLine> lines_;
    bool loaded_ = false;
    std::optional<std::int64_t> docId_;
    QString number_;
    std::int64_t supplierId_ = 0;
    QString supplierName_;
    bool changed_ = false;
    bool fromServer_ = false;
    bool closing_ = false;
};

} // namespace tavrik::screens
