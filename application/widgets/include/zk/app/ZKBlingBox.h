// The framed boxes of the main window: a rounded, softly shaded panel whose
// tint follows the colour coefficients (mask, red, green, blue, alpha).
//
// Every box listens to the five colour notices of the application's notice
// centre, from any sender: the notice's object is the control that set the
// value (a notice without one is ignored) and its user information is the
// value as a number. Once set up, a box posts kZKBlingItOnBuddy with itself as
// object; the application answers that notice with the five colour notices,
// so a new box (and every other one) takes the application's current values.
// A box whose colour scheme is locked ignores the colour notices.
#pragma once

#include <QWidget>

namespace zk::app {

inline constexpr const char* kZKBlingItOnBuddy = "blingItOnBuddy";
inline constexpr const char* kZKBlingMaskUpdate = "ZKBlingMaskUpdate";
inline constexpr const char* kZKBlingAlphaUpdate = "ZKBlingAlphaUpdate";
inline constexpr const char* kZKBlingRedUpdate = "ZKBlingRedUpdate";
inline constexpr const char* kZKBlingGreenUpdate = "ZKBlingGreenUpdate";
inline constexpr const char* kZKBlingBlueUpdate = "ZKBlingBlueUpdate";

class ZKBlingBox : public QWidget {
    Q_OBJECT
public:
    explicit ZKBlingBox(QWidget* parent = nullptr);
    ~ZKBlingBox() override;
    // Coefficients 0..1.
    void setTint(double red, double green, double blue, double alpha);
    void setMask(double mask) { mMask = mask; update(); }
    void setCornerRadius(double radius) { mRadius = radius; update(); }
    void setDark(bool dark) { mDark = dark; update(); }
    void setColorSchemeLocked(bool locked) { mLocked = locked; }

    double red() const { return mRed; }
    double green() const { return mGreen; }
    double blue() const { return mBlue; }
    double alpha() const { return mAlpha; }
    double mask() const { return mMask; }
    bool isColorSchemeLocked() const { return mLocked; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double mRed = 0.42, mGreen = 0.52, mBlue = 0.68, mAlpha = 1.0, mMask = 0.0;
    double mRadius = 8.0;
    bool mDark = false;
    bool mLocked = false;
};

} // namespace zk::app
