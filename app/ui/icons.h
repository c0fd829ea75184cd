#pragma once
// The few icons of the till, drawn in code so they follow the theme's colours.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tavrik::ui {

QPixmap syncIcon(int size, const QColor& color);
QPixmap syncProblemIcon(int size, const QColor& color);
QPixmap personIcon(int size, const QColor& color);
QPixmap eyeIcon(int size, const QColor& color, bool crossed);
QPixmap backIcon(int size, const QColor& color);
// A magnifying glass.
QPixmap searchIcon(int size, const QColor& color);

} // namespace tavrik::ui
