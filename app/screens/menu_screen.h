#pragma once
// The main menu ("Меню"): every function of the till as a tile with its key.

#include "ui/dialogs.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
}

namespace tavrik::screens {

class MenuScreen : public QWidget {
    Q_OBJECT
public:
    // push: shows a screen above the menu; closed runs when it is closed.
    using Push = std::function<void(QWidget* screen, std::function<void()> closed)>;
    // close: closes a screen that push showed.
    using Close = std::function<void(QWidget* screen)>;

    MenuScreen(Cash& cash, std::function<void()> onExit, std::function<void()> onSettings, Push push,
               Close close, QWidget* parent = nullptr);

    ui::CashScaffold* frame() const { return frame_; }
    // Runs the entry with that key ("1" … "9", "0", "G", "J", "S", "F9"); false when there is none.
    bool run(const QString& key);
    // While set (a report runs), every key is consumed and does nothing.
    void setBusy(const std::optional<QString>& text);

private:
    bool _onKey(QKeyEvent* event);
    void _go(QWidget* screen);
    // Opens a screen of the back office above the menu; its close request closes it.
    template <class Screen> bool _open() {
        auto* screen = new Screen(cash_, {});
        screen->setOnClose(ui::whileAlive(this, [screen = QPointer<Screen>(screen)](MenuScreen& m) {
            if (screen) m.close_(screen);
        }));
        _go(screen);
        return true;
    }

    Cash& cash_;
    std::function<void()> onExit_;
    std::function<void()> onSettings_;
    Push push_;
    Close close_;
    ui::CashScaffold* frame_;
    bool busy_ = false;
};

} // namespace tavrik::screens
