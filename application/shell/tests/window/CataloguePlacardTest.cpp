/*
 * Checks the catalogues and the category page. Tool entries are chosen by the gate words given and
 * come back in table order. One entry depends on the reported system version. Entries whose
 * classes are not registered are dropped. Clicking a placard makes its coordinator and stagehand
 * by class name only once and selects it.
 */
#include "WindowJobClasses.h"

#include "zk/SystemVersion.h"
#include "zk/app/ZKCatalogues.h"
#include "zk/app/ZKCategoryPage.h"
#include "zk/app/ZKJobPosting.h"
#include "zk/app/ZKStageHost.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace zk::app;

namespace {
// Each entry's "name", in the order the catalogue returns them.
std::vector<std::string> names(const zk::Value& list) {
    std::vector<std::string> out;
    for (const zk::Value& e : list.asArray()) out.push_back(e["name"].toString());
    return out;
}
} // namespace

// A null or empty list yields nothing. Words are gate words, not entry names: "Network Map" gives
// "Local Network", while "Local Network" itself gives nothing. Output order follows the table, not
// the input.
TEST(Catalogues, ToolsFollowTheGateWordsInTableOrder) {
    struct Case {
        zk::Value tools;
        std::vector<std::string> expected;
    } cases[] = {
        {zk::Value(), {}},
        {zk::Value::array(), {}},
        {zk::Value::array({"Network Map"}), {"Local Network"}},
        {zk::Value::array({"Local Network"}), {}},
        {zk::Value::array({"Wipe Data", "vBerth", "Volume Rebuild"}), {"vBerth", "Volume Rebuild", "Wipe Data"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(ZKCatalogues::toolCatalogue(c.tools)), c.expected);
}

// 10.4.11 is below the cutoff and 10.5 meets it; nullopt restores the real version for later
// tests.
TEST(Catalogues, CloningNeedsTenFiveOrLater) {
    zk::SystemVersion::setForTesting("10.4.11");
    EXPECT_TRUE(names(ZKCatalogues::toolCatalogue(zk::Value::array({"Volume Cloning"}))).empty());
    zk::SystemVersion::setForTesting("10.5");
    EXPECT_EQ(names(ZKCatalogues::toolCatalogue(zk::Value::array({"Volume Cloning"}))),
              std::vector<std::string>{"Volume Cloning"});
    zk::SystemVersion::setForTesting(std::nullopt);
}

// Classes are registered first, since availability depends on them. Filtering leaves the full
// catalogue itself at 7 entries, of which 4 survive.
TEST(Catalogues, EntriesWhoseClassesAreNotBuiltAreLeftOut) {
    zkwindowtest::registerWindowTestClasses();
    zk::Value tests = ZKCatalogues::availableEntries(ZKCatalogues::testCatalogue());
    // Check Computer, Video Memory and File Structures have no classes in this build of the tests.
    EXPECT_EQ(names(tests), (std::vector<std::string>{"Memory Test", "Surface Scan", "SMART Check", "Volume Structures"}));
    EXPECT_EQ(ZKCatalogues::testCatalogue().size(), 7u);
}

// The coordinator is null until the first click; a second click must keep the same object, not
// make a new one.
TEST(JobPostings, ClickingAPlacardCreatesItsCoordinatorAndStagehandByClassNameOnce) {
    zkwindowtest::registerWindowTestClasses();
    ZKStageHost stage;
    ZKCategoryPage page(ZKCategoryPage::Kind::Tests, nullptr, &stage);
    page.resize(900, 420);
    page.show();
    ZKJobPosting* scan = page.postingNamed("Surface Scan");
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->coordinator(), nullptr);
    QTest::mouseClick(scan->getView(), Qt::LeftButton, {}, QPoint(100, 20));
    ASSERT_TRUE(scan->coordinator());
    EXPECT_TRUE(dynamic_cast<zkwindowtest::WindowTestCoordinator*>(scan->coordinator().get()));
    EXPECT_EQ(scan->coordinator()->delegate(), &page.jobManager());
    ASSERT_TRUE(scan->stagehand());
    EXPECT_EQ(scan->stagehand()->nibName(), "SurfaceScanStageProps");
    EXPECT_TRUE(scan->isSelected());
    EXPECT_EQ(page.configurationTitle()->text().toStdString(), "Surface Scan Configuration");
    auto coordinator = scan->coordinator();
    QTest::mouseClick(scan->getView(), Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(scan->coordinator(), coordinator);
    // The picture of the page shows the selected placard.
    QImage picture = page.grab().toImage();
    // The grabbed image has the width the page was resized to.
    EXPECT_EQ(picture.width(), 900);
}
