#pragma once
// "Съобщения": the messages of the head office to the shop, newest first, as the logged-in cashier sees
// them; opening the screen marks them read for that cashier, while those that were new stay marked so.

#include "base/value.h"

#include <QWidget>

#include <functional>

class QKeyEvent;
class QScrollArea;

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class CashScaffold;
}

namespace tavrik::screens {

class MessagesScreen : public QWidget {
    Q_OBJECT
public:
    MessagesScreen(Cash& cash, std::function<void()> onClose, QWidget* parent = nullptr);

    ui::CashScaffold* frame() const { return frame_; }
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
    const Rows& messages() const { return messages_; }
    int scrollPosition() const;

private:
    bool _onKey(QKeyEvent* e);

    Cash& cash_;
    std::function<void()> onClose_;
    ui::CashScaffold* frame_;
    QScrollArea* scroll_ = nullptr;
    Rows messages_;
};

} // namespace tavrik::screens
