#pragma once
// The stock document screens' screenshots: the day, run and deliveries lists and the editor of each kind.

#include <QDir>
#include <QWidget>

#include <functional>

namespace tavrik {
class Cash;
class CashApp;

void docShots(Cash& cash, CashApp* app, QWidget& window, const QDir& out,
              const std::function<void(QWidget*, const QDir&, const QString&)>& save);
} // namespace tavrik
