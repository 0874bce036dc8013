// The "Radar Sweep" animation of the disk stages, drawn with QPainter: a
// rotating beam over range rings. Also draws offline into an image.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

namespace zk::app {

class ZKRadarSweepView : public QWidget {
    Q_OBJECT
public:
    explicit ZKRadarSweepView(QWidget* parent = nullptr);
    // The composition's inputs: beam colour and the turn angle (degrees).
    void setBeamColor(const QColor& color) { mBeam = color; update(); }
    void setAngle(double degrees) { mAngle = degrees; update(); }
    double angle() const { return mAngle; }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return mTimer.isActive(); }
    // Draws one frame into an image of the given size.
    QImage renderFrame(const QSize& size) const;
    QSize sizeHint() const override { return {180, 180}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void draw(QPainter& p, const QRectF& area) const;
    QColor mBeam{80, 220, 140};
    double mAngle = 0.0;
    QTimer mTimer;
};

} // namespace zk::app
