/*
 * Checks ZKDevicePicker against a hand-filled ZKStaticDeviceList of fake nodes, so each test
 * decides exactly which disks and volumes exist. A test edits the list, then calls
 * handleDeviceNotification, becomeActive or handleStartupCompletedNotification, and reads back
 * devices(), selection() and the row controllers in deviceViewTable(). The start-up flag is static
 * and shared by every picker, so each test sets it first instead of inheriting the previous test's
 * value.
 */
#include "zk/app/ZKDevicePicker.h"

#include <QScrollArea>

#include <gtest/gtest.h>

using namespace zk::app;

namespace {

// Answers every ZKPickerNode query with fixed values from the constructor; smart and volumes are
// public so a test can change one node after a helper has made it.
class FakeNode : public ZKPickerNode {
public:
    FakeNode(std::string bsd, std::string name, bool whole, bool volume = false, bool mounted = false)
        : mBsd(std::move(bsd)), mName(std::move(name)), mWhole(whole), mVolume(volume), mMounted(mounted) {}
    std::string bsdName() const override { return mBsd; }
    std::string deviceName() const override { return mName; }
    bool isWholeMedia() const override { return mWhole; }
    bool isVolume() const override { return mVolume; }
    bool isMounted() const override { return mMounted; }
    bool isSMARTCapable() const override { return smart; }
    std::vector<std::string> volumeList() const override { return volumes; }
    // Both default to off and empty, so a node is not SMART capable and lists no volumes unless a
    // test sets them.
    bool smart = false;
    std::vector<std::string> volumes;

private:
    std::string mBsd, mName;
    bool mWhole, mVolume, mMounted;
};

// Whole media, not a volume, not mounted, and shown as "Disk " plus the BSD name, e.g. "Disk sda",
// which the tooltip test expects at the start of its text.
std::shared_ptr<FakeNode> disk(const std::string& bsd) { return std::make_shared<FakeNode>(bsd, "Disk " + bsd, true); }
// A partition-style node: not whole media, a volume, and mounted.
std::shared_ptr<FakeNode> volume(const std::string& bsd, const std::string& name) {
    return std::make_shared<FakeNode>(bsd, name, false, true, true);
}

// Keeps the picker's row order, so a whole list can be compared in one expectation.
std::vector<std::string> bsdNames(const std::vector<ZKPickerNodePtr>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->bsdName());
    return out;
}

} // namespace

TEST(DevicePicker, KeepsTheChosenDeviceByIdentityAndClearsItWhenItVanishes) {
    ZKDevicePicker::setStartupInProgress(false);
    QScrollArea area;
    area.resize(320, 240);
    ZKStaticDeviceList list;
    list.nodes = {disk("loop3"), volume("loop3p1", "Data"), disk("loop4")};
    ZKDevicePicker picker(&area, zk::Value(), &list);
    picker.becomeActive();
    EXPECT_EQ(picker.selection(), nullptr);  // nothing is chosen for the user
    // ASSERT stops the test here if no row named loop4 was found, since the later checks would
    // dereference a null selection.
    ASSERT_TRUE(picker.selectDeviceNamed("loop4"));

    // Another disk appears before the chosen one: the choice stays on loop4.
    list.nodes.insert(list.nodes.begin(), disk("loop2"));
    // loop4 moves from index 2 to index 3 here, so a selection kept by row index would now point
    // at loop3p1.
    picker.handleDeviceNotification();
    ASSERT_TRUE(picker.selection());
    EXPECT_EQ(picker.selection()->bsdName(), "loop4");
    // Another disk vanishes: still loop4.
    list.nodes.erase(list.nodes.begin() + 1);
    picker.handleDeviceNotification();
    EXPECT_EQ(picker.selection()->bsdName(), "loop4");
    EXPECT_EQ(bsdNames(picker.devices()), (std::vector<std::string>{"loop2", "loop3p1", "loop4"}));
    // The chosen disk vanishes: nothing is chosen, not the first row.
    list.nodes.pop_back();
    picker.handleDeviceNotification();
    EXPECT_EQ(picker.selection(), nullptr);
}

TEST(DevicePicker, ChangesWhileHiddenRebuildOnceWhenShownAndStartupHoldsRebuilds) {
    ZKDevicePicker::setStartupInProgress(true);
    QScrollArea area;
    ZKStaticDeviceList list;
    list.nodes = {disk("sda")};
    ZKDevicePicker picker(&area, zk::Value(), &list);
    list.nodes.push_back(disk("sdb"));
    picker.handleDeviceNotification();  // inactive: only marked
    // The inactive picker only records that a rebuild is owed; its device list keeps the one disk
    // it had.
    EXPECT_TRUE(picker.isDirty());
    EXPECT_EQ(picker.devices().size(), 1u);
    // Becoming active performs the owed rebuild once, which picks up sdb.
    picker.becomeActive();
    EXPECT_EQ(picker.devices().size(), 2u);
    list.nodes.push_back(disk("sdc"));
    picker.handleDeviceNotification();  // start-up still running: no rebuild
    EXPECT_EQ(picker.devices().size(), 2u);
    // Clears the static start-up flag and runs the held rebuild, so sdc finally appears.
    picker.handleStartupCompletedNotification();
    EXPECT_EQ(picker.devices().size(), 3u);
    EXPECT_FALSE(ZKDevicePicker::isStartupInProgress());
}

TEST(DevicePicker, ConfigurationFiltersAndRowKinds) {
    ZKDevicePicker::setStartupInProgress(false);
    QScrollArea area;
    ZKStaticDeviceList list;
    auto smartDisk = disk("sda");
    smartDisk->smart = true;
    auto berth = volume("sda3", "vBerth");
    auto berthDisk = std::make_shared<FakeNode>("sdc", "vBerth", true);
    // sda3 is a volume named vBerth and sdc a whole disk with the same name, to show that the
    // default filter drops only the volume.
    list.nodes = {smartDisk, volume("sda1", "Data"), berth, disk("sdb"), berthDisk};
    {
        ZKDevicePicker picker(&area, zk::Value(), &list);
        // Default configuration: sda3 is left out, sdc stays, giving four rows.
        EXPECT_EQ(bsdNames(picker.devices()), (std::vector<std::string>{"sda", "sda1", "sdb", "sdc"}));
        // Row 1 is sda1, a volume under its disk, so it is drawn indented.
        auto* row = static_cast<ZKDeviceViewController*>(picker.deviceViewTable().getObjectList()[1].get());
        EXPECT_TRUE(row->isIndented());
    }
    {
        ZKDevicePicker picker(&area, zk::Value::dictionary({{"ZKDevicePickerBerthletVolume", true}}), &list);
        // With the berthlet option on, sda3 is listed as well: all five nodes.
        EXPECT_EQ(picker.devices().size(), 5u);
    }
    {
        // Only sda has smart set, so it is the single row.
        ZKDevicePicker picker(&area, zk::Value::dictionary({{"DPShowsOnlySMARTCapableDevices", true}}), &list);
        EXPECT_EQ(bsdNames(picker.devices()), (std::vector<std::string>{"sda"}));
    }
    {
        ZKDevicePicker picker(&area, zk::Value::dictionary({{"ZKDevicePickerShowsDevices", false}}), &list);
        // Whole disks are hidden and sda3 is still filtered, leaving sda1 alone.
        EXPECT_EQ(bsdNames(picker.devices()), (std::vector<std::string>{"sda1"}));
        auto* row = static_cast<ZKDeviceViewController*>(picker.deviceViewTable().getObjectList()[0].get());
        // With no disk row above it, the volume row is not indented.
        EXPECT_FALSE(row->isIndented());
    }
}

TEST(DevicePicker, WholeDeviceWithoutVolumesGetsAnEmptyVolumeLine) {
    ZKDevicePicker::setStartupInProgress(false);
    QScrollArea area;
    ZKStaticDeviceList list;
    auto d = disk("sda");
    // The node reports one volume path, yet the expected tooltip still ends with an empty Volume
    // line.
    d->volumes = {"/Volumes/Boot OS X"};
    list.nodes = {d};
    ZKDevicePicker picker(&area, zk::Value(), &list);
    auto* row = static_cast<ZKDeviceViewController*>(picker.deviceViewTable().getObjectList()[0].get());
    // The tooltip begins with the device name, then the BSD name on the next line.
    EXPECT_TRUE(row->toolTipText().endsWith("\nVolume: "));
    EXPECT_TRUE(row->toolTipText().startsWith("Disk sda\nsda"));
}
