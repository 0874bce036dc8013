// The reviewer scene's detail area: the general job panel made for a job
// record, its replacement by the next job's panel, and the empty area.
#include "../../../reporting/tests/TestFolder.h"

#include "zk/app/ZKJobReviewer.h"
#include "zk/app/ZKReportStore.h"
#include "zk/app/ZKStageHost.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>

#include <gtest/gtest.h>

using namespace zk::app;

namespace {

// Collects the text of every QLabel below the panel, so checks need not know the panel's layout.
QStringList labels(QObject* panel) {
    QStringList out;
    for (QLabel* l : panel->findChildren<QLabel*>()) out << l->text();
    return out;
}

} // namespace

TEST(ReviewerPanel, TheStageShowsTheGeneralJobPanelAndReplacesItWithTheNextOne) {
    TestFolder dir;
    auto store = ZKReportStore::open(dir.file("r.reports"));
    ASSERT_TRUE(store);
    // Each call inserts a new SurfaceScan object into the store with the given name and status and
    // a fixed result text.
    auto record = [&](const char* name, const char* status) {
        auto job = store->insertNewObject("SurfaceScan");
        job->setValue("name", name);
        job->setValue("status", status);
        job->setValue("resultText", "No problems were found.");
        return job;
    };
    auto first = record("Surface Scan", "Passed");
    auto second = record("Memory Test", "Failed");
    ZKStageHost host;  // makes the general panel
    // With no panel yet, the detail area starts hidden.
    EXPECT_TRUE(host.reviewerDetailArea()->isHidden());

    auto reviewer = std::make_unique<ZKJobReviewer>();
    reviewer->initWithData(first);
    // A QPointer turns null if the panel is deleted, so the later checks can tell whether it still
    // exists.
    QPointer<QObject> panel = reviewer->detailView();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->objectName(), "JobReviewPanel");
    EXPECT_TRUE(labels(panel).contains("Surface Scan"));
    EXPECT_TRUE(labels(panel).contains("Passed"));
    host.replaceDetailView(panel);
    // Placing the panel reparents it into the host's detail area.
    EXPECT_EQ(panel->parent(), host.reviewerDetailArea());
    reviewer.reset();
    EXPECT_TRUE(panel) << "a placed panel stays with its area when its reviewer goes";

    ZKJobReviewer next;
    next.initWithData(second);
    host.replaceDetailView(next.detailView());
    QLayout* area = host.reviewerDetailArea()->layout();
    ASSERT_EQ(area->count(), 1);
    EXPECT_EQ(area->itemAt(0)->widget(), next.detailView());
    EXPECT_TRUE(labels(next.detailView()).contains("Failed"));
    // Accepts either outcome for the earlier panel: deleted, or kept but no longer visible.
    EXPECT_TRUE(!panel || panel->property("visible") == false) << "the earlier panel is taken out";

    EXPECT_FALSE(host.reviewerDetailArea()->isHidden());
    // Passing null empties the area's layout and hides the area.
    host.replaceDetailView(nullptr);
    EXPECT_EQ(area->count(), 0);
    EXPECT_TRUE(host.reviewerDetailArea()->isHidden()) << "an empty area gives its room to the job list";
}
