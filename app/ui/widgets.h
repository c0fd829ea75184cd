#pragma once
// Small shared widgets: the logo, the menu tile, the transient notice bar, a spinner, the page scroller.

#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>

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
    QSvgRenderer* svg_;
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

// Holds a page so that a page needing more room than the window scrolls inside it instead of growing the
// window past the screen. It draws no frame, never takes the focus, and leaves every key to the page's
// owners (arrows and Page Up/Down keep their meaning on the screens). The page fills it when it fits.
class PageScroll final : public QScrollArea {
public:
    explicit PageScroll(QWidget* page, QWidget* parent = nullptr);
    QWidget* page() const { return widget(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace tavrik::ui
