/*
 * Builds the keyboard-driven lists between the menu and the stock document editor. A chosen day
 * leads to the run list for requests, to the deliveries list for deliveries and straight to the
 * editor for the other kinds. A list keeps its highlighted row in current_, moves it in its key
 * handler and then copies it to the table. Screens open and close through the ScreenStack
 * callbacks, and the callback passed to push brings the focus back. The run and deliveries lists
 * also reload there and whenever the sync listener fires, so both must remove that listener before
 * they are destroyed.
 */
#include "screens/doc_lists.h"

#include "cash.h"
#include "db/db.h"
#include "screens/doc_editor.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QDate>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString bg(const QString& isoDay) {
    return q(bgDate(isoDay.toStdString()));
}

// The frame with a table as its body, filling the screen.
CashScaffold* framed(QWidget* screen, Cash& cash, const QString& title, CashTable* table) {
    auto* root = new QVBoxLayout(screen);
    root->setContentsMargins(0, 0, 0, 0);
    auto* frame = new CashScaffold(cash.frame(), title, screen);
    root->addWidget(frame);
    auto* body = new QWidget(frame);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(24, 16, 24, 16);
    table->setParent(body);
    col->addWidget(table);
    frame->setBody(body);
    // The key handler sits on the frame, so focus given to the screen has to be passed on to it or
    // the list would not react to keys.
    screen->setFocusProxy(frame);
    return frame;
}

// Opens the document editor on top of a list; closed runs when the editor has been closed.
void openEditor(Cash& cash, const ScreenStack& stack, DocKind kind, const QString& day, std::int64_t run,
                std::optional<std::int64_t> id, std::function<void()> closed) {
    // The editor starts with an empty close callback because the real one needs the editor's own
    // pointer, which exists only after construction.
    auto* editor = new DocScreen(cash, kind, day, run, id, {});
    QPointer<DocScreen> screen(editor);
    // Copied out of the stack because the reference may belong to a list; the lambda then holds
    // its own copy and does not depend on that list.
    auto close = stack.close;
    editor->setOnClose([close, screen] {
        if (screen) close(screen);
    });
    stack.push(editor, std::move(closed));
}

// Closes a list once its key handler has returned.
void closeLater(QWidget* screen, const ScreenStack& stack) {
    QPointer<QWidget> self(screen);
    auto close = stack.close;
    // A zero timer fires on the next pass of the event loop, so the key handler that asked for the
    // close can still use its members. With the screen as context, the timer is dropped if the
    // screen is destroyed first.
    QTimer::singleShot(0, screen, [self, close] {
        if (self) close(self);
    });
}

// Selects the list's first current row: the table starts at its top and, once laid out, scrolls only as
// far as the row needs (so the request days above today stay in view).
void selectFirst(QWidget* screen, CashTable* table, int index) {
    table->setSelected(index);
    table->controller()->setValue(0);
    QPointer<CashTable> t(table);
    // The index is captured by value, so the deferred scroll goes to the row selected at opening.
    QTimer::singleShot(0, screen, [t, index] {
        if (t) t->reveal(index);
    });
}

QString qtyText(const Row& row) {
    // A null quantity gives an empty cell, which keeps it apart from a real zero.
    return isNull(field(row, "qty")) ? QString() : q(money(d(field(row, "qty"))));
}

bool sent(const Row& row) {
    // Any nonzero value counts as sent.
    return toInt(field(row, "sync_velm")) != 0;
}

} // namespace

QString weekdayName(const QString& isoDay) {
    static const char* names[7] = {"понеделник", "вторник", "сряда", "четвъртък",
                                   "петък",      "събота",  "неделя"};
    const QDate date = QDate::fromString(isoDay, Qt::ISODate);
    // Must come before the lookup: an invalid date has day number 0 and would index the array at
    // -1. Valid dates run from 1 (Monday) to 7 (Sunday), so Sunday reads names[6].
    if (!date.isValid()) return {};
    return QString::fromUtf8(names[date.dayOfWeek() - 1]);
}

// ---------------------------------------------------------------- day list

DaySelectScreen::DaySelectScreen(Cash& cash, DocKind kind, const QString& today, ScreenStack stack,
                                 QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , kind_(kind)
    , stack_(std::move(stack)) {
    setObjectName(QStringLiteral("daySelectScreen"));
    table_ = new CashTable({{QStringLiteral("Ден"), 220}, {QString(), std::nullopt}});
    frame_ = framed(this, cash_, q(std::string(title(kind_))) + QStringLiteral(" — ден"), table_);
    frame_->setChips({{QStringLiteral("↑↓"), QStringLiteral("ден")},
                      {QStringLiteral("Enter"), QStringLiteral("избери")},
                      {QStringLiteral("Esc"), QStringLiteral("назад")}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });

    // Offsets are days from today. Requests run from 6 days ahead to 31 back (38 rows), a revision
    // from today to 3 back (4 rows), other kinds from today to 31 back (32 rows).
    const int from = kind_ == DocKind::request ? 6 : 0;
    const int to = kind_ == DocKind::revision ? -3 : -31;
    const QDate base = QDate::fromString(today, Qt::ISODate);
    std::vector<QStringList> rows;
    // Counts down, so the latest day is at the top. days_ and rows grow together, which lets _open
    // use the row index to find the day.
    for (int offset = from; offset >= to; --offset) {
        const QString day = base.addDays(offset).toString(Qt::ISODate);
        days_.push_back(day);
        rows.push_back({bg(day), weekdayName(day) + (offset == 0 ? QStringLiteral("  · днес") : QString())});
    }
    // A day stands at row from - offset, so today is row 6 for requests, below the six later days,
    // and row 0 otherwise.
    current_ = from;
    table_->setRows(std::move(rows));
    selectFirst(this, table_, current_);
}

// Moves are clamped to the list's ends without wrapping round. False hands the key back to the
// frame.
bool DaySelectScreen::_onKey(QKeyEvent* e) {
    const int last = static_cast<int>(days_.size()) - 1;
    if (e->key() == Qt::Key_Down)
        current_ = std::min(current_ + 1, last);
    else if (e->key() == Qt::Key_Up)
        current_ = std::max(current_ - 1, 0);
    else if (const int page = pageDirection(e))
        current_ = std::clamp(current_ + page * table_->visibleRows(), 0, last);
    else if (isEnter(e))
        _open();
    else if (e->key() == Qt::Key_Escape)
        closeLater(this, stack_);
    else
        return false;
    // Also reached after Enter and Escape, so the screen must still exist here; this is why Escape
    // goes through closeLater.
    table_->setSelected(current_);
    return true;
}

void DaySelectScreen::_open() {
    const QString day = days_[static_cast<std::size_t>(current_)];
    // Day rows don't depend on stored documents, so coming back needs the focus but no reload.
    auto back = whileAlive(this, [](DaySelectScreen& s) { s.frame_->setFocus(Qt::OtherFocusReason); });
    if (kind_ == DocKind::request) {
        stack_.push(new CursSelectScreen(cash_, day, stack_), back);
    } else if (kind_ == DocKind::delivery) {
        stack_.push(new DeliveriesScreen(cash_, day, stack_), back);
    } else {
        // Run 0 and no id: these kinds have no delivery run, and the editor finds the day's
        // document by itself.
        openEditor(cash_, stack_, kind_, day, 0, std::nullopt, back);
    }
}

// ---------------------------------------------------------------- run list

CursSelectScreen::CursSelectScreen(Cash& cash, QString day, ScreenStack stack, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , day_(std::move(day))
    , stack_(std::move(stack)) {
    setObjectName(QStringLiteral("cursSelectScreen"));
    table_ = new CashTable({{QStringLiteral("Курс"), 90},
                            {QStringLiteral("Последна промяна"), 200},
                            {QStringLiteral("Променил"), std::nullopt},
                            {QStringLiteral("Кол."), 120, true},
                            {QStringLiteral("VELM"), 160, true}});
    frame_ = framed(this, cash_, QStringLiteral("Заявки за ") + bg(day_), table_);
    frame_->setChips({{QStringLiteral("↑↓"), QStringLiteral("курс")},
                      {QStringLiteral("Enter"), QStringLiteral("отвори")},
                      {QStringLiteral("Esc"), QStringLiteral("назад")}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    reload();
    // Comes after reload, which has set the table's selection that is read here.
    selectFirst(this, table_, table_->selected());
    // Registered last, when the frame and table that reload uses are in place. The lambda holds a
    // bare this, so the id is kept for the destructor.
    syncListener_ = cash_.sync().addListener([this] { reload(); });
}

CursSelectScreen::~CursSelectScreen() {
    // Without this a later sync change would call reload on a destroyed screen.
    cash_.sync().removeListener(syncListener_);
}

void CursSelectScreen::reload() {
    std::vector<QStringList> rows;
    // Starts with a bare row for each run, so runs without a request can be seen and opened too.
    // Records found below replace their run's row.
    for (int run = 1; run <= kRuns; ++run)
        rows.push_back({QString::number(run)});
    std::set<int> struck;
    try {
        for (const Row& r : cash_.db().requestsFor(day_.toStdString())) {
            const auto run = toInt(field(r, "curs"));
            // The run becomes a vector index, so values outside 1 to 20 must be dropped: run 20
            // fills row 19, while run 21 would write past the end.
            if (run < 1 || run > kRuns) continue;
            const int i = static_cast<int>(run) - 1;
            QString who = q(toTextOr(field(r, "full_name")));
            // A request that came from VELM may have no user name; the cell then names its source
            // instead.
            if (who.isEmpty() && toTextOr(field(r, "source")) == "velm") who = QStringLiteral("от VELM");
            rows[static_cast<std::size_t>(i)] = {
                QString::number(run), q(shortWhen(toText(field(r, "createdon")))), who, qtyText(r),
                sent(r) ? QStringLiteral("✓ изпратена") : QStringLiteral("✗ чака")};
            // A deleted request keeps its row but is struck through. The set holds row indexes, so
            // run 3 is entered as 2.
            if (toInt(field(r, "deleted")) != 0) struck.insert(i);
        }
        // Clears the error a previous failed reload may have left.
        frame_->setStatus(QString());
    } catch (const std::exception& e) {
        frame_->setStatus(
            QStringLiteral("Заявките не могат да бъдат прочетени: ") + QString::fromUtf8(e.what()), true);
    }
    // Runs after a failure too: the table then shows the run numbers and whatever was read before
    // the error.
    table_->setRows(std::move(rows));
    table_->setStruck(std::move(struck));
    // The table has 20 rows whatever was read, so current_ needs no clamping, unlike in the
    // deliveries list.
    table_->setSelected(current_);
}

bool CursSelectScreen::_onKey(QKeyEvent* e) {
    if (e->key() == Qt::Key_Down)
        current_ = std::min(current_ + 1, kRuns - 1);
    else if (e->key() == Qt::Key_Up)
        current_ = std::max(current_ - 1, 0);
    else if (const int page = pageDirection(e))
        current_ = std::clamp(current_ + page * table_->visibleRows(), 0, kRuns - 1);
    else if (isEnter(e) || isPlus(e))
        _open();
    else if (e->key() == Qt::Key_Escape)
        closeLater(this, stack_);
    else
        return false;
    table_->setSelected(current_);
    return true;
}

void CursSelectScreen::_open() {
    // Rows count from 0 and runs from 1, so row 0 opens run 1. No id is passed; the day and the
    // run identify the request.
    openEditor(cash_, stack_, DocKind::request, day_, current_ + 1, std::nullopt,
               whileAlive(this, [](CursSelectScreen& s) {
                   s.reload();
                   s.frame_->setFocus(Qt::OtherFocusReason);
               }));
}

// ---------------------------------------------------------------- deliveries list

DeliveriesScreen::DeliveriesScreen(Cash& cash, QString day, ScreenStack stack, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , day_(std::move(day))
    , stack_(std::move(stack)) {
    setObjectName(QStringLiteral("deliveriesScreen"));
    table_ = new CashTable({{QStringLiteral("Номер"), 200},
                            {QStringLiteral("Доставчик"), std::nullopt},
                            {QStringLiteral("Последна промяна"), 190},
                            {QStringLiteral("Променил"), 220},
                            {QStringLiteral("Кол."), 100, true},
                            {QStringLiteral("VELM"), 130, true}});
    frame_ = framed(this, cash_, QStringLiteral("Доставки за ") + bg(day_), table_);
    frame_->setChips({{QStringLiteral("N"), QStringLiteral("нова доставка")},
                      {QStringLiteral("Enter"), QStringLiteral("отвори")},
                      {QStringLiteral("Esc"), QStringLiteral("назад")}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    reload();
    selectFirst(this, table_, table_->selected());
    syncListener_ = cash_.sync().addListener([this] { reload(); });
}

DeliveriesScreen::~DeliveriesScreen() {
    cash_.sync().removeListener(syncListener_);
}

void DeliveriesScreen::reload() {
    // Rows and ids are collected in locals first, so a read that fails halfway leaves the old list
    // on screen with ids_ still matching it.
    std::vector<QStringList> rows;
    std::vector<std::int64_t> ids;
    try {
        for (const Row& r : cash_.db().docsFor(day_.toStdString())) {
            ids.push_back(toInt(field(r, "id")));
            rows.push_back({q(toTextOr(field(r, "num"))), q(toTextOr(field(r, "vendor_nm"))),
                            q(shortWhen(toText(field(r, "createdon")))), q(toTextOr(field(r, "full_name"))),
                            qtyText(r), sent(r) ? QStringLiteral("✓") : QStringLiteral("✗ чака")});
        }
        frame_->setStatus(QString());
    } catch (const std::exception& e) {
        frame_->setStatus(
            QStringLiteral("Доставките не могат да бъдат прочетени: ") + QString::fromUtf8(e.what()), true);
        return;
    }
    ids_ = std::move(ids);
    // The list may have shrunk since the last load: with current_ at 4 and three deliveries left,
    // it becomes 2.
    current_ = ids_.empty() ? 0 : std::clamp(current_, 0, static_cast<int>(ids_.size()) - 1);
    table_->setRows(std::move(rows));
    // An empty list has no row to highlight, so -1 clears the selection while current_ stays at 0.
    table_->setSelected(ids_.empty() ? -1 : current_);
}

bool DeliveriesScreen::_onKey(QKeyEvent* e) {
    // Is -1 for an empty list, hence the extra max with 0 in the Down and page branches: Down
    // gives min(1, -1) = -1, lifted back to 0. Enter on an empty list matches no branch and goes
    // back to the frame, but N still starts a new delivery.
    const int last = static_cast<int>(ids_.size()) - 1;
    if (e->key() == Qt::Key_Down)
        current_ = std::max(0, std::min(current_ + 1, last));
    else if (e->key() == Qt::Key_Up)
        current_ = std::max(current_ - 1, 0);
    else if (const int page = pageDirection(e))
        current_ = std::clamp(current_ + page * table_->visibleRows(), 0, std::max(0, last));
    else if (isEnter(e) && !ids_.empty())
        _open(ids_[static_cast<std::size_t>(current_)]);
    else if (isLetter(e, 'N'))
        _open(std::nullopt);
    else if (e->key() == Qt::Key_Escape)
        closeLater(this, stack_);
    else
        return false;
    table_->setSelected(ids_.empty() ? -1 : current_);
    return true;
}

void DeliveriesScreen::_open(std::optional<std::int64_t> id) {
    // Without an id the editor starts a new delivery. The run is 0 because runs belong to
    // requests. On return the reload comes first, so a delivery just saved is listed when the
    // focus is back.
    openEditor(cash_, stack_, DocKind::delivery, day_, 0, id, whileAlive(this, [](DeliveriesScreen& s) {
                   s.reload();
                   s.frame_->setFocus(Qt::OtherFocusReason);
               }));
}

} // namespace tavrik::screens
