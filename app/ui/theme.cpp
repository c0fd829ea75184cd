/*
 * Gives the whole application one look. applyCashTheme sets the style, palette, font and style
 * sheet on the QApplication, while cashFont and css turn the header's constants into the fonts and
 * colour strings that the sheet and single widgets use.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>

namespace tavrik::ui {

QString css(const QColor& c) {
    // HexRgb drops the alpha channel, so a translucent colour comes out opaque; shades that need
    // alpha are written as rgba in the sheet itself.
    return c.name(QColor::HexRgb);
}

QFont cashFont(qreal pointSize, bool bold) {
    QFont f(kFontFamily);
    f.setPointSizeF(pointSize);
    f.setBold(bold);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

void applyCashTheme(QApplication& app) {
    app.setStyle(QStringLiteral("Fusion"));
    QPalette p = app.palette();
    p.setColor(QPalette::Window, colors::cream);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, colors::oddRow);
    p.setColor(QPalette::Button, Qt::white);
    p.setColor(QPalette::Highlight, colors::brown);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::WindowText, colors::tileText);
    p.setColor(QPalette::Text, colors::tileText);
    p.setColor(QPalette::ButtonText, colors::brown);
    app.setPalette(p);
    app.setFont(cashFont(11));
    // The arguments fill by number: %1 brown, %2 orange, %3 dark brown. The accent and primary
    // rules match dynamic properties, so a button must carry the property as true when it is
    // styled.
    app.setStyleSheet(QStringLiteral(R"(
QPushButton { background: white; color: %1; border: 1px solid #e4d6c6; border-radius: 8px; padding: 7px 16px; }
QPushButton:hover { background: #fdf3e6; }
QPushButton:disabled { color: #b8b0a8; }
QPushButton[accent="true"] { background: %2; color: white; border: none; font-weight: bold; }
QPushButton[primary="true"] { background: %1; color: white; border: none; font-weight: bold; }
QLineEdit { background: white; border: 1px solid #d9c7b3; border-radius: 6px; padding: 6px 8px; color: #3a2312; }
QLineEdit:focus { border: 2px solid %1; }
QComboBox { background: white; border: 1px solid #d9c7b3; border-radius: 6px; padding: 5px 8px; }
QToolTip { color: white; background: %3; border: none; }
)")
                          .arg(css(colors::brown), css(colors::orange), css(colors::darkBrown)));
}

} // namespace tavrik::ui
