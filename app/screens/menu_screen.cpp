/*
 * Shows the main menu and starts what lies behind each entry. A tile click and a key press both
 * come down to run(), which turns the entry's key into an action: a callback for exit and
 * settings, a dialog for reports and enquiries, or a new screen given to push_. _onKey() only
 * translates keyboard events into entry keys. While busy_ is set both ways in are blocked.
 */
#include "screens/menu_screen.h"

#include "cash.h"
#include "screens/doc_lists.h"
#include "screens/enquiry_screens.h"
#include "screens/messages_screen.h"
#include "screens/reports_dialog.h"
#include "screens/reversal_screen.h"
#include "screens/sale_screen.h"
#include "screens/service_sums_screen.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;

namespace {

struct Entry {
    const char* key;
    const char* label;
};

// The key is also the argument of run(), so each entry needs a branch there. The order sets the
// place: entry i goes to row i / 2, column i % 2, so "9" at index 11 is in row 5 on the right.
constexpr Entry kEntries[] = {
    {"1", "Продажба"},
    {"2", "Доставка"},
    {"3", "Заявки"},
    {"4", "Отчети"},
    {"5", "Ревизия"},
    {"6", "Справки"},
    {"7", "Служебни суми"},
    {"8", "Брак"},
    {"G", "Върнати количества"},
    {"J", "Останали количества"},
    {"S", "Сторно"},
    {"9", "Съобщения"},
    {"0", "Изход"},
    {"F9", "Настройки"},
};

// The grid of tiles: two columns, at most 980 wide, each tile 6.2 times as wide as high.
class MenuGrid : public QWidget {
public:
    explicit MenuGrid(QWidget* parent)
        : QWidget(parent) {
        grid_ = new QGridLayout(this);
        grid_->setHorizontalSpacing(18);
        grid_->setVerticalSpacing(12);
        grid_->setContentsMargins(0, 0, 0, 0);
    }
    void add(QWidget* tile, int i) {
        grid_->addWidget(tile, i / 2, i % 2);
        tiles_.push_back(tile);
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        // The height is worked out again from each new width: a grid 980 wide gives tiles 481 wide
        // and 77 high, one of 760 gives 371 and 59. It does not go below 48.
        const int tileWidth = (e->size().width() - grid_->horizontalSpacing()) / 2;
        for (QWidget* t : tiles_)
            t->setFixedHeight(std::max(48, static_cast<int>(tileWidth / 6.2)));
        QWidget::resizeEvent(e);
    }

private:
    QGridLayout* grid_;
    std::vector<QWidget*> tiles_;
};

} // namespace

MenuScreen::MenuScreen(Cash& cash, std::function<void()> onExit, std::function<void()> onSettings, Push push,
                       Close close, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onExit_(std::move(onExit))
    , onSettings_(std::move(onSettings))
    , push_(std::move(push))
    , close_(std::move(close)) {
    setObjectName(QStringLiteral("menuScreen"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), QStringLiteral("Меню"), this);
    root->addWidget(frame_);

    auto* body = new QWidget(frame_);
    auto* outer = new QVBoxLayout(body);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    auto* grid = new MenuGrid(body);
    grid->setMaximumWidth(980);
    int i = 0;
    for (const Entry& e : kEntries) {
        const QString key = QString::fromUtf8(e.key);
        grid->add(menuButton(
                      key, QString::fromUtf8(e.label), [this, key] { run(key); }, grid),
                  i++);
    }
    outer->addWidget(grid, 0, Qt::AlignHCenter);
    grid->setMinimumWidth(760);
    outer->addStretch(1);
    frame_->setBody(body);
    frame_->setChips({{"F5", "синхронизация"}, {"F9", "настройки"}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    // Focus given to the menu goes to the frame, where the key handler is set.
    setFocusProxy(frame_);
}

// Any text, even an empty one, makes the menu busy; only nullopt ends it.
void MenuScreen::setBusy(const std::optional<QString>& text) {
    busy_ = text.has_value();
    frame_->setBusy(text);
}

bool MenuScreen::_onKey(QKeyEvent* e) {
    // Keys are reported as handled while busy, so that they are not offered elsewhere.
    if (busy_) return true;
    QString key;
    if (const auto digit = digitOf(e))
        key = QString::number(*digit);
    else if (isLetter(e, 'G'))
        key = QStringLiteral("G");
    else if (isLetter(e, 'J'))
        key = QStringLiteral("J");
    else if (isLetter(e, 'S'))
        key = QStringLiteral("S");
    else if (e->key() == Qt::Key_F9)
        key = QStringLiteral("F9");
    else if (e->key() == Qt::Key_Escape)
        key = QStringLiteral("0");
    else
        return false;
    return run(key);
}

// Ends with false for a key that no branch knows. busy_ is tested here as well because tile clicks
// do not pass through _onKey().
bool MenuScreen::run(const QString& key) {
    if (busy_) return true;
    if (key == QLatin1String("0")) {
        onExit_();
        return true;
    }
    if (key == QLatin1String("F9")) {
        onSettings_();
        return true;
    }
    if (key == QLatin1String("1")) {
        QPointer<MenuScreen> self(this);
        auto* sale = new SaleScreen(cash_, {});
        QPointer<SaleScreen> screen(sale);
        // The handler is given to the sale screen itself, so it holds weak pointers and closes the
        // screen only while both the screen and the menu exist.
        sale->setOnClose([self, screen] {
            if (self && screen) self->close_(screen);
        });
        _go(sale);
        return true;
    }
    // These six entries differ only in the document kind. They share the day selection, which is
    // given today's date and the menu's own push_ and close_.
    static const std::pair<const char*, DocKind> docEntries[] = {
        {"2", DocKind::delivery}, {"3", DocKind::request},  {"5", DocKind::revision},
        {"8", DocKind::waste},    {"G", DocKind::returned}, {"J", DocKind::stay},
    };
    for (const auto& [docKey, kind] : docEntries) {
        if (key == QLatin1String(docKey)) {
            _go(new DaySelectScreen(cash_, kind, QString::fromStdString(cash_.today()),
                                    ScreenStack{push_, close_}));
            return true;
        }
    }
    if (key == QLatin1String("S")) return _open<ReversalScreen>();
    if (key == QLatin1String("7")) return _open<ServiceSumScreen>();
    if (key == QLatin1String("9")) return _open<MessagesScreen>();
    if (key == QLatin1String("4")) {
        reportsDialog(*this, cash_);
        return true;
    }
    if (key == QLatin1String("6")) {
        chooseDialog(this, QStringLiteral("Справки"),
                     {{QStringLiteral("1"), QStringLiteral("Продадени")},
                      {QStringLiteral("2"), QStringLiteral("Продажби за деня")}},
                     whileAlive(this, [](MenuScreen& m, std::optional<QString> choice) {
                         // The focus goes back to the frame first, so a screen opened next can
                         // take it over. An empty choice equals neither text, and then only the
                         // focus changes.
                         m.frame_->setFocus(Qt::OtherFocusReason);
                         if (choice == QLatin1String("1")) m._open<ItemsSoldScreen>();
                         if (choice == QLatin1String("2")) m._open<DailySalesScreen>();
                     }));
        return true;
    }
    return false;
}

// The callback handed over with the screen clears the menu's status line and gives the frame the
// focus, so that keys reach the menu again without a click.
void MenuScreen::_go(QWidget* screen) {
    push_(screen, ui::whileAlive(this, [](MenuScreen& m) {
              m.frame_->setStatus(QString());
              m.frame_->setFocus(Qt::OtherFocusReason);
          }));
}

} // namespace tavrik::screens
