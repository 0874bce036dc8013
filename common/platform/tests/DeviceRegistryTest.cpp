// The device registry over a recorded sysfs tree, recorded blkid answers
// and mountinfo text; the uevent parser; mount-table change events.
#include "FakeSysfs.h"
#include "TempTree.h"

#include "zk/DeviceEvents.h"
#include "zk/DeviceRegistry.h"
#include "zk/ProcessRunner.h"
#include "zk/SystemPaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zk;
using namespace zk::test;

namespace {

// Extends the standard machine with a loop image, a device-mapper mapping over sda2, disk facts
// for sda and an optical drive with size 0.
class DeviceRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        SystemPaths::setSysRootForTesting(makeFakeSysfs(tree, standardMachine()));
        SystemPaths::setDevRootForTesting(tree.mkdirs("dev"));
        // An attached loop image and a device-mapper mapping.
        tree.write("sys/devices/virtual/block/loop0/loop/backing_file", "/home/u/disk.img\n");
        tree.write("sys/devices/virtual/block/dm-0/dm/uuid", "LVM-xyz\n");
        tree.mkdirs("sys/devices/virtual/block/dm-0/slaves/sda2");
        tree.write("sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/queue/rotational", "1\n");
        tree.write("sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/device/model", "DiskModel\n");
        tree.write("sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sr0/size", "0\n");
    }
    void TearDown() override {
        SystemPaths::setSysRootForTesting("");
        SystemPaths::setDevRootForTesting("");
    }
    TempTree tree;
};

TEST_F(DeviceRegistryTest, FactsFromTheRecordedSources) {
    auto blkid = std::make_shared<RecordedBlkid>();
    blkid->set("sda", {{"PTTYPE", "gpt"}});
    blkid->set("sda2", {{"TYPE", "hfsplus"}, {"LABEL", "Macintosh HD"}, {"PART_ENTRY_TYPE", "48465300-0000-11aa-aa11-00306543ecac"}});
    auto mounts = std::make_shared<RecordedMountinfo>();
    // Two mountinfo lines mount the same device 8:2 at two points, so sda2 must report both, in
    // that order.
    mounts->setText("20 1 8:2 / / rw - hfsplus /dev/sda2 rw\n21 20 8:2 / /mnt/again rw - hfsplus /dev/sda2 rw\n");
    DeviceRegistry reg(std::make_shared<LinuxSysfs>(), blkid, mounts);
    // The predicate decides which loop devices count as attached by the system; here loop0
    // qualifies through its backing file.
    reg.setOwnImageTest([](const BlockDeviceFacts& f) { return f.loopBackingFile == "/home/u/disk.img"; });
    auto all = reg.scan();
    // Returned pointers point into all and stay valid only while that vector is unchanged.
    auto find = [&](const std::string& n) -> const BlockDeviceFacts* {
        for (const auto& f : all)
            if (f.name == n)
                return &f;
        return nullptr;
    };
    // The optical drive has no medium (size 0): absent.
    EXPECT_EQ(find("sr0"), nullptr);
    const BlockDeviceFacts* sda = find("sda");
    ASSERT_TRUE(sda);
    EXPECT_EQ(sda->transport, DeviceTransport::SATA);
    EXPECT_TRUE(sda->rotational);
    EXPECT_EQ(sda->model, "DiskModel");
    // 2048 sectors of 512 bytes, that is 1,048,576 bytes.
    EXPECT_EQ(sda->size, 2048u * 512);
    EXPECT_EQ(sda->ptType, "gpt");
    const BlockDeviceFacts* sda2 = find("sda2");
    ASSERT_TRUE(sda2);
    EXPECT_EQ(sda2->wholeDisk, "sda");
    EXPECT_EQ(sda2->partitionNumber, 2);
    EXPECT_EQ(sda2->label, "Macintosh HD");
    EXPECT_EQ(sda2->mountPoints, (std::vector<std::string>{"/", "/mnt/again"}));
    // "sdab1" belongs to sdab, whatever its name starts with.
    ASSERT_TRUE(find("sdab1"));
    EXPECT_EQ(find("sdab1")->wholeDisk, "sdab");
    EXPECT_EQ(find("nvme0n1p2")->transport, DeviceTransport::NVMe);
    EXPECT_EQ(find("mmcblk0")->transport, DeviceTransport::MMC);
    ASSERT_TRUE(find("loop0"));
    EXPECT_EQ(find("loop0")->loopBackingFile, "/home/u/disk.img");
    EXPECT_TRUE(find("loop0")->attachedBySystem);
    EXPECT_EQ(find("dm-0")->dmUuid, "LVM-xyz");
    // The mapper name comes from the fake sysfs, not from the recorded blkid answers.
    EXPECT_EQ(find("dm-0")->dmName, "vg-root");
    EXPECT_EQ(find("dm-0")->slaves, std::vector<std::string>{"sda2"});
}

TEST(DeviceTransport, FromTheDevicePath) {
    struct Case {
        const char* name;
        const char* path;
        DeviceTransport want;
    };
    // The transport is judged from the sysfs device path: a usb segment, ata, a SAS end_device,
    // virtio, nvme, a bare host as plain SCSI, and virtual loop, md and dm devices.
    const Case cases[] = {
        {"sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", DeviceTransport::USB},
        {"sda", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", DeviceTransport::SATA},
        {"sdg", "pci0000:00/0000:00:03.0/0000:02:00.0/host8/port-8:0/end_device-8:0/target8:0:0/8:0:0:0/block/sdg",
         DeviceTransport::SAS},
        {"vda", "pci0000:00/0000:00:04.0/virtio1/block/vda", DeviceTransport::Virtio},
        {"sdc", "pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0/block/sdc", DeviceTransport::SCSI},
        {"loop3", "virtual/block/loop3", DeviceTransport::Loop},
        {"md127", "virtual/block/md127", DeviceTransport::MD},
        {"dm-2", "virtual/block/dm-2", DeviceTransport::DeviceMapper},
        {"nvme1n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme1/nvme1n1", DeviceTransport::NVMe},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transportFromPath(c.name, c.path), c.want) << c.name;
}

// Builds a message the way the kernel sends uevents: fields separated and ended by NUL bytes.
std::string uevent(std::initializer_list<const char*> fields) {
    std::string out;
    for (const char* f : fields) {
        out += f;
        out += '\0';
    }
    return out;
}

TEST(Uevents, ParsedAndFiltered) {
    auto parse = [](const std::string& text, DeviceEvent* e) {
        return LinuxDeviceEvents::parseUevent(text.data(), text.size(), e);
    };
    DeviceEvent e;
    ASSERT_TRUE(parse(uevent({"add@/devices/virtual/block/loop0/loop0p1", "ACTION=add",
                              "DEVPATH=/devices/virtual/block/loop0/loop0p1", "SUBSYSTEM=block", "DEVNAME=loop0p1",
                              "DEVTYPE=partition"}),
                      &e));
    EXPECT_EQ(e.kind, DeviceEvent::Kind::Added);
    EXPECT_EQ(e.name, "loop0p1");
    // A DEVNAME given with its /dev/ prefix is reduced to the bare name.
    ASSERT_TRUE(parse(uevent({"remove@/x", "ACTION=remove", "SUBSYSTEM=block", "DEVNAME=/dev/sdb"}), &e));
    EXPECT_EQ(e.kind, DeviceEvent::Kind::Removed);
    EXPECT_EQ(e.name, "sdb");
    ASSERT_TRUE(parse(uevent({"change@/x", "ACTION=change", "SUBSYSTEM=block", "DEVNAME=loop0"}), &e));
    EXPECT_EQ(e.kind, DeviceEvent::Kind::Changed);
    // Rejected: a non-block subsystem, a device name containing "..", an action other than add,
    // remove or change, a message whose first field is "libudev", a message without DEVNAME, and a
    // null buffer.
    EXPECT_FALSE(parse(uevent({"add@/x", "ACTION=add", "SUBSYSTEM=net", "DEVNAME=eth0"}), &e));
    EXPECT_FALSE(parse(uevent({"add@/x", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=../sda"}), &e));
    EXPECT_FALSE(parse(uevent({"add@/x", "ACTION=bind", "SUBSYSTEM=block", "DEVNAME=sda"}), &e));
    EXPECT_FALSE(parse(uevent({"libudev", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sda"}), &e));
    // The length 26 keeps the embedded NUL: 10 characters, the separator, then 15.
    EXPECT_FALSE(parse(std::string("ACTION=add\0SUBSYSTEM=block", 26), &e)); // no device name
    EXPECT_FALSE(LinuxDeviceEvents::parseUevent(nullptr, 0, &e));
}

TEST(DeviceEvents, MountTableChangesArriveWithinASecond) {
    // Mounting needs root, so other users skip the test instead of failing it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    TempTree tree;
    std::string mp = tree.mkdirs("mnt");
    std::atomic<int> changes{0};
    LinuxDeviceEvents events;
    ASSERT_TRUE(events.start([&](const DeviceEvent& e) {
        if (e.kind == DeviceEvent::Kind::MountsChanged)
            ++changes;
    }));
    // Polls up to 100 times 10 milliseconds, about one second, for the counter to move past
    // before.
    auto waitChange = [&](int before) {
        for (int i = 0; i < 100 && changes.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return changes.load() > before;
    };
    int before = changes.load();
    ASSERT_TRUE(runProcess("mount", {"-t", "tmpfs", "zktest", mp}).succeeded());
    bool mounted = waitChange(before);
    before = changes.load();
    // The tmpfs is unmounted before any expectation is checked, so a missing mount event still
    // leaves nothing mounted.
    bool unmountedOk = runProcess("umount", {mp}).succeeded();
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(unmountedOk);
    EXPECT_TRUE(waitChange(before));
    // Events are stopped last so the callback, which captures changes by reference, is no longer
    // called once the test returns.
    events.stop();
}

} // namespace
