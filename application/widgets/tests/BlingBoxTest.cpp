/*
 * Tests ZKBlingBox through the default notification center. A new box must post kZKBlingItOnBuddy
 * once with itself as sender, and each colour notice must set exactly one of the box's five
 * coefficients. kNotices pairs each notice name with a member pointer into Coefficients, so one
 * loop can check all five fields and report a failure by notice name.
 */
#include "zk/app/ZKBlingBox.h"
#include "zk/app/ZKNotificationCenter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zk::app;

namespace {

struct Coefficients {
    double mask, red, green, blue, alpha;
};

// Snapshot of all five coefficients, taken for comparison.
Coefficients of(const ZKBlingBox& box) { return {box.mask(), box.red(), box.green(), box.blue(), box.alpha()}; }

// Which coefficient a colour notice sets.
struct Notice {
    const char* name;
    // Member pointer, so got.*field reads the coefficient this notice should set.
    double Coefficients::*field;
};
const Notice kNotices[] = {{kZKBlingMaskUpdate, &Coefficients::mask},
                           {kZKBlingRedUpdate, &Coefficients::red},
                           {kZKBlingGreenUpdate, &Coefficients::green},
                           {kZKBlingBlueUpdate, &Coefficients::blue},
                           {kZKBlingAlphaUpdate, &Coefficients::alpha}};

void expectCoefficients(const ZKBlingBox& box, const Coefficients& want, const char* why) {
    Coefficients got = of(box);
    // Compares every field, not only the one just posted. A notice that also moves a second
    // coefficient therefore fails here, with that field's notice name.
    for (const Notice& n : kNotices) EXPECT_DOUBLE_EQ(got.*n.field, want.*n.field) << why << ": " << n.name;
}

} // namespace

TEST(BlingBox, AsksForTheColoursOnceWithItselfWhenSetUp) {
    std::vector<const void*> senders;
    // The address of a local int serves only as the observer key. It is removed right after the
    // box is built, so later posts do not append to this stack vector.
    int observer = 0;
    ZKNotificationCenter::defaultCenter().addObserver(
        &observer, kZKBlingItOnBuddy, [&](const std::string&, const void* object, const zk::Value&) { senders.push_back(object); });
    ZKBlingBox box;
    ZKNotificationCenter::defaultCenter().removeObserver(&observer);
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0], &box);
}

TEST(BlingBox, EachColourNoticeSetsOneCoefficientFromItsSenderOnly) {
    ZKBlingBox box, locked;
    // The locked box must keep its starting values through every notice posted below.
    locked.setColorSchemeLocked(true);
    const Coefficients start = of(box);
    int sender = 0;
    Coefficients want = start;
    for (const Notice& n : kNotices) {
        // Without a sender, or with a value that is no number, nothing changes.
        ZKNotificationCenter::defaultCenter().postNotification(n.name, nullptr, zk::Value(0.25));
        ZKNotificationCenter::defaultCenter().postNotification(n.name, &sender, zk::Value("0.25"));
        expectCoefficients(box, want, "ignored notice");
        ZKNotificationCenter::defaultCenter().postNotification(n.name, &sender, zk::Value(0.25));
        // want accumulates, so once the loop has moved on, each earlier field must still read
        // 0.25.
        want.*n.field = 0.25;
        expectCoefficients(box, want, "after the notice");
    }
    expectCoefficients(locked, start, "locked box");
}
