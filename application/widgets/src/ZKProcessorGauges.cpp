/*
 * Holds one level cell per processor core and paints the cells as a row of horizontal bars.
 * configure sizes the cell list, and updateProcessorUsage turns usage fractions into cell values
 * as percentages, but only while the gauge is active. The view's paintEvent reads the cells of
 * mModel and fills each bar in proportion to its value: red at or above the cell's critical value,
 * green below it.
 */
#include "zk/app/ZKProcessorGauges.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace zk::app {

void ZKProcessorGaugeModel::configure(unsigned cores) {
    // Resets every cell to its defaults, discarding earlier values.
    mCells.assign(cores, ZKLevelCell{});
}

bool ZKProcessorGaugeModel::updateProcessorUsage(const std::vector<float>* usage) {
    if (!usage || !mIsGaugeActive) return false;
    mLast = *usage;
    for (std::size_t i = 0; i < mCells.size(); ++i) {
        // Cores missing from the vector read as 0 and NaN becomes 0; a usage of 0.37 is stored as
        // 37.
        float v = i < usage->size() ? (*usage)[i] : 0.0f;
        if (std::isnan(v)) v = 0.0f;
        mCells[i].value = 100.0 * v;
    }
    return true;
}

ZKProcessorGaugeView::ZKProcessorGaugeView(QWidget* parent) : QWidget(parent) {}

void ZKProcessorGaugeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& cells = mModel.cells();
    if (cells.empty()) return;
    double w = ZKProcessorGaugeModel::cellWidth(width() + ZKProcessorGaugeModel::kCellSpacing, unsigned(cells.size()));
    double x = 0;
    for (const ZKLevelCell& cell : cells) {
        QRectF r(x, 1, std::max(2.0, w), height() - 2);
        QPainterPath frame;
        frame.addRoundedRect(r, 3, 3);
        p.fillPath(frame, QColor(20, 24, 32, 170));
        // The value's position in the cell's range, clamped to 0..1: 75 in 0..100 gives 0.75, and
        // 120 gives 1.
        double fraction = std::clamp((cell.value - cell.minValue) / (cell.maxValue - cell.minValue), 0.0, 1.0);
        if (fraction > 0) {
            QRectF level = r.adjusted(1.5, 1.5, -1.5, -1.5);
            // The bar grows from the left inside a 1.5-pixel inset of the frame.
            level.setWidth(level.width() * fraction);
            QLinearGradient g(level.topLeft(), level.bottomLeft());
            QColor c = cell.value >= cell.criticalValue ? QColor(220, 70, 60) : QColor(90, 200, 110);
            g.setColorAt(0, c.lighter(135));
            g.setColorAt(1, c.darker(110));
            QPainterPath fill;
            fill.addRoundedRect(level, 2, 2);
            p.fillPath(fill, g);
        }
        p.setPen(QPen(QColor(255, 255, 255, 60), 1));
        p.drawPath(frame);
        // The next cell starts one spacing after this cell's width.
        x += w + ZKProcessorGaugeModel::kCellSpacing;
    }
}

} // namespace zk::app
