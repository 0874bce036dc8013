// The processor gauges of the main window: one level cell per core, updated
// from the processor load monitor. The model holds the rules; the widget
// draws one row of cells.
#pragma once

#include <QWidget>

#include <vector>

namespace zk::app {

struct ZKLevelCell {
    double minValue = 0.0, maxValue = 100.0, warningValue = 95.0, criticalValue = 95.0;
    double value = 0.0;
};

class ZKProcessorGaugeModel {
public:
    // n cells of the listed limits; cell width W / n - 8 for a matrix of width W.
    void configure(unsigned cores);
    static double cellWidth(double matrixWidth, unsigned cores) { return cores ? matrixWidth / cores - 8.0 : 0.0; }
    static constexpr double kCellSpacing = 8.0;

    // A load sample (fractions 0..1): ignored while inactive or when empty;
    // NaN counts as 0. Answers whether the cells changed.
    bool updateProcessorUsage(const std::vector<float>* usage);
    void setGaugeUpdate(bool active) { mIsGaugeActive = active; }
    bool isGaugeActive() const { return mIsGaugeActive; }

    const std::vector<ZKLevelCell>& cells() const { return mCells; }
    const std::vector<float>& lastProcessorUsageStats() const { return mLast; }

private:
    std::vector<ZKLevelCell> mCells;
    std::vector<float> mLast;
    bool mIsGaugeActive = true;
};

class ZKProcessorGaugeView : public QWidget {
    Q_OBJECT
public:
    explicit ZKProcessorGaugeView(QWidget* parent = nullptr);
    ZKProcessorGaugeModel& model() { return mModel; }
    void refresh() { update(); }
    QSize sizeHint() const override { return {160, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ZKProcessorGaugeModel mModel;
};

} // namespace zk::app
