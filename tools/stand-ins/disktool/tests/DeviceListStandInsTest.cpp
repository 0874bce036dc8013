// The device-list verbs of the stand-ins on a real loop device (needs
// root): diskutil list and information -plist against lsblk and python's
// plistlib, resizeVolume limits, eraseVolume to free space against sgdisk,
// hfs.util -I on journaled and plain HFS Plus volumes, disktool mounting and
// unmounting an ext4 volume, and the refusals of what Linux cannot do.
#include "zk/ProcessRunner.h"

#include "testkit/LoopDevice.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>

namespace fs = std::filesystem;

namespace {

zk::ProcessResult exec(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
    zk::ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    if (!input.empty())
        o.input = input;
    return zk::runProcess(program, args, o);
}

// An empty string stands for both a failed run and empty output, so a check such as findmnt on an
// unmounted node can compare against "" either way.
std::string out(const std::string& program, const std::vector<std::string>& args) {
    auto r = exec(program, args);
    std::string s = r.succeeded() ? r.out : std::string();
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

class DeviceListStandIns : public ::testing::Test {
protected:
    fs::path dir, image;
    std::optional<testkit::LoopDevice> device;
    std::string loop, name;
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        if (exec("mkfs.hfsplus", {"-h"}).started == false)
            GTEST_SKIP() << "mkfs.hfsplus missing";
        char tmpl[] = "/tmp/zk-devlist-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("ZK_VOLUMES_ROOT", (dir / "Volumes").c_str(), 1);
        image = dir / "disk.img";
        std::ofstream(image).close();
        fs::resize_file(image, 64 << 20);
        // Partition 1 starts at sector 2048 and spans 20 MiB, partition 2 follows with 20 MiB, and
        // partition 3 takes the rest; AF00 is the Apple HFS type code and 8300 is Linux.
        ASSERT_TRUE(exec("sgdisk", {"-n", "1:2048:+20M", "-t", "1:AF00", "-n", "2:0:+20M", "-t", "2:AF00", "-n", "3:0:0",
                                    "-t", "3:8300", image.string()})
                        .succeeded());
        std::string why;
        testkit::LoopOptions options;
        // With partition scanning, the kernel creates the p1 to p3 nodes that the formatting below
        // and every test address.
        options.partitions = true;
        device = testkit::LoopDevice::attach(image.string(), options, &why);
        ASSERT_TRUE(device) << why;
        loop = device->path();
        name = device->name();
        // The labels come back in the checks: Journaled in the resize-limits heading, and Linux as
        // the mount folder and VolumeName.
        ASSERT_TRUE(exec("mkfs.hfsplus", {"-J", "-v", "Journaled", loop + "p1"}).succeeded());
        ASSERT_TRUE(exec("mkfs.hfsplus", {"-v", "Plain", loop + "p2"}).succeeded());
        ASSERT_TRUE(exec("mkfs.ext4", {"-q", "-L", "Linux", loop + "p3"}).succeeded());
    }
    void TearDown() override {
        if (!loop.empty()) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir / "Volumes", ec))
                exec("umount", {"-l", e.path().string()});
            device.reset();
        }
        unsetenv("ZK_VOLUMES_ROOT");
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

TEST_F(DeviceListStandIns, ListAndInformationMatchTheKernel) {
    // The added newline lets the last row match the search for a space, the identifier and a
    // newline, like every other row.
    std::string list = out(ZK_DISKUTIL, {"list", name}) + "\n";
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.rfind("/dev/" + name + " (", 0), 0u) << list;
    for (const std::string& id : {name, name + "p1", name + "p2", name + "p3"})
        EXPECT_NE(list.find(" " + id + "\n"), std::string::npos) << id << "\n" << list;

    // The property list reads back with python's plistlib, with lsblk's size.
    std::string plist = out(ZK_DISKUTIL, {"information", "-plist", name + "p3"});
    auto py = exec("python3",
                   {"-c", "import plistlib,sys; d=plistlib.loads(sys.stdin.buffer.read()); "
                          "print(d['DeviceIdentifier'], d['ParentWholeDisk'], d['TotalSize'], d['VolumeName'], d['WholeDisk'])"},
                   plist);
    ASSERT_TRUE(py.succeeded()) << py.err;
    // -b gives bytes, -d leaves out children and -n drops the heading; lsblk pads the number on
    // the left, hence the trimming.
    std::string size = out("lsblk", {"-b", "-n", "-d", "-o", "SIZE", loop + "p3"});
    while (!size.empty() && size.front() == ' ')
        size.erase(size.begin());
    EXPECT_EQ(py.out, name + "p3 " + name + " " + size + " Linux False\n");
    EXPECT_NE(exec(ZK_DISKUTIL, {"information", "-plist", "nosuchdisk7"}).exitCode, 0);
}

TEST_F(DeviceListStandIns, LimitsJournalAndErase) {
    std::string limits = out(ZK_DISKUTIL, {"resizeVolume", name + "p1", "limits"});
    EXPECT_NE(limits.find("For device " + name + "p1 Journaled:"), std::string::npos) << limits;
    EXPECT_NE(limits.find("Current size: "), std::string::npos);
    // 20971520 is 20 × 1048576, the size sgdisk gave partition 1 with +20M.
    EXPECT_NE(limits.find("(20971520 Bytes)"), std::string::npos);
    // Not HFS Plus: no limits.
    EXPECT_NE(exec(ZK_DISKUTIL, {"resizeVolume", name + "p3", "limits"}).exitCode, 0);

    EXPECT_EQ(out(ZK_HFSUTIL, {"-I", loop + "p1"}), loop + "p1 is journaled");
    EXPECT_EQ(out(ZK_HFSUTIL, {"-I", loop + "p2"}), loop + "p2 is not journaled");
    EXPECT_NE(exec(ZK_HFSUTIL, {"-I", loop + "p3"}).exitCode, 0);

    // The free format ignores the name, turns p2 into free space and removes it from both the map
    // and the kernel's list.
    auto erase = exec(ZK_DISKUTIL, {"eraseVolume", "free", "%noformat%", name + "p2"});
    EXPECT_EQ(erase.exitCode, 0) << erase.err;
    EXPECT_NE(erase.out.find("Finished erase on " + name + "p2"), std::string::npos);
    EXPECT_FALSE(fs::exists("/sys/class/block/" + name + "p2"));
    auto map = exec("sgdisk", {"-p", image.string()});
    // sgdisk -p starts each partition row with its number after three spaces: row 2 must be gone
    // and row 3 kept.
    EXPECT_EQ(map.out.find("\n   2 "), std::string::npos) << map.out;
    EXPECT_NE(map.out.find("\n   3 "), std::string::npos) << map.out;
}

TEST_F(DeviceListStandIns, DisktoolMountsAndUnmounts) {
    auto m = exec(ZK_DISKTOOL, {"-m", name + "p3"});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    EXPECT_EQ(out("findmnt", {"-n", "-o", "TARGET", loop + "p3"}), (dir / "Volumes" / "Linux").string());
    EXPECT_EQ(exec(ZK_DISKUTIL, {"enableOwnership", name + "p3"}).exitCode, 0);
    EXPECT_EQ(exec(ZK_DISKTOOL, {"-u", name}).exitCode, 0);
    EXPECT_EQ(out("findmnt", {"-n", "-o", "TARGET", loop + "p3"}), "");
    EXPECT_NE(exec(ZK_DISKUTIL, {"enableOwnership", name + "p3"}).exitCode, 0); // not mounted
    EXPECT_EQ(exec(ZK_DISKTOOL, {"-r"}).exitCode, 0);
}

TEST_F(DeviceListStandIns, WhatLinuxCannotDoIsRefused) {
    const std::vector<std::vector<std::string>> refused = {
        {"resizeVolume", name + "p1", "10000000B", "JHFS+", "vBerth", "10000000B"},
        {"resizeVolume", name + "p1", "40000000B"},
        {"mergePartitions", "JHFS+", "Untitled", name + "p1", name + "p2"},
        {"enableJournal", name + "p2"},
        {"repairPermissions", name + "p1"},
    };
    for (const auto& args : refused) {
        auto r = exec(ZK_DISKUTIL, args);
        EXPECT_NE(r.exitCode, 0) << args[0];
        EXPECT_FALSE(r.err.empty()) << args[0];
    }
    // Nothing changed on the map.
    EXPECT_NE(exec("sgdisk", {"-p", image.string()}).out.find("\n   2 "), std::string::npos);
    EXPECT_NE(exec(ZK_DISKTOOL, {"-x"}).exitCode, 0);
}

} // namespace
