// The framed boxes of the main window: a rounded, softly shaded panel whose
// tint follows the colour coefficients (mask, red, green, blue, alpha).
#pragma once

#include <QWidget>

namespace zk::app {

class ZKBlingBox : public QWidget {
    Q_OBJECT
public:
    explicit ZKBlingBox(QWidget* parent = nullptr);
    // Coefficients 0..1.
    void setTint(double red, double green, double blue, double alpha);
    void setMask(double mask) { mMask = mask; update(); }
    void setCornerRadius(double radius) { mRadius = radius; update(); }
    void setDark(bool dark) { mDark = dark; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double mRed = 0.42, mGreen = 0.52, mBlue = 0.68, mAlpha = 1.0, mMask = 0.0;
    double mRadius = 8.0;
    bool mDark = false;
};

} // namespace zk::app
