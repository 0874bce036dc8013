/*
 * Tests the processor gauge model's cell setup and the way it handles samples, and checks that the
 * radar sweep view's rendered frame changes with its angle.
 */
#include "zk/app/ZKProcessorGauges.h"
#include "zk/app/ZKRadarSweepView.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zk::app;

TEST(ProcessorGauges, FourCoresGiveFourCellsOfAQuarterWidthLessEight) {
    ZKProcessorGaugeModel model;
    model.configure(4);
    ASSERT_EQ(model.cells().size(), 4u);
    // 200 / 4 = 50, less 8 gives 42.
    EXPECT_DOUBLE_EQ(ZKProcessorGaugeModel::cellWidth(200.0, 4), 42.0);
    for (const ZKLevelCell& c : model.cells()) {
        EXPECT_EQ(c.maxValue, 100.0);
        EXPECT_EQ(c.warningValue, 95.0);
        EXPECT_EQ(c.criticalValue, 95.0);
    }
}

TEST(ProcessorGauges, SamplesScaleToPercentNaNCountsZeroAndInactiveIsIgnored) {
    ZKProcessorGaugeModel model;
    model.configure(3);
    std::vector<float> sample{0.5f, std::nanf(""), 1.0f};
    // A null sample is refused and leaves the cells as they are.
    EXPECT_FALSE(model.updateProcessorUsage(nullptr));
    ASSERT_TRUE(model.updateProcessorUsage(&sample));
    EXPECT_DOUBLE_EQ(model.cells()[0].value, 50.0);
    // The NaN entry counts as 0 rather than passing NaN into the cell.
    EXPECT_DOUBLE_EQ(model.cells()[1].value, 0.0);
    EXPECT_DOUBLE_EQ(model.cells()[2].value, 100.0);
    // With updates off, samples are refused and the earlier values stay in place.
    model.setGaugeUpdate(false);
    std::vector<float> other{0.1f, 0.1f, 0.1f};
    EXPECT_FALSE(model.updateProcessorUsage(&other));
    EXPECT_DOUBLE_EQ(model.cells()[0].value, 50.0);
    // Short samples leave the missing cores at 0 instead of reading past the end.
    model.setGaugeUpdate(true);
    std::vector<float> shortSample{0.2f};
    ASSERT_TRUE(model.updateProcessorUsage(&shortSample));
    EXPECT_DOUBLE_EQ(model.cells()[2].value, 0.0);
}

TEST(RadarSweep, DrawsABeamThatMovesWithTheAngle) {
    ZKRadarSweepView view;
    view.setAngle(0);
    QImage a = view.renderFrame(QSize(120, 120));
    view.setAngle(90);
    QImage b = view.renderFrame(QSize(120, 120));
    EXPECT_NE(a, b);
    // Near the rim at angle 0 (to the right) the beam is bright in frame a.
    QColor ring = a.pixelColor(105, 58);
    EXPECT_GT(ring.green(), 100);
}
