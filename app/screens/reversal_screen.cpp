#include "screens/reversal_screen.h"

#include "cash.h"
#include "fiscal/fiscal_service.h"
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
#include <QTimer>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;
using namespace tavrik::ui::colors;

namespace {

constexpr int kMaxDigits = 7;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString reasonText(int reason) {
    return reason == 1 ? QStringLiteral("рекламация / връщане") : QStringLiteral("операторска грешка");
}

QString fixed(const Value& v, int decimals) {
    return QString::number(d(v), 'f', decimals);
}

} // namespace

ReversalScreen::ReversalScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("reversalScreen"));
    try {
        serial_ = q(cash_.db().setting("fiscal_serial").value_or(""));
    } catch (const std::exception&) {
        serial_.clear();
    }
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), QStringLiteral("Сторно"), this);
    root->addWidget(frame_);

    auto* body = new QWidget(frame_);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(24, 20, 24, 16);
    col->setSpacing(14);
    heading_ = new QLabel(body);
    heading_->setObjectName(QStringLiteral("heading"));
    heading_->setFont(cashFont(16, true));
    heading_->setStyleSheet(QStringLiteral("color: %1;").arg(css(brown)));
    heading_->setText(serial_.isEmpty() ? QStringLiteral("НЯМА ВРЪЗКА С КАСОВИЯ АПАРАТ")
                                        : QStringLiteral("Бележка за сторниране — касов апарат ") + serial_);
    col->addWidget(heading_);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* prompt = new QLabel(QStringLiteral("Номер на бележката: "), body);
    prompt->setFont(cashFont(15));
    row->addWidget(prompt);
    numberBox_ = new QLabel(body);
    numberBox_->setObjectName(QStringLiteral("number"));
    numberBox_->setFont(cashFont(18, true));
    numberBox_->setMinimumWidth(200);
    numberBox_->setStyleSheet(
        QStringLiteral("background: white; border: 2px solid %1; border-radius: 6px; padding: 6px 12px;")
            .arg(css(orange)));
    row->addWidget(numberBox_);
    date_ = new QLabel(body);
    date_->setObjectName(QStringLiteral("date"));
    date_->setFont(cashFont(14));
    date_->setStyleSheet(QStringLiteral("color: %1;").arg(css(grey)));
    row->addWidget(date_);
    row->addStretch(1);
    col->addLayout(row);

    table_ = new CashTable({{QStringLiteral("Код"), 110.0, false},
                            {QStringLiteral("Артикул"), std::nullopt, false},
                            {QStringLiteral("Ед. цена"), 140.0, true},
                            {QStringLiteral("К-во"), 130.0, true},
                            {QStringLiteral("Общо"), 150.0, true}},
                           body);
    col->addWidget(table_, 1);
    total_ = new QLabel(body);
    total_->setObjectName(QStringLiteral("total"));
    total_->setFont(cashFont(22, true));
    total_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    col->addWidget(total_);
    col->addStretch(0);

    frame_->setBody(body);
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    setFocusProxy(frame_);
    // A receipt found for reversal, or its number being typed, is work the cashier is in the middle of.
    cash_.work().add(this, [this]() -> std::optional<HeldWork::Held> {
        if (!found_ && number_.isEmpty()) return std::nullopt;
        return HeldWork::Held{QStringLiteral("сторното"), true};
    });
    _refresh();
}

bool ReversalScreen::busy() const {
    return frame_->isBusy();
}

bool ReversalScreen::_onKey(QKeyEvent* e) {
    if (frame_->isBusy()) return true;
    if (const auto digit = digitOf(e)) {
        if (found_) {
            _forget();
            number_.clear();
        }
        if (number_.size() < kMaxDigits) number_ += QString::number(*digit);
        _refresh();
        return true;
    }
    if (e->key() == Qt::Key_Backspace) {
        _forget();
        number_.chop(1);
        _refresh();
        return true;
    }
    if (isEnter(e)) {
        _find();
        return true;
    }
    if (isLetter(e, 'Q')) {
        _reverse(0);
        return true;
    }
    if (isLetter(e, 'R')) {
        _reverse(1);
        return true;
    }
    if (e->key() == Qt::Key_Escape) {
        if (onClose_) QTimer::singleShot(0, this, onClose_);
        return true;
    }
    if (const int page = pageDirection(e); page != 0 && found_) {
        scrollByPage(table_->controller(), page);
        return true;
    }
    return false;
}

void ReversalScreen::_find(bool askDevice) {
    if (number_.isEmpty()) return;
    if (serial_.isEmpty()) {
        _error(QStringLiteral("Няма връзка с касовия апарат (серийният номер не е известен)"));
        return;
    }
    std::optional<Row> receipt;
    Rows rows;
    try {
        receipt = cash_.db().receiptByNum(number_.toStdString(), serial_.toStdString());
        if (receipt) rows = cash_.db().receiptRows(toInt(field(*receipt, "id")));
    } catch (const std::exception& e) {
        _forget();
        _error(QStringLiteral("Бележката не може да се прочете: ") + q(e.what()));
        _refresh();
        return;
    }
    if (!receipt) {
        _forget();
        _error(QStringLiteral("Не е намерена касова бележка №") + number_ + QStringLiteral(" за апарат ") +
               serial_);
        _refresh();
        return;
    }
    found_ = std::move(receipt);
    rows_ = std::move(rows);
    if (!_reversible()) {
        _error(QStringLiteral("Бележка №") + number_ + QStringLiteral(" вече е сторнирана"), false);
    } else if (const QString why = _blocked(); !why.isEmpty()) {
        // A reversal of it is still under way: the device is asked now what became of it.
        _error(why, false);
        if (!askDevice || !cash_.fiscalConfigured) {
            _refresh();
            return;
        }
        const std::int64_t id = toInt(field(*found_, "id"));
        cash_.fiscal().settlePending().then(whileAlive(this, [id](ReversalScreen& s,
                                                                  const Result<std::vector<std::string>>& r) {
            if (!s.found_ || toInt(field(*s.found_, "id")) != id || s.busy()) return;
            if (!r.ok()) {
                s._error(s._blocked() + QStringLiteral(" (") + q(r.errorText()) + QStringLiteral(")"), false);
                return;
            }
            s._find(false);
        }));
    } else {
        frame_->setStatus(QString(), false);
    }
    _refresh();
}

void ReversalScreen::_reverse(int reason) {
    if (!found_ || !_reversible()) return;
    if (const QString why = _blocked(); !why.isEmpty()) {
        _error(why);
        return;
    }
    if (!cash_.fiscalConfigured) {
        _error(QStringLiteral("Няма зададен фискален апарат"));
        return;
    }
    const QString fiscalNum = q(toTextOr(field(*found_, "fiscal_num")));
    confirmDialog(this, QStringLiteral("Сторно на бон №") + fiscalNum,
                  QStringLiteral("Сума ") + q(money(d(field(*found_, "total")))) +
                      QStringLiteral(" €, причина: ") + reasonText(reason) + QStringLiteral("."),
                  whileAlive(this, [reason, fiscalNum](ReversalScreen& s, bool yes) {
                      s.frame_->setFocus(Qt::OtherFocusReason);
                      if (!yes || !s.found_) return;
                      s.frame_->setBusy(QStringLiteral("Печата сторно бон…"));
                      // The service prints the reversal and marks the receipt annulled in the store.
                      s.cash_.fiscal()
                          .storno(*s.found_, s.rows_, reason)
                          .then(
                              whileAlive(&s, [fiscalNum](ReversalScreen& self, const Result<std::string>& r) {
                                  self.frame_->setBusy(std::nullopt);
                                  if (r.ok()) {
                                      self._reversed(fiscalNum, q(r.value()));
                                      return;
                                  }
                                  self.frame_->setFocus(Qt::OtherFocusReason);
                                  self._error(QStringLiteral("Сторното не мина: ") + q(r.errorText()));
                                  self._refresh();
                              }));
                  }));
}

void ReversalScreen::_reversed(const QString& fiscalNum, const QString& num) {
    SyncService& sync = cash_.sync();
    sync.quiet(sync.pushAction());
    infoDialog(this, QStringLiteral("Сторно"),
               QStringLiteral("Бон №") + fiscalNum + QStringLiteral(" е сторниран (сторно бон №") + num +
                   QStringLiteral(")."),
               whileAlive(this, [](ReversalScreen& s) {
                   if (s.onClose_) QTimer::singleShot(0, &s, s.onClose_);
               }));
}

void ReversalScreen::_error(const QString& text, bool sound) {
    frame_->setStatus(text, true);
    if (sound) alertSound();
}

void ReversalScreen::_forget() {
    found_.reset();
    rows_.clear();
}

bool ReversalScreen::_reversible() const {
    return found_ && toInt(field(*found_, "is_annul")) == 0;
}

QString ReversalScreen::_blocked() const {
    if (!found_) return {};
    const auto why = cash_.fiscal().reversalBlocked(toInt(field(*found_, "id")));
    return why ? q(*why) : QString();
}

void ReversalScreen::_refresh() {
    numberBox_->setText(number_ + QStringLiteral("▏"));
    std::vector<QStringList> rows;
    if (found_) {
        std::string when = toTextOr(field(*found_, "fiscal_date"));
        if (when.empty()) when = toTextOr(field(*found_, "created_at"));
        date_->setText(q(bgDateTime(when)));
        for (const Row& r : rows_)
            rows.push_back({q(toTextOr(field(r, "num"))), q(toTextOr(field(r, "nm"))),
                            fixed(field(r, "price"), 2), fixed(field(r, "qty"), 3),
                            fixed(field(r, "sum"), 2)});
        total_->setText(QStringLiteral("Всичко: ") + q(money(d(field(*found_, "total")))) +
                        QStringLiteral(" €"));
    } else {
        date_->clear();
        total_->clear();
    }
    table_->setRows(std::move(rows));
    table_->setSelected(-1);
    table_->setVisible(found_.has_value());
    total_->setVisible(found_.has_value());
    if (_reversible() && _blocked().isEmpty())
        frame_->setChips({{"Q", "операторска грешка"}, {"R", "рекламация/връщане"}, {"Esc", "откажи"}});
    else
        frame_->setChips({{"Enter", "продължи"}, {"Esc", "откажи"}});
}

} // namespace tavrik::screens
