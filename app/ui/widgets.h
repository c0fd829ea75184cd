#pragma once
// Small shared widgets: the logo, the menu tile, the transient notice bar, a spinner, the page scroller.

#include <QColor>
#ifdef TAVRIK_LOGO_PICTURE
#include <QImage>
#include <QPixmap>
#endif
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <utility>

class QSvgRenderer;
class QTimer;

namespace tavrik::ui {

// The logo "tavrikLogo": the vector asset drawn at the given height, scaled to fit and centred.
class TavrikLogo : public QWidget {
public:
    TavrikLogo(int height, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
#ifdef TAVRIK_LOGO_PICTURE
    QImage picture_;
#else
    QSvgRenderer* svg_;
    QPixmap drawn_; // the drawing at the widget's size: every screen repaints the logo
#endif
    int height_;
};

// "menuButton": a white rounded tile; an orange square with the key, then the label; clicking runs action.
QWidget* menuButton(const QString& key, const QString& label, std::function<void()> action,
                    QWidget* parent = nullptr);

// A transient notice at the bottom of the window of w; red when error. Hides itself after a few seconds.
void showNotice(QWidget* w, const QString& text, bool error = false);
// The text of the notice now shown over the window of w ("" when none): for tests.
QString currentNotice(QWidget* w);

// A small turning progress spinner.
class Spinner : public QWidget {
public:
    Spinner(int size, QColor color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor color_;
    QTimer* timer_;
    int angle_ = 0;
};

// A message that never asks for width: it wraps at words, and inside a word too long for a line, up to
// maxLines lines, the last one elided when even they are not enough (elided() then tells). For status
// lines and messages, which must never push a page wider than its window.
class MessageLine : public QWidget {
public:
    explicit MessageLine(QWidget* parent = nullptr, int maxLines = 3);
    void setText(const QString& text);
    QString text() const { return text_; }
    void setColor(const QColor& color);
    void setAlignment(Qt::Alignment alignment);
    // The text did not fit its lines at the present width.
    bool elided() const;
    // Called when a new text turns out not to fit, with the whole text.
    void setOnElided(std::function<void(const QString&)> onElided) { onElided_ = std::move(onElided); }
    // The lines as shown at a width.
    QStringList linesFor(int width) const;
    // Asks for the width of the whole text on one line (a title): the layout gives it that room when
    // there is some, and the text is elided only when there is not.
    void setNaturalWidth(bool natural);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The height of the lines at a width. The line takes that height as its minimum whenever its width or
    // text changes, rather than telling its layouts it has a height for each width: a page in a scroller
    // would then be sized to its preferred height and scroll even when it fits.
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    // The lines at a width, and whether the text had to be cut.
    std::pair<QStringList, bool> _layout(int width) const;
    void _checkElided();
    void _fitHeight();

    QString text_;
    QColor color_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    int maxLines_;
    bool natural_ = false;
    bool toldElided_ = false;
    std::function<void(const QString&)> onElided_;
};

// Scrolls by a page: down for direction 1, up for -1.
void scrollByPage(class QScrollBar* bar, int direction);

// Holds a page so that a page needing more height than the window scrolls inside it instead of growing
// the window past the screen. It never scrolls sideways: the page always takes the window's width (its
// texts wrap or elide for it). It draws no frame, never takes the focus, and leaves every key to the
// page's owners (arrows and Page Up/Down keep their meaning on the screens).
class PageScroll final : public QScrollArea {
public:
    explicit PageScroll(QWidget* page, QWidget* parent = nullptr);
    QWidget* page() const { return widget(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace tavrik::ui
