#pragma once
// The frame's view of the till: the till number, the cashier, the unread messages and the
// synchronisation, read from the application state.

#include "ui/scaffold.h"

namespace tavrik {

class Cash;

class CashFrameHost final : public ui::FrameHost {
public:
    explicit CashFrameHost(Cash& cash)
        : cash_(cash) {}

    std::string cashId() const override;
    std::optional<std::string> cashierName() const override;
    int unreadMessages() override;
    SyncState syncState() const override;
    Future<std::string> synchronise() override;
    int watchSync(std::function<void()> listener) override;
    void unwatchSync(int id) override;
    QWidget* updateButton(QWidget* parent) override;
    void note(const std::string& text) override;
    std::optional<QString> deviceWait() const override;
    int watchDeviceWait(std::function<void()> listener) override;
    void unwatchDeviceWait(int id) override;

private:
    Cash& cash_;
};

} // namespace tavrik
