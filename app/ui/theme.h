#pragma once
// The till's colours and fonts.

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace tavrik::ui {

namespace colors {
inline const QColor brown{0xA5, 0x4C, 0x0E};     // frame bar, titles, accents
inline const QColor orange{0xF2, 0x9C, 0x1F};    // key tiles, hint keys, the login OK key
inline const QColor red{0xC0, 0x39, 0x2B};       // errors
inline const QColor darkBrown{0x5A, 0x3A, 0x22}; // status bar without error
inline const QColor cream{0xFB, 0xF5, 0xEC};     // page background
inline const QColor selectedRow{0xF6, 0xDF, 0xC8};
inline const QColor oddRow{0xFC, 0xFA, 0xF7};
inline const QColor tileText{0x3A, 0x23, 0x12}; // labels of menu tiles
inline const QColor grey{0x8A, 0x80, 0x78};
inline const QColor lightGrey{0xB8, 0xB0, 0xA8};
inline const QColor headerGrey{0xF1, 0xEE, 0xEA};
} // namespace colors

inline const QString kFontFamily = QStringLiteral("Helvetica");

// The theme "cashTheme": palette, font and the style of the shared widgets.
void applyCashTheme(QApplication& app);
QFont cashFont(qreal pointSize, bool bold = false);
// "#rrggbb" for style sheets.
QString css(const QColor& c);

} // namespace tavrik::ui
