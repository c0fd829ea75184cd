/*
 * Finds one item by typing and hands it, or nothing, to a callback. Each change of the field runs
 * _search(), which replaces results_ and resets selected_; the list widget keeps no copy of the
 * rows but reads both through the dialog while it paints, so a change to either needs a repaint.
 * Keys reach _onKey() through an event filter on the field, clicks reach _choose() through the
 * list's callback. Each way out in this code sets or clears answer_ before dismiss(), because the
 * closed handler from open() passes it on.
 */
#include "screens/item_search_dialog.h"

#include "db/db.h"
#include "ui/background.h"
#include "ui/icons.h"
#include "ui/keys.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tavrik::screens {

namespace {

constexpr int kRowHeight = 38;
constexpr int kNumWidth = 56;
constexpr int kPad = 12;

// The result rows, painted in one go: a search replaces the list on every typed character, so no
// widget is made per row.
class ResultList : public QWidget {
public:
    ResultList(const ItemSearchDialog* dialog, std::function<void(int)> onClick, QWidget* parent)
        : QWidget(parent)
        , dialog_(dialog)
        , onClick_(std::move(onClick)) {
        setObjectName(QStringLiteral("searchResults"));
        setCursor(Qt::PointingHandCursor);
    }

    // Rows changed: the height follows their number; empty tells what the empty list shows.
    void setRows(int rows, const QString& empty) {
        empty_ = empty;
        // At least one row high, so that an empty list keeps some height. The scroll area may
        // stretch the widget beyond this minimum, and the space below the rows then belongs to
        // none of them.
        setMinimumHeight(std::max(1, rows) * kRowHeight);
        update();
    }

    // Turns a y position into a row index, or -1 outside the rows. With 38-pixel rows y = 80 gives
    // row 2. Integer division rounds towards zero, so y = -5 would give row 0 without the test for
    // negative values.
    int rowAt(int y) const {
        const int n = static_cast<int>(dialog_->results().size());
        const int row = y / kRowHeight;
        return y >= 0 && row < n ? row : -1;
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        const std::vector<Item>& items = dialog_->results();
        if (items.empty()) {
            if (empty_.isEmpty()) return;
            p.setPen(ui::colors::grey);
            p.setFont(ui::cashFont(13));
            p.drawText(rect().adjusted(kPad, 24, -kPad, 0),
                       Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, empty_);
            return;
        }
        p.setRenderHint(QPainter::Antialiasing);
        const QFont normal = ui::cashFont(13);
        QFont bold = normal;
        bold.setBold(true);
        const QFontMetrics normalMetrics(normal);
        // Only rows touching the exposed area are painted: an area from y = 100 to 299 gives rows
        // 2 to 7. The upper bound is also held to the last item, since the widget can be taller
        // than its rows.
        const int first = std::max(0, e->rect().top() / kRowHeight);
        const int last = std::min<int>(static_cast<int>(items.size()) - 1, e->rect().bottom() / kRowHeight);
        for (int i = first; i <= last; ++i) {
            const Item& it = items[static_cast<std::size_t>(i)];
            const QRect row(0, i * kRowHeight, width(), kRowHeight);
            if (i == dialog_->selected()) {
                p.setPen(Qt::NoPen);
                p.setBrush(ui::colors::selectedRow);
                p.drawRoundedRect(QRectF(row).adjusted(2, 1, -2, -1), 6, 6);
            } else if (i % 2 == 1) {
                p.fillRect(row, ui::colors::oddRow);
            }
            p.setPen(ui::colors::tileText);
            p.setFont(bold);
            p.drawText(QRect(kPad, row.top(), kNumWidth, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       QString::number(it.num));
            p.setFont(normal);
            const QString price = QString::fromStdString(money(it.price1)) + QStringLiteral(" €");
            // The price is measured first and the name gets the rest. In a 600-pixel list a
            // 50-pixel price starts at 538, and the name has 454 pixels from 68 on, which leaves a
            // gap of 16.
            const int priceWidth = normalMetrics.horizontalAdvance(price);
            const QRect priceRect(width() - kPad - priceWidth, row.top(), priceWidth, kRowHeight);
            p.drawText(priceRect, Qt::AlignRight | Qt::AlignVCenter, price);
            const QRect nameRect(kPad + kNumWidth, row.top(), priceRect.left() - 16 - kPad - kNumWidth,
                                 kRowHeight);
            p.drawText(
                nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                normalMetrics.elidedText(QString::fromStdString(it.nm), Qt::ElideRight, nameRect.width()));
        }
    }

    void mousePressEvent(QMouseEvent* e) override {
        pressed_ = e->button() == Qt::LeftButton ? rowAt(e->position().toPoint().y()) : -1;
        e->accept();
    }

    void mouseReleaseEvent(QMouseEvent* e) override {
        const int row = rowAt(e->position().toPoint().y());
        // A click counts only when press and release hit the same row, so dragging off a row
        // cancels it. rowAt() looks at y alone; the rect() test rules out a release to the left or
        // right of the list.
        const bool click = e->button() == Qt::LeftButton && row >= 0 && row == pressed_ &&
                           rect().contains(e->position().toPoint());
        pressed_ = -1;
        e->accept();
        // Comes last because the callback leads to _choose(), which dismisses the dialog this list
        // belongs to.
        if (click) onClick_(row);
    }

private:
    const ItemSearchDialog* dialog_;
    std::function<void(int)> onClick_;
    QString empty_;
    int pressed_ = -1;
};

} // namespace

ItemSearchDialog* ItemSearchDialog::open(QWidget* parent, Db& db, bool deliveryOnly,
                                         std::function<void(std::optional<Item>)> done) {
    auto* d = new ItemSearchDialog(parent, db, deliveryOnly);
    connect(d, &CashDialog::closed, d, [d, done = std::move(done)] {
        if (done) done(d->answer_);
    });
    d->show();
    d->field_->setFocus(Qt::OtherFocusReason);
    d->_warmUp();
    return d;
}

ItemSearchDialog::ItemSearchDialog(QWidget* parent, Db& db, bool deliveryOnly)
    : CashDialog(parent, QStringLiteral("Търсене на артикул"))
    , db_(db)
    , deliveryOnly_(deliveryOnly) {
    setObjectName(QStringLiteral("itemSearchDialog"));
    card_->setFixedSize(620, 460);

    field_ = new QLineEdit(card_);
    field_->setObjectName(QStringLiteral("searchField"));
    field_->setFont(ui::cashFont(15));
    field_->setPlaceholderText(QStringLiteral("Част от името или номер…"));
    field_->setClearButtonEnabled(false);
    field_->setFixedHeight(46);
    auto* icon = new QLabel(field_);
    icon->setPixmap(ui::searchIcon(24, ui::colors::brown));
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setGeometry(10, 11, 24, 24);
    field_->setTextMargins(30, 0, 0, 0);
    field_->installEventFilter(this);
    body()->addWidget(field_);

    auto* frame = new QFrame(card_);
    frame->setObjectName(QStringLiteral("searchList"));
    frame->setStyleSheet(
        QStringLiteral("#searchList { background: white; border: 1px solid #eee3d6; border-radius: 10px; }"));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(1, 4, 1, 4);
    scroll_ = new QScrollArea(frame);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // A click in the list must not take the focus from the field, or the next typed character
    // would not reach the search.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: white; }"));
    list_ = new ResultList(
        this, [this](int row) { _choose(row); }, scroll_);
    scroll_->setWidget(list_);
    frameLayout->addWidget(scroll_);
    body()->addWidget(frame, 1);

    auto* hint = new QLabel(card_);
    hint->setObjectName(QStringLiteral("dialogHint"));
    hint->setFont(ui::cashFont(12));
    hint->setTextFormat(Qt::RichText);
    // arg() fills the lowest numbered marker, so this call sets the colour and leaves %2 for the
    // key names put in below.
    const QString key = QStringLiteral("<b style=\"color: %1\">%2</b>").arg(ui::css(ui::colors::orange));
    hint->setText(
        QStringLiteral("<span style=\"color: %1; white-space: pre\">%2 избор   %3 взима   %4 назад</span>")
            .arg(ui::css(ui::colors::grey), key.arg(QStringLiteral("↑↓")), key.arg(QStringLiteral("Enter")),
                 key.arg(QStringLiteral("Esc"))));
    buttons()->addWidget(hint);

    connect(field_, &QLineEdit::textChanged, this, &ItemSearchDialog::_search);
    setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
}

// Runs on the calling thread for each text change. A blank query and a failed search both clear
// results_, so Enter cannot take an item left from an earlier text.
void ItemSearchDialog::_search(const QString& text) {
    const QString q = text.trimmed();
    QString empty;
    if (q.isEmpty()) {
        results_.clear();
    } else {
        try {
            results_ = db_.searchItems(q.toStdString(), deliveryOnly_);
            empty = QStringLiteral("Няма намерени артикули");
        } catch (const std::exception& e) {
            results_.clear();
            empty = QStringLiteral("Търсенето не успя: ") + QString::fromUtf8(e.what());
        }
    }
    // Back to the first row, since the old index may lie beyond the new results. This and results_
    // must be set before setRows() schedules the repaint.
    selected_ = 0;
    static_cast<ResultList*>(list_)->setRows(static_cast<int>(results_.size()), empty);
    scroll_->verticalScrollBar()->setValue(0);
}

// Expects an index already clamped by the caller. Half a row of margin around the row's middle
// brings the whole row into view: index 5 asks for y = 209 with 19 on either side.
void ItemSearchDialog::_select(int index) {
    selected_ = index;
    list_->update();
    scroll_->ensureVisible(0, index * kRowHeight + kRowHeight / 2, 0, kRowHeight / 2);
}

// Returns true for a key it used up, false to leave it to the text field. With no results last is
// 0, so the arrows and page keys keep selected_ at 0, and Enter does nothing.
bool ItemSearchDialog::_onKey(QKeyEvent* e) {
    const int last = std::max(0, static_cast<int>(results_.size()) - 1);
    if (e->key() == Qt::Key_Down) {
        _select(std::min(selected_ + 1, last));
    } else if (e->key() == Qt::Key_Up) {
        _select(std::max(selected_ - 1, 0));
    } else if (const int page = ui::pageDirection(e)) {
        // A page is the number of whole rows in view, 10 for a viewport of 380 pixels, and at
        // least one so that the key still moves the selection.
        const int rows = std::max(1, scroll_->viewport()->height() / kRowHeight);
        _select(std::clamp(selected_ + page * rows, 0, last));
    } else if (ui::isEnter(e)) {
        if (!results_.empty()) _choose(selected_);
    } else if (e->key() == Qt::Key_Escape) {
        answer_.reset();
        dismiss();
    } else {
        return false;
    }
    return true;
}

void ItemSearchDialog::_choose(int index) {
    if (index < 0 || index >= static_cast<int>(results_.size())) return;
    answer_ = results_[static_cast<std::size_t>(index)];
    dismiss();
}

bool ItemSearchDialog::eventFilter(QObject* watched, QEvent* event) {
    // The field would take the arrows, Enter and Esc for itself: the dialog's keys come first.
    if (watched == field_ && event->type() == QEvent::KeyPress && _onKey(static_cast<QKeyEvent*>(event)))
        return true;
    return CashDialog::eventFilter(watched, event);
}

void ItemSearchDialog::_warmUp() {
    // The first search after a catalogue change builds the store's search copy (a quarter of a second
    // on 100,000 items). Doing it while the cashier starts typing keeps the first keystroke quick; the
    // store serialises it with the dialog's own searches. The work runs on the background pool, which
    // the application state waits for before the store goes, so closing the dialog never waits for it.
    ui::backgroundPool().start([db = &db_] {
        // The task holds the store's address and not the dialog, which may be gone when it runs.
        // An exception must not leave a pool task, as nothing there would catch it.
        try {
            db->prepareSearch();
        } catch (const std::exception&) {
            // The dialog's own search reports a store that fails.
        }
    });
}

void ItemSearchDialog::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!card_->geometry().contains(event->position().toPoint())) {
        answer_.reset();
        dismiss();
    }
}

} // namespace tavrik::screens
