#pragma once
// The sale screen's screenshots.

#include <QDir>
#include <QWidget>

#include <functional>

namespace tavrik {
class Cash;
class CashApp;

void saleShots(Cash& cash, CashApp* app, QWidget& window, const QDir& out,
               const std::function<void(QWidget*, const QDir&, const QString&)>& save);
} // namespace tavrik
