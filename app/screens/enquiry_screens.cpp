/*
 * Shows two reports for the current day: requested against sold quantities per item, and the day's
 * sales with their total. EnquiryScreen provides the frame, scrolling and Esc, while each report
 * reads the database in its constructor, builds a table and hands it over through setTable. The
 * data is read once at opening and is not refreshed afterwards. A failed read still leaves a
 * usable screen, with the error in the status line. The first report also uses that line for the
 * fiscal device's figures, which arrive later through a callback, or for a sales summary when no
 * device is configured.
 */
#include "screens/enquiry_screens.h"

#include "base/counting.h"
#include "base/money.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

namespace tavrik::screens {

using namespace tavrik::ui;
using namespace tavrik::ui::colors;

namespace {

constexpr int kScrollStep = 230;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString qty(double x, int digits) {
    // The digits come from item data, so they are held between 0 and 6: 2.5 with 3 digits gives
    // "2.500", and a setting of 9 is treated as 6.
    return QString::number(x, 'f', std::clamp(digits, 0, 6));
}

QString today(Cash& cash) {
    return q(bgDate(cash.today()));
}

} // namespace

EnquiryScreen::EnquiryScreen(Cash& cash, const QString& title, QWidget* parent)
    : QWidget(parent)
    , cash_(cash) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), title, this);
    root->addWidget(frame_);
    frame_->setChips({{"↑↓", "превърти"}, {"Esc", "назад"}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    setFocusProxy(frame_);
}

// Takes a finished table and moves it from its first parent into the frame's body. Selection is
// switched off with -1 because the arrow keys scroll a report instead of picking a row.
void EnquiryScreen::setTable(CashTable* table) {
    table_ = table;
    auto* body = new QWidget(frame_);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(24, 20, 24, 16);
    col->addWidget(table_);
    table_->setParent(body);
    table_->setSelected(-1);
    frame_->setBody(body);
}

int EnquiryScreen::scrollPosition() const {
    // Reads 0 until setTable has been called.
    return table_ ? table_->controller()->value() : 0;
}

bool EnquiryScreen::_onKey(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // Deferred to the event loop so the screen is not closed inside its own key handler.
        // Without a callback Esc is still consumed.
        if (onClose_) QTimer::singleShot(0, this, onClose_);
        return true;
    }
    if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
        if (!table_) return false;
        QScrollBar* bar = table_->controller();
        // The result is kept within the bar's range, so Up near the top stops at the minimum.
        bar->setValue(std::clamp(bar->value() + (e->key() == Qt::Key_Down ? kScrollStep : -kScrollStep),
                                 bar->minimum(), bar->maximum()));
        return true;
    }
    if (const int page = ui::pageDirection(e); page != 0 && table_) {
        ui::scrollByPage(table_->controller(), page);
        return true;
    }
    return false;
}

ItemsSoldScreen::ItemsSoldScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : EnquiryScreen(cash, QStringLiteral("Продадени — ") + today(cash), parent) {
    setObjectName(QStringLiteral("itemsSoldScreen"));
    setOnClose(std::move(onClose));
    // Item id to run to requested quantity; sold maps the same item ids to the quantity sold.
    std::map<std::int64_t, std::map<std::int64_t, double>> requested;
    std::map<std::int64_t, double> sold;
    std::map<std::int64_t, Db::ItemLabel> labels;
    std::vector<std::int64_t> ids;
    QString failure;
    try {
        requested = cash_.db().requestedByCurs(cash_.today());
        sold = cash_.db().soldQty(cash_.today());
        for (const auto& [id, perRun] : requested)
            ids.push_back(id);
        // Adds items sold without a request. Those already listed are skipped, so an id gets one
        // row.
        for (const auto& [id, amount] : sold)
            if (!requested.count(id)) ids.push_back(id);
        labels = cash_.db().itemLabels(ids);
    } catch (const std::exception& e) {
        // Kept until the table is built, because the status is decided at the end. Whatever was
        // read before the error still gets its rows.
        failure = QStringLiteral("Справката не може да се прочете: ") + q(e.what());
    }
    // The set removes duplicates and sorts: items requested in runs 3, 1 and 3 give the columns
    // for 1 and 3.
    std::set<std::int64_t> runSet;
    for (const auto& [id, perRun] : requested)
        for (const auto& [run, amount] : perRun)
            runSet.insert(run);
    const std::vector<std::int64_t> runs(runSet.begin(), runSet.end());

    struct Line {
        std::int64_t num;
        QStringList cells;
    };
    std::vector<Line> lines;
    for (const std::int64_t id : ids) {
        const auto label = labels.find(id);
        // An item may have no label. It then gets an empty code, a placeholder name and
        // whole-number quantities, and sorts as number 0.
        const Db::ItemLabel* item = label == labels.end() ? nullptr : &label->second;
        const int digits = item ? item->quantityDigits : 0;
        QStringList cells{item ? QString::number(item->num) : QString(),
                          item ? q(item->nm) : QStringLiteral("(няма в номенклатурата)")};
        double total = 0;
        const auto perRun = requested.find(id);
        for (const std::int64_t run : runs) {
            double amount = 0;
            if (perRun != requested.end())
                if (const auto it = perRun->second.find(run); it != perRun->second.end()) amount = it->second;
            total += amount;
            // A run without a quantity still adds an empty cell; leaving it out would shift the
            // later cells under the wrong columns.
            cells << (amount > 0 ? qty(amount, digits) : QString());
        }
        const auto s = sold.find(id);
        const double soldQty = s == sold.end() ? 0 : s->second;
        // Zero totals and sales stay blank, but the remainder is always printed. Requests of 5 and
        // 3 with 10 sold give 8, 10 and -2.
        cells << (total > 0 ? qty(total, digits) : QString())
              << (soldQty > 0 ? qty(soldQty, digits) : QString()) << qty(total - soldQty, digits);
        lines.push_back({item ? item->num : 0, cells});
    }
    // Stable, so items sharing a number, such as those without a label, keep the order in which
    // their ids were collected.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.num < b.num; });

    std::vector<Col> cols{{QStringLiteral("Код"), 80.0, false},
                          {QStringLiteral("Артикул"), std::nullopt, false}};
    // Must follow the same order as the cells above: code, name, the runs, then total, sold and
    // remainder.
    for (const std::int64_t run : runs)
        cols.push_back({QStringLiteral("К ") + QString::number(run), 80.0, true});
    cols.push_back({QStringLiteral("Общо"), 100.0, true});
    cols.push_back({QStringLiteral("Прод."), 100.0, true});
    cols.push_back({QStringLiteral("Ост."), 100.0, true});
    auto* table = new CashTable(cols, this);
    std::vector<QStringList> rows;
    for (Line& l : lines)
        rows.push_back(std::move(l.cells));
    table->setRows(std::move(rows));
    setTable(table);

    // A read error takes precedence, and the device is then not asked, so its answer cannot
    // overwrite the message.
    if (!failure.isEmpty()) {
        frame_->setStatus(failure, true);
    } else if (cash_.fiscalConfigured) {
        frame_->setStatus(QStringLiteral("Чете касовата наличност от апарата…"));
        // The answer may come after the screen has been closed, so the callback is tied to it with
        // whileAlive. It replaces the waiting text set just above.
        cash_.fiscal().dayInfo().then(whileAlive(this, [](ItemsSoldScreen& s, const Result<FiscalDay>& r) {
            if (!r.ok()) {
                s.frame_->setStatus(QStringLiteral("Апаратът не отговори: ") + q(r.errorText()));
                return;
            }
            const FiscalDay& day = r.value();
            // Turnover is optional in the answer and shows as a dash when absent; the cash amount
            // is always shown.
            s.frame_->setStatus(
                QStringLiteral("Оборот: ") + (day.turnover ? q(money(*day.turnover)) : QStringLiteral("—")) +
                QStringLiteral(" €   ·   Касова наличност: ") + q(money(day.cash)) + QStringLiteral(" €"));
        }));
    } else {
        try {
            const auto [count, total] = cash_.db().salesFor(cash_.today());
            frame_->setStatus(QStringLiteral("Без апарат · продажби днес: ") +
                              q(counted(count, "бон", "бона")) + QStringLiteral(", ") + q(money(total)) +
                              QStringLiteral(" €"));
        } catch (const std::exception& e) {
            frame_->setStatus(QStringLiteral("Справката не може да се прочете: ") + q(e.what()), true);
        }
    }
}

DailySalesScreen::DailySalesScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : EnquiryScreen(cash, QStringLiteral("Продажби за ") + today(cash), parent) {
    setObjectName(QStringLiteral("dailySalesScreen"));
    setOnClose(std::move(onClose));
    // Stays empty if the read fails, so the table has no rows and the footer shows a zero total
    // beside the error.
    Rows sales;
    try {
        sales = cash_.db().dailySales(cash_.today());
    } catch (const std::exception& e) {
        frame_->setStatus(QStringLiteral("Справката не може да се прочете: ") + q(e.what()), true);
    }
    auto* table = new CashTable({{QStringLiteral("Код"), 90.0, false},
                                 {QStringLiteral("Артикул"), std::nullopt, false},
                                 {QStringLiteral("К-во"), 130.0, true},
                                 {QStringLiteral("Ед. цена"), 130.0, true},
                                 {QStringLiteral("Цена"), 140.0, true}},
                                this);
    std::vector<QStringList> rows;
    Cents total = 0;
    for (const Row& r : sales) {
        const Value& digits = field(r, "quantity_digits");
        // Items without a digits setting show whole quantities.
        rows.push_back({q(toTextOr(field(r, "num"))), q(toTextOr(field(r, "nm"))),
                        qty(d(field(r, "qty")), isNull(digits) ? 0 : static_cast<int>(toInt(digits))),
                        QString::number(d(field(r, "price")), 'f', 2),
                        QString::number(d(field(r, "total")), 'f', 2)});
        // Each row is converted to Cents before adding, so the binary rounding of doubles does not
        // build up: 0.1 + 0.2 as doubles is not exactly 0.3.
        total += toCents(d(field(r, "total")));
    }
    table->setRows(std::move(rows));
    auto* footer =
        new QLabel(QStringLiteral("Всичко: ") + q(money(fromCents(total))) + QStringLiteral(" €"), table);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFont(cashFont(18, true));
    footer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footer->setContentsMargins(16, 8, 16, 8);
    table->setFooter(footer);
    setTable(table);
}

} // namespace tavrik::screens
