/*
 * Shows one document and lets the cashier edit it by keyboard: DocSession holds the document and
 * the entry being typed, and DocScreen draws them. Keys arrive at the frame, go through _onKey and
 * become session calls; the session answers through the view methods, such as say, showBusy and
 * ask. _refresh copies the session's state into the labels and the table, while DocEntryRow paints
 * the entry as the table's footer from the same screen. Answers from dialogs return to the session
 * after the focus is back on the frame.
 */
#include "screens/doc_editor.h"

#include "base/counting.h"
#include "base/money.h"
#include "base/text.h"
#include "cash.h"
#include "screens/item_search_dialog.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;

namespace {

const QColor kQuantityEntry{0xFF, 0xF6, 0xCC}; // light yellow: typing a quantity
const QColor kCodeEntry{0xFD, 0xE6, 0xC8};     // light orange: typing a code

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString q(std::string_view s) {
    // The length is passed because a string view need not end in a zero byte.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString quantityText(double qty, int digits) {
    return q(EntryModel::quantityText(qty, digits));
}

QLabel* label(QWidget* parent, qreal size, bool bold, const QColor& color, const char* name) {
    auto* l = new QLabel(parent);
    l->setFont(cashFont(size, bold));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// The order here is shared: entryTexts() and the rows built in _refresh() give their cells as
// code, name, quantity.
std::vector<Col> columns() {
    return {{QStringLiteral("КОД"), 100},
            {QStringLiteral("АРТИКУЛ"), std::nullopt},
            {QStringLiteral("К-ВО"), 160, true}};
}

} // namespace

// The entry row under the lines, in the table's columns.
class DocEntryRow : public QWidget {
public:
    // Keeps only references and reads the screen's texts at each paint, so an update() is enough
    // to show new typing.
    DocEntryRow(const DocScreen& screen, const CashTable& table, QWidget* parent)
        : QWidget(parent)
        , screen_(screen)
        , table_(table) {
        setObjectName(QStringLiteral("docEntryRow"));
        setFixedHeight(52);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const bool quantity = screen_.mode() == DocScreen::Mode::quantity;
        p.fillRect(rect(), quantity ? kQuantityEntry : kCodeEntry);
        p.fillRect(QRect(0, 0, width(), 2), quantity ? colors::orange : colors::brown);
        const QStringList cells = screen_.entryTexts();
        // The table works out the columns for this row's own width, which keeps the entry aligned
        // with the lines above it.
        const auto geo = table_.columnGeometry(width());
        QFont f = cashFont(14, true);
        p.setFont(f);
        p.setPen(colors::tileText);
        for (int c = 0; c < 3 && c < cells.size(); ++c) {
            const auto ci = static_cast<std::size_t>(c);
            // Leaves 7 pixels free on each side: a column 100 wide gives the text 86.
            const QRect r(geo[ci].first + 7, 0, geo[ci].second - 14, height());
            // The prompt is recognised by its first word, so its wording in entryTexts() and this
            // test must change together. It is drawn smaller and grey, to tell it from an item's
            // name.
            if (c == 1 && !screen_.currentItem() && cells[c].startsWith(QStringLiteral("Въведи"))) {
                p.save();
                p.setFont(cashFont(12));
                p.setPen(colors::grey);
                p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, cells[c]);
                p.restore();
                continue;
            }
            p.drawText(r, (c == 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                       p.fontMetrics().elidedText(cells[c], Qt::ElideRight, r.width()));
        }
    }

private:
    const DocScreen& screen_;
    const CashTable& table_;
};

// Builds the widgets first and the session after them, because the session reports through this
// screen and needs the frame to be there. What asks the session, such as printable() and
// _refresh(), comes after it.
DocScreen::DocScreen(Cash& cash, DocKind kind, QString day, std::int64_t run,
                     std::optional<std::int64_t> docId, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("docScreen"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), q(title(kind)), this);
    root->addWidget(frame_);

    auto* body = new QWidget(frame_);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(24, 16, 24, 12);
    col->setSpacing(8);
    auto* top = new QHBoxLayout;
    heading_ = label(body, 16, true, colors::darkBrown, "docHeading");
    numberLabel_ = label(body, 14, true, colors::orange, "docNumber");
    top->addWidget(heading_, 1);
    top->addWidget(numberLabel_);
    col->addLayout(top);
    supplier_ = label(body, 13, false, colors::tileText, "docSupplier");
    server_ = label(body, 12, true, colors::orange, "docFromServer");
    server_->setText(QStringLiteral("Заявката е дошла от VELM"));
    col->addWidget(supplier_);
    col->addWidget(server_);
    table_ = new CashTable(columns(), body);
    // The table is given twice: once as the source of the column geometry, once as the parent
    // widget.
    entryRow_ = new DocEntryRow(*this, *table_, table_);
    table_->setFooter(entryRow_);
    col->addWidget(table_, 1);
    total_ = label(body, 13, true, colors::darkBrown, "docTotal");
    total_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    col->addWidget(total_);
    frame_->setBody(body);

    // Reads the document (a failure is said on the status line).
    DocSession::Setup setup;
    setup.kind = kind;
    setup.day = day.toStdString();
    setup.run = run;
    setup.docId = docId;
    setup.cashier = cash_.cashier;
    setup.cashId = cash_.cashId;
    setup.device = cash_.fiscalConfigured;
    session_ = std::make_unique<DocSession>(cash_.db(), cash_.fiscal(), cash_.sync(), std::move(setup),
                                            static_cast<DocSession::View&>(*this));

    Chips chips{{QStringLiteral("V/Del"), QStringLiteral("изтрий ред")},
                {QStringLiteral("F2"), QStringLiteral("търсене")},
                {QStringLiteral("Q"), QStringLiteral("приключи")}};
    // Decided once, while the screen is built; the P key itself goes to the session whether or not
    // the chip is shown.
    if (printable()) chips.emplace_back(QStringLiteral("P"), QStringLiteral("печат"));
    chips.emplace_back(QStringLiteral("Esc"), QStringLiteral("назад"));
    frame_->setChips(chips);
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    // Whoever focuses the screen, as CashApp::push does, in fact focuses the frame, where the key
    // handler sits.
    setFocusProxy(frame_);
    // Lines not saved yet, or an entry being typed, are unsaved work.
    cash_.work().add(this, [this]() -> std::optional<HeldWork::Held> {
        // Quantity mode counts by itself: an item is being entered although no line holds it yet.
        // Held work also makes the update service in Cash see the till as busy.
        if (changed() || mode() == Mode::quantity || !session_->entry().code().empty())
            return HeldWork::Held{QStringLiteral("документа"), true};
        return std::nullopt;
    });
    _refresh();
}

DocScreen::~DocScreen() = default;

QString DocScreen::message() const {
    return frame_->status();
}

bool DocScreen::messageIsError() const {
    return frame_->statusIsError();
}

bool DocScreen::busy() const {
    return frame_->isBusy();
}

QString DocScreen::heading() const {
    const DocSession& s = *session_;
    // Only the document's title is put in lower case, as it stands in the middle of the sentence.
    // The run number is added for requests alone.
    QString h = (s.docId() ? QStringLiteral("Редакция") : QStringLiteral("Нова")) + QStringLiteral(": ") +
                q(title(s.kind())).toLower() + QStringLiteral(" за ") + q(bgDate(s.day()));
    if (s.kind() == DocKind::request) h += QStringLiteral(" · курс ") + QString::number(s.run());
    return h;
}

QString DocScreen::numberText() const {
    return session_->number().empty() ? QString() : QStringLiteral("Номер ") + number();
}

QString DocScreen::supplierText() const {
    if (kind() != DocKind::delivery) return {};
    // An id of 0 or less means that no supplier is set yet, and the text says that the first item
    // will decide it.
    return QStringLiteral("Доставчик: ") +
           (supplierId() > 0 ? supplierName() : QStringLiteral("— (от първия артикул)"));
}

QStringList DocScreen::entryTexts() const {
    // The bar that stands for the cursor follows the mode: after the typed code, or after the
    // quantity once an item is chosen. With item 15 and nothing typed the cells are "15", its name
    // and "1▏", since an empty quantity is shown as 1. The prompt appears only while there is
    // neither an item nor a line.
    const bool quantity = mode() == Mode::quantity;
    const auto& item = currentItem();
    QStringList cells;
    cells << (quantity && item ? QString::number(item->num) : codeInput() + QStringLiteral("▏"));
    cells << (item ? q(item->nm)
              : lines().empty() ? QStringLiteral("Въведи номер на артикул и Enter (F2 — търсене)")
                                : QString());
    cells << (quantity
                  ? (quantityInput().isEmpty() ? QStringLiteral("1") : quantityInput()) + QStringLiteral("▏")
                  : QString());
    return cells;
}

QString DocScreen::totalText() const {
    // Summed in thousandths rather than in doubles, so that rounding errors do not pile up: 0.1
    // and 0.2 add as 100 + 200 = 300, which is 0.3.
    Milli sum = 0;
    for (const DocLine& l : lines())
        sum += toThousandths(l.qty);
    return QStringLiteral("Всичко: ") + q(money(fromThousandths(sum))) + QStringLiteral("   ·   ") +
           q(counted(static_cast<std::int64_t>(lines().size()), "ред", "реда"));
}

// ---------------------------------------------------------------- keys

bool DocScreen::_onKey(QKeyEvent* e) {
    // True means the key is used up, so keys pressed during a running job are dropped, Escape
    // included.
    if (busy()) return true;
    // While the document is not loaded, a key only tries to read it again and does nothing else.
    // Escape and F5 go on to the handling below, so the cashier can still leave.
    if (!session_->loaded() && e->key() != Qt::Key_Escape && e->key() != Qt::Key_F5) {
        session_->reload();
        return true;
    }
    const auto key = entryKeyOf(e);
    // Entry keys are tried before the letter and function keys; a plus falls through to the tests
    // below.
    if (key && key->kind != EntryKey::Kind::plus) { // no second price in a document
        session_->press(*key);
    } else if (isLetter(e, 'P')) {
        session_->print();
    } else if (e->key() == Qt::Key_Escape) {
        session_->escape();
    } else if (e->key() == Qt::Key_F2) {
        session_->search();
    } else if (const int page = pageDirection(e)) {
        scrollByPage(table_->controller(), page);
        _refresh();
    } else {
        // Not a key of this screen: the frame is told that it was not handled.
        return false;
    }
    // A negative index means that no line is selected, so there is nothing to scroll to.
    if (selected() >= 0) table_->reveal(selected());
    return true;
}

// ---------------------------------------------------------------- what the session asks

void DocScreen::say(const std::string& text, bool error) {
    frame_->setStatus(q(text), error);
    if (error) alertSound();
}

void DocScreen::showBusy(const std::optional<std::string>& text) {
    frame_->setBusy(text ? std::optional(q(*text)) : std::nullopt);
    // The end of the busy state gives the keyboard back to the frame; otherwise the next key might
    // not reach _onKey.
    if (!text) _focusBack();
}

void DocScreen::appended() {
    // Waits for the event loop, so the running call can finish and the table can take the new row
    // first. The count is read only then: with 5 lines, row 4 is revealed. The timer is dropped if
    // the screen is destroyed before it fires.
    QTimer::singleShot(0, this, [self = QPointer<DocScreen>(this)] {
        if (self) self->table_->reveal(static_cast<int>(self->lines().size()) - 1);
    });
}

void DocScreen::ask(const DocSession::Question& question) {
    auto answered = whileAlive(this, [](DocScreen& s, bool yes) {
        // The focus returns before the session hears the answer, so a dialog that the session
        // opens in reply keeps the focus it takes.
        s._focusBack();
        s.session_->answered(yes);
    });
    // An empty yes text leaves both buttons with the dialog's own default words.
    if (question.yes.empty())
        confirmDialog(this, q(question.title), q(question.text), answered);
    else
        confirmDialog(this, q(question.title), q(question.text), answered, q(question.yes), q(question.no));
}

void DocScreen::leave() {
    // Deferred to the event loop because the close callback may remove this screen while the
    // session that asked for it is still on the call stack.
    if (onClose_) QTimer::singleShot(0, this, onClose_);
}

void DocScreen::_search(bool deliveryOnly) {
    ItemSearchDialog::open(this, cash_.db(), deliveryOnly,
                           whileAlive(this, [](DocScreen& s, std::optional<Item> item) {
                               // Focus first, as in ask(); the item is then passed on as it came,
                               // even when it is empty.
                               s._focusBack();
                               s.session_->chosen(item);
                           }));
}

void DocScreen::_focusBack() {
    frame_->setFocus(Qt::OtherFocusReason);
}

// Redraws everything from the session and keeps no state of its own, so it can be called after any
// change.
void DocScreen::_refresh() {
    heading_->setText(heading());
    numberLabel_->setText(numberText());
    supplier_->setVisible(kind() == DocKind::delivery);
    supplier_->setText(supplierText());
    server_->setVisible(kind() == DocKind::request && fromServer());
    std::vector<QStringList> rows;
    rows.reserve(lines().size());
    for (const DocLine& l : lines())
        rows.push_back({QString::number(l.num), q(l.nm), quantityText(l.qty, l.quantityDigits)});
    table_->setRows(std::move(rows));
    // Set after the rows, because the index refers to the new ones.
    table_->setSelected(selected());
    entryRow_->update();
    total_->setText(totalText());
}

} // namespace tavrik::screens
