/*
 * Shows stored runs and their jobs as a two-level tree, rebuilt from the report store every time
 * the page is shown.
 */
#include "zk/app/ZKReportsPage.h"

#include "zk/app/ZKLocalizedStrings.h"
#include "zk/app/ZKReportStore.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zk::app {

namespace {
QString dateText(const zk::Value& v) {
    if (!v.isDate()) return {};
    // Non-date values give empty text; dates are shifted by a fixed offset before being read as
    // Unix seconds and shown to the minute.
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(v.date().seconds + 978307200.0)).toString("yyyy-MM-dd hh:mm");
}
} // namespace

// The store is looked up through a function on every reload, so the page follows whichever store
// is current then.
ZKReportsPage::ZKReportsPage(std::function<ZKReportStore*()> store, QWidget* parent) : QWidget(parent), mStore(std::move(store)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    auto* title = new QLabel("Reports", this);
    QFont f = title->font();
    f.setPointSize(18);
    f.setBold(true);
    title->setFont(f);
    title->setStyleSheet("color: #3f4a5c;");
    layout->addWidget(title);
    mTree = new QTreeWidget(this);
    mTree->setHeaderLabels({"Run / Job", "Status", "Result", "Started"});
    mTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    mTree->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    mTree->setAlternatingRowColors(true);
    layout->addWidget(mTree, 1);
}

void ZKReportsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reload();
}

void ZKReportsPage::reload() {
    mTree->clear();
    ZKReportStore* store = mStore ? mStore() : nullptr;
    if (!store) return;
    auto runs = store->fetchAll("Run");
    auto jobs = store->fetchAll("Job");
    // Runs are listed in the reverse of fetchAll order, each with its jobs nested beneath.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        const auto& run = *it;
        auto* runItem = new QTreeWidgetItem(mTree, {"Run", "", "", dateText(run->valueForKey("timeStarted"))});
        QFont bold = runItem->font(0);
        bold.setBold(true);
        runItem->setFont(0, bold);
        int count = 0;
        for (const auto& job : jobs) {
            // Jobs are matched to a run by pointer equality of their run relation, scanning all
            // jobs for each run.
            if (job->toOne("run") != run) continue;
            ++count;
            new QTreeWidgetItem(runItem, {QString::fromStdString(ZKLocalizedString(job->stringForKey("name"))),
                                          QString::fromStdString(ZKLocalizedString(job->stringForKey("status"))),
                                          QString::fromStdString(job->stringForKey("resultText")),
                                          dateText(job->valueForKey("timeStarted"))});
        }
        // Example: 1 job gives "Run — 1 job", while 0 or 3 give "Run — 0 jobs" or "Run — 3 jobs".
        runItem->setText(0, count == 1 ? QString("Run \u2014 1 job") : QString("Run \u2014 %1 jobs").arg(count));
        runItem->setExpanded(true);
    }
}

} // namespace zk::app
