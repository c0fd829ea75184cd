/*
 * Paints the lists of the screens as one card: a header strip that stays put, a scrolling body
 * under it and a footer when one is set. The two inner widgets keep no data of their own; as
 * friends they read the columns, rows, selected index and struck indices straight from the table
 * while painting. The setters store the new state and ask the body to repaint, and new rows also
 * change the body's minimum height, which decides how far it scrolls. Selection and struck marks
 * are row indices, so they belong to positions and not to contents.
 */
#include "ui/cash_table.h"

#include "ui/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrik::ui {

namespace {
constexpr int kPad = 14;
constexpr int kHeaderHeight = 34;
} // namespace

class CashTableHeader : public QWidget {
public:
    explicit CashTableHeader(CashTable* t)
        : QWidget(t)
        , t_(t) {
        setFixedHeight(kHeaderHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), colors::headerGrey);
        QFont f = cashFont(9, true);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        p.setFont(f);
        p.setPen(colors::grey);
        const auto geo = t_->columnGeometry(width());
        for (std::size_t i = 0; i < t_->columns_.size(); ++i) {
            // Half the padding goes on each side of the text: a column at 100 that is 80 wide gets
            // its title between 107 and 173. The body insets its cells in the same way.
            const QRect r(geo[i].first + kPad / 2, 0, geo[i].second - kPad, height());
            const auto align = (t_->columns_[i].right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
            p.drawText(
                r, align,
                p.fontMetrics().elidedText(t_->columns_[i].title.toUpper(), Qt::ElideRight, r.width()));
        }
    }

private:
    CashTable* t_;
};

class CashTableBody : public QWidget {
public:
    explicit CashTableBody(CashTable* t)
        : QWidget(t)
        , t_(t) {}
    // The minimum height is the sum of the row heights, which the scroll area may not shrink. An
    // empty table still counts as one row, so the text for no records has room.
    void resizeToRows() {
        setMinimumHeight(std::max<int>(1, static_cast<int>(t_->rows_.size())) * CashTable::kRowHeight);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        if (t_->rows_.empty()) {
            p.setPen(colors::lightGrey);
            p.setFont(cashFont(13));
            p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Няма записи"));
            return;
        }
        const auto geo = t_->columnGeometry(width());
        // Only the rows touched by the repaint are drawn, so a long list costs no more than a
        // short one. A repaint from 100 to 250 covers rows 2 to 5, both included, at 46 pixels a
        // row.
        const int first = std::max(0, e->rect().top() / CashTable::kRowHeight);
        const int last =
            std::min<int>(static_cast<int>(t_->rows_.size()) - 1, e->rect().bottom() / CashTable::kRowHeight);
        const QFont normal = cashFont(13); // its digits are of equal width
        for (int i = first; i <= last; ++i) {
            const QRect row(0, i * CashTable::kRowHeight, width(), CashTable::kRowHeight);
            // The selection is tested first, so a selected odd row gets the selection's colour and
            // not the stripe.
            if (i == t_->selected_)
                p.fillRect(row, colors::selectedRow);
            else if (i % 2 == 1)
                p.fillRect(row, colors::oddRow);
            QFont f = normal;
            f.setBold(i == t_->selected_);
            f.setStrikeOut(t_->struck_.count(i) > 0);
            p.setFont(f);
            p.setPen(colors::tileText);
            const QStringList& cells = t_->rows_[static_cast<std::size_t>(i)];
            for (std::size_t c = 0; c < t_->columns_.size(); ++c) {
                const QRect r(geo[c].first + kPad / 2, row.top(), geo[c].second - kPad, row.height());
                // A row may have fewer cells than the table has columns; the missing ones are
                // drawn empty instead of being read past the end.
                const QString text =
                    static_cast<int>(c) < cells.size() ? cells[static_cast<int>(c)] : QString();
                const auto align =
                    (t_->columns_[c].right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
                p.drawText(r, align, p.fontMetrics().elidedText(text, Qt::ElideRight, r.width()));
            }
        }
    }

private:
    CashTable* t_;
};

CashTable::CashTable(std::vector<Col> columns, QWidget* parent)
    : QFrame(parent)
    , columns_(std::move(columns)) {
    setObjectName(QStringLiteral("cashTable"));
    setStyleSheet(
        QStringLiteral("#cashTable { background: white; border-radius: 12px; border: 1px solid #eee3d6; }"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(1, 8, 1, 8);
    layout_->setSpacing(0);
    header_ = new CashTableHeader(this);
    layout_->addWidget(header_);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The body is stretched to the viewport but never below its minimum height, so resizeToRows
    // alone decides whether there is anything to scroll.
    scroll_->setWidgetResizable(true);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: white; }"));
    body_ = new CashTableBody(this);
    // From here the scroll area owns the body and places it in its viewport.
    scroll_->setWidget(body_);
    layout_->addWidget(scroll_, 1);
    static_cast<CashTableBody*>(body_)->resizeToRows();
}

// Replaces all rows. The selected index, the struck set and the scroll position are not reset
// here, so after a change of order or length the caller sets the first two again to match the new
// rows.
void CashTable::setRows(std::vector<QStringList> rows) {
    rows_ = std::move(rows);
    static_cast<CashTableBody*>(body_)->resizeToRows();
    body_->update();
}

// The index is stored unchecked. With -1, or an index past the last row, no row is painted as
// selected; with -1 the scroll position stays as well.
void CashTable::setSelected(int index) {
    selected_ = index;
    body_->update();
    reveal(index);
}

void CashTable::setStruck(std::set<int> rows) {
    struck_ = std::move(rows);
    body_->update();
}

// The table takes the footer over as its child and puts it below the scrolling body. The previous
// footer is deleted once control is back in the event loop, so a footer may be replaced from its
// own signal; null just removes it.
void CashTable::setFooter(QWidget* footer) {
    if (footer_ != nullptr) footer_->deleteLater();
    footer_ = footer;
    if (footer_ != nullptr) layout_->addWidget(footer_);
}

QScrollBar* CashTable::controller() const {
    return scroll_->verticalScrollBar();
}

// Moves as little as possible. A row above the view goes to its top edge, a row below it to its
// bottom edge, and a row fully in view gives none. With 300 pixels visible at offset 0, row 10
// spans 460 to 506 and gives 206; row 3 ends at 184 and gives none.
std::optional<int> CashTable::revealOffset(int index, int offset, int visibleHeight, int maxOffset) {
    if (index < 0) return std::nullopt;
    const int top = index * kRowHeight;
    if (top < offset) return top;
    const int bottom = top + kRowHeight;
    if (bottom > offset + visibleHeight) return std::clamp(bottom - visibleHeight, 0, std::max(0, maxOffset));
    return std::nullopt;
}

void CashTable::reveal(int index) {
    QScrollBar* bar = controller();
    // The content may have grown just now: let the scroll area take the new size first.
    body_->adjustSize();
    const int visible = scroll_->viewport()->height();
    const int maxOffset = std::max(0, body_->minimumHeight() - visible);
    // A scroll bar cuts a value to its range, and the range may still be that of the old rows.
    // Without widening it first, a jump to a row just added would stop short.
    if (bar->maximum() < maxOffset) bar->setRange(0, maxOffset);
    if (const auto to = revealOffset(index, bar->value(), visible, maxOffset)) bar->setValue(*to);
}

int CashTable::visibleRows() const {
    return std::max(1, scroll_->viewport()->height() / kRowHeight);
}

// Fixed columns take their own width, scaled when space is short, and the columns without a width
// share the rest equally. Without such a column nothing is scaled or stretched, and any width left
// over stays empty.
std::vector<std::pair<int, int>> CashTable::columnGeometry(int totalWidth) const {
    double fixed = 0;
    int flexible = 0;
    for (const Col& c : columns_) {
        if (c.width)
            fixed += *c.width;
        else
            ++flexible;
    }
    // In a narrow window (1024 pixels) the fixed columns give up to a fifth of their width, so the
    // columns of names keep room for them.
    double scale = 1;
    // Each flexible column is to get a quarter of the width, at most 220. For a width of 1000,
    // fixed columns of 900 in all and one flexible column, the scale is 780 / 900, about 0.87,
    // which leaves 220. Fixed columns of 1200 stop at 0.8, take 960 and leave 40.
    if (flexible > 0 && fixed > 0) {
        const double wanted = std::min(220.0, totalWidth * 0.25);
        scale = std::clamp((totalWidth - wanted * flexible) / fixed, 0.8, 1.0);
    }
    const double rest = flexible > 0 ? std::max(0.0, (totalWidth - fixed * scale) / flexible) : 0;
    std::vector<std::pair<int, int>> out;
    // The running edge stays fractional and is cut to whole pixels only on output, so rounding
    // does not add up from column to column.
    double x = 0;
    for (const Col& c : columns_) {
        const double w = c.width ? *c.width * scale : rest;
        out.emplace_back(static_cast<int>(x), static_cast<int>(w));
        x += w;
    }
    return out;
}

} // namespace tavrik::ui
