#pragma once
// The stock document editor: one screen for every kind of stock document (delivery, request of a delivery
// run, revision, waste, returned and remaining quantities). Items are entered by number or barcode and
// a quantity, as on the sale screen, but without prices; Q saves and closes, Esc leaves (asking first when
// something changed), P saves and prints the slip of a request, a waste or a return document.
//
// The document itself lives in DocSession (core): the screen turns keys into its intents, opens the
// dialogs it asks for and draws its state.

#include "base/models.h"
#include "base/money.h"
#include "entry/entry_model.h"
#include "session/doc_session.h"

#include <QWidget>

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
class CashTable;
} // namespace tavrik::ui

class QLabel;

namespace tavrik::screens {

class DocEntryRow;

class DocScreen : public QWidget, private DocSession::View {
    Q_OBJECT
public:
    using Mode = EntryModel::Mode;

    // day: yyyy-MM-dd. run: the delivery run of a request (1 to 20). docId: the delivery opened from the
    // deliveries list, none for a new one (other kinds find the day's document themselves). onClose: the
    // screen asks to be closed (saved with Q, or left with Esc).
    DocScreen(Cash& cash, DocKind kind, QString day, std::int64_t run, std::optional<std::int64_t> docId,
              std::function<void()> onClose, QWidget* parent = nullptr);
    ~DocScreen() override;

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    // The state, for the view and for tests: the session's.
    const DocSession& session() const { return *session_; }
    DocKind kind() const { return session_->kind(); }
    const std::vector<DocLine>& lines() const { return session_->lines(); }
    Mode mode() const { return session_->entry().mode(); }
    QString codeInput() const { return QString::fromStdString(session_->entry().code()); }
    QString quantityInput() const { return QString::fromStdString(session_->entry().quantity()); }
    const std::optional<Item>& currentItem() const { return session_->entry().item(); }
    int selected() const { return session_->entry().selected(); }
    std::optional<std::int64_t> docId() const { return session_->docId(); }
    QString number() const { return QString::fromStdString(session_->number()); }
    std::int64_t supplierId() const { return session_->supplierId(); }
    QString supplierName() const { return QString::fromStdString(session_->supplierName()); }
    bool changed() const { return session_->changed(); }
    bool fromServer() const { return session_->fromServer(); }
    bool printable() const { return session_->printable(); }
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
    std::optional<Milli> quantityBound() const { return session_->quantityBound(); }

private:
    // Turns a key into the session's intent; false when the frame is to handle it.
    bool _onKey(QKeyEvent* event);

    // What the session asks of the screen.
    void refresh() override { _refresh(); }
    void say(const std::string& text, bool error) override;
    void showBusy(const std::optional<std::string>& text) override;
    void appended() override;
    void askSearch(bool deliveryOnly) override { _search(deliveryOnly); }
    void ask(const DocSession::Question& question) override;
    void leave() override;

    void _search(bool deliveryOnly);
    void _refresh();
    void _focusBack();

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QLabel* heading_;
    QLabel* numberLabel_;
    QLabel* supplier_;
    QLabel* server_;
    ui::CashTable* table_;
    DocEntryRow* entryRow_;
    QLabel* total_;
    std::unique_ptr<DocSession> session_;
};

} // namespace tavrik::screens
