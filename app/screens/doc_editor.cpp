#include "screens/doc_editor.h"

#include "base/counting.h"
#include "base/money.h"
#include "base/text.h"
#include "cash.h"
#include "db/db.h"
#include "docs/slips.h"
#include "fiscal/fiscal_service.h"
#include "screens/item_search_dialog.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "velm/sync.h"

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

std::vector<Col> columns() {
    return {{QStringLiteral("КОД"), 100},
            {QStringLiteral("АРТИКУЛ"), std::nullopt},
            {QStringLiteral("К-ВО"), 160, true}};
}

} // namespace

// The entry row under the lines, in the table's columns.
class DocEntryRow : public QWidget {
public:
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
        const auto geo = table_.columnGeometry(width());
        QFont f = cashFont(14, true);
        p.setFont(f);
        p.setPen(colors::tileText);
        for (int c = 0; c < 3 && c < cells.size(); ++c) {
            const auto ci = static_cast<std::size_t>(c);
            const QRect r(geo[ci].first + 7, 0, geo[ci].second - 14, height());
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

DocScreen::DocScreen(Cash& cash, DocKind kind, QString day, std::int64_t run,
                     std::optional<std::int64_t> docId, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , kind_(kind)
    , day_(std::move(day))
    , run_(run)
    , onClose_(std::move(onClose))
    , entry_(EntryModel::Rules{false, " е блокиран",
                               kind == DocKind::delivery ? ", който да се доставя от доставчик" : "", false})
    , docId_(docId) {
    setObjectName(QStringLiteral("docScreen"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), q(title(kind_)), this);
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
    entryRow_ = new DocEntryRow(*this, *table_, table_);
    table_->setFooter(entryRow_);
    col->addWidget(table_, 1);
    total_ = label(body, 13, true, colors::darkBrown, "docTotal");
    total_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    col->addWidget(total_);
    frame_->setBody(body);

    Chips chips{{QStringLiteral("V/Del"), QStringLiteral("изтрий ред")},
                {QStringLiteral("F2"), QStringLiteral("търсене")},
                {QStringLiteral("Q"), QStringLiteral("приключи")}};
    if (printable()) chips.emplace_back(QStringLiteral("P"), QStringLiteral("печат"));
    chips.emplace_back(QStringLiteral("Esc"), QStringLiteral("назад"));
    frame_->setChips(chips);
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    setFocusProxy(frame_);
    // Lines not saved yet, or an entry being typed, are unsaved work.
    cash_.work().add(this, [this]() -> std::optional<HeldWork::Held> {
        if (changed_ || mode() == Mode::quantity || !entry_.code().empty())
            return HeldWork::Held{QStringLiteral("документа"), true};
        return std::nullopt;
    });
    _load();
    _refresh();
}

bool DocScreen::printable() const {
    return kind_ == DocKind::request || kind_ == DocKind::waste || kind_ == DocKind::returned;
}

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
    QString h = (docId_ ? QStringLiteral("Редакция") : QStringLiteral("Нова")) + QStringLiteral(": ") +
                q(title(kind_)).toLower() + QStringLiteral(" за ") + q(bgDate(day_.toStdString()));
    if (kind_ == DocKind::request) h += QStringLiteral(" · курс ") + QString::number(run_);
    return h;
}

QString DocScreen::numberText() const {
    return number_.isEmpty() ? QString() : QStringLiteral("Номер ") + number_;
}

QString DocScreen::supplierText() const {
    if (kind_ != DocKind::delivery) return {};
    return QStringLiteral("Доставчик: ") +
           (supplierId_ > 0 ? supplierName_ : QStringLiteral("— (от първия артикул)"));
}

QStringList DocScreen::entryTexts() const {
    const bool quantity = mode() == Mode::quantity;
    const auto& item = currentItem();
    QStringList cells;
    cells << (quantity && item ? QString::number(item->num) : codeInput() + QStringLiteral("▏"));
    cells << (item ? q(item->nm)
              : lines_.empty() ? QStringLiteral("Въведи номер на артикул и Enter (F2 — търсене)")
                               : QString());
    cells << (quantity
                  ? (quantityInput().isEmpty() ? QStringLiteral("1") : quantityInput()) + QStringLiteral("▏")
                  : QString());
    return cells;
}

QString DocScreen::totalText() const {
    Milli sum = 0;
    for (const DocLine& l : lines_)
        sum += toThousandths(l.qty);
    return QStringLiteral("Всичко: ") + q(money(fromThousandths(sum))) + QStringLiteral("   ·   ") +
           q(counted(static_cast<std::int64_t>(lines_.size()), "ред", "реда"));
}

// ---------------------------------------------------------------- loading

bool DocScreen::_load() {
    Db& db = cash_.db();
    const std::string day = day_.toStdString();
    try {
        std::optional<std::int64_t> id;
        std::string number;
        std::int64_t supplier = 0;
        std::string supplierName;
        bool fromServer = false;
        std::vector<DocLine> lines;
        if (kind_ == DocKind::request) {
            if (const auto r = db.request(day, run_)) {
                id = toInt(field(*r, "id"));
                const auto trans = toText(field(*r, "trans_num"));
                number = trans && !trans->empty() ? *trans : cash_.cashId + toTextOr(field(*r, "num"));
                fromServer = toTextOr(field(*r, "source")) == "velm";
                lines = db.requestLines(*id);
            }
        } else {
            id = docId_;
            if (!id && kind_ != DocKind::delivery) id = db.docIdFor(kind_, day);
            if (id) {
                if (const auto r = db.doc(*id)) {
                    number = toTextOr(field(*r, "num"));
                    supplier = toInt(field(*r, "vendor_id"));
                    supplierName = toTextOr(field(*r, "vendor_nm"));
                }
                lines = db.docLines(*id);
            }
        }
        docId_ = id;
        number_ = q(number);
        supplierId_ = supplier;
        supplierName_ = q(supplierName);
        fromServer_ = fromServer;
        lines_ = std::move(lines);
        loaded_ = true;
        return true;
    } catch (const std::exception& e) {
        // Nothing may be saved over a document that could not be read: the keys try the load again.
        _say(QStringLiteral("Документът не може да бъде прочетен: ") + QString::fromUtf8(e.what()), true);
        return false;
    }
}

// ---------------------------------------------------------------- keys

bool DocScreen::_onKey(QKeyEvent* e) {
    if (busy()) return true;
    if (!loaded_ && e->key() != Qt::Key_Escape && e->key() != Qt::Key_F5) {
        if (_load()) frame_->setStatus(QString());
        _refresh();
        return true;
    }
    try {
        const int lineCount = static_cast<int>(lines_.size());
        const auto key = entryKeyOf(e);
        if (key && key->kind != EntryKey::Kind::plus) { // no second price in a document
            _step(entry_.press(*key, lineCount));
        } else if (isLetter(e, 'P')) {
            _print();
        } else if (e->key() == Qt::Key_Escape) {
            _step(entry_.press(EntryKey::of(EntryKey::Kind::escape), lineCount));
        } else if (e->key() == Qt::Key_F2) {
            _search();
        } else if (const int page = pageDirection(e)) {
            scrollByPage(table_->controller(), page);
        } else {
            return false;
        }
    } catch (const std::exception& ex) {
        // A store that cannot be read (a locked or damaged file): said on the status line, the lines stay.
        _say(QString::fromUtf8(ex.what()), true);
    }
    _refresh();
    if (entry_.selected() >= 0) table_->reveal(entry_.selected());
    return true;
}

void DocScreen::_step(const EntryStep& step) {
    if (step.say) {
        if (step.say->text.empty())
            frame_->setStatus(QString());
        else
            _say(q(step.say->text), step.say->error);
    }
    switch (step.next) {
    case EntryStep::Next::none:
    case EntryStep::Next::flipPrice2: // no second price in a document
        return;
    case EntryStep::Next::lookUp:
        return _choose(cash_.db().findItem(step.code, kind_ == DocKind::delivery), true);
    case EntryStep::Next::add:
        return _add(step);
    case EntryStep::Next::finish: {
        if (_save()) _close();
        return;
    }
    case EntryStep::Next::leave:
        return _leave();
    case EntryStep::Next::remove:
        return _deleteLine(static_cast<std::size_t>(step.line));
    }
}

void DocScreen::_choose(const std::optional<Item>& item, bool typed) {
    if (!item) {
        if (typed) _step(entry_.found(item));
        return;
    }
    if (!item->blocked && kind_ == DocKind::delivery && supplierId_ > 0 && item->vendorId != supplierId_)
        return _step(entry_.refuse("Не може в една доставка артикули от различни доставчици (" +
                                   supplierName_.toStdString() + ")"));
    std::optional<std::string> existing;
    for (const DocLine& l : lines_)
        if (l.itemId == item->id) existing = EntryModel::quantityText(l.qty, l.quantityDigits);
    _step(typed ? entry_.found(item, existing) : entry_.choose(*item, existing));
}

std::optional<Milli> DocScreen::quantityBound() const {
    std::string text;
    try {
        text = cash_.db().settingOr("doc_quantity_limit", "1000");
    } catch (const std::exception&) {
        text = "1000";
    }
    const auto bound = parseThousandths(trim(text));
    if (!bound || *bound <= 0) return std::nullopt; // 0: no question asked
    return bound;
}

void DocScreen::_add(const EntryStep& step) {
    // A quantity above the bound is asked about first: 99 999 999 loaves are a finger on a key, not a
    // delivery. The entry stays as typed until the cashier answers.
    if (const auto bound = quantityBound(); bound && step.qty > *bound) {
        const Item& item = *entry_.item();
        confirmDialog(this, QStringLiteral("Голямо количество"),
                      QStringLiteral("%1 × %2 — вярно ли е?")
                          .arg(quantityText(fromThousandths(step.qty), item.quantityDigits), q(item.nm)),
                      whileAlive(this,
                                 [step](DocScreen& s, bool yes) {
                                     s._focusBack();
                                     if (yes && s.mode() == Mode::quantity && s.entry_.item())
                                         s._addConfirmed(step);
                                     else
                                         s._say(QStringLiteral("Поправи количеството"), false);
                                     s._refresh();
                                 }),
                      QStringLiteral("Вярно е"), QStringLiteral("Поправи"));
        return;
    }
    _addConfirmed(step);
}

void DocScreen::_addConfirmed(const EntryStep& step) {
    const Item item = *entry_.item();
    if (kind_ == DocKind::delivery && supplierId_ == 0 && item.vendorId > 0) {
        supplierName_ = q(cash_.db().vendorName(item.vendorId));
        supplierId_ = item.vendorId;
    }
    DocLine line = DocLine::fromItem(item, fromThousandths(step.qty));
    // A request's line keeps the unit price head office gave it: the slip prices the new quantity with it.
    for (const DocLine& l : lines_)
        if (l.itemId == item.id) line.price = l.price;
    std::erase_if(lines_, [&](const DocLine& l) { return l.itemId == item.id; });
    lines_.push_back(std::move(line));
    changed_ = true;
    entry_.added();
    frame_->setStatus(QString());
    QTimer::singleShot(0, this, [self = QPointer<DocScreen>(this)] {
        if (self) self->table_->reveal(static_cast<int>(self->lines_.size()) - 1);
    });
    if (step.thenFinish && _save()) _close();
}

void DocScreen::_deleteLine(std::size_t index) {
    if (index >= lines_.size()) return;
    const QString name = q(lines_[index].nm);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
    changed_ = true;
    entry_.clearSelection();
    _say(QStringLiteral("Изтрит ред: ") + name, false);
    if (kind_ == DocKind::delivery && lines_.empty()) {
        supplierId_ = 0;
        supplierName_.clear();
    }
}

void DocScreen::_search() {
    ItemSearchDialog::open(this, cash_.db(), kind_ == DocKind::delivery,
                           whileAlive(this, [](DocScreen& s, std::optional<Item> item) {
                               s._focusBack();
                               try {
                                   if (item) s._choose(item, false);
                               } catch (const std::exception& ex) {
                                   s._say(QString::fromUtf8(ex.what()), true);
                               }
                               s._refresh();
                           }));
}

// ---------------------------------------------------------------- saving, printing, leaving

std::optional<std::int64_t> DocScreen::_save() {
    if (kind_ == DocKind::delivery && !docId_ && lines_.empty()) {
        _say(QStringLiteral("Няма въведени артикули"), true);
        return std::nullopt;
    }
    Db& db = cash_.db();
    const std::string day = day_.toStdString();
    const std::int64_t cashierId = cash_.cashier ? cash_.cashier->id : 0;
    std::int64_t id = 0;
    try {
        id = kind_ == DocKind::request
                 ? db.saveRequest(day, run_, cashierId, lines_)
                 : db.saveDoc(kind_, day, cashierId, lines_, cash_.cashId, docId_, supplierId_);
    } catch (const std::exception& e) {
        // Nothing of the save remains in the store; every line stays here for the next Q.
        _say(QStringLiteral("Документът не е записан: ") + QString::fromUtf8(e.what()), true);
        return std::nullopt;
    }
    docId_ = id;
    changed_ = false;
    std::string note = std::string(title(kind_)) + " за " + bgDate(day);
    if (kind_ == DocKind::request) note += " курс " + std::to_string(run_);
    note += ": " + counted(static_cast<std::int64_t>(lines_.size()), "ред", "реда");
    try {
        db.log(note);
    } catch (const std::exception&) {
        // The document is saved; a log line that cannot be written is no reason to say otherwise.
    }
    SyncService& sync = cash_.sync();
    sync.quiet(sync.pushAction());
    return id;
}

void DocScreen::_print() {
    if (!printable()) return;
    if (!cash_.fiscalConfigured) {
        _say(QStringLiteral("Няма зададен фискален апарат — не може да се печата"), true);
        return;
    }
    if (mode() == Mode::quantity) {
        _step(entry_.press(EntryKey::of(EntryKey::Kind::enter), static_cast<int>(lines_.size())));
        // A quantity that was refused stays to be corrected: nothing is printed without it.
        if (mode() == Mode::quantity) return;
    }
    const auto id = _save();
    if (!id) return;
    Db& db = cash_.db();
    const std::string day = day_.toStdString();
    std::vector<std::string> slip;
    int copies = 1;
    try {
        const int width = cash_.fiscal().textWidth();
        if (kind_ == DocKind::request) {
            if (const auto r = db.request(day, run_)) {
                const auto trans = toText(field(*r, "trans_num"));
                number_ = q(trans && !trans->empty() ? *trans : cash_.cashId + toTextOr(field(*r, "num")));
            }
            slip = requestPrint(number_.toStdString(), run_, db.requestLines(*id), width);
        } else {
            const auto r = db.doc(*id);
            number_ = r ? q(toTextOr(field(*r, "num"))) : QString();
            slip = wastePrint(kind_, number_.toStdString(), day, lines_,
                              cash_.cashier ? cash_.cashier->fullName : std::string(), width);
            copies = 2;
        }
    } catch (const std::exception& e) {
        _say(QStringLiteral("Печатът не мина: ") + QString::fromUtf8(e.what()), true);
        return;
    }
    frame_->setBusy(QStringLiteral("Печата…"));
    cash_.fiscal()
        .printLines(std::move(slip), copies)
        .then(whileAlive(this, [](DocScreen& s, const Result<Nothing>& r) {
            s.frame_->setBusy(std::nullopt);
            if (r.ok())
                s._say(QStringLiteral("Отпечатано"), false);
            else
                s._say(QStringLiteral("Печатът не мина: ") + q(r.errorText()), true);
            s._focusBack();
            s._refresh();
        }));
}

void DocScreen::_leave() {
    if (!changed_) return _close();
    confirmDialog(this, QStringLiteral("Излизане без запис?"),
                  QStringLiteral("Промените няма да се запишат. Q записва."),
                  whileAlive(this, [](DocScreen& s, bool yes) {
                      if (yes)
                          s._close();
                      else
                          s._focusBack();
                  }));
}

void DocScreen::_close() {
    if (closing_) return;
    closing_ = true;
    if (onClose_) QTimer::singleShot(0, this, onClose_);
}

void DocScreen::_say(const QString& text, bool error) {
    frame_->setStatus(text, error);
    if (error) alertSound();
}

void DocScreen::_focusBack() {
    frame_->setFocus(Qt::OtherFocusReason);
}

void DocScreen::_refresh() {
    heading_->setText(heading());
    numberLabel_->setText(numberText());
    supplier_->setVisible(kind_ == DocKind::delivery);
    supplier_->setText(supplierText());
    server_->setVisible(kind_ == DocKind::request && fromServer_);
    std::vector<QStringList> rows;
    rows.reserve(lines_.size());
    for (const DocLine& l : lines_)
        rows.push_back({QString::number(l.num), q(l.nm), quantityText(l.qty, l.quantityDigits)});
    table_->setRows(std::move(rows));
    table_->setSelected(entry_.selected());
    entryRow_->update();
    total_->setText(totalText());
}

} // namespace tavrik::screens
