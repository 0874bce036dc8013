// The device model's headers come before Qt's (its `emit` keyword).
#include "zk/DeviceEvents.h"
#include "zk/DeviceRegistry.h"
#include "zk/ZKRegistryTracker.h"

#include "zk/app/ZKGrowl.h"

#include "zk/PropertyList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace zk::app;

namespace {

// Records every notice and reports success, so the tests can inspect the dictionaries ZKPro5Growl
// hands to the backend.
class FakeBackend : public ZKNotificationBackend {
public:
    bool notify(const zk::Value& notice) override {
        notices.push_back(notice);
        return true;
    }
    std::vector<zk::Value> notices;
};

class GrowlTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps concurrent test processes apart. TearDown
        // removes the whole folder.
        dir = std::filesystem::temp_directory_path() / ("growl-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        zk::Value reg = zk::Value::dictionary();
        // Only these three names may be posted. HumanReadableNames supplies the description used
        // when a notice has none, as the unmount check below shows.
        reg["AllNotifications"] = zk::Value::array({"Task Finished", "Device Mount", "Device Unmount"});
        zk::Value human = zk::Value::dictionary();
        human["Task Finished"] = "A task has finished";
        human["Device Mount"] = "A volume was mounted";
        human["Device Unmount"] = "A volume was unmounted";
        reg["HumanReadableNames"] = human;
        ASSERT_TRUE(zk::plist::writeFile((dir / "Growl.plist").string(), reg));
        // A fresh backend for each test, so notice counts start at zero.
        backend = std::make_shared<FakeBackend>();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::shared_ptr<FakeBackend> backend;
};

} // namespace

TEST_F(GrowlTest, WithoutRegistrationListNothingIsEverPosted) {
    // The plist does not exist, so registration fails and every later post is refused before
    // reaching the backend.
    ZKPro5Growl growl((dir / "missing.plist").string(), backend);
    EXPECT_FALSE(growl.registerWithNotifications());
    EXPECT_FALSE(growl.postTaskFinishedWithDescription("Memory Test: Passed"));
    EXPECT_TRUE(backend->notices.empty());
}

TEST_F(GrowlTest, TaskFinishedCarriesSummaryAndADifferentIdentifierEachTime) {
    ZKPro5Growl growl((dir / "Growl.plist").string(), backend);
    ASSERT_TRUE(growl.registerWithNotifications());
    ASSERT_TRUE(growl.postTaskFinishedWithDescription("Memory Test: Passed"));
    ASSERT_TRUE(growl.postTaskFinishedWithDescription("Memory Test: Passed"));
    ASSERT_EQ(backend->notices.size(), 2u);
    EXPECT_EQ(backend->notices[0]["NotificationTitle"].toString(), "Task Finished");
    EXPECT_EQ(backend->notices[0]["NotificationDescription"].toString(), "Memory Test: Passed");
    // Two identical posts still get distinct identifiers.
    EXPECT_NE(backend->notices[0]["GrowlNotificationIdentifier"], backend->notices[1]["GrowlNotificationIdentifier"]);
    EXPECT_EQ(backend->notices[0]["NotificationClickContext"]["NotificationName"].toString(), "Task Finished");
}

TEST_F(GrowlTest, UnregisteredNamesAndOutOfRangePrioritiesAreRefused) {
    ZKPro5Growl growl((dir / "Growl.plist").string(), backend);
    ASSERT_TRUE(growl.registerWithNotifications());
    // An unregistered name is refused even with a valid priority.
    EXPECT_FALSE(growl.postNotification("Something Else", std::string("x"), 0, false));
    // Priorities 3 and -3 are refused while -2 is accepted.
    EXPECT_FALSE(growl.postNotification("Task Finished", std::string("x"), 3, false));
    EXPECT_FALSE(growl.postNotification("Task Finished", std::string("x"), -3, false));
    EXPECT_TRUE(growl.postNotification("Task Finished", std::string("x"), -2, false));
    // No description: the registered human-readable text.
    EXPECT_TRUE(growl.postNotification("Task Finished"));
    EXPECT_EQ(backend->notices.back()["NotificationDescription"].toString(), "A test or tool has finished");
}

TEST_F(GrowlTest, VolumeNoticesUseTheVolumeNameAsIdentifier) {
    ZKPro5Growl growl((dir / "Growl.plist").string(), backend);
    ASSERT_TRUE(growl.registerWithNotifications());
    zk::Value info = zk::Value::dictionary();
    // The volume name is a percent-encoded path. Only its last component, decoded, becomes the
    // description ("My Disk").
    info["DAVolumeName"] = "/Volumes/My%20Disk";
    ASSERT_TRUE(growl.deviceAppearedNotification(info));
    ASSERT_TRUE(growl.deviceAppearedNotification(info));
    EXPECT_EQ(backend->notices[0]["NotificationDescription"].toString(), "My Disk");
    // Unlike task notices, the same volume gives the same identifier each time.
    EXPECT_EQ(backend->notices[0]["GrowlNotificationIdentifier"], backend->notices[1]["GrowlNotificationIdentifier"]);
    // Without a volume name, the appear notice is refused. The disappear notice is still posted,
    // using the notice name as its identifier and the registered description.
    EXPECT_FALSE(growl.deviceAppearedNotification(zk::Value::dictionary()));
    ASSERT_TRUE(growl.deviceDisappearedNotification(zk::Value::dictionary()));
    EXPECT_EQ(backend->notices.back()["GrowlNotificationIdentifier"].toString(), "Device Unmount");
    EXPECT_EQ(backend->notices.back()["NotificationDescription"].toString(), "A volume was unmounted");
}

TEST_F(GrowlTest, TheRegistryTrackersMountAndUnmountBecomeDeviceNotices) {
    // The recorded sysfs, blkid and mountinfo stand in for the system, so the tracker sees a disk
    // sdb with one HFS+ partition labelled Backup.
    auto sysfs = std::make_shared<zk::RecordedSysfs>();
    auto blkid = std::make_shared<zk::RecordedBlkid>();
    auto mounts = std::make_shared<zk::RecordedMountinfo>();
    zk::RecordedSysfs::Device disk;
    disk.devicePath = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    disk.files = {{"size", "2000000"}, {"removable", "0"}, {"ro", "0"}};
    sysfs->add("sdb", disk);
    blkid->set("sdb", {{"PTTYPE", "gpt"}});
    zk::RecordedSysfs::Device part;
    part.whole = "sdb";
    part.devicePath = disk.devicePath + "/sdb1";
    part.files = {{"size", "1900000"}, {"partition", "1"}, {"ro", "0"}};
    sysfs->add("sdb1", part);
    blkid->set("sdb1", {{"TYPE", "hfsplus"}, {"LABEL", "Backup"}});
    // With ManualDeviceEvents, the tracker looks at the devices only when rescan is called
    // explicitly.
    auto tracker = zk::ZKRegistryTracker::createRegistryTracker(
        zk::Value(), nullptr, std::make_shared<zk::DeviceRegistry>(sysfs, blkid, mounts),
        std::make_shared<zk::ManualDeviceEvents>());
    ASSERT_TRUE(tracker);
    // Done before the ZKPro5Growl exists, so the two notices checked below come only from the
    // mount changes.
    tracker->rescan();  // the media appear: no notice

    auto growl = std::make_unique<ZKPro5Growl>((dir / "Growl.plist").string(), backend);
    ASSERT_TRUE(growl->registerWithNotifications());
    auto summary = [&] {
        std::vector<std::string> out;
        for (const auto& n : backend->notices)
            out.push_back(n["NotificationName"].toString() + ":" + n["NotificationDescription"].toString());
        return out;
    };
    // One mountinfo line mounts sdb1 at /media/Backup. The rescan sees the mount and posts Device
    // Mount with the partition's label as its description. Emptying the text on the next rescan
    // gives the unmount.
    mounts->setText("100 1 8:17 / /media/Backup rw,relatime shared:1 - hfsplus /dev/sdb1 rw\n");
    tracker->rescan();
    mounts->setText("");
    tracker->rescan();
    EXPECT_EQ(summary(), (std::vector<std::string>{"Device Mount:Backup", "Device Unmount:Backup"}));

    // Gone with its wrapper: the tracker's notices reach nobody.
    growl.reset();
    mounts->setText("100 1 8:17 / /media/Backup rw,relatime shared:1 - hfsplus /dev/sdb1 rw\n");
    tracker->rescan();
    // The count stays at two: the remount after the wrapper was destroyed produced no notice.
    EXPECT_EQ(backend->notices.size(), 2u);
    tracker.reset();
    // Resets the process-wide registry provider once the tracker is gone, so later tests start
    // without it.
    zk::ZKIORegistry::setProvider(nullptr);
}
