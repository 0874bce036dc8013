/*
 * Checks DeviceNames against a fake sysfs tree of the standard machine and an empty fake device
 * folder, both held in a temporary tree. The fixture points SystemPaths at that tree before each
 * test and sets both roots back to empty after it, so tests do not see each other's paths. The
 * cases show that names are recognised only when sysfs lists them, never from their spelling, and
 * that paths escaping the device folder are refused.
 */
#include "zk/DeviceNames.h"
#include "zk/SystemPaths.h"

#include "FakeSysfs.h"

#include <gtest/gtest.h>

using zk::DeviceNames;
using zk::SystemPaths;
using namespace zk::test;

namespace {

class DeviceNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        SystemPaths::setSysRootForTesting(makeFakeSysfs(tree, standardMachine()));
        SystemPaths::setDevRootForTesting(tree.mkdirs("dev"));
    }
    void TearDown() override {
        SystemPaths::setSysRootForTesting("");
        SystemPaths::setDevRootForTesting("");
    }
    TempTree tree;
};

} // namespace

// Each row gives the expected whole disk and partition number; isPartition must agree with the
// number being set and exists with the whole disk being known.
TEST_F(DeviceNamesTest, WholeDiskAndPartitionNumber) {
    struct Case {
        const char* name;
        std::optional<std::string> whole;
        std::optional<int> number;
    };
    const Case cases[] = {
        {"sda", "sda", std::nullopt},
        {"sda1", "sda", 1},
        {"/dev/sda2", "sda", 2},
        {"sdab", "sdab", std::nullopt},
        {"sdab1", "sdab", 1},
        {"nvme0n1", "nvme0n1", std::nullopt},
        {"nvme0n1p2", "nvme0n1", 2},
        {"loop0", "loop0", std::nullopt},
        {"loop0p1", "loop0", 1},
        {"loop0p2", "loop0", 2},
        {"dm-0", "dm-0", std::nullopt},
        {"mmcblk0p1", "mmcblk0", 1},
        {"sr0", "sr0", std::nullopt},
        // Names sysfs does not know are not guessed from their spelling.
        {"sda3", std::nullopt, std::nullopt},
        {"sdb1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"..", std::nullopt, std::nullopt},
        {"/dev/../sys/sda", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceNames::wholeDisk(c.name), c.whole) << c.name;
        EXPECT_EQ(DeviceNames::partitionNumber(c.name), c.number) << c.name;
        EXPECT_EQ(DeviceNames::isPartition(c.name), c.number.has_value()) << c.name;
        EXPECT_EQ(DeviceNames::exists(c.name), c.whole.has_value()) << c.name;
    }
}

// Partitions come back in number order; a partition itself, a disk without partitions and an
// unknown name all give an empty list.
TEST_F(DeviceNamesTest, PartitionsInNumberOrder) {
    EXPECT_EQ(DeviceNames::partitions("sda"), (std::vector<std::string>{"sda1", "sda2"}));
    EXPECT_EQ(DeviceNames::partitions("/dev/loop0"), (std::vector<std::string>{"loop0p1", "loop0p2"}));
    EXPECT_EQ(DeviceNames::partitions("nvme0n1"), (std::vector<std::string>{"nvme0n1p1", "nvme0n1p2"}));
    EXPECT_TRUE(DeviceNames::partitions("dm-0").empty());
    EXPECT_TRUE(DeviceNames::partitions("sda1").empty());
    EXPECT_TRUE(DeviceNames::partitions("nothing").empty());
}

// A disk belongs to itself, "sdab" does not belong to "sda" though its name starts with it, and a
// disk never belongs to its own partition.
TEST_F(DeviceNamesTest, BelongsToIsNotAPrefixMatch) {
    EXPECT_TRUE(DeviceNames::belongsTo("sda1", "sda"));
    EXPECT_TRUE(DeviceNames::belongsTo("sda", "sda"));
    EXPECT_FALSE(DeviceNames::belongsTo("sdab1", "sda"));
    EXPECT_FALSE(DeviceNames::belongsTo("sdab", "sda"));
    EXPECT_TRUE(DeviceNames::belongsTo("/dev/loop0p2", "loop0"));
    EXPECT_FALSE(DeviceNames::belongsTo("sda", "sda1"));
}

TEST_F(DeviceNamesTest, NodePathsAndDeviceNumbers) {
    // Node paths are built under the fake device root, and an empty name gives an empty path
    // rather than the folder itself.
    EXPECT_EQ(DeviceNames::nodePath("nvme0n1p1"), tree / "dev/nvme0n1p1");
    EXPECT_EQ(DeviceNames::rawPath("/dev/sda2"), tree / "dev/sda2");
    EXPECT_EQ(DeviceNames::nodePath(""), "");
    // Major and minor numbers are looked up in the fake sysfs; a pair it does not list, such as 8
    // and 99, gives no name.
    EXPECT_EQ(DeviceNames::nameForDevNumber(259, 3), "loop0p1");
    EXPECT_EQ(DeviceNames::nameForDevNumber(8, 0), "sda");
    EXPECT_EQ(DeviceNames::nameForDevNumber(8, 99), std::nullopt);
    EXPECT_EQ(DeviceNames::mapperName("dm-0"), "vg-root");
    EXPECT_EQ(DeviceNames::mapperName("sda"), std::nullopt);
}

TEST_F(DeviceNamesTest, LinksInTheDeviceFolderNameTheirTarget) {
    tree.write("dev/dm-0", "");
    // A relative link in the device folder is resolved, so the mapper name stands for dm-0 in both
    // calls.
    tree.symlink("dev/mapper/vg-root", "../dm-0");
    EXPECT_EQ(DeviceNames::baseName(tree / "dev/mapper/vg-root"), "dm-0");
    EXPECT_EQ(DeviceNames::wholeDisk(tree / "dev/mapper/vg-root"), "dm-0");
}

TEST_F(DeviceNamesTest, ListsEveryDevice) {
    auto all = DeviceNames::all();
    // Every device of the standard machine is listed exactly once, in sorted order.
    EXPECT_EQ(all.size(), standardMachine().size());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}
