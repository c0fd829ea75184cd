/*
 * Holds the small widgets the till's screens share: the logo, menu tiles, passing notices, the
 * busy spinner, a text line that wraps and elides, and a scroll area moved by page keys. Tiles and
 * notices are private classes reached through menuButton, showNotice and currentNotice. In
 * MessageLine, _layout is the single source for line breaks: painting, height and the elision
 * report all ask it, so they agree for a given width, text and font. The widgets draw from their
 * own state and repaint or refit when it changes.
 */
#include "ui/widgets.h"

#include "ui/error_text.h"
#include "ui/keys.h"
#include "ui/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#ifdef TAVRIK_LOGO_PICTURE
#include <QImage>
#else
#include <QSvgRenderer>
#endif

namespace tavrik::ui {

#ifdef TAVRIK_LOGO_PICTURE
// A Qt without its Svg module: the logo as the picture drawn from the same vector asset at build time.
TavrikLogo::TavrikLogo(int height, QWidget* parent)
    : QWidget(parent)
    , picture_(QStringLiteral(":/tavrik_logo.png"))
    , height_(height) {
    setFixedSize(sizeHint());
}

QSize TavrikLogo::sizeHint() const {
    // Multiplies before dividing so the integer division loses only the final fraction: a 400 by
    // 100 picture at height 30 gives 30 * 400 / 100 = 120. A picture that failed to load has
    // height 0 and yields a square instead of a division by zero.
    const int w = picture_.height() > 0 ? height_ * picture_.width() / picture_.height() : height_;
    return {w, height_};
}

void TavrikLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF s = QSizeF(picture_.size()).scaled(size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s), picture_);
}
#else
TavrikLogo::TavrikLogo(int height, QWidget* parent)
    : QWidget(parent)
    , svg_(new QSvgRenderer(QStringLiteral(":/tavrik_logo.svg"), this))
    , height_(height) {
    setFixedSize(sizeHint());
}

QSize TavrikLogo::sizeHint() const {
    const QSizeF d = svg_->defaultSize();
    const int w = d.height() > 0 ? static_cast<int>(height_ * d.width() / d.height()) : height_;
    return {w, height_};
}

void TavrikLogo::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // The vector is rendered once into a pixmap and reused until the size or the screen's pixel
    // ratio changes. A 120 by 30 logo at ratio 1.5 needs 180 by 45 pixels.
    if (drawn_.size() != pixels || drawn_.devicePixelRatio() != ratio) {
        drawn_ = QPixmap(pixels);
        // Has to be set before the painter opens: the painter then works in logical coordinates,
        // which the rectangle below is computed in.
        drawn_.setDevicePixelRatio(ratio);
        drawn_.fill(Qt::transparent);
        QPainter p(&drawn_);
        p.setRenderHint(QPainter::Antialiasing);
        const QSizeF d = svg_->defaultSize();
        QSizeF s = d.scaled(size(), Qt::KeepAspectRatio);
        svg_->render(&p, QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s));
    }
    QPainter(this).drawPixmap(0, 0, drawn_);
}
#endif

namespace {

class MenuTile : public QWidget {
public:
    MenuTile(const QString& key, const QString& label, std::function<void()> action, QWidget* parent)
        : QWidget(parent)
        , action_(std::move(action)) {
        setObjectName(QStringLiteral("menuTile"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral(
            "#menuTile { background: white; border-radius: 12px; border: 1px solid #efe4d6; }"));
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(12);
        shadow->setOffset(0, 2);
        shadow->setColor(QColor(90, 58, 34, 50));
        setGraphicsEffect(shadow);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 8, 14, 8);
        row->setSpacing(14);
        auto* badge = new QLabel(key, this);
        badge->setObjectName(QStringLiteral("menuKey"));
        badge->setAlignment(Qt::AlignCenter);
        badge->setMinimumSize(44, 44);
        badge->setMaximumHeight(44);
        // Keys of more than one character get the smaller font so that they fit the badge, which
        // may widen but not grow taller than 44.
        badge->setFont(cashFont(key.size() > 1 ? 13 : 17, true));
        badge->setStyleSheet(
            QStringLiteral("background: %1; color: white; border-radius: 8px; padding: 0 4px;")
                .arg(css(colors::orange)));
        row->addWidget(badge);
        auto* text = new QLabel(label, this);
        text->setObjectName(QStringLiteral("menuLabel"));
        text->setFont(cashFont(15, true));
        text->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::tileText)));
        row->addWidget(text, 1);
        setMinimumHeight(60);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        // Acts on release and only inside the tile, so a cashier can press, slide off and let go
        // without starting anything. An empty action is skipped.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && action_) action_();
    }

private:
    std::function<void()> action_;
};

class NoticeBar : public QLabel {
public:
    explicit NoticeBar(QWidget* window)
        : QLabel(window) {
        setObjectName(QStringLiteral("noticeBar"));
        setAlignment(Qt::AlignCenter);
        setWordWrap(true);
        setFont(cashFont(13, true));
        // The bar lies over the screen's content, so clicks pass through it to whatever is
        // beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hideTimer_.setSingleShot(true);
        QObject::connect(&hideTimer_, &QTimer::timeout, this, [this] { hide(); });
    }
    void showText(const QString& text, bool error) {
        setText(text);
        setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 8px; padding: 12px 22px;")
                          .arg(css(error ? colors::red : colors::darkBrown)));
        QWidget* w = parentWidget();
        // Leaves 20 pixels on each side up to a width of 900: a window of 800 gives 760 at x 20,
        // one of 1280 gives 900 at x 190.
        const int width = std::min(w->width() - 40, 900);
        // The width is fixed before adjustSize, because the height of wrapped text depends on it,
        // and the position below needs that height.
        setFixedWidth(width);
        adjustSize();
        move((w->width() - width) / 2, w->height() - height() - 64);
        raise();
        show();
        // Starting a running timer restarts it, so a notice that replaces another still gets its
        // full four seconds.
        hideTimer_.start(4000);
    }

private:
    QTimer hideTimer_;
};

// Keeps one bar per top-level window, which owns it, so a new notice replaces the old one.
// NoticeBar has no Q_OBJECT, so findChild sees it as a plain QLabel; the object name is what picks
// it out and must stay unique among the window's direct children.
NoticeBar* noticeOf(QWidget* w, bool create) {
    QWidget* window = w->window();
    auto* bar = window->findChild<NoticeBar*>(QStringLiteral("noticeBar"), Qt::FindDirectChildrenOnly);
    if (bar == nullptr && create) bar = new NoticeBar(window);
    return bar;
}

} // namespace

QWidget* menuButton(const QString& key, const QString& label, std::function<void()> action, QWidget* parent) {
    return new MenuTile(key, label, std::move(action), parent);
}

void showNotice(QWidget* w, const QString& text, bool error) {
    noticeOf(w, true)->showText(error ? errorText(text) : text, error);
}

QString currentNotice(QWidget* w) {
    auto* bar = noticeOf(w, false);
    // A bar whose time has run out still holds its last text, so only a visible one counts as
    // current.
    return bar != nullptr && bar->isVisible() ? bar->text() : QString();
}

Spinner::Spinner(int size, QColor color, QWidget* parent)
    : QWidget(parent)
    , color_(std::move(color))
    , timer_(new QTimer(this)) {
    setFixedSize(size, size);
    timer_->setInterval(50);
    QObject::connect(timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 50 ms each make one turn in 600 ms.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

// The timer runs only between show and hide, so a hidden spinner causes no wake-ups.
void Spinner::showEvent(QShowEvent*) {
    timer_->start();
}
void Spinner::hideEvent(QHideEvent*) {
    timer_->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with the widget: 32 pixels give a pen of 4, while 12 would give 1 and is
    // raised to 2. The arc is inset by the pen's width so the round caps are not clipped.
    QPen pen(color_, std::max(2, width() / 8));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const int m = pen.width();
    // Qt counts arcs in sixteenths of a degree, anticlockwise; the negated start makes the spinner
    // turn clockwise, and 270 leaves a quarter open.
    p.drawArc(rect().adjusted(m, m, -m, -m), -angle_ * 16, 270 * 16);
}

MessageLine::MessageLine(QWidget* parent, int maxLines)
    : QWidget(parent)
    , color_(Qt::white)
    , maxLines_(std::max(1, maxLines)) {
    // Ignoring the width hint keeps a long message from pushing its neighbours or the window
    // wider; it wraps or elides in the room it gets.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MessageLine::setText(const QString& text) {
    // Setting the same text again must not clear toldElided_, or a periodic refresh would report
    // the same message over and over.
    if (text == text_) return;
    text_ = text;
    toldElided_ = false;
    _fitHeight();
    updateGeometry();
    update();
    _checkElided();
}

void MessageLine::setColor(const QColor& color) {
    color_ = color;
    update();
}

void MessageLine::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

// Breaks the text into at most maxLines_ lines and tells whether anything was cut off. Runs of
// white space, line breaks included, first become single spaces. The width is raised to at least
// four average characters, so a widget not yet laid out still gets sensible lines.
std::pair<QStringList, bool> MessageLine::_layout(int width) const {
    const QFontMetrics fm(font());
    width = std::max(width, fm.averageCharWidth() * 4);
    QStringList lines;
    QString rest = text_.simplified();
    while (!rest.isEmpty()) {
        // The last allowed line takes all that remains and elides it if it is too long. With
        // maxLines_ of 1 the whole text comes here at once.
        if (lines.size() == maxLines_ - 1) {
            const QString last = fm.elidedText(rest, Qt::ElideRight, width);
            lines << last;
            return {lines, last != rest};
        }
        // The longest start that fits: up to a space when there is one, else as many characters as fit.
        int fit = 0;
        while (fit < rest.size() && fm.horizontalAdvance(rest.left(fit + 1)) <= width)
            ++fit;
        if (fit >= rest.size()) {
            lines << rest;
            break;
        }
        // The search starts at the first character that did not fit, so a space there lets a full
        // line stand: "abc defg" with room for three cuts at 3 into "abc" and "defg". Without a
        // space the word is split, and at least one character is taken so the loop always
        // advances.
        const int space = static_cast<int>(rest.lastIndexOf(QLatin1Char(' '), fit));
        const int cut = space > 0 ? space : std::max(1, fit);
        lines << rest.left(cut);
        rest = rest.mid(cut).trimmed();
    }
    return {lines, false};
}

QStringList MessageLine::linesFor(int width) const {
    return _layout(width).first;
}

bool MessageLine::elided() const {
    return _layout(width()).second;
}

void MessageLine::setNaturalWidth(bool natural) {
    natural_ = natural;
    setSizePolicy(natural ? QSizePolicy::Preferred : QSizePolicy::Ignored, QSizePolicy::Preferred);
    updateGeometry();
}

QSize MessageLine::sizeHint() const {
    // In natural mode the line asks for the width of its whole text plus two spare pixels.
    // Otherwise the height follows the present width, or 400 as a guess before the first layout.
    if (natural_) return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()};
    return {fontMetrics().averageCharWidth() * 20, heightForWidth(width() > 0 ? width() : 400)};
}

QSize MessageLine::minimumSizeHint() const {
    // A natural line may be squeezed to 80 pixels, but a text 50 wide asks for only 52.
    return {natural_ ? std::min(80, fontMetrics().horizontalAdvance(text_) + 2) : 0,
            heightForWidth(width() > 0 ? width() : 400)};
}

void MessageLine::_fitHeight() {
    const int h = heightForWidth(width() > 0 ? width() : 400);
    // Only a real change is passed on, since setting the minimum height makes the parent lay out
    // again.
    if (minimumHeight() != h) setMinimumHeight(h);
}

int MessageLine::heightForWidth(int width) const {
    // An empty text still counts as one line, so the row does not collapse when the message is
    // cleared.
    const auto n = std::max<qsizetype>(1, _layout(width).first.size());
    return static_cast<int>(n) * fontMetrics().height();
}

void MessageLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(color_);
    p.setFont(font());
    const QStringList lines = _layout(width()).first;
    const int lineHeight = fontMetrics().height();
    const int total = static_cast<int>(lines.size()) * lineHeight;
    // Centres the block: two lines of 16 in a height of 60 start at 14. A block taller than the
    // widget starts at 0, so its first line stays visible.
    int y = alignment_.testFlag(Qt::AlignTop) ? 0 : std::max(0, (height() - total) / 2);
    for (const QString& l : lines) {
        p.drawText(QRect(0, y, width(), lineHeight),
                   (alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, l);
        y += lineHeight;
    }
}

void MessageLine::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Line breaks depend on the width alone, so a change of height, including the one _fitHeight
    // causes, does not refit.
    if (e->size().width() != e->oldSize().width()) _fitHeight();
    _checkElided();
}

void MessageLine::_checkElided() {
    // Reports each set text at most once, and waits until the widget has a width; a later resize
    // can still trigger the first report.
    if (toldElided_ || !onElided_ || width() <= 0 || !elided()) return;
    // Marked before the call, so a callback that resizes this line does not get the same text
    // again.
    toldElided_ = true;
    onElided_(text_);
}

void scrollByPage(QScrollBar* bar, int direction) {
    if (bar == nullptr || direction == 0) return;
    bar->triggerAction(direction > 0 ? QAbstractSlider::SliderPageStepAdd
                                     : QAbstractSlider::SliderPageStepSub);
}

PageScroll::PageScroll(QWidget* page, QWidget* parent)
    : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of the page.
    setWidget(page);
}

void PageScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The page never gets wider than the window: what it shows wraps or elides instead.
    if (QWidget* page = widget()) page->setMaximumWidth(viewport()->width());
}

void PageScroll::keyPressEvent(QKeyEvent* event) {
    // A page taller than the window moves by a page on Page Up and Page Down that its screen left alone;
    // every other key stays with the screens.
    if (const int direction = pageDirection(event); direction != 0 && verticalScrollBar()->maximum() > 0) {
        scrollByPage(verticalScrollBar(), direction);
        event->accept();
        return;
    }
    // The base handler is not called, so arrow keys do not scroll here; an ignored event goes on
    // to the parent widget. Page keys take this way too when the page fits the window.
    event->ignore();
}

} // namespace tavrik::ui
