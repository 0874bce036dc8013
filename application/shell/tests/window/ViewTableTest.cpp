/*
 * Tests for the view table manager, a ZKJobListing set up on a scroll area. The first test covers
 * how removing rows moves the selection and restacks the remaining views. The second covers how
 * mouse clicks select rows and when the delegate is told. Row wraps a plain widget of a given
 * height as a tracked view. Table bundles the area, the table and a log of the items passed to the
 * delegate.
 */
#include "zk/app/ZKViewTableManager.h"

#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

using namespace zk::app;

namespace {

class Row : public ZKTrackedViewController {
public:
    static std::shared_ptr<Row> make(int height) {
        // The constructor is private, so make_shared cannot call it and the pointer is built from
        // new.
        auto row = std::shared_ptr<Row>(new Row);
        // The height becomes the row's share of the stacking offsets; 200 wide fits the 220-wide
        // area.
        auto* view = new QWidget;
        view->resize(200, height);
        row->setTrackedView(view);
        return row;
    }

private:
    Row() = default;
};

struct Table {
    QScrollArea area;
    ZKJobListing table;
    std::vector<ZKTrackedViewController*> told;
    Table() {
        area.resize(220, 300);
        table.configureWithScrollView(&area);
        // Logs each item handed to the delegate so the tests can count selection notices.
        table.setDelegate([this](ZKTrackedViewController* item, ZKViewTableManager*) { told.push_back(item); });
    }
};

} // namespace

TEST(ViewTable, RemovingSelectsTheNeighbourAndTheLastRemovalSelectsNothing) {
    Table t;
    auto a = Row::make(30), b = Row::make(40), c = Row::make(50);
    t.table.addArrayOfObjects({a, b, c});
    t.table.selectItem(c.get());
    // Cleared so only notices caused by the removals are counted.
    t.told.clear();
    t.table.removeObject(c.get());  // the last one: the one before it
    EXPECT_EQ(t.table.selectedItem(), b.get());
    t.table.removeObject(a.get());
    EXPECT_EQ(t.table.selectedItem(), b.get());
    // With a (30 high) and c gone, b is alone and sits at the top.
    EXPECT_EQ(b->getView()->y(), 0);  // closed up from the top
    t.told.clear();
    t.table.removeObject(b.get());  // the only one: nothing, and no delegate call
    EXPECT_EQ(t.table.selectedItem(), nullptr);
    EXPECT_TRUE(t.told.empty());
    t.table.removeObject(b.get());  // already gone: nothing happens
}

TEST(ViewTable, ClicksSelectOnceAndViewsStackInOrder) {
    Table t;
    auto a = Row::make(30), b = Row::make(40);
    t.table.addObject(a, false);
    t.table.addObject(b, false);
    // Rows stack by height: b starts under a's 30 pixels.
    EXPECT_EQ(b->getView()->y(), 30);
    // Shown so the row views are visible when the clicks are sent.
    t.area.show();
    QTest::mouseClick(b->getView(), Qt::LeftButton);
    ASSERT_EQ(t.told.size(), 1u);
    EXPECT_TRUE(b->isSelected());
    QTest::mouseClick(b->getView(), Qt::LeftButton);  // already selected: the delegate hears nothing
    QTest::mouseDClick(a->getView(), Qt::LeftButton);  // a double click selects like a single one
    EXPECT_EQ(t.told.size(), 2u);
    EXPECT_TRUE(a->isSelected());
    EXPECT_FALSE(b->isSelected());
}
