// The Reports category page: the runs and jobs of the report store, newest
// first, with their status and result.
#pragma once

#include <QWidget>

#include <functional>

class QTreeWidget;

namespace zk::app {

class ZKReportStore;

class ZKReportsPage : public QWidget {
    Q_OBJECT
public:
    explicit ZKReportsPage(std::function<ZKReportStore*()> store, QWidget* parent = nullptr);
    void reload();
    QTreeWidget* tree() const { return mTree; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<ZKReportStore*()> mStore;
    QTreeWidget* mTree = nullptr;
};

} // namespace zk::app
