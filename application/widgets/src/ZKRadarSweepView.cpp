/*
 * Draws an animated radar dial. A timer adds 6 degrees to the sweep angle every 40 ms, which is
 * one full turn every 2.4 seconds, and repaints. draw paints the dial, three rings, a crosshair, a
 * fading conical beam and a beam line, all in mBeam's colour. The widget's paintEvent and
 * renderFrame share draw; renderFrame paints the current angle into a transparent image of any
 * size. startAnimation and stopAnimation only start and stop the timer.
 */
#include "zk/app/ZKRadarSweepView.h"

#include <QConicalGradient>
#include <QPainter>

#include <cmath>

namespace zk::app {

ZKRadarSweepView::ZKRadarSweepView(QWidget* parent) : QWidget(parent) {
    mTimer.setInterval(40);
    connect(&mTimer, &QTimer::timeout, this, [this] {
        // fmod keeps the angle in 0..360: 354 plus 6 wraps to 0.
        mAngle = std::fmod(mAngle + 6.0, 360.0);
        update();
    });
}

void ZKRadarSweepView::startAnimation() { mTimer.start(); }
void ZKRadarSweepView::stopAnimation() { mTimer.stop(); }

QImage ZKRadarSweepView::renderFrame(const QSize& size) const {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    draw(p, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

void ZKRadarSweepView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    draw(p, rect());
}

void ZKRadarSweepView::draw(QPainter& p, const QRectF& area) const {
    p.setRenderHint(QPainter::Antialiasing);
    // The square dial fits the smaller side with a 2-pixel margin on each side.
    double side = std::min(area.width(), area.height()) - 4;
    QRectF dial(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    QRadialGradient bg(dial.center(), side / 2);
    bg.setColorAt(0, QColor(20, 48, 36));
    bg.setColorAt(1, QColor(6, 18, 14));
    p.setBrush(bg);
    p.setPen(QPen(QColor(mBeam.red(), mBeam.green(), mBeam.blue(), 160), 2));
    p.drawEllipse(dial);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(mBeam.red(), mBeam.green(), mBeam.blue(), 60), 1));
    // Rings sit at a quarter, a half and three quarters of the radius; the outline drawn above is
    // the outer edge.
    for (int ring = 1; ring < 4; ++ring) {
        double r = side / 2 * ring / 4.0;
        p.drawEllipse(dial.center(), r, r);
    }
    p.drawLine(QPointF(dial.left(), dial.center().y()), QPointF(dial.right(), dial.center().y()));
    p.drawLine(QPointF(dial.center().x(), dial.top()), QPointF(dial.center().x(), dial.bottom()));
    QConicalGradient beam(dial.center(), -mAngle);
    QColor strong = mBeam;
    strong.setAlpha(200);
    QColor clear = mBeam;
    clear.setAlpha(0);
    beam.setColorAt(0.0, strong);
    // The beam colour fades from alpha 200 at the gradient's start angle to clear over 0.18 of a
    // turn, about 65 degrees, and stays clear for the rest.
    beam.setColorAt(0.18, clear);
    beam.setColorAt(1.0, clear);
    p.setBrush(beam);
    p.setPen(Qt::NoPen);
    p.drawEllipse(dial.adjusted(2, 2, -2, -2));
    double rad = -mAngle * M_PI / 180.0;
    p.setPen(QPen(mBeam, 2));
    p.drawLine(dial.center(), dial.center() + QPointF(std::cos(rad), std::sin(rad)) * (side / 2 - 2));
}

} // namespace zk::app
