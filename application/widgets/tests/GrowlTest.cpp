#include "zk/app/ZKGrowl.h"

#include "zk/PropertyList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace zk::app;

namespace {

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
        dir = std::filesystem::temp_directory_path() / ("growl-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        zk::Value reg = zk::Value::dictionary();
        reg["AllNotifications"] = zk::Value::array({"Task Finished", "Device Mount", "Device Unmount"});
        zk::Value human = zk::Value::dictionary();
        human["Task Finished"] = "A task has finished";
        human["Device Mount"] = "A volume was mounted";
        human["Device Unmount"] = "A volume was unmounted";
        reg["HumanReadableNames"] = human;
        ASSERT_TRUE(zk::plist::writeFile((dir / "Growl.plist").string(), reg));
        backend = std::make_shared<FakeBackend>();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::shared_ptr<FakeBackend> backend;
};

} // namespace

TEST_F(GrowlTest, WithoutRegistrationListNothingIsEverPosted) {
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
    EXPECT_NE(backend->notices[0]["GrowlNotificationIdentifier"], backend->notices[1]["GrowlNotificationIdentifier"]);
    EXPECT_EQ(backend->notices[0]["NotificationClickContext"]["NotificationName"].toString(), "Task Finished");
}

TEST_F(GrowlTest, UnregisteredNamesAndOutOfRangePrioritiesAreRefused) {
    ZKPro5Growl growl((dir / "Growl.plist").string(), backend);
    ASSERT_TRUE(growl.registerWithNotifications());
    EXPECT_FALSE(growl.postNotification("Something Else", std::string("x"), 0, false));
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
    info["DAVolumeName"] = "/Volumes/My%20Disk";
    ASSERT_TRUE(growl.deviceAppearedNotification(info));
    ASSERT_TRUE(growl.deviceAppearedNotification(info));
    EXPECT_EQ(backend->notices[0]["NotificationDescription"].toString(), "My Disk");
    EXPECT_EQ(backend->notices[0]["GrowlNotificationIdentifier"], backend->notices[1]["GrowlNotificationIdentifier"]);
    EXPECT_FALSE(growl.deviceAppearedNotification(zk::Value::dictionary()));
    ASSERT_TRUE(growl.deviceDisappearedNotification(zk::Value::dictionary()));
    EXPECT_EQ(backend->notices.back()["GrowlNotificationIdentifier"].toString(), "Device Unmount");
    EXPECT_EQ(backend->notices.back()["NotificationDescription"].toString(), "A volume was unmounted");
}
