/*
 * Paints a rounded, gradient-filled box whose tint comes from five numbers (mask, red, green,
 * blue, alpha), either pushed through the default notification center or set directly with
 * setTint. The constructor subscribes to one notification per number and then posts
 * kZKBlingItOnBuddy, so whoever holds the current values can send them. Each accepted value is
 * stored and triggers a repaint. The destructor removes the box's observers, because the callbacks
 * capture `this`. mDark chooses between a gradient derived from the tint and a fixed light
 * gradient, and mMask lays a black overlay on top.
 */
#include "zk/app/ZKBlingBox.h"

#include "zk/app/ZKNotificationCenter.h"

#include <QPainter>
#include <QPainterPath>

namespace zk::app {

ZKBlingBox::ZKBlingBox(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground, false);
    ZKNotificationCenter& center = ZKNotificationCenter::defaultCenter();
    // Binds one notification name to one pointer-to-member field, so a single callback body serves
    // all five channels; `center` is captured by reference and used only while the constructor
    // runs.
    auto listen = [this, &center](const char* name, double ZKBlingBox::*field) {
        center.addObserver(this, name, [this, field](const std::string&, const void* object, const zk::Value& value) {
            // An update is dropped while mLocked is set, when the notification carries no sender
            // object, or when the value is not a number, so a locked box keeps its colour.
            if (mLocked || !object || !value.isNumber()) return;
            // Writes through the member pointer: kZKBlingRedUpdate carrying 0.5 sets mRed to 0.5.
            this->*field = value.toDouble();
            update();
        });
    };
    listen(kZKBlingMaskUpdate, &ZKBlingBox::mMask);
    listen(kZKBlingRedUpdate, &ZKBlingBox::mRed);
    listen(kZKBlingGreenUpdate, &ZKBlingBox::mGreen);
    listen(kZKBlingBlueUpdate, &ZKBlingBox::mBlue);
    listen(kZKBlingAlphaUpdate, &ZKBlingBox::mAlpha);
    // Whoever keeps the colours answers with their current values.
    center.postNotification(kZKBlingItOnBuddy, this);
}

ZKBlingBox::~ZKBlingBox() { ZKNotificationCenter::defaultCenter().removeObserver(this); }

void ZKBlingBox::setTint(double red, double green, double blue, double alpha) {
    mRed = red;
    mGreen = green;
    mBlue = blue;
    mAlpha = alpha;
    update();
}

void ZKBlingBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The one-pixel inset keeps the one-pixel border drawn below from being clipped at the widget
    // edge.
    QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(r, mRadius, mRadius);
    // Channels are fractions from 0 to 1, as QColor::fromRgbF expects.
    QColor base = QColor::fromRgbF(float(mRed), float(mGreen), float(mBlue), float(mAlpha));
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (mDark) {
        // darker(260) divides the colour's value by 2.6 and darker(420) divides it by 4.2, so the
        // fill runs from dark at the top to darker at the bottom.
        g.setColorAt(0, base.darker(260));
        g.setColorAt(1, base.darker(420));
    } else {
        g.setColorAt(0, QColor(250, 251, 253));
        g.setColorAt(1, QColor(228, 232, 239));
    }
    p.fillPath(path, g);
    // The mask is a fraction of full black: mMask 0.5 gives an overlay alpha of int(127.5) = 127.
    if (mMask > 0) p.fillPath(path, QColor(0, 0, 0, int(mMask * 255)));
    p.setPen(QPen(mDark ? base.darker(150) : QColor(180, 188, 200), 1));
    p.drawPath(path);
    p.setPen(QPen(QColor(255, 255, 255, mDark ? 30 : 200), 1));
    // The highlight sits one pixel below the top edge and is shortened by mRadius at each end so
    // it stays clear of the rounded corners.
    p.drawLine(r.topLeft() + QPointF(mRadius, 1), r.topRight() + QPointF(-mRadius, 1));
}

} // namespace zk::app
