#pragma once
// "CashScaffold": the frame of every working screen: the top bar (logo, title, till number, the
// synchronisation button, the message alert, the update button, the cashier, the clock), the screen's body,
// the status bar with its chips, and the busy overlay. The frame holds the keyboard focus: the screen's key
// handler is asked first, then F5 synchronises. What the frame shows of the till comes from a FrameHost
// handed in by the application.

#include "base/result.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class QHBoxLayout;
class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace tavrik::ui {

class Spinner;
class MessageLine;

using Chips = std::vector<std::pair<QString, QString>>;

// What the frame shows of the till and what its synchronisation button does; called on the UI thread.
class FrameHost {
public:
    struct SyncState {
        std::int64_t unsent = 0;
        bool busy = false;
        std::optional<std::string> lastError;
    };

    virtual ~FrameHost() = default;
    virtual std::string cashId() const = 0;
    // The logged-in cashier's name; none before login.
    virtual std::optional<std::string> cashierName() const = 0;
    // The logged-in cashier's unread messages; 0 without one.
    virtual int unreadMessages() = 0;
    virtual SyncState syncState() const = 0;
    // Starts a synchronisation; its one-line summary or its failure.
    virtual Future<std::string> synchronise() = 0;
    // The listener is called after the synchronisation state changes; the id is for unwatchSync.
    virtual int watchSync(std::function<void()> listener) = 0;
    virtual void unwatchSync(int id) = 0;
    // The update button of the title bar, made for the frame; none when the till offers no updates.
    virtual QWidget* updateButton(QWidget* parent) {
        (void)parent;
        return nullptr;
    }
    // A message the frame could not show whole (the events log keeps it).
    virtual void note(const std::string& text) { (void)text; }
    // While a job waits for the fiscal device longer than a moment: what the busy overlay adds under its
    // text ("Апаратът е зает… 12 s"); none otherwise.
    virtual std::optional<QString> deviceWait() const { return std::nullopt; }
    // The listener is called when that changes; the id is for unwatchDeviceWait.
    virtual int watchDeviceWait(std::function<void()> listener) {
        (void)listener;
        return 0;
    }
    virtual void unwatchDeviceWait(int id) { (void)id; }
};

class CashScaffold : public QWidget {
    Q_OBJECT
public:
    CashScaffold(FrameHost& host, const QString& title, QWidget* parent = nullptr);
    ~CashScaffold() override;

    // The screen's content, between the bars.
    void setBody(QWidget* body);
    void setStatus(const QString& status, bool error = false);
    void setChips(const Chips& chips);
    // While set, a blocking overlay shows the text and every key is ignored.
    void setBusy(const std::optional<QString>& text);
    void setKeyHandler(std::function<bool(QKeyEvent*)> handler) { keyHandler_ = std::move(handler); }

    QString status() const { return status_; }
    bool statusIsError() const { return error_; }
    bool isBusy() const { return busy_.has_value(); }
    // What the busy overlay shows (its text and, under it, how long the device has kept the till waiting).
    QString busyText() const;
    int unreadCount() const { return unread_; }
    // How far the title bar had to give way to keep the title, the cashier and the clock whole: 0 for
    // nothing, up to the last step (the logo, then the shorter synchronisation button, the person icon,
    // the till number, the shorter message alert and update button).
    int compaction() const { return compaction_; }
    // The synchronisation of F5 and of the button.
    void synchronise();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setTitleText();
    void _tick();
    void _refreshUnread();
    void _refreshSync();
    void _refreshStatusBar();
    // Gives the title bar's decorations up, one by one, until the title, the cashier and the clock fit.
    void _fitTopBar();
    void _compact(int level);
    int _topBarNeed() const;

    FrameHost& host_;
    QWidget* body_ = nullptr;
    QWidget* bodyHolder_ = nullptr; // the body, or the scroller holding it
    QWidget* topBar_;
    QWidget* logoTile_;
    QWidget* person_;
    QWidget* updateButton_ = nullptr;
    MessageLine* titleLabel_;
    QLabel* cashLabel_;
    QPushButton* syncButton_;
    Spinner* syncSpinner_;
    QLabel* alert_;
    QGraphicsOpacityEffect* alertOpacity_;
    QPropertyAnimation* alertFade_;
    QLabel* cashierLabel_;
    QLabel* clock_;
    QWidget* statusBar_;
    MessageLine* statusText_;
    QHBoxLayout* chipsRow_;
    QWidget* overlay_;
    QLabel* overlayText_;
    QTimer* timer_;
    QString title_;
    QString status_;
    bool error_ = false;
    std::optional<QString> busy_;
    int deviceWaitWatch_ = 0;
    std::function<bool(QKeyEvent*)> keyHandler_;
    int ticks_ = 0;
    bool blink_ = true;
    int unread_ = 0;
    int syncListener_ = 0;
    int compaction_ = 0;
    bool fitting_ = false;
};

} // namespace tavrik::ui
