// The hdiutil and diskutil stand-ins on a real loop device (needs root):
// attach adds the partitions of the map itself, mounts what Linux can mount
// under the volumes root, and detach leaves nothing behind. What the
// stand-in attaches counts as a real disk until it is detached.
#include "testkit/Oracle.h"

#include "zk/DeviceRegistry.h"
#include "zk/OwnImages.h"
#include "zk/ZKDevNodeDevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Standard output of a program (argv, time-limited); its exit status when asked.
std::string run(const std::string& program, const std::vector<std::string>& args, int* status = nullptr) {
    // A tool killed by a signal, or one that did not exit normally, reports -1, which every
    // expected status differs from.
    zk::ProcessResult r = testkit::runTool(program, args);
    if (status) *status = r.exitedNormally() ? r.exitCode : -1;
    return r.out;
}

// Splits the tab-separated table of hdiutil into columns and trims the padding that %-20s and
// %-32s add. A trailing tab yields no empty column, so a row without a mount point has 2 columns
// and a mounted one has 3.
std::vector<std::vector<std::string>> rows(const std::string& out) {
    std::vector<std::vector<std::string>> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::istringstream ls(line);
        std::string col;
        while (std::getline(ls, col, '\t')) {
            while (!col.empty() && col.back() == ' ') col.pop_back();
            cols.push_back(col);
        }
        r.push_back(cols);
    }
    return r;
}

class DiskStandIns : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        temp = std::make_unique<testkit::TempDir>("zkstandin");
        vols = temp->file("Volumes");
        setenv("ZK_VOLUMES_ROOT", vols.c_str(), 1);
        // The list of attached images goes below a private root; the
        // devices are the machine's own.
        root = temp->file("root");
        setenv("ZK_ROOT", root.c_str(), 1);
        image = temp->file("disk.img");
        // The image is 16 MiB. sfdisk writes a dos table with partition 1 at sector 2048, 8192
        // sectors (4 MiB) long, type af, and partition 2 from sector 10240 to the end, type 83.
        testkit::writeFile(image, testkit::Bytes(16 << 20));
        zk::ProcessOptions o;
        o.timeout = std::chrono::seconds(30);
        o.input = "label: dos\n2048,8192,af\n10240,,83\n";
        ASSERT_TRUE(zk::runProcess("sfdisk", {"-q", image}, o).succeeded());
    }
    void TearDown() override {
        // Tests clear `disk` after their own detach succeeds, so this force-detaches only a device
        // a failed test left attached.
        if (!disk.empty()) run(ZK_HDIUTIL, {"detach", "-force", disk});
        unsetenv("ZK_ROOT");
        temp.reset();
    }
    std::unique_ptr<testkit::TempDir> temp;
    std::string vols, root, image, disk;
};

TEST_F(DiskStandIns, AttachMountUnmountDetach) {
    int st = -1;
    // With -nomount there are three rows: the disk with its scheme, then p1 and p2.
    std::string out = run(ZK_HDIUTIL, {"attach", "-nomount", image}, &st);
    ASSERT_EQ(st, 0) << out;
    auto r = rows(out);
    ASSERT_EQ(r.size(), 3u) << out;
    disk = r[0][0];
    ASSERT_EQ(disk.rfind("/dev/loop", 0), 0u);
    EXPECT_EQ(r[0][1], "FDisk_partition_scheme");
    EXPECT_EQ(r[1][0], disk + "p1");
    EXPECT_EQ(r[2][0], disk + "p2");
    ASSERT_TRUE(fs::exists(disk + "p2"));

    // The image holds only a partition table, so file systems are made on the loop partitions
    // after attach.
    run("mkfs.ext4", {"-q", "-L", "Data", disk + "p2"}, &st);
    ASSERT_EQ(st, 0);
    run("mkfs.hfsplus", {"-v", "Mac", disk + "p1"}, &st);
    ASSERT_EQ(st, 0);

    out = run(ZK_DISKUTIL, {"mount", disk + "p2"}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "Volume Data on " + disk + "p2 mounted\n");
    EXPECT_TRUE(fs::exists(vols + "/Data/lost+found"));

    // HFS Plus has no driver here: said plainly, non-zero.
    out = run(ZK_DISKUTIL, {"mount", disk + "p1"}, &st);
    EXPECT_NE(st, 0);
    EXPECT_EQ(out, "Volume on " + disk + "p1 failed to mount\n");
    // The failed mount removed the folder it made.
    EXPECT_FALSE(fs::exists(vols + "/Mac"));

    // Unmounting by mount folder exercises the directory case of resolveDevice.
    out = run(ZK_DISKUTIL, {"unmount", vols + "/Data"}, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_FALSE(fs::exists(vols + "/Data"));

    // mountDisk exits 0 although p1 still fails, because p2 mounts.
    out = run(ZK_DISKUTIL, {"mountDisk", disk}, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(fs::exists(vols + "/Data/lost+found"));

    out = run(ZK_DISKUTIL, {"unmountDisk", disk}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "Unmount of all volumes on " + disk + " was successful\n");

    // substr(5) strips "/dev/", so "/dev/loop3" gives "loop3", the name detach prints.
    std::string name = disk.substr(5);
    out = run(ZK_HDIUTIL, {"detach", disk}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "\"" + name + "\" ejected.\n");
    EXPECT_FALSE(fs::exists(disk + "p1"));
    // An empty answer from losetup -j means no loop device still holds the image.
    EXPECT_EQ(run("losetup", {"-j", image}), "");
    disk.clear();
}

TEST_F(DiskStandIns, AttachMountsWhatLinuxCanAndDetachUnmounts) {
    int st = -1;
    std::string out = run(ZK_HDIUTIL, {"attach", "-nomount", image}, &st);
    ASSERT_EQ(st, 0);
    disk = rows(out)[0][0];
    // The first attach only formats p2. The second attach, without -nomount, must mount it on its
    // own.
    run("mkfs.ext4", {"-q", "-L", "Data", disk + "p2"}, &st);
    run(ZK_HDIUTIL, {"detach", disk}, &st);
    ASSERT_EQ(st, 0);
    disk.clear();

    out = run(ZK_HDIUTIL, {"attach", image}, &st);
    ASSERT_EQ(st, 0);
    auto r = rows(out);
    ASSERT_EQ(r.size(), 3u);
    disk = r[0][0];
    // Three columns means the row carries a mount point.
    ASSERT_EQ(r[2].size(), 3u);
    EXPECT_EQ(r[2][2], vols + "/Data");
    EXPECT_TRUE(fs::exists(vols + "/Data/lost+found"));

    run(ZK_HDIUTIL, {"detach", disk}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(fs::exists(vols + "/Data"));
    EXPECT_EQ(run("losetup", {"-j", image}), "");
    disk.clear();
}

TEST_F(DiskStandIns, OwnImagesAreDisksUntilDetached) {
    const std::string other = temp->file("other.img");
    testkit::writeFile(other, testkit::Bytes(8 << 20));

    int st = -1;
    std::string out = run(ZK_HDIUTIL, {"attach", "-nomount", image}, &st);
    ASSERT_EQ(st, 0) << out;
    disk = rows(out)[0][0];
    const std::string own = disk.substr(5);
    // Someone else's loop device, attached by losetup itself.
    std::string theirs = run("losetup", {"--find", "--show", other}, &st);
    ASSERT_EQ(st, 0);
    theirs = theirs.substr(0, theirs.find('\n'));
    // The destructor detaches the other loop device even when an ASSERT returns early from the
    // test.
    struct Detach {
        std::string dev;
        ~Detach() { run("losetup", {"--detach", dev}); }
    } detachTheirs{theirs};
    // losetup names the device of the image, and that is what is listed.
    EXPECT_EQ(run("losetup", {"-j", image}).rfind(disk + ":", 0), 0u);
    // The entry pairs the kernel name with the canonical image path, matching the realpath that
    // attach resolves.
    EXPECT_EQ(zk::ownimages::read(), (std::vector<zk::OwnImage>{{own, fs::canonical(image).string()}}));

    // The registry's default test: our disk and its partitions are disks,
    // the other loop device a disk image.
    auto snap = zk::ZKIORegistry::build(zk::DeviceRegistry().scan());
    struct Case {
        std::string name;
        bool diskImage;
    };
    for (const Case& c : {Case{own, false}, Case{own + "p1", false}, Case{own + "p2", false},
                          Case{theirs.substr(5), true}}) {
        SCOPED_TRACE(c.name);
        auto entry = snap->entryForBSDName(c.name);
        const zk::BlockDeviceFacts* facts = snap->facts(c.name);
        ASSERT_TRUE(entry && facts);
        auto node = zk::ZKDevNodeDevice::createWithIOObject(entry, snap);
        EXPECT_EQ(node->isDiskImage(), c.diskImage);
        EXPECT_EQ(facts->attachedBySystem, !c.diskImage);
    }
    EXPECT_TRUE(zk::ZKDevNodeDevice::createWithIOObject(snap->entryForBSDName(own), snap)->isWholeMedia());

    run(ZK_HDIUTIL, {"detach", disk}, &st);
    EXPECT_EQ(st, 0);
    disk.clear();
    EXPECT_EQ(run("losetup", {"-j", image}), "");
    EXPECT_TRUE(zk::ownimages::read().empty());
    // Removing the last entry leaves the list's location under the private root in place.
    EXPECT_TRUE(fs::exists(root + "/run/corvane-images"));
}

// No fixture and no root are needed: each call fails before touching a device. /dev/null is a
// character device, so resolveDevice answers "" for it, and an empty argument list gets the usage
// text.
TEST(DiskStandInsRefusals, WhatLinuxCannotDoExitsNonZero) {
    struct Call {
        const char* tool;
        std::vector<std::string> args;
    };
    for (const Call& c : {Call{ZK_HDIUTIL, {"create", "-srcfolder", "/nonexistent", "x.dmg"}},
                          Call{ZK_HDIUTIL, {"attach", "/nonexistent/image.img"}},
                          Call{ZK_HDIUTIL, {"detach", "/dev/null"}},
                          Call{ZK_DISKUTIL, {"eraseVolume", "HFS+", "x", "/dev/null"}},
                          Call{ZK_DISKUTIL, {"mount", "/nonexistent"}},
                          Call{ZK_DISKUTIL, {}}}) {
        int st = 0;
        run(c.tool, c.args, &st);
        EXPECT_NE(st, 0) << c.tool << " " << (c.args.empty() ? "" : c.args[0]);
    }
}

} // namespace
