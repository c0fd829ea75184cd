/*
 * Shows dialogs as a layer inside the window instead of as windows of their own: the layer covers
 * the whole window, dims the screen below, holds the card and keeps the keys. The ready-made
 * dialogs at the end share one pattern: a button or key stores the answer and calls dismiss, which
 * hides the layer, gives the focus back and emits closed, and only that signal runs the caller's
 * callback. Nothing blocks, so the functions return at once with a dialog that deletes itself
 * after it is dismissed; the pointer must not be kept beyond that.
 */
#include "ui/dialogs.h"

#include "ui/error_text.h"
#include "ui/keys.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QBackingStore>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrik::ui {

namespace {

const QColor kDim{0, 0, 0, 120}; // the layer over the screen underneath

// The card's shadow: what a drop-shadow effect (blur 30, 6 px down, black at 90 of 255) draws around
// the rounded card. As an effect on the card it would render and blur the whole card again whenever
// anything on it repaints (every digit of an amount); instead it is drawn once per process around a
// card of a fixed size, whose edges are uniform in their middle, and stretched from there to any card.
constexpr int kCardRadius = 14;
// In numbers: the shadow reaches 30 + 6 + 4 = 40 beyond the card, a corner piece is 40 + 14 + 30 +
// 6 = 90 wide, and the card drawn is 2 * 50 + 40 = 140. The whole picture is then 220 wide, two
// corners of 90 with a uniform strip of 40 between them to stretch.
constexpr int kShadowBlur = 30;
constexpr int kShadowDrop = 6;
constexpr int kShadowReach = kShadowBlur + kShadowDrop + 4;                           // beyond the card
constexpr int kShadowCorner = kShadowReach + kCardRadius + kShadowBlur + kShadowDrop; // from the edge
constexpr int kShadowCard = 2 * (kShadowCorner - kShadowReach) + 40; // the card it is drawn around

// Holds one picture, for the last ratio asked for. Another ratio, as on a screen with different
// scaling, draws it anew into the same pixmap, so the returned reference shows the new picture
// from then on.
const QPixmap& shadowPicture(qreal ratio) {
    static QPixmap& picture = *new QPixmap; // kept until the process ends, past the application object
    if (!picture.isNull() && picture.devicePixelRatio() == ratio) return picture;
    const int side = kShadowCard + 2 * kShadowReach;
    QGraphicsScene scene(0, 0, side, side);
    QPainterPath card;
    card.addRoundedRect(QRectF(kShadowReach, kShadowReach, kShadowCard, kShadowCard), kCardRadius,
                        kCardRadius);
    auto* item = scene.addPath(card, Qt::NoPen, Qt::white);
    auto* shadow = new QGraphicsDropShadowEffect;
    shadow->setBlurRadius(kShadowBlur);
    shadow->setOffset(0, kShadowDrop);
    shadow->setColor(QColor(0, 0, 0, 90));
    item->setGraphicsEffect(shadow);
    QImage image(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before the scene is drawn over it.
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        scene.render(&p, QRectF(0, 0, image.width(), image.height()), QRectF(0, 0, side, side));
    }
    picture = QPixmap::fromImage(image);
    picture.setDevicePixelRatio(ratio);
    return picture;
}

// Draws the shadow around `card`: the picture's corners as they are, its edges stretched along the
// card; its middle is under the card.
void paintShadow(QPainter& p, const QRect& card, qreal ratio) {
    const QPixmap& picture = shadowPicture(ratio);
    const int side = kShadowCard + 2 * kShadowReach;
    const QRect target = card.adjusted(-kShadowReach, -kShadowReach, kShadowReach, kShadowReach);
    // A card smaller than the picture's corners takes them cut in half.
    const int cx = std::min(kShadowCorner, target.width() / 2);
    // For a card of 460 by 200 the target is 540 by 280: the corners stay 90 by 90, the top and
    // bottom strips stretch from 40 to 360 and the side strips from 40 to 100. For a target 100
    // wide the corners shrink to 50 and the strip between them is empty.
    const int cy = std::min(kShadowCorner, target.height() / 2);
    const int xs[] = {0, cx, side - cx, side};
    const int ys[] = {0, cy, side - cy, side};
    // The far edge is computed as left plus width, because QRect::right() lies one pixel short of
    // it and would leave the pieces one pixel off.
    const int xt[] = {target.left(), target.left() + cx, target.left() + target.width() - cx,
                      target.left() + target.width()};
    const int yt[] = {target.top(), target.top() + cy, target.top() + target.height() - cy,
                      target.top() + target.height()};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            if (row == 1 && col == 1) continue;
            const QRectF to(xt[col], yt[row], xt[col + 1] - xt[col], yt[row + 1] - yt[row]);
            // The source rectangle counts the pixmap's real pixels, while the target is in logical
            // ones, hence the ratio on this side only.
            const QRectF from(xs[col] * ratio, ys[row] * ratio, (xs[col + 1] - xs[col]) * ratio,
                              (ys[row + 1] - ys[row]) * ratio);
            if (!to.isEmpty()) p.drawPixmap(to, picture, from);
        }
}

} // namespace

void alertSound() {
    QApplication::beep();
}

// The parent must not be null: the dialog becomes a child of the parent's window, whichever widget
// inside it was passed, and takes that window's full area. The event filter keeps it that size
// when the window is resized.
CashDialog::CashDialog(QWidget* parent, const QString& title, bool error)
    : QWidget(parent->window())
    , title_(title) {
    setObjectName(QStringLiteral("cashDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    // Noted before the dialog or a field in it takes the focus, so that dismiss can give it back.
    previousFocus_ = QApplication::focusWidget();
    parentWidget()->installEventFilter(this);
    setGeometry(parentWidget()->rect());

    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("dialogCard"));
    card_->setStyleSheet(
        QStringLiteral("#dialogCard { background: white; border-radius: %1px; }").arg(kCardRadius));
    card_->setMinimumWidth(460);
    card_->setMaximumWidth(760);
    outer->addWidget(card_, 0, Qt::AlignCenter);

    auto* col = new QVBoxLayout(card_);
    col->setContentsMargins(28, 24, 28, 20);
    col->setSpacing(14);
    auto* heading = new QLabel(title, card_);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setFont(cashFont(17, true));
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(css(error ? colors::red : colors::brown)));
    heading->setWordWrap(true);
    col->addWidget(heading);
    body_ = new QVBoxLayout;
    body_->setSpacing(10);
    col->addLayout(body_);
    buttons_ = new QHBoxLayout;
    buttons_->addStretch(1);
    buttons_->setSpacing(10);
    col->addLayout(buttons_);
}

// Buttons line up at the right edge in the order they are added. onClick is called without a
// check, so it must hold a function.
void CashDialog::addButton(const QString& text, std::function<void()> onClick, bool primary) {
    auto* b = new QPushButton(text, card_);
    // A click must not move the focus to the button, or the typed keys would leave the dialog's
    // field.
    b->setFocusPolicy(Qt::NoFocus);
    b->setFont(cashFont(12, primary));
    if (primary) b->setProperty("primary", true);
    connect(b, &QPushButton::clicked, this, [fn = std::move(onClick)] { fn(); });
    buttons_->addWidget(b);
}

// The picture of the screen has to be taken before the layer becomes visible, or the layer itself
// would be in it. Hiding releases the picture, and the next show takes a fresh one.
void CashDialog::setVisible(bool visible) {
    if (visible && !isVisible())
        _takeBackdrop();
    else if (!visible)
        _dropBackdrop();
    QWidget::setVisible(visible);
}

// Copies the window's pixels and dims them once, so that a repaint of the dialog need not repaint
// the screen below. Whenever a condition fails it just returns, and paintEvent dims the live
// screen with a translucent fill instead.
void CashDialog::_takeBackdrop() {
    QWidget* w = window();
    if (w == this || !w->isVisible()) return;
    // Repaints the window still owes go first, so that the picture is the screen as it stands.
    QCoreApplication::sendPostedEvents(w, QEvent::UpdateRequest);
    QBackingStore* store = w->backingStore();
    QPaintDevice* device = store != nullptr ? store->paintDevice() : nullptr;
    // The pixels can be read directly only where the window is painted into a QImage; the cast
    // below relies on this test.
    if (device == nullptr || device->devType() != QInternal::Image) return;
    const QImage& pixels = *static_cast<QImage*>(device);
    const qreal ratio = w->devicePixelRatioF();
    // The store must match the window in real pixels: 1024 by 768 at a ratio of 1.5 means 1536 by
    // 1152. Another size would show the screen shifted or cut.
    if (pixels.isNull() || pixels.size() != (QSizeF(w->size()) * ratio).toSize()) return;
    // A deep copy, since the window goes on painting into its own buffer.
    backdrop_ = pixels.copy();
    backdrop_.setDevicePixelRatio(ratio);
    {
        QPainter p(&backdrop_);
        p.fillRect(QRect(QPoint(), w->size()), kDim);
    }
    // Tells Qt not to paint what lies under the dialog. This holds only as long as paintEvent
    // covers every pixel, so the attribute is set and cleared together with the picture.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void CashDialog::_dropBackdrop() {
    if (backdrop_.isNull()) return;
    backdrop_ = QImage();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CashDialog::resizeEvent(QResizeEvent* event) {
    // The window changed its size under the dialog: its screen is laid out anew and shown as it changes.
    if (!backdrop_.isNull() && backdrop_.deviceIndependentSize().toSize() != event->size()) {
        _dropBackdrop();
        update();
    }
    QWidget::resizeEvent(event);
}

// Raises the layer above its sibling widgets. It takes the focus itself only if no child of the
// dialog was given it before.
void CashDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    raise();
    if (!focusWidget() || focusWidget() == this) setFocus(Qt::OtherFocusReason);
}

// Finds the dialogs among the window's direct children, where the constructor puts them. A
// dismissed one lives on until the event loop deletes it, so closed ones are left out.
std::vector<CashDialog*> CashDialog::openDialogs(QWidget* w) {
    std::vector<CashDialog*> out;
    if (w == nullptr) return out;
    for (CashDialog* d : w->window()->findChildren<CashDialog*>(QString(), Qt::FindDirectChildrenOnly))
        if (!d->closed_) out.push_back(d);
    return out;
}

// The one way out for buttons and keys. The flag is set first, so a second key press, or a call
// from a slot of closed, does nothing and the callback runs once.
void CashDialog::dismiss() {
    if (closed_) return;
    closed_ = true;
    hide();
    // The focus goes back before the signal, so a dialog opened by the callback notes the right
    // widget as its own previous focus.
    if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
    emit closed();
    // Deleted later and not here, because this usually runs inside a click or key handler of the
    // dialog itself.
    deleteLater();
}

bool CashDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

// Paints only the layer: the dimmed picture or fill, then the shadow. The card is a child and
// paints itself afterwards, over the shadow's inner part.
void CashDialog::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const qreal ratio = backdrop_.devicePixelRatio();
    if (!backdrop_.isNull()) {
        const QRect r = event->rect();
        // The picture is stored in real pixels, so the area to repaint is scaled: at a ratio of
        // 1.5, x = 100 is read from 150.
        p.drawImage(QRectF(r), backdrop_,
                    QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio));
    } else {
        p.fillRect(rect(), kDim);
    }
    // Only a repaint that reaches beyond the card's rounded corners shows any of its shadow.
    const QRect card = card_->geometry();
    if (card.adjusted(kCardRadius, kCardRadius, -kCardRadius, -kCardRadius).contains(event->rect())) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    paintShadow(p, card, devicePixelRatioF());
}

// Tab must not carry the focus to the screen underneath. QWidget passes the request from a child
// up to its parent, so this holds for a field in the dialog too.
bool CashDialog::focusNextPrevChild(bool) {
    return false;
}

void CashDialog::keyPressEvent(QKeyEvent* event) {
    // Every key stays with the dialog: the screen underneath never sees it.
    if (keyHandler_ && isKeyDown(event)) keyHandler_(event);
    event->accept();
}

namespace {
QLabel* textLabel(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setFont(cashFont(13));
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::tileText)));
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}
} // namespace

CashDialog* confirmDialog(QWidget* parent, const QString& title, const QString& text,
                          std::function<void(bool)> done, const QString& yes, const QString& no) {
    auto* d = new CashDialog(parent, title);
    d->body()->addWidget(textLabel(d, text));
    // Starts as no, so a dialog dismissed by other code, without a button or key, counts as
    // declined. The finishing lambda and the slot of closed share the value.
    auto answer = std::make_shared<bool>(false);
    // The answer must be written before dismiss, which emits closed and so runs the callback
    // before it returns.
    auto finish = [d, answer](bool v) {
        *answer = v;
        d->dismiss();
    };
    d->addButton(QStringLiteral("Esc: ") + no, [finish] { finish(false); });
    d->addButton(
        QStringLiteral("Enter: ") + yes, [finish] { finish(true); }, true);
    d->setKeyHandler([finish](QKeyEvent* e) {
        if (isEnter(e))
            finish(true);
        else if (e->key() == Qt::Key_Escape)
            finish(false);
        else
            return false;
        return true;
    });
    QObject::connect(d, &CashDialog::closed, d, [answer, done = std::move(done)] {
        if (done) done(*answer);
    });
    d->show();
    return d;
}

// Enter and Esc both close it, and done runs in either case. For an error the heading is red, the
// text goes through errorText and a beep sounds.
CashDialog* infoDialog(QWidget* parent, const QString& title, const QString& text, std::function<void()> done,
                       bool error) {
    auto* d = new CashDialog(parent, title, error);
    auto* scroll = new QScrollArea(d);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(textLabel(scroll, error ? errorText(text) : text));
    scroll->setMaximumHeight(420);
    // A short text keeps the card small and a long one scrolls: a text 100 high gives 104, one 600
    // high gives 420.
    scroll->setMinimumHeight(std::min(420, scroll->widget()->sizeHint().height() + 4));
    d->body()->addWidget(scroll);
    d->addButton(
        QStringLiteral("Enter: Добре"), [d] { d->dismiss(); }, true);
    d->setKeyHandler([d](QKeyEvent* e) {
        if (!isEnter(e) && e->key() != Qt::Key_Escape) return false;
        d->dismiss();
        return true;
    });
    QObject::connect(d, &CashDialog::closed, d, [done = std::move(done)] {
        if (done) done();
    });
    if (error) alertSound();
    d->show();
    return d;
}

// Gives the key of the chosen option, or none after Esc or the back button. None is also what done
// gets when other code dismisses the dialog.
CashDialog* chooseDialog(QWidget* parent, const QString& title,
                         const std::vector<std::pair<QString, QString>>& options,
                         std::function<void(std::optional<QString>)> done) {
    auto* d = new CashDialog(parent, title);
    auto answer = std::make_shared<std::optional<QString>>();
    auto finish = [d, answer](std::optional<QString> v) {
        *answer = std::move(v);
        d->dismiss();
    };
    auto* column = new QWidget(d);
    column->setFixedWidth(520);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    for (const auto& [key, label] : options)
        col->addWidget(menuButton(
            key, label, [finish, key = key] { finish(key); }, column));
    d->body()->addWidget(column, 0, Qt::AlignHCenter);
    d->addButton(QStringLiteral("Esc: Назад"), [finish] { finish(std::nullopt); });
    // The options are copied into the handler, as the caller's list may be gone when a key
    // arrives.
    d->setKeyHandler([finish, options](QKeyEvent* e) {
        if (e->key() == Qt::Key_Escape) {
            finish(std::nullopt);
            return true;
        }
        if (const auto digit = digitOf(e)) {
            // The digit is compared as text with the option keys: pressing 3 picks the option with
            // the key "3", the first one if there are several. A digit without an option leaves
            // the dialog open, and this handler never picks an option whose key is not a digit.
            const QString k = QString::number(*digit);
            for (const auto& [key, label] : options)
                if (key == k) {
                    finish(key);
                    return true;
                }
        }
        return false;
    });
    QObject::connect(d, &CashDialog::closed, d, [answer, done = std::move(done)] {
        if (done) done(*answer);
    });
    d->show();
    return d;
}

// Hands over the typed text as it stands, without checking it. Confirming an empty field gives an
// empty string, which differs from none, the result of cancelling.
CashDialog* passwordDialog(QWidget* parent, const QString& title, const QString& confirm,
                           std::function<void(std::optional<QString>)> done) {
    auto* d = new CashDialog(parent, title);
    auto* field = new QLineEdit(d);
    field->setObjectName(QStringLiteral("passwordField"));
    field->setEchoMode(QLineEdit::Password);
    field->setFont(cashFont(14));
    d->body()->addWidget(field);
    auto answer = std::make_shared<std::optional<QString>>();
    auto finish = [d, answer](std::optional<QString> v) {
        *answer = std::move(v);
        d->dismiss();
    };
    d->addButton(QStringLiteral("Отказ"), [finish] { finish(std::nullopt); });
    d->addButton(
        confirm, [finish, field] { finish(field->text()); }, true);
    // Enter is taken from the field's own signal; the key handler below deals with Esc alone, so
    // one press is not answered twice.
    QObject::connect(field, &QLineEdit::returnPressed, d, [finish, field] { finish(field->text()); });
    // Esc in the field cancels too.
    d->setKeyHandler([finish](QKeyEvent* e) {
        if (e->key() != Qt::Key_Escape) return false;
        finish(std::nullopt);
        return true;
    });
    QObject::connect(d, &CashDialog::closed, d, [answer, done = std::move(done)] {
        if (done) done(*answer);
    });
    d->show();
    // Comes after show, because showEvent gives the focus to the dialog itself while no child has
    // it.
    field->setFocus(Qt::OtherFocusReason);
    return d;
}

} // namespace tavrik::ui
