#pragma once
// The shared modal dialogs. They are drawn over the window (a dimmed layer with a card in the middle),
// take the keyboard focus, and report their answer through a callback once closed: no nested event
// loop runs, so a screen that went away meanwhile is never called back into.

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;
class QHBoxLayout;
class QLineEdit;

namespace tavrik::ui {

class CashDialog : public QWidget {
    Q_OBJECT
public:
    // parent: any widget of the window the dialog covers.
    CashDialog(QWidget* parent, const QString& title, bool error = false);
    QString title() const { return title_; }
    QVBoxLayout* body() const { return body_; }
    QHBoxLayout* buttons() const { return buttons_; }
    // Adds a button showing text; clicking it runs onClick.
    void addButton(const QString& text, std::function<void()> onClick, bool primary = false);
    // The dialog's keys: the handler says whether it handled the key.
    void setKeyHandler(std::function<bool(QKeyEvent*)> handler) { keyHandler_ = std::move(handler); }
    // Closes the dialog and gives focus back to the widget that had it before.
    void dismiss();
    // Every dialog currently open over the window of w, topmost last.
    static std::vector<CashDialog*> openDialogs(QWidget* w);

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void setVisible(bool visible) override;
    // Tab never takes the focus out of the dialog to the screen underneath.
    bool focusNextPrevChild(bool next) override;

    QFrame* card_ = nullptr;

private:
    // The window as it was when the dialog opened, dimmed: what the dialog shows around its card, so that
    // no frame while it is open paints the screen underneath again. None where the window's pixels
    // cannot be read; then the screen is painted under a dimmed layer as it changes.
    void _takeBackdrop();
    void _dropBackdrop();
    QImage backdrop_;
    QString title_;
    QVBoxLayout* body_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    QPointer<QWidget> previousFocus_;
    std::function<bool(QKeyEvent*)> keyHandler_;
    bool closed_ = false;
};

// Enter → true, Esc → false.
CashDialog* confirmDialog(QWidget* parent, const QString& title, const QString& text,
                          std::function<void(bool)> done, const QString& yes = QStringLiteral("Да"),
                          const QString& no = QStringLiteral("Не"));
// Enter or Esc close it; with error the title is red and the alert sound plays.
CashDialog* infoDialog(QWidget* parent, const QString& title, const QString& text,
                       std::function<void()> done = {}, bool error = false);
// A digit equal to an option's key chooses it; Esc → none.
CashDialog* chooseDialog(QWidget* parent, const QString& title,
                         const std::vector<std::pair<QString, QString>>& options,
                         std::function<void(std::optional<QString>)> done);
// One masked field with "Отказ" and confirm; done gets the typed text, or none when cancelled.
CashDialog* passwordDialog(QWidget* parent, const QString& title, const QString& confirm,
                           std::function<void(std::optional<QString>)> done);

// The answer handler of a dialog, or of background work, started by owner: fn(owner, answer...) runs
// only while the owner still exists, so a screen that went away meanwhile is never called back into.
//
//     confirmDialog(this, title, text, whileAlive(this, [](SaleScreen& s, bool yes) { ... }));
template <class Owner, class Fn> auto whileAlive(Owner* owner, Fn fn) {
    return [self = QPointer<Owner>(owner), fn = std::move(fn)](auto&&... answer) {
        if (self) fn(*self, std::forward<decltype(answer)>(answer)...);
    };
}

// The system alert sound.
void alertSound();

} // namespace tavrik::ui
