// The reviewer stage after a run: the first listed job's reviewer, made by
// the class name its entity names, shows its panel; selecting another job
// replaces it. Reviewer classes and their panel exist only in this test.
#include "QueueFixture.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKJobReviewer.h"

using namespace zk::app;
using namespace zktest;

namespace {

// Loads the test's panel, named after the job it shows.
class PanelReviewer : public ZKJobReviewer {
public:
    void loadNib() override { loadPanel("TestReviewPanel"); }
};

// Its family's panel cannot be made.
class PanellessReviewer : public ZKJobReviewer {
public:
    void loadNib() override { loadPanel("NoSuchReviewPanel"); }
};

} // namespace

TEST_F(QueueFixture, TheReviewerStageShowsTheSelectedJobsReviewerPanel) {
    auto& registry = ZKClassRegistry::shared();
    ASSERT_TRUE((registry.registerClass<ZKJobReviewer, PanelReviewer>("ZKSurfaceScanReviewer")));
    ASSERT_TRUE((registry.registerClass<ZKJobReviewer, PanellessReviewer>("ZKMemoryReviewer")));
    ZKJobReviewer::registerPanel("TestReviewPanel", [](ZKJobReviewer& reviewer) {
        auto* panel = new QObject;
        panel->setObjectName(QString::fromStdString(reviewer.jobData()->stringForKey("name")));
        return panel;
    });

    manager->runWithData(makeTicket("Surface Scan", "SurfaceScan"));
    manager->runWithData(makeTicket("Plain Job", ""));
    manager->runWithData(makeTicket("Memory Test", "MemoryTest", "TestFamilyHandler", "TestCountingAgent",
                                    zk::Value::dictionary({{"endStatus", "Failed"}})));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(waitForRunEnd());
    auto* reviewer = dynamic_cast<ZKReviewerStagehand*>(manager->reviewerStagehand().get());
    ASSERT_TRUE(reviewer);
    ASSERT_EQ(reviewer->lastRunJobs().size(), 3u);  // Surface Scan, Plain Job (Passed), Memory Test (Failed)
    ASSERT_TRUE(reviewer->jobReviewer());
    EXPECT_EQ(reviewer->jobReviewer()->jobData(), reviewer->lastRunJobs()[0]);
    EXPECT_EQ(stage.details, (std::vector<std::string>{"Surface Scan"}));

    struct Row {
        int row;
        bool hasReviewer;                  // a reviewer was made for the job
        std::vector<std::string> details;  // the detail area's history afterwards
        int beeps;
    };
    const Row rows[] = {
        {1, false, {"Surface Scan"}, 0},                      // Job names no reviewer: the panel stays
        {2, true, {"Surface Scan", ""}, 1},                   // no panel: the area empties, with a beep
        {-1, true, {"Surface Scan", ""}, 1},                  // nothing selected: unchanged
        {0, true, {"Surface Scan", "", "Surface Scan"}, 1},  // back to the first job
    };
    for (const Row& r : rows) {
        reviewer->handleJobSelection(r.row);
        EXPECT_EQ(reviewer->jobReviewer() != nullptr, r.hasReviewer) << "row " << r.row;
        EXPECT_EQ(stage.details, r.details) << "row " << r.row;
        EXPECT_EQ(stage.beeps, r.beeps) << "row " << r.row;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("MISSING VIEW RESOURCE"), std::string::npos) << log;

    ZKJobReviewer::registerPanel("TestReviewPanel", nullptr);
    registry.unregisterClass("ZKSurfaceScanReviewer");
    registry.unregisterClass("ZKMemoryReviewer");
}
