#pragma once
// The back-office screens' screenshots: reversal, reports, service sums, messages and enquiries.

#include <QDir>
#include <QWidget>

#include <functional>

namespace tavrik {
class Cash;
class CashApp;

void backofficeShots(Cash& cash, CashApp* app, QWidget& window, const QDir& out,
                     const std::function<void(QWidget*, const QDir&, const QString&)>& save);
} // namespace tavrik
