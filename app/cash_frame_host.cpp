/*
 * Answers the frame's questions about the till from Cash, its store and its synchronisation
 * service, and passes the watchers on to them. It holds nothing but the reference to Cash, so the
 * answers are those of the moment of the call. Ids from watchSync and watchDeviceWait come from
 * separate registries and must go back to the matching unwatch method.
 */
#include "cash_frame_host.h"

#include "cash.h"
#include "ui/update_button.h"
#include "velm/sync.h"

namespace tavrik {

std::string CashFrameHost::cashId() const {
    return cash_.cashId;
}

std::optional<std::string> CashFrameHost::cashierName() const {
    if (!cash_.cashier) return std::nullopt;
    return cash_.cashier->fullName;
}

int CashFrameHost::unreadMessages() {
    // Messages are counted per cashier, so with nobody logged in the store is not asked.
    if (!cash_.cashier) return 0;
    return static_cast<int>(cash_.db().unreadMessages(cash_.cashier->id));
}

ui::FrameHost::SyncState CashFrameHost::syncState() const {
    const SyncService& sync = cash_.sync();
    return {sync.unsent(), sync.busy(), sync.lastError()};
}

Future<std::string> CashFrameHost::synchronise() {
    return cash_.sync().syncAll();
}

int CashFrameHost::watchSync(std::function<void()> listener) {
    return cash_.sync().addListener(std::move(listener));
}

void CashFrameHost::unwatchSync(int id) {
    cash_.sync().removeListener(id);
}

void CashFrameHost::note(const std::string& text) {
    try {
        cash_.db().log("На екрана не се събра: " + text);
    } catch (const std::exception&) {
        // The screen goes on without the log line.
    }
}

std::optional<QString> CashFrameHost::deviceWait() const {
    const auto& w = cash_.deviceWait();
    if (!w) return std::nullopt;
    // The cast cuts off any fraction: 4.9 shows as 4.
    const QString seconds = QString::number(static_cast<int>(w->seconds));
    return w->busy ? QStringLiteral("Апаратът е зает… %1 s").arg(seconds)
                   : QStringLiteral("Чака отговор от апарата… %1 s").arg(seconds);
}

int CashFrameHost::watchDeviceWait(std::function<void()> listener) {
    return cash_.watchDeviceWait(std::move(listener));
}

void CashFrameHost::unwatchDeviceWait(int id) {
    cash_.unwatchDeviceWait(id);
}

QWidget* CashFrameHost::updateButton(QWidget* parent) {
    // Without an update service there is no button, and the caller gets null. The installer may be
    // missing too, so it is passed on as a pointer.
    if (!cash_.updates()) return nullptr;
    Cash& cash = cash_;
    return new ui::UpdateButton(*cash.updates(), cash.installer(), &cash.work(), ui::UpdateButton::Style::bar,
                                parent);
}

} // namespace tavrik
