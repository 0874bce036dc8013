/*
 * Tests volume lookup against a fake machine. SetUp points the sys, dev and proc roots into a
 * temporary tree that holds a fake sysfs, a mount table and a label link, and TearDown restores
 * the real roots. MountTable parses the table. The lookup functions then go from a path to its
 * device, from a device to its mount point, and on to labels, HFS Plus state, writability and
 * volume references. Media predicates ask a StorageRegistry, which one test replaces with a fake.
 */
#include "zk/DeviceNames.h"
#include "zk/MountTable.h"
#include "zk/ProcessRunner.h"
#include "zk/StorageRegistry.h"
#include "zk/SystemPaths.h"
#include "zk/SystemUtilities.h"

#include "FakeSysfs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace zk;
using namespace zk::test;

namespace {

// The mount table of the tests. A whole-mount-point match and a device
// match are needed to answer right: sdab1 (whose name starts with "sda")
// and a folder with the same last component ("/mnt/x/Data") come first.
const char* kMountInfo =
    "21 1 254:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
    "22 21 0:5 / /proc rw,nosuid,nodev,noexec - proc proc rw\n"
    "30 21 65:177 / /mnt/x/Data rw,relatime - vfat /dev/sdab1 rw,fmask=0022\n"
    "31 21 8:2 / /Volumes/Data rw,nosuid - hfsplus /dev/sda2 rw,umask=22\n"
    "32 21 259:3 / /Volumes/Plain rw - hfsplus /dev/loop0p1 rw\n"
    "33 21 259:4 / /Volumes/Locked rw - hfsplus /dev/loop0p2 rw\n"
    "34 21 259:1 / /Volumes/RO ro,relatime - vfat /dev/nvme0n1p1 rw\n"
    "35 21 259:2 / /Volumes/Stick rw shared:7 master:2 - vfat /dev/nvme0n1p2 rw\n"
    "36 21 179:1 / /Volumes/With\\040Space rw - ext4 /dev/mmcblk0p1 rw\n"
    "this line is not a mount\n"
    "37 21 8:2 / /Volumes/Over rw - hfsplus /dev/sda2 rw\n"
    "38 37 0:41 / /Volumes/Over rw - tmpfs tmpfs rw\n"
    "39 21 8:99 / /Volumes/Gone rw - hfsplus /dev/sdq9 rw\n";

class VolumeLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // makeFakeSysfs fills the tree with the standardMachine layout, and its result becomes the
        // sys root. The device numbers in the mount table resolve through it.
        SystemPaths::setSysRootForTesting(makeFakeSysfs(tree, standardMachine()));
        SystemPaths::setDevRootForTesting(tree.mkdirs("dev"));
        tree.write("proc/self/mountinfo", kMountInfo);
        SystemPaths::setProcRootForTesting(tree / "proc");
        tree.write("dev/nvme0n1p2", "");
        // The link is relative, so it resolves from dev/disk/by-label to dev/nvme0n1p2. Its name
        // carries a \x20 escape that the name lookup must turn into a space.
        tree.symlink("dev/disk/by-label/My\\x20Stick", "../../nvme0n1p2");
    }
    void TearDown() override {
        SystemPaths::setSysRootForTesting("");
        SystemPaths::setDevRootForTesting("");
        SystemPaths::setProcRootForTesting("");
    }

    // HFS Plus images made by mkfs.hfsplus stand in for the device nodes.
    bool makeVolumes() {
        // Each image is emptied, or created when truncate fails, and then grown to 8 << 20 bytes
        // (8 MiB) before mkfs.hfsplus formats it.
        auto mk = [&](const std::string& dev, const std::vector<std::string>& options) {
            std::string img = tree / ("dev/" + dev);
            if (truncate(img.c_str(), 0) != 0) {
                std::ofstream(img).close();
            }
            if (truncate(img.c_str(), 8 << 20) != 0)
                return false;
            std::vector<std::string> args = options;
            args.push_back(img);
            ProcessOptions o;
            o.timeout = std::chrono::seconds(30);
            return runProcess("/usr/sbin/mkfs.hfsplus", args, o).succeeded();
        };
        // Returns false when the tool is missing, which the callers turn into a failed assertion.
        if (access("/usr/sbin/mkfs.hfsplus", X_OK) != 0)
            return false;
        // Only sda2 gets -J, so it alone is journaled. The -v options set the labels the name
        // tests read back.
        if (!mk("sda2", {"-J", "-v", "Data Label"}) || !mk("loop0p1", {"-v", "Plain"}) ||
            !mk("loop0p2", {"-v", "Locked"}))
            return false;
        // Set the software-lock bit (0x8000 of the big-endian attributes at 1028).
        std::fstream f(tree / "dev/loop0p2", std::ios::in | std::ios::out | std::ios::binary);
        // In the big-endian 32-bit field at 1028, bit 0x8000 is the 0x80 bit of the third byte,
        // 1030. The byte is read, or-ed and written back so the other bits stay.
        f.seekg(1030);
        char b = 0;
        f.read(&b, 1);
        b = static_cast<char>(b | 0x80);
        f.seekp(1030);
        f.write(&b, 1);
        return static_cast<bool>(f);
    }

    TempTree tree;
};

} // namespace

TEST_F(VolumeLookupTest, ParsesTheMountTable) {
    auto table = MountTable::read();
    // Twelve mounts: the line that is not a mount is dropped.
    ASSERT_EQ(table.size(), 12u);
    // The device name comes from the major:minor number through sysfs, so 254:0 gives dm-0. The
    // source path is kept separately, and the proc entry gets no device name.
    EXPECT_EQ(table[0].device, "dm-0");
    EXPECT_EQ(table[0].source, "/dev/mapper/vg-root");
    EXPECT_EQ(table[1].device, "");
    // The \040 escape in the mount point is decoded to a space.
    EXPECT_EQ(table[8].mountPoint, "/Volumes/With Space");
    EXPECT_EQ(table[8].device, "mmcblk0p1");
    EXPECT_EQ(table[7].fsType, "vfat");
    // readOnly follows the per-mount options before the separator: RO has "ro" there though its
    // other options say "rw". Stick's two optional fields before "-" must be skipped to find the
    // type.
    EXPECT_FALSE(table[7].readOnly());
    EXPECT_TRUE(table[6].readOnly());
    EXPECT_EQ(table[11].device, ""); // sysfs does not know 8:99
    EXPECT_EQ(MountTable::holding("/Volumes/Data/folder/file")->mountPoint, "/Volumes/Data");
    // holding matches whole path components, so "/Volumes/Datax" falls back to "/".
    EXPECT_EQ(MountTable::holding("/Volumes/Datax")->mountPoint, "/");

    // Damaged tables give what parses, never a crash.
    for (const char* text : {"", "\n\n", "1 2 3", "1 2 x:y / /a rw - ext4 /dev/x rw", "1 2 8:1 / /a rw -",
                             "1 2 8:1 / relative rw - ext4 /dev/sda1 rw", "1 2 8:1 / /a\\ rw - ext4 s o"})
        EXPECT_LE(MountTable::parse(text).size(), 1u) << text;
}

TEST_F(VolumeLookupTest, DeviceOfAMountPoint) {
    struct Case { const char* path; std::string device; };
    // Only an exact mount point gives a device, with a trailing slash ignored. Block devices come
    // back under the dev root, and sources not under /dev are returned as they stand. Where two
    // mounts share a point, the later one wins, so /Volumes/Over gives tmpfs.
    const Case cases[] = {
        {"/Volumes/Data", tree / "dev/sda2"},
        {"/Volumes/Data/", tree / "dev/sda2"},
        {"/", tree / "dev/dm-0"},
        {"/proc", "proc"},
        {"/Volumes/With Space", tree / "dev/mmcblk0p1"},
        {"/Volumes/Over", "tmpfs"},
        {"/Volumes", ""},
        {"/Volumes/Data/sub", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getVolumeMountFromName(c.path), c.device) << c.path;
}

TEST_F(VolumeLookupTest, MountPointOfADeviceIsDecidedBySysfsNotByPrefix) {
    struct Case { const char* device; const char* mountPoint; };
    // A device matches its own mount or, for a whole disk, a mount of one of its partitions as
    // sysfs lists them. So "sda" finds sda2 although sdab1's entry comes first, while "sd", "sdb"
    // and the unmounted "sda1" find nothing.
    const Case cases[] = {
        {"sda", "/Volumes/Data"}, // not sdab1's /mnt/x/Data, which comes first
        {"sda2", "/Volumes/Data"},
        {"/dev/sda2", "/Volumes/Data"},
        {"sdab", "/mnt/x/Data"},
        {"loop0", "/Volumes/Plain"},
        {"loop0p2", "/Volumes/Locked"},
        {"nvme0n1", "/Volumes/RO"},
        {"nvme0n1p2", "/Volumes/Stick"},
        {"dm-0", "/"},
        {"sda1", ""},
        {"sdb", ""},
        {"sd", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getVolumeMountOnName(c.device), c.mountPoint) << c.device;
}

TEST_F(VolumeLookupTest, HfsAndJournaledMatchTheWholeMountPoint) {
    ASSERT_TRUE(makeVolumes()) << "mkfs.hfsplus is needed";
    struct Case { const char* path; bool hfs; bool journaled; };
    // HFS Plus is judged from the mount whose point equals the path exactly. Journaling needs the
    // device header to be read, so /Volumes/Gone, whose device is unknown, counts as HFS Plus but
    // not journaled.
    const Case cases[] = {
        {"/Volumes/Data", true, true},
        {"/Volumes/Data/", true, true},
        {"/Volumes/Plain", true, false},
        {"/Other/Data", false, false}, // same last component, not mounted
        {"/mnt/x/Data", false, false}, // FAT volume
        {"/Volumes/Stick", false, false},
        {"/Volumes/Over", false, false}, // tmpfs mounted over an HFS Plus volume
        {"/Volumes/Gone", true, false},  // device unknown: cannot be examined
        {"Data", false, false},
        {"/", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetVolumeHFS(c.path), c.hfs) << c.path;
        EXPECT_EQ(GetVolumeJournaled(c.path), c.journaled) << c.path;
    }
}

TEST_F(VolumeLookupTest, WritableOnlyWhenExaminedAndWritable) {
    ASSERT_TRUE(makeVolumes()) << "mkfs.hfsplus is needed";
    struct Case { const char* path; bool writable; };
    // Writable needs a read-write mount and, for HFS Plus, a readable header without the lock bit
    // that makeVolumes sets.
    const Case cases[] = {
        {"/Volumes/Stick", true},   // FAT
        {"/Volumes/Plain", true},   // HFS Plus without lock bits
        {"/Volumes/Data", true},
        {"/Volumes/Locked", false}, // software-locked HFS Plus
        {"/Volumes/RO", false},     // mounted read-only
        {"/Volumes/Gone", false},   // HFS Plus whose device cannot be read
        {"/not/mounted", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetVolumeWritable(c.path), c.writable) << c.path;
}

TEST_F(VolumeLookupTest, VolumeReferences) {
    // The expected references step down by one per mount that has a device, in table order: dm-0,
    // sdab1, sda2 and loop0p1 give -100 to -103, and the deviceless /proc entry is not counted.
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName("dm-0"), -100);
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName("sdab1"), -101);
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName("/dev/sda2"), -102);
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName(getVolumeMountFromName("/Volumes/Plain")), -103);
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName("sda"), 0); // exact device only
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName("sdb"), 0);
    EXPECT_EQ(getVolumeReferenceUsingVolumeMountFromName("proc"), 0);
}

TEST_F(VolumeLookupTest, VolumeNames) {
    ASSERT_TRUE(makeVolumes()) << "mkfs.hfsplus is needed";
    // Labels are read from the volume itself (blkid), else from udev's links.
    EXPECT_EQ(volumeNameFromBSDName("sda2"), "Data Label");
    EXPECT_EQ(volumeNameFromBSDName("/dev/loop0p1"), "Plain");
    EXPECT_EQ(volumeNameFromBSDName("nvme0n1p2"), "My Stick");
    EXPECT_EQ(volumeNameFromBSDName("sr0"), std::nullopt);
    EXPECT_EQ(volumeNameFromBSDName(""), std::nullopt);

    EXPECT_EQ(GetCarbonVolumeNameForDevNode("sda2"), "Data Label");
    // A whole disk takes the label of its mounted partition. With no label at all, the name falls
    // back to the mount folder's last component.
    EXPECT_EQ(GetCarbonVolumeNameForDevNode("sda"), "Data Label");
    EXPECT_EQ(GetCarbonVolumeNameForDevNode("sdab1"), "Data"); // no label: its folder's name
    EXPECT_EQ(GetCarbonVolumeNameForDevNode("nvme0n1p2"), "My Stick");
    EXPECT_EQ(GetCarbonVolumeNameForDevNode("sr0"), std::nullopt);
    EXPECT_EQ(GetCarbonVolumeNameForDevNode("sdb"), std::nullopt);
    EXPECT_EQ(GetCarbonVolumeNameForDevNode(std::nullopt), std::nullopt);
    EXPECT_EQ(GetCarbonVolumeNameForDevNode(static_cast<const char*>(nullptr)), std::nullopt);

    // For "/" the device name dm-0 is shown instead of a folder name. Other paths give their last
    // component, with a trailing slash ignored.
    EXPECT_EQ(doDisplayNameAtPath("/"), "dm-0");
    EXPECT_EQ(doDisplayNameAtPath("/Volumes/Data"), "Data");
    EXPECT_EQ(doDisplayNameAtPath("/Volumes/Data/"), "Data");
    EXPECT_EQ(doDisplayNameAtPath("/a/b/c.txt"), "c.txt");
}

namespace {

// Answers only for the named devices and gives false or empty for everything else, so the tests
// below show which device each predicate asks.
class FakeRegistry : public StorageRegistry {
public:
    bool isOpticalMedia(const std::string& d) const override { return d == "sr0" || d == "sda"; }
    bool isATAPI(const std::string& d) const override { return d == "sr0"; }
    bool isVirtualInterface(const std::string& d) const override { return d == "loop0"; }
    bool isHDIKVirtualInterface(const std::string& d) const override { return d == "loop0p2"; }
    bool isVBerth(const std::string& d) const override { return d == "nvme0n1p2"; }
    std::optional<std::string> mediumType(const std::string& d) const override {
        if (d == "nvme0n1")
            return "Solid State";
        if (d == "sda")
            return "Rotational";
        return std::nullopt;
    }
    std::optional<Value> protocolCharacteristics(const std::string& d) const override {
        if (d == "nvme0n1")
            return Value::dictionary({{"Physical Interconnect", "PCI-Express"}});
        return std::nullopt;
    }
};

} // namespace

TEST_F(VolumeLookupTest, MediaPredicatesAskTheDeviceAndItsWholeDisk) {
    // With no registry installed, every predicate is false on this machine.
    for (const char* d : {"sda1", "sr0", "loop0p1", "nvme0n1p1"}) {
        EXPECT_FALSE(isOpticalMedia(d));
        EXPECT_FALSE(isVBerth(d));
        EXPECT_FALSE(isSolidStatvBerth(d));
        EXPECT_FALSE(isATAPI(d));
        EXPECT_FALSE(isVirtualInterface(d));
        EXPECT_FALSE(isHDIKVirtualInterface(d));
        EXPECT_FALSE(isMirroredIDiskImage(d));
        EXPECT_FALSE(isSparseBundleDiskImage(d));
        EXPECT_EQ(getProtocolCharacteristics(d), std::nullopt);
    }

    StorageRegistry::install(std::make_shared<FakeRegistry>());
    // Each predicate asks the device and then its whole disk per sysfs. So sda1 is optical through
    // sda and loop0p1 is virtual through loop0, but sdab1 is not optical through "sda", since its
    // disk is sdab.
    EXPECT_TRUE(isOpticalMedia("sda1"));
    EXPECT_TRUE(isOpticalMedia("/dev/sda"));
    EXPECT_FALSE(isOpticalMedia("sdab1")); // "sda" is not its disk
    EXPECT_FALSE(isOpticalMedia("sdab"));
    EXPECT_TRUE(isOpticalMedia("sr0"));
    EXPECT_TRUE(isATAPI("sr0"));
    EXPECT_TRUE(isVirtualInterface("loop0p1"));
    EXPECT_FALSE(isVirtualInterface("nvme0n1p1"));
    EXPECT_TRUE(isHDIKVirtualInterface("loop0p2"));
    EXPECT_FALSE(isHDIKVirtualInterface("loop0p1"));
    EXPECT_TRUE(isVBerth("nvme0n1p2"));
    EXPECT_FALSE(isVBerth("nvme0n1p1"));
    // Solid state comes from the whole disk's medium type, so nvme0n1p1 inherits "Solid State"
    // from nvme0n1. Protocol characteristics are likewise taken from the whole disk.
    EXPECT_TRUE(isSolidStatvBerth("nvme0n1p1"));
    EXPECT_TRUE(isSolidStatvBerth("nvme0n1"));
    EXPECT_FALSE(isSolidStatvBerth("sda2"));
    EXPECT_FALSE(isSolidStatvBerth("unknown0"));
    EXPECT_EQ((*getProtocolCharacteristics("nvme0n1p2"))["Physical Interconnect"].toString(), "PCI-Express");
    EXPECT_EQ(getProtocolCharacteristics("sda1"), std::nullopt);
    // Installing nullptr restores the default behaviour, so other tests are not affected.
    StorageRegistry::install(nullptr);
    EXPECT_FALSE(isOpticalMedia("sr0"));
}

// The real tables of this machine read without fakes (reading only).
TEST(RealSystem, MountTableAndSysfsRead) {
    auto table = MountTable::read();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(MountTable::atMountPoint("/").has_value());
    EXPECT_TRUE(MountTable::holding("/proc/self").has_value());
    EXPECT_GT(ZKFoundationGetVolTotalSize("/"), 0.0);
    for (const std::string& d : DeviceNames::all()) {
        auto whole = DeviceNames::wholeDisk(d);
        ASSERT_TRUE(whole.has_value()) << d;
        // Every device must have a whole disk, and it is a partition exactly when that disk is
        // another device.
        EXPECT_EQ(DeviceNames::isPartition(d), *whole != d) << d;
    }
}
