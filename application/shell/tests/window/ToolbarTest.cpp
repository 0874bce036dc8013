/*
 * Tests for the toolbar controller. The first test checks that every category selection posts the
 * selection notice, including a repeat and a button click. It also checks that the loader callback
 * builds each category's page at most once, only when that category is first shown. The second
 * test checks that a show request starts a slide only when the expanded state changes, and that a
 * second request reverses a running slide.
 */
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKToolbarController.h"

#include <QToolButton>

#include <gtest/gtest.h>

using namespace zk::app;

TEST(Toolbar, EachSelectionPostsTheCategoryAndAPageLoadsOnce) {
    ZKToolbarController toolbar;
    int loads[3] = {0, 0, 0};
    QWidget pages[3];
    QWidget* shown = nullptr;
    // The loader counts calls per index and returns a page owned by the test, so the checks can
    // compare pointers.
    toolbar.setCategoryViewLoader([&](int n) {
        ++loads[n];
        return &pages[n];
    });
    toolbar.setCategoryViewSwitcher([&](QWidget* view) { shown = view; });
    std::vector<std::int64_t> posted;
    // Only its address matters: it is the key that removeObserver uses.
    int observer = 0;
    ZKNotificationCenter::defaultCenter().addObserver(
        &observer, kZKToolbarDidChangeSelectionNotification,
        [&](const std::string&, const void*, const zk::Value& info) { posted.push_back(info[kZKToolbarCatgegorySelectedID].toInt()); });
    toolbar.selectCategory(0);
    toolbar.selectCategory(2);
    // Cleared so the last check shows that the click, not an earlier selection, switched the view
    // to page 0.
    shown = nullptr;
    toolbar.selectCategory(2);  // again: nothing loads or moves, the notice still goes out
    toolbar.categoryButton(0)->click();
    // Removed before the checks so that a callback holding references to this test's locals does
    // not stay registered in the shared centre.
    ZKNotificationCenter::defaultCenter().removeObserver(&observer);
    // Two first selections, the repeated 2, then the click, which goes through the same selection
    // path.
    EXPECT_EQ(posted, (std::vector<std::int64_t>{0, 2, 2, 0}));
    EXPECT_EQ(loads[0], 1);
    EXPECT_EQ(loads[2], 1);
    EXPECT_EQ(loads[1], 0);  // Tools is built only when first shown
    EXPECT_EQ(shown, &pages[0]);
    EXPECT_EQ(toolbar.currentCategory(), 0);
    EXPECT_TRUE(toolbar.categoryButton(0)->isChecked());
}

TEST(Toolbar, ShowingAnExpandedToolbarStartsNoSlide) {
    ZKToolbarController toolbar;
    // Asking for the state the toolbar already has starts nothing.
    toolbar.showToolbar(true);
    EXPECT_FALSE(toolbar.isAnimating());
    toolbar.showToolbar(false);
    EXPECT_TRUE(toolbar.isAnimating());
    EXPECT_FALSE(toolbar.isExpanded());
    toolbar.showToolbar(true);  // a second request stops the first and slides back
    EXPECT_TRUE(toolbar.isExpanded());
}
