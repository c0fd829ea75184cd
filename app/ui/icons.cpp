/*
 * Draws the icons with QPainter, each on its own transparent square pixmap. Nearly every
 * coordinate and pen width is a fraction of size, so an icon keeps its proportions at any size.
 * The helpers supply the empty pixmap, the round-ended pen and the arrow tips, and syncProblemIcon
 * paints its warning over a finished syncIcon.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace tavrik::ui {

namespace {
QPixmap canvas(int size) {
    QPixmap pm(size, size);
    // A new QPixmap has undefined pixels, so it must be filled before anything is drawn.
    pm.fill(Qt::transparent);
    return pm;
}

QPen pen(const QColor& c, qreal w) {
    QPen p(c, w);
    p.setCapStyle(Qt::RoundCap);
    p.setJoinStyle(Qt::RoundJoin);
    return p;
}

// The triangle is laid out with its tip at the origin, pointing right; with len 10 its back
// corners are (-10, -6) and (-10, 6). The transform turns it about the tip first and then moves
// it, and a positive angle turns clockwise because y grows downwards. It takes the colour of the
// painter's pen, so the pen must be set before the call.
void arrowHead(QPainter& p, QPointF tip, qreal angleDeg, qreal len) {
    QPainterPath path;
    QTransform t;
    t.translate(tip.x(), tip.y());
    t.rotate(angleDeg);
    path.moveTo(t.map(QPointF(0, 0)));
    path.lineTo(t.map(QPointF(-len, -len * 0.6)));
    path.lineTo(t.map(QPointF(-len, len * 0.6)));
    path.closeSubpath();
    p.fillPath(path, p.pen().color());
}
} // namespace

QPixmap syncIcon(int size, const QColor& color) {
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size / 9.0;
    p.setPen(pen(color, w));
    const QRectF r(size * 0.2, size * 0.2, size * 0.6, size * 0.6);
    // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The arcs cover
    // 30° to 180° and 210° to 360°, leaving two gaps of 30°.
    p.drawArc(r, 30 * 16, 150 * 16);
    p.drawArc(r, 210 * 16, 150 * 16);
    // Each tip sits where an arc starts: 30° on a radius of 0.3 is 0.26 right of and 0.15 above
    // the centre, so (0.76, 0.35).
    arrowHead(p, QPointF(size * 0.76, size * 0.35), 100, size * 0.16);
    arrowHead(p, QPointF(size * 0.24, size * 0.65), -80, size * 0.16);
    return pm;
}

QPixmap syncProblemIcon(int size, const QColor& color) {
    QPixmap pm = syncIcon(size, color);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tri;
    tri.moveTo(size * 0.5, size * 0.28);
    tri.lineTo(size * 0.78, size * 0.78);
    tri.lineTo(size * 0.22, size * 0.78);
    tri.closeSubpath();
    p.fillPath(tri, QColor(0xC0, 0x39, 0x2B));
    p.setPen(pen(Qt::white, size / 12.0));
    p.drawLine(QPointF(size * 0.5, size * 0.45), QPointF(size * 0.5, size * 0.62));
    // With the pen's round cap a single point comes out as a dot as wide as the line.
    p.drawPoint(QPointF(size * 0.5, size * 0.71));
    return pm;
}

QPixmap personIcon(int size, const QColor& color) {
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(size * 0.34, size * 0.12, size * 0.32, size * 0.32));
    QPainterPath body;
    body.moveTo(size * 0.16, size * 0.9);
    // The curve rises only to about 0.64 of the size, so the shoulders stay clear of the head,
    // which ends at 0.44.
    body.cubicTo(size * 0.16, size * 0.55, size * 0.84, size * 0.55, size * 0.84, size * 0.9);
    body.closeSubpath();
    p.drawPath(body);
    return pm;
}

QPixmap eyeIcon(int size, const QColor& color, bool crossed) {
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(pen(color, size / 12.0));
    QPainterPath eye;
    eye.moveTo(size * 0.1, size * 0.5);
    eye.quadTo(size * 0.5, size * 0.1, size * 0.9, size * 0.5);
    eye.quadTo(size * 0.5, size * 0.9, size * 0.1, size * 0.5);
    p.drawPath(eye);
    p.setBrush(color);
    p.drawEllipse(QPointF(size * 0.5, size * 0.5), size * 0.12, size * 0.12);
    if (crossed) p.drawLine(QPointF(size * 0.15, size * 0.85), QPointF(size * 0.85, size * 0.15));
    return pm;
}

QPixmap backIcon(int size, const QColor& color) {
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(pen(color, size / 9.0));
    p.drawLine(QPointF(size * 0.2, size * 0.5), QPointF(size * 0.8, size * 0.5));
    p.drawLine(QPointF(size * 0.2, size * 0.5), QPointF(size * 0.45, size * 0.25));
    p.drawLine(QPointF(size * 0.2, size * 0.5), QPointF(size * 0.45, size * 0.75));
    return pm;
}

QPixmap searchIcon(int size, const QColor& color) {
    QPixmap pm = canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(pen(color, size / 9.0));
    p.drawEllipse(QRectF(size * 0.16, size * 0.16, size * 0.48, size * 0.48));
    p.drawLine(QPointF(size * 0.58, size * 0.58), QPointF(size * 0.84, size * 0.84));
    return pm;
}

} // namespace tavrik::ui
