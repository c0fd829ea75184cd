/*
 * Shows a sale in progress and passes the cashier's keys to a SaleSession, which holds the receipt
 * and its rules. _onKey hands each key to the session; the session calls back into the screen for
 * messages, dialogs, the busy text and closing. _refresh then brings the receipt panel and the
 * side panel in line with the session's state, and both panels read that state through a const
 * reference to the screen. The dialogs for search, payment and cancelling return their answers to
 * the session too. Receipt rows are painted by hand and cached as pictures, with one column layout
 * shared by the header, the lines and the entry row.
 */
#include "screens/sale_screen.h"

#include "base/counting.h"
#include "base/money.h"
#include "base/text.h"
#include "cash.h"
#include "screens/item_search_dialog.h"
#include "screens/payment_dialog.h"
#include "screens/settings_screen.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <vector>

namespace tavrik::screens {

using namespace tavrik::ui;

namespace {

const QColor kQuantityEntry{0xFF, 0xF6, 0xCC}; // light yellow: typing a quantity
const QColor kCodeEntry{0xFD, 0xE6, 0xC8};     // light orange: typing a code
const QColor kGreen{0x2E, 0x9E, 0x4F};
const QColor kLine{0xEC, 0xE6, 0xDF};

// The height of the list, the rows to repaint and the scrolling to a line are all computed from
// this one number, so rows cannot differ in height.
constexpr int kRowHeight = 44;
constexpr int kPad = 16;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString moneyText(double x) {
    return q(money(x));
}

QString quantityText(double qty, int digits) {
    // The number of decimals comes with the item and is held between 0 and 6: a quantity of 1.5
    // with 3 digits reads 1.500, and 9 digits would be treated as 6.
    return QString::number(qty, 'f', std::clamp(digits, 0, 6));
}

// The five columns: left edge and width for a total width. A narrow receipt (a 1024 pixel window) takes
// narrower number columns, so the name keeps the room it needs.
struct Columns {
    int x[5];
    int w[5];
};

// The name column gets what the four fixed columns leave. A width of 900 has 868 inside the
// padding, so the wide set applies: 868 - 450 = 418 for the name, with columns starting at 16,
// 106, 524, 634 and 754 and ending at 884. A width of 600 takes the narrow set and leaves 568 -
// 360 = 208.
Columns columnsFor(int width) {
    static constexpr int wide[5] = {90, 0, 110, 120, 130};
    static constexpr int narrow[5] = {70, 0, 90, 95, 105};
    const int inner = width - 2 * kPad;
    const int(&fixed)[5] = inner >= 760 ? wide : narrow;
    Columns c{};
    // The floor of 80 keeps the name column usable, and its width positive, however small the
    // panel gets.
    const int rest = std::max(80, inner - (fixed[0] + fixed[2] + fixed[3] + fixed[4]));
    int x = kPad;
    for (int i = 0; i < 5; ++i) {
        c.x[i] = x;
        c.w[i] = i == 1 ? rest : fixed[i];
        x += c.w[i];
    }
    return c;
}

} // namespace

// Tries the full size on one line first, then 0.82 of it (13 becomes 10.66) on one line, then two
// lines at the smaller size. The caller must draw with the returned font, since the breaks and
// cuts were measured with it. whole tells whether the two-line form fitted without an ellipsis.
NameLayout nameLayout(const QString& name, int width, qreal size, bool bold) {
    NameLayout out;
    out.font = cashFont(size, bold);
    if (QFontMetrics(out.font).horizontalAdvance(name) <= width) {
        out.lines = {name};
        return out;
    }
    // The smaller size, on one line or broken at spaces over two: two loaves of 400 g and 500 g must never
    // look alike because their names were cut.
    out.font = cashFont(size * 0.82, bold);
    const QFontMetrics fm(out.font);
    if (fm.horizontalAdvance(name) <= width) {
        out.lines = {name};
        return out;
    }
    QString first;
    const QStringList words = name.split(QLatin1Char(' '));
    int used = 0;
    for (; used < words.size(); ++used) {
        const QString next = first.isEmpty() ? words[used] : first + QLatin1Char(' ') + words[used];
        // The first word is accepted even when it is too wide by itself. Otherwise first would
        // stay empty and the whole name would move to the second line; the ellipsis below shortens
        // such a word instead.
        if (fm.horizontalAdvance(next) > width && !first.isEmpty()) break;
        first = next;
    }
    // All the remaining words go on the second line, so there are never more than two; what does
    // not fit is cut there.
    const QString second = words.mid(used).join(QLatin1Char(' '));
    out.whole = fm.horizontalAdvance(first) <= width && fm.horizontalAdvance(second) <= width;
    out.lines = {fm.elidedText(first, Qt::ElideRight, width)};
    if (!second.isEmpty()) out.lines << fm.elidedText(second, Qt::ElideRight, width);
    return out;
}

namespace {

// The "цена 2" badge at x, vertically centred on the row; its width.
int drawPrice2Badge(QPainter& p, int x, const QRect& row) {
    const QFont font = cashFont(9, true);
    const QString text = QStringLiteral("цена 2");
    // The pill is 7 pixels wider than its text on either side. drawRow reserves room from the same
    // font and text, so a change here must be made there and in namesWhole() too.
    const int w = QFontMetrics(font).horizontalAdvance(text) + 14;
    const QRect badge(x, row.center().y() - 10, w, 20);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::orange);
    p.drawRoundedRect(badge, 10, 10);
    p.setPen(Qt::white);
    p.setFont(font);
    p.drawText(badge, Qt::AlignCenter, text);
    p.restore();
    return w;
}

// The tick spans 15 pixels to the right of x and is centred on the row. Saving and restoring the
// painter keeps its pen and smoothing from leaking into whatever is drawn next.
void drawCheck(QPainter& p, int x, const QRect& row) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kGreen, 2.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const int cy = row.center().y();
    QPainterPath path;
    path.moveTo(x + 1, cy);
    path.lineTo(x + 6, cy + 5);
    path.lineTo(x + 15, cy - 6);
    p.drawPath(path);
    p.restore();
}

// One row of the receipt: the texts of the five columns and the mark after the name.
enum class Mark { none, price2, printed };
// Draws the four plain columns first, then the name, whose font and line count depend on the room
// left, and last the mark right after the name. The lines of the receipt and the entry row both
// come through here, so they line up.
void drawRow(QPainter& p, const QRect& row, const QString (&cells)[5], Mark mark, const QFont& font,
             const QColor& text) {
    const Columns c = columnsFor(row.width());
    p.setFont(font);
    p.setPen(text);
    const QFontMetrics fm(font);
    for (int i = 0; i < 5; ++i) {
        if (i == 1 || cells[i].isEmpty()) continue;
        // The code column gives up 10 pixels as a gap before the name; the number columns use
        // their full width and align right.
        const QRect cell(c.x[i], row.top(), c.w[i] - (i >= 2 ? 0 : 10), row.height());
        const int align = (i >= 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
        p.drawText(cell, align, fm.elidedText(cells[i], Qt::ElideRight, cell.width()));
    }
    // Room for the mark is set aside before the name is laid out, so a long name cannot push it
    // into the quantity column. For the badge, 24 is the 10 pixel gap before it plus its 14 of
    // padding; the tick takes 26, the same gap plus 16.
    const int markWidth = mark == Mark::price2
                              ? QFontMetrics(cashFont(9, true)).horizontalAdvance("цена 2") + 24
                          : mark == Mark::printed ? 26
                                                  : 0;
    const int nameRoom = std::max(20, c.w[1] - 12 - markWidth);
    const NameLayout name = nameLayout(cells[1], nameRoom, font.pointSizeF(), font.bold());
    p.setFont(name.font);
    const QFontMetrics nfm(name.font);
    const int lineHeight = nfm.height();
    // The block of one or two lines is centred in the row: two lines of 16 pixels in a row of 44
    // leave (44 - 32) / 2 = 6 above.
    int y = row.top() + (row.height() - lineHeight * static_cast<int>(name.lines.size())) / 2;
    int widest = 0;
    for (const QString& l : name.lines) {
        p.drawText(QRect(c.x[1], y, nameRoom, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, l);
        widest = std::max(widest, nfm.horizontalAdvance(l));
        y += lineHeight;
    }
    p.setFont(font);
    // The mark follows the widest line, so on a name broken over two lines it overlaps neither.
    const int after = c.x[1] + widest + 10;
    if (mark == Mark::price2) drawPrice2Badge(p, after, row);
    if (mark == Mark::printed) drawCheck(p, after, row);
}

QLabel* label(QWidget* parent, const QString& text, qreal size, bool bold, const QColor& color,
              const char* name = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setFont(cashFont(size, bold));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    if (name != nullptr) l->setObjectName(QString::fromLatin1(name));
    return l;
}

// The style rule is tied to the object name, so the white background and round corners do not
// spread to the labels inside the card.
QFrame* card(QWidget* parent, const char* name) {
    auto* f = new QFrame(parent);
    f->setObjectName(QString::fromLatin1(name));
    f->setStyleSheet(
        QStringLiteral("#%1 { background: white; border-radius: 12px; }").arg(QString::fromLatin1(name)));
    return f;
}

} // namespace

// ---------------------------------------------------------------- receipt panel

// The painted list of lines inside the scroll area. Each row is kept as the picture last painted for
// it: a frame that repaints the list without changing a row (a dialog opened over the sale, the
// selection moved elsewhere) copies the picture instead of laying its texts out again.
class LinesBody : public QWidget {
public:
    LinesBody(const SaleScreen& screen, QWidget* parent)
        : QWidget(parent)
        , screen_(screen) {
        setObjectName(QStringLiteral("receiptLines"));
    }
    // The fixed height gives the scroll area its range; with no lines it is 0. The update is
    // needed as well, because a change of selection or quantity leaves the height as it was.
    void sync() {
        setFixedHeight(static_cast<int>(screen_.lines().size()) * kRowHeight);
        update();
    }

protected:
    // Paints just the rows that the exposed rectangle touches, redrawing a row's picture if what
    // it shows has changed and copying it otherwise.
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        const auto& lines = screen_.lines();
        // Dividing by the row height turns pixels into row numbers: a strip from 100 to 250
        // touches rows 2 to 5. Both ends are cut to the lines that exist.
        const int first = std::max(0, e->rect().top() / kRowHeight);
        const int last = std::min(static_cast<int>(lines.size()) - 1, e->rect().bottom() / kRowHeight);
        const qreal ratio = devicePixelRatioF();
        // Pictures belong to positions, not to lines. After a deletion the following rows inherit
        // a neighbour's picture, and the key comparison below spots that and redraws them.
        pictures_.resize(lines.size());
        // Pictures of rows a screen or more away from those in view are let go, so that a long receipt
        // holds three screens of them at most.
        const QRect seen = visibleRegion().boundingRect();
        const int seenFirst = seen.top() / kRowHeight, seenLast = seen.bottom() / kRowHeight;
        // With rows 10 to 19 in view, keep is 10 and the pictures of rows 0 to 29 survive; the
        // others are emptied and painted again when they come back into view.
        const int keep = std::max(seenLast - seenFirst + 1, 1);
        for (int i = 0; i < static_cast<int>(pictures_.size()); ++i)
            if (i < seenFirst - keep || i > seenLast + keep) pictures_[static_cast<std::size_t>(i)] = {};
        for (int i = first; i <= last; ++i) {
            const SaleLine& line = lines[static_cast<std::size_t>(i)];
            const QColor background = i == screen_.selected() ? colors::selectedRow
                                      : i % 2 == 1            ? colors::oddRow
                                                              : QColor(Qt::white);
            // One mark per line: a line that is both at the second price and printed shows the
            // badge. namesWhole() follows the same precedence.
            const Mark mark = line.price2 ? Mark::price2 : line.printed ? Mark::printed : Mark::none;
            const QString cells[5] = {QString::number(line.item.num), q(line.item.nm),
                                      quantityText(line.qty, line.item.quantityDigits),
                                      moneyText(line.price()), moneyText(line.sum())};
            // The key has to contain everything that affects the picture. The background stands
            // for both selection and odd or even position; something new drawn in the row but left
            // out of the key would stay stale on screen.
            QString key = QString::number(width()) + QLatin1Char(' ') + QString::number(ratio) +
                          QLatin1Char(' ') + QString::number(background.rgba()) + QLatin1Char(' ') +
                          QString::number(static_cast<int>(mark));
            // The separator keeps neighbouring cells apart, so that "1" and "23" do not produce
            // the same key as "12" and "3".
            for (const QString& cell : cells)
                key += QChar(0x1F) + cell;
            Picture& picture = pictures_[static_cast<std::size_t>(i)];
            if (picture.key != key || picture.pixmap.isNull()) {
                picture.key = std::move(key);
                // The picture is made in device pixels to stay sharp: at a scale of 1.5, a row of
                // 600 by 44 gets 900 by 66. Setting the ratio afterwards lets the code below go on
                // drawing in logical coordinates.
                picture.pixmap = QPixmap(QSize(width(), kRowHeight) * ratio);
                picture.pixmap.setDevicePixelRatio(ratio);
                QPainter pp(&picture.pixmap);
                const QRect row(0, 0, width(), kRowHeight);
                pp.fillRect(row, background);
                // The separating line lies inside the row's own bottom pixel, so rows can be
                // stacked without any gap.
                pp.fillRect(QRect(row.left(), row.bottom(), row.width(), 1), kLine);
                drawRow(pp, row, cells, mark, cashFont(13), colors::tileText);
            }
            p.drawPixmap(QPoint(0, i * kRowHeight), picture.pixmap);
        }
    }

private:
    struct Picture {
        QString key; // what the row showed, at which width and scale
        QPixmap pixmap;
    };
    const SaleScreen& screen_;
    std::vector<Picture> pictures_;
};

// Stacks the column titles, the scrolling lines and the entry row. Titles and entry row lie
// outside the scroll area and so stay in view however long the receipt is. The hint and the scroll
// area share the middle, one of them visible at a time.
class ReceiptView : public QFrame {
public:
    ReceiptView(const SaleScreen& screen, QWidget* parent)
        : QFrame(parent)
        , screen_(screen) {
        setObjectName(QStringLiteral("receiptPanel"));
        setStyleSheet(QStringLiteral("#receiptPanel { background: white; border-radius: 12px; }"));
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        header_ = new QWidget(this);
        header_->setFixedHeight(40);
        // The titles and the entry row are plain widgets without a class of their own; this object
        // paints them from its event filter.
        header_->installEventFilter(this);
        col->addWidget(header_);

        scroll_ = new QScrollArea(this);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        // The list must not take the focus, or keys would go to it and not to the frame's handler.
        scroll_->setFocusPolicy(Qt::NoFocus);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* holder = new QWidget(scroll_);
        holder->setStyleSheet(QStringLiteral("background: white;"));
        auto* holderCol = new QVBoxLayout(holder);
        holderCol->setContentsMargins(0, 0, 0, 0);
        holderCol->setSpacing(0);
        body_ = new LinesBody(screen, holder);
        holderCol->addWidget(body_);
        // The spare height goes below the list, which has a fixed height, so a short receipt
        // starts at the top.
        holderCol->addStretch(1);
        scroll_->setWidget(holder);
        col->addWidget(scroll_, 1);

        hint_ = label(this, QStringLiteral("Въведи номер на артикул и Enter"), 15, false, colors::grey,
                      "saleHint");
        hint_->setAlignment(Qt::AlignCenter);
        col->addWidget(hint_, 1);

        entry_ = new QWidget(this);
        entry_->setObjectName(QStringLiteral("entryRow"));
        entry_->setFixedHeight(54);
        entry_->installEventFilter(this);
        col->addWidget(entry_);
    }

    void sync() {
        // The hint gives way at the first typed digit, not at the first line: a code being entered
        // already counts as a started sale.
        const bool empty = screen_.lines().empty() && !screen_.currentItem() && screen_.codeInput().isEmpty();
        hint_->setVisible(empty);
        scroll_->setVisible(!empty);
        body_->sync();
        header_->update();
        entry_->update();
    }
    // The maximum is right only after the layout has taken in the new height, which is why
    // appended() calls this from a timer.
    void scrollToEnd() { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); }
    void scrollPage(int direction) { scrollByPage(scroll_->verticalScrollBar(), direction); }
    int scrollPosition() const { return scroll_->verticalScrollBar()->value(); }
    // The room the names of the lines have (the lines' width less the mark after the name).
    bool namesWhole() const {
        const Columns c = columnsFor(body_->width());
        for (const SaleLine& line : screen_.lines()) {
            // These widths and the size 13 below repeat what the painted rows use. If they drift
            // apart, the answer no longer describes what is on screen.
            const int mark = line.price2 ? QFontMetrics(cashFont(9, true)).horizontalAdvance("цена 2") + 24
                             : line.printed ? 26
                                            : 0;
            if (!nameLayout(q(line.item.nm), std::max(20, c.w[1] - 12 - mark), 13, false).whole) return false;
        }
        return true;
    }
    void reveal(int index) {
        if (index < 0) return;
        // The point is the middle of the row and the margin one row height, so half of each
        // neighbour stays visible too. For index 10 the middle is 462, and 418 to 506 is brought
        // into view.
        scroll_->ensureVisible(0, index * kRowHeight + kRowHeight / 2, 0, kRowHeight);
    }
    // The texts the entry row shows, for tests.
    QStringList entryTexts() const {
        QStringList out;
        for (const QString& s : _entryCells())
            out << s;
        return out;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter is installed on the titles and the entry row alone. Their paint events are
        // handled completely here, and returning true keeps the widgets from painting themselves;
        // all other events go on as usual.
        if (event->type() != QEvent::Paint) return QFrame::eventFilter(watched, event);
        if (watched == header_) _paintHeader();
        if (watched == entry_) _paintEntry();
        return true;
    }

private:
    // Once an item is chosen the first cell shows its number; before that it shows the typed code
    // with a caret. The last cell stays empty, and drawRow skips empty cells.
    std::array<QString, 5> _entryCells() const {
        const bool quantity = screen_.mode() == SaleScreen::Mode::quantity;
        const auto& item = screen_.currentItem();
        std::array<QString, 5> cells;
        cells[0] = quantity && item ? QString::number(item->num) : screen_.codeInput() + QStringLiteral("▏");
        // From six typed characters on, the entry is announced as a barcode in the name column, as
        // long as no item is known.
        cells[1] = item                              ? q(item->nm)
                   : screen_.codeInput().size() >= 6 ? QStringLiteral("баркод…")
                                                     : QString();
        // An empty quantity is shown as 1 while quantityInput() itself stays empty, so the display
        // does not change the entry.
        cells[2] = quantity
                       ? (screen_.quantityInput().isEmpty() ? QStringLiteral("1") : screen_.quantityInput()) +
                             QStringLiteral("▏")
                       : QString();
        cells[3] = screen_.entryPrice();
        return cells;
    }

    void _paintHeader() {
        QPainter p(header_);
        const QRect r = header_->rect();
        p.fillRect(r, colors::headerGrey);
        const Columns c = columnsFor(r.width());
        static const char* titles[5] = {"КОД", "АРТИКУЛ", "К-ВО", "ЕД. ЦЕНА", "ЦЕНА"};
        p.setFont(cashFont(10, true));
        p.setPen(colors::grey);
        // The titles use the same column function and alignment as the rows, which keeps them
        // above their numbers.
        for (int i = 0; i < 5; ++i)
            p.drawText(QRect(c.x[i], 0, c.w[i], r.height()),
                       (i >= 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                       QString::fromUtf8(titles[i]));
    }

    void _paintEntry() {
        QPainter p(entry_);
        const QRect r = entry_->rect();
        const bool quantity = screen_.mode() == SaleScreen::Mode::quantity;
        p.fillRect(r, quantity ? kQuantityEntry : kCodeEntry);
        p.fillRect(QRect(0, 0, r.width(), 2), quantity ? colors::orange : colors::brown);
        const auto cells = _entryCells();
        // drawRow takes a plain array of five strings, so the std::array is copied into one.
        const QString row[5] = {cells[0], cells[1], cells[2], cells[3], cells[4]};
        drawRow(p, r, row, screen_.price2Toggle() ? Mark::price2 : Mark::none, cashFont(14, true),
                colors::tileText);
    }

    const SaleScreen& screen_;
    QWidget* header_;
    QScrollArea* scroll_;
    LinesBody* body_;
    QLabel* hint_;
    QWidget* entry_;
};

// ---------------------------------------------------------------- side panel

class SidePanel : public QWidget {
public:
    SidePanel(const SaleScreen& screen, QWidget* parent)
        : QWidget(parent)
        , screen_(screen) {
        // A starting width; SaleScreen::resizeEvent sets it again from the width of the screen.
        setFixedWidth(380);
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(12);

        auto* totalCard = new QFrame(this);
        totalCard->setObjectName(QStringLiteral("totalCard"));
        totalCard->setStyleSheet(
            QStringLiteral("#totalCard { background: %1; border-radius: 12px; }").arg(css(colors::brown)));
        auto* tc = new QVBoxLayout(totalCard);
        tc->setContentsMargins(20, 14, 20, 14);
        tc->setSpacing(2);
        tc->addWidget(label(totalCard, QStringLiteral("ВСИЧКО"), 11, true, QColor(0xF6, 0xDF, 0xC8)));
        total_ = label(totalCard, {}, 34, true, Qt::white, "saleTotal");
        total_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        tc->addWidget(total_);
        count_ = label(totalCard, {}, 11, false, QColor(0xF6, 0xDF, 0xC8), "saleCount");
        count_->setAlignment(Qt::AlignRight);
        tc->addWidget(count_);
        col->addWidget(totalCard);

        itemCard_ = card(this, "itemCard");
        auto* ic = new QVBoxLayout(itemCard_);
        ic->setContentsMargins(18, 14, 18, 14);
        ic->setSpacing(6);
        itemName_ = label(itemCard_, {}, 15, true, colors::tileText, "itemName");
        itemName_->setWordWrap(true);
        itemPrice_ = label(itemCard_, {}, 12, false, colors::tileText, "itemPrice");
        itemPrice_->setWordWrap(true);
        itemInfo_ = label(itemCard_, {}, 11, false, colors::grey, "itemInfo");
        itemInfo_->setWordWrap(true);
        ic->addWidget(itemName_);
        ic->addWidget(itemPrice_);
        ic->addWidget(itemInfo_);
        col->addWidget(itemCard_);

        lastCard_ = card(this, "lastCard");
        auto* lc = new QVBoxLayout(lastCard_);
        lc->setContentsMargins(18, 14, 18, 14);
        lc->setSpacing(4);
        lastNum_ = label(lastCard_, {}, 12, true, colors::tileText, "lastNum");
        lastTotal_ = label(lastCard_, {}, 12, false, colors::tileText, "lastTotal");
        lastChange_ = label(lastCard_, {}, 26, true, colors::orange, "lastChange");
        lc->addWidget(lastNum_);
        lc->addWidget(lastTotal_);
        lc->addWidget(lastChange_);
        col->addWidget(lastCard_);

        auto* keys = card(this, "keysCard");
        auto* kc = new QVBoxLayout(keys);
        kc->setContentsMargins(18, 12, 18, 12);
        kc->setSpacing(6);
        kc->addWidget(label(keys, QStringLiteral("КЛАВИШИ"), 10, true, colors::grey));
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(3);
        static const char* rows[8][2] = {{"0–9 Enter", "артикул, после количество"},
                                         {"+", "втора цена"},
                                         {"↑ ↓", "избор на ред"},
                                         {"V / Del", "изтрий ред"},
                                         {"Q", "приключи бона"},
                                         {"Esc", "откажи / към менюто"},
                                         {"F2", "търсене по име"},
                                         {"F5", "синхронизирай с VELM"}};
        for (int i = 0; i < 8; ++i) {
            grid->addWidget(label(keys, QString::fromUtf8(rows[i][0]), 11, true, colors::orange), i, 0);
            auto* meaning = label(keys, QString::fromUtf8(rows[i][1]), 11, false, colors::tileText);
            meaning->setWordWrap(true); // a narrow panel (1024 pixel window) breaks it, never cuts it
            grid->addWidget(meaning, i, 1);
        }
        grid->setColumnStretch(1, 1);
        kc->addLayout(grid);
        col->addWidget(keys);
        col->addStretch(1);

        today_ = label(this, {}, 12, true, colors::darkBrown, "saleToday");
        today_->setAlignment(Qt::AlignCenter);
        col->addWidget(today_);
    }

    // Rewrites the texts from the screen's state. The item card and the card of the last receipt
    // exclude each other: the first is for typing a quantity, the second for the time in between,
    // when the change has to stay readable.
    void sync() {
        const auto n = static_cast<qint64>(screen_.lines().size());
        total_->setText(moneyText(screen_.total()) + QStringLiteral(" €"));
        count_->setText(q(counted(n, "ред", "реда")));

        const auto& item = screen_.currentItem();
        // The mode alone is not enough, since the texts below read the item; without one the card
        // stays hidden.
        const bool quantity = screen_.mode() == SaleScreen::Mode::quantity && item;
        itemCard_->setVisible(quantity);
        if (quantity) {
            itemName_->setText(q(item->nm));
            QString price = QStringLiteral("Цена: ") + moneyText(item->price1) + QStringLiteral(" €");
            if (hasSecondPrice(*item))
                price +=
                    QStringLiteral("   ·   „+“ цена 2: ") + moneyText(item->price2) + QStringLiteral(" €");
            itemPrice_->setText(price);
            QString info = QStringLiteral("ДДС група ") + q(item->taxDeal);
            // A maximum of 0 or less is not displayed.
            if (item->maxQuantity > 0)
                info +=
                    QStringLiteral("   ·   макс. ") + quantityText(item->maxQuantity, item->quantityDigits);
            if (soldByWeight(*item)) info += QStringLiteral("   ·   на тегло");
            itemInfo_->setText(info);
        }
        const auto& last = screen_.lastReceipt();
        lastCard_->setVisible(!quantity && last.has_value());
        if (last) {
            lastNum_->setText(QStringLiteral("Бон №") + q(last->num));
            lastTotal_->setText(QStringLiteral("Сума ") + moneyText(last->total) + QStringLiteral(" €"));
            lastChange_->setText(QStringLiteral("РЕСТО ") + moneyText(last->change) + QStringLiteral(" €"));
            // The size depends on the text just set, so it is worked out again here as well as on
            // a resize.
            _fitChange();
        }
        today_->setText(
            QStringLiteral("Днес: %1 · %2 €")
                .arg(q(counted(screen_.todayCount(), "бон", "бона")), moneyText(screen_.todayTotal())));
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        _fitChange();
    }

private:
    // The change in large type, smaller when a large amount would not fit the narrow panel.
    void _fitChange() {
        // The card's side margins of 18 take 36 pixels: a panel of 380 leaves 344 and one of 320
        // leaves 284. The size drops by one from 26 until the text fits, and stops at 16 even if
        // it is still too wide.
        const int room = width() - 36;
        qreal size = 26;
        while (size > 16 && QFontMetrics(cashFont(size, true)).horizontalAdvance(lastChange_->text()) > room)
            size -= 1;
        lastChange_->setFont(cashFont(size, true));
    }

    const SaleScreen& screen_;
    QLabel* total_;
    QLabel* count_;
    QFrame* itemCard_;
    QLabel* itemName_;
    QLabel* itemPrice_;
    QLabel* itemInfo_;
    QFrame* lastCard_;
    QLabel* lastNum_;
    QLabel* lastTotal_;
    QLabel* lastChange_;
    QLabel* today_;
};

// ---------------------------------------------------------------- the screen

SaleScreen::SaleScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("saleScreen"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), QStringLiteral("Продажба"), this);
    root->addWidget(frame_);

    // The printing situation is fixed for the life of the screen.
    const QString prodHost = QUrl(productionServer()).host();
    SaleSession::Setup setup;
    setup.device = cash_.fiscalConfigured;
    // The empty host is ruled out first because every string contains the empty string, which
    // would make any server count as production. A missing setting is treated as empty text and
    // gives false.
    setup.production = !prodHost.isEmpty() && q(cash_.db().setting("server").value_or("")).contains(prodHost);
    setup.cashier = cash_.cashier;
    setup.cashId = cash_.cashId;
    // Passed as a function, not a value, so the session gets the date that cash gives at the
    // moment of asking. It holds a reference, so cash must outlive the session.
    setup.today = [&cash] { return cash.today(); };
    session_ = std::make_unique<SaleSession>(cash_.db(), cash_.fiscal(), cash_.sync(), std::move(setup),
                                             static_cast<SaleSession::View&>(*this));

    auto* body = new QWidget(frame_);
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(16);
    // Both panels keep a reference to this screen and ask it for the state each time they draw, so
    // neither holds a copy that could fall behind.
    receipt_ = new ReceiptView(*this, body);
    side_ = new SidePanel(*this, body);
    row->addWidget(receipt_, 1);
    row->addWidget(side_);
    frame_->setBody(body);

    frame_->setChips({{QString(), situation()}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    setFocusProxy(frame_);
    // A receipt, or an entry being typed, is unsaved work; the change of the last receipt holds the till
    // (not the update button) until the screen is left or has been quiet for a while.
    lastActivity_ = cash_.work().now();
    // The order matters: an open receipt or entry is reported as unsaved before the last receipt
    // is looked at. The quiet spell runs from lastActivity_, which each key and the end of a
    // receipt set again.
    cash_.work().add(this, [this]() -> std::optional<HeldWork::Held> {
        const EntryModel& entry = session_->entry();
        if (session_->holdsReceipt() || entry.mode() == Mode::quantity || !entry.code().empty())
            return HeldWork::Held{QStringLiteral("бона"), true};
        if (session_->lastReceipt() && cash_.work().now() - lastActivity_ < HeldWork::kQuietSpell)
            return HeldWork::Held{QStringLiteral("бона"), false};
        return std::nullopt;
    });
    // The first refresh needs the session and both panels, so it comes at the very end.
    _refresh();
}

SaleScreen::~SaleScreen() {
    // _refresh sets this flag from the session; without the reset, a screen destroyed with a
    // receipt open would leave the till marked as selling.
    cash_.saleInProgress = false;
}

QString SaleScreen::message() const {
    return frame_->status();
}

bool SaleScreen::messageIsError() const {
    return frame_->statusIsError();
}

bool SaleScreen::busy() const {
    return frame_->isBusy();
}

int SaleScreen::linesScrollPosition() const {
    return receipt_->scrollPosition();
}

bool SaleScreen::namesShownWhole() const {
    return receipt_->namesWhole();
}

void SaleScreen::resizeEvent(QResizeEvent* event) {
    // A 1024 pixel window keeps a narrower side panel, so the receipt has room for whole names.
    side_->setFixedWidth(width() >= 1200 ? 380 : 320);
    QWidget::resizeEvent(event);
}

// The second price applies when it is switched on and the item has one; otherwise the first price
// is shown even with the switch on. Without an item the text is empty.
QString SaleScreen::entryPrice() const {
    const auto& item = currentItem();
    if (!item) return {};
    return moneyText(price2Toggle() && hasSecondPrice(*item) ? item->price2 : item->price1);
}

// ---------------------------------------------------------------- keys

bool SaleScreen::_onKey(QKeyEvent* e) {
    // Recorded before the busy check, so even a key that is ignored restarts the quiet spell.
    lastActivity_ = cash_.work().now();
    if (busy()) return true;
    if (const auto key = entryKeyOf(e)) {
        const bool arrow = key->kind == EntryKey::Kind::up || key->kind == EntryKey::Kind::down;
        // Taken before press(), which may change the answer. While a receipt is unsettled an arrow
        // does not scroll the list to the selected line.
        const bool waiting = session_->unsettled();
        session_->press(*key);
        // Runs after press() so that selected() is already the new line.
        if (arrow && !waiting) receipt_->reveal(selected());
    } else if (e->key() == Qt::Key_Escape) {
        session_->escape();
    } else if (e->key() == Qt::Key_F2) {
        session_->search();
    } else if (session_->refuseOtherKey()) {
        // The receipt waits for the device: every other key is told so.
    } else if (const int page = pageDirection(e)) {
        receipt_->scrollPage(page);
    } else {
        // Unknown keys are handed back to the frame.
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- what the session asks

void SaleScreen::say(const std::string& text, bool error) {
    frame_->setStatus(q(text), error);
    if (error) alertSound();
}

void SaleScreen::showBusy(const std::optional<std::string>& text) {
    frame_->setBusy(text ? std::optional(q(*text)) : std::nullopt);
}

void SaleScreen::appended() {
    QPointer<SaleScreen> self(this);
    // Waits one turn of the event loop, because the scroll range grows after the layout has
    // processed the new line; scrolling now would stop one line short.
    QTimer::singleShot(0, this, [self] {
        if (self) self->receipt_->scrollToEnd();
    });
}

void SaleScreen::finished() {
    // The quiet spell that protects the displayed change starts when the receipt is finished, not
    // at the last key, since printing may take a while in between.
    lastActivity_ = cash_.work().now();
}

void SaleScreen::askCancel(const std::string& title, const std::string& question) {
    confirmDialog(this, q(title), q(question),
                  _answered([](SaleScreen& s, bool yes) { s.session_->cancelAnswered(yes); }));
}

void SaleScreen::leave() {
    // Delayed until the current key or session call has returned, as onClose_ may destroy the
    // screen and the session with it.
    if (onClose_) QTimer::singleShot(0, this, onClose_);
}

void SaleScreen::_search() {
    // The result goes to the session even when nothing was picked, so it always learns that the
    // search has ended.
    ItemSearchDialog::open(this, cash_.db(), false, _answered([](SaleScreen& s, std::optional<Item> item) {
                               s.session_->chosen(item);
                           }));
}

void SaleScreen::_pay() {
    // The total is handed over once, at opening, and the dialog works with that copy. An empty
    // answer means the cashier went back with Esc.
    PaymentDialog::open(this, total(),
                        _answered([](SaleScreen& s, std::optional<double> paid) { s.session_->paid(paid); }));
}

// ---------------------------------------------------------------- helpers

void SaleScreen::_focusBack() {
    frame_->setFocus(Qt::OtherFocusReason);
}

void SaleScreen::_refresh() {
    // The rest of the till reads this flag from cash_, so it is brought up to date together with
    // the panels.
    cash_.saleInProgress = session_->holdsReceipt();
    receipt_->sync();
    side_->sync();
}

} // namespace tavrik::screens
