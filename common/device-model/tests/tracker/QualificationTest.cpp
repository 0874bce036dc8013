// The storage node predicates and the qualification filter over a recorded
// machine (SATA, USB, NVMe, SAS, optical, loop, device-mapper, md, the
// startup volume), through the shared tracker and its notices.
#include "FakeMachine.h"

#include "zk/StorageRegistry.h"
#include "zk/SystemUtilities.h"
#include "zk/ZKMainThread.h"
#include "zk/ZKSharedDevNodeTracker.h"

#include <gtest/gtest.h>

#include <set>

using namespace zk;
using zk::test::FakeMachine;

namespace {

// Fixture that runs the shared tracker over the standard recorded machine and keeps every notice
// it posts; tests change the machine, emit an event by hand, then call settle() before checking.
struct TrackerFixture : ::testing::Test {
    FakeMachine machine = zk::test::standardFakeMachine();
    // Events are fed by hand, so the tracker rescans only when a test emits one;
    // MountUnmountAndRemovalPostNotices relies on this.
    std::shared_ptr<ManualDeviceEvents> events = std::make_shared<ManualDeviceEvents>();
    std::shared_ptr<ZKSharedDevNodeTracker> tracker;
    // Each entry is "<notice name> <who>", so count() can match one notice for one node as a plain
    // string.
    std::vector<std::string> notices;
    std::uint64_t observer = 0;

    void SetUp() override {
        // Binds the main loop to the test thread, whose runUntil calls in settle() then run the
        // tracker's queued work.
        ZKMainThread::defaultLoop().adoptCurrentThread();
        // Registered before makeTracker so the notices of the first scan are recorded too;
        // MediaWithoutAMediumAreNotListed counts the appeared notice for sda2 and would see zero
        // if this came after the tracker.
        observer = ZKDeviceNotices::defaultCenter().addObserver(
            "", [this](const std::string& name, const std::shared_ptr<ZKRegistryObject>& o, const Value& info) {
                // Falls back to the BSD name in the notice's info dictionary when the object is
                // not a node. A node with no BSD name is recorded as "?". For an update notice
                // with neither, who is empty and the entry ends in a space, as checked in
                // MountUnmountAndRemovalPostNotices.
                std::string who = info["DAMediaBSDName"].toString();
                if (auto n = std::dynamic_pointer_cast<ZKDevNodeDevice>(o))
                    who = n->getBSDName().value_or("?");
                notices.push_back(name + " " + who);
            });
        tracker = ZKSharedDevNodeTracker::makeTracker(machine.registry(), events, true);
        ASSERT_TRUE(tracker);
        // Waits for the first scan, so every test starts with a filled node list.
        settle();
    }
    void TearDown() override {
        // Clears the shared tracker, the registry provider and the storage registry, so the next
        // test, including IOKitSearch and SystemUtilityPredicates, starts with none installed.
        ZKDeviceNotices::defaultCenter().removeObserver(observer);
        ZKSharedDevNodeTracker::resetSharedTracker();
        ZKIORegistry::setProvider(nullptr);
        StorageRegistry::install(nullptr);
    }
    // Waits until the scan count passes its value at entry, for at most 2000 ms. The runUntil
    // result is not checked, so a timeout fails only through the checks that follow.
    void settle() {
        auto before = tracker->registryTracker()->scanCount();
        ZKMainThread::defaultLoop().runUntil([&] { return tracker->registryTracker()->scanCount() > before; },
                                             std::chrono::milliseconds(2000));
    }
    // Linear search of the tracker's full list by BSD name; nullptr when no node has that name.
    std::shared_ptr<ZKDevNodeDevice> node(const std::string& name) {
        for (const auto& n : tracker->deviceNodeList())
            if (n->getBSDName() == name)
                return n;
        return nullptr;
    }
    // Duplicate names collapse in the set, and unnamed nodes count as "?".
    std::set<std::string> names(const ZKSharedDevNodeTracker::NodeList& list) {
        std::set<std::string> out;
        for (const auto& n : list)
            out.insert(n->getBSDName().value_or("?"));
        return out;
    }
    // Exact string match, e.g. the appeared notice name plus " sda2".
    size_t count(const std::string& notice) {
        return static_cast<size_t>(std::count(notices.begin(), notices.end(), notice));
    }
};

TEST_F(TrackerFixture, MediaWithoutAMediumAreNotListed) {
    // The full list keeps a partition (sda2) and an md array (md0) but has neither loop7 nor
    // mmcblk0.
    auto all = names(tracker->deviceNodeList());
    EXPECT_TRUE(all.count("sda2"));
    EXPECT_TRUE(all.count("md0"));
    EXPECT_FALSE(all.count("loop7"));
    EXPECT_FALSE(all.count("mmcblk0"));
    // Plain text order of the names.
    auto list = tracker->deviceNodeList();
    // A strict less-than between neighbours proves plain string order with no name listed twice,
    // e.g. "sda" < "sda2" < "sdb".
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(*list[i - 1]->getBSDName(), *list[i]->getBSDName());
    // The first scan posts both the shared tracker's appeared notice and the registry tracker's,
    // each exactly once per node.
    EXPECT_EQ(count(std::string(kSharedDevNodeTrackerDeviceAppeared) + " sda2"), 1u);
    EXPECT_EQ(count(std::string(kZKRegistryTrackerDeviceAppearedNotification) + " sda2"), 1u);
}

TEST_F(TrackerFixture, PredicatesFollowTheKindsTable) {
    // The fields follow the order of the predicate checks below, one row per node.
    struct Case {
        const char* name;
        bool whole, internalMedia, volume, usb, atapi, raid, sas, basic, image, vault, mounted, root, csLogical,
            csPhysical, writable, smart;
    };
    // clang-format off
    const Case cases[] = {
        //name        whole  intM   vol    usb    atapi  raid   sas    basic  image  vault  mount  root   csL    csP    wr     smart
        {"sda",       true,  true,  false, false, false, false, false, false, false, false, false, true,  false, false, true,  true},
        {"sda2",      false, true,  true,  false, false, false, false, false, false, false, true,  true,  false, false, true,  true},
        {"sda3",      false, true,  false, false, false, false, false, true,  false, false, false, false, false, false, true,  true},
        {"sdb1",      false, false, true,  true,  false, false, false, false, false, false, false, false, false, false, true,  false},
        {"nvme0n1p1", false, true,  true,  false, false, false, false, false, false, false, true,  false, false, false, true,  true},
        {"sr0",       true,  false, false, false, true,  false, false, false, false, false, false, false, false, false, false, false},
        {"loop0p1",   false, false, true,  false, false, false, false, false, true,  false, false, false, false, false, true,  false},
        {"loop1p1",   false, true,  true,  false, false, false, false, false, false, false, false, false, false, false, true,  false},
        {"dm-0",      true,  true,  false, false, false, false, false, false, false, true,  false, false, false, false, true,  false},
        {"dm-1",      false, true,  true,  false, false, false, false, false, false, false, false, false, true,  false, true,  false},
        {"sdd1",      false, true,  false, false, false, false, false, false, false, false, false, false, false, true,  true,  true},
        {"sde1",      false, true,  false, false, false, true,  false, false, false, false, false, false, false, false, true,  true},
        {"md0",       true,  true,  false, false, false, false, false, false, false, false, false, false, false, false, true,  false},
        {"sdg",       true,  true,  false, false, false, false, true,  false, false, false, false, false, false, false, true,  false},
        {"sdh",       true,  true,  false, false, false, false, false, false, false, false, false, false, false, false, false, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = node(c.name);
        ASSERT_TRUE(n);
        // Each row is checked against every predicate, so a change to any kind rule shows up as a
        // named failing case.
        EXPECT_EQ(n->isWholeMedia(), c.whole);
        EXPECT_EQ(n->isInternalMedia(), c.internalMedia);
        EXPECT_EQ(n->isVolume(), c.volume);
        EXPECT_EQ(n->isUSBDevice(), c.usb);
        EXPECT_EQ(n->isATAPIDevice(), c.atapi);
        EXPECT_EQ(n->isRAIDPartition(), c.raid);
        EXPECT_EQ(n->isSASDevice(), c.sas);
        EXPECT_EQ(n->isBasicDataPartition(), c.basic);
        EXPECT_EQ(n->isDiskImage(), c.image);
        EXPECT_EQ(n->isFileVaultDevice(), c.vault);
        EXPECT_EQ(n->isMounted(), c.mounted);
        EXPECT_EQ(n->isRootDevice(), c.root);
        EXPECT_EQ(n->isCoreStorageLogicalVolume(), c.csLogical);
        EXPECT_EQ(n->isCoreStoragePhysicalDevicePartition(), c.csPhysical);
        EXPECT_EQ(n->isWritable(), c.writable);
        EXPECT_EQ(n->isSMARTCapable(), c.smart);
    }
    // sdc is reported as the magicJack adapter and the USB disk sdb is not.
    EXPECT_TRUE(node("sdc")->isMagicJackDevice());
    EXPECT_FALSE(node("sdb")->isMagicJackDevice());
}

TEST_F(TrackerFixture, EachFlagExcludesItsKind) {
    // Everything admitted but the kind under test: the node is listed with
    // the flag YES and dropped with it NO.
    auto allYes = [] {
        Value f = Value::dictionary();
        // Every qualification key is set to true except OnlySMARTCapable, because true for that
        // key narrows the list instead of widening it.
        for (const char* k : ZKSharedDevNodeTracker::qualificationKeys())
            f[k] = true;
        f[ZKSharedDevNodeTracker_OnlySMARTCapableDevicesQualify] = false;
        return f;
    };
    struct Case {
        const char* key;
        const char* node;
    };
    // Each key is paired with a node that all the other flags still admit, so only that key can
    // drop it.
    const Case cases[] = {
        {ZKSharedDevNodeTracker_CoreStorageLogicalDevicesQualify, "dm-1"},
        {ZKSharedDevNodeTracker_WholeDevicesQualify, "nvme0n1"},
        {ZKSharedDevNodeTracker_MountedVolumesQualify, "nvme0n1p1"},
        {ZKSharedDevNodeTracker_UnmountedVolumesQualify, "sdb1"},
        {ZKSharedDevNodeTracker_InternalDevicesQualify, "nvme0n1"},
        {ZKSharedDevNodeTracker_ExternalDevicesQualify, "sdb1"},
        {ZKSharedDevNodeTracker_StartupVolumesQualify, "sda2"},
        {ZKSharedDevNodeTracker_USBDevicesQualify, "sdb"},
        {ZKSharedDevNodeTracker_OpticalDiscsQualify, "sr0"},
        {ZKSharedDevNodeTracker_vBerthsQualify, "sdb2"},
        {ZKSharedDevNodeTracker_DiskImagesQualify, "loop0p1"},
        {ZKSharedDevNodeTracker_FileVaultDevicesQualify, "dm-0"},
        {ZKSharedDevNodeTracker_RAIDPartitionsQualify, "sde1"},
        {ZKSharedDevNodeTracker_SAS_RAIDDevicesQualify, "sdg"},
        {ZKSharedDevNodeTracker_DOSPartitionsQualify, "sda3"},
        {ZKSharedDevNodeTracker_NonVolumePartitionsQualify, "sda1"},
        {ZKSharedDevNodeTracker_NonWritableDevicesQualify, "sdh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.node);
        Value yes = allYes();
        EXPECT_TRUE(names(tracker->deviceNodeListUsingFilter(yes)).count(c.node));
        Value no = allYes();
        // Turning off just the key under test must drop its node while all other flags stay true.
        no[c.key] = false;
        EXPECT_FALSE(names(tracker->deviceNodeListUsingFilter(no)).count(c.node));
    }
    // Only SMART-capable: a YES drops the USB and SAS disks, keeps SATA.
    Value smart = allYes();
    // With this set, sda stays and the USB disk sdb and the SAS disk sdg leave.
    smart[ZKSharedDevNodeTracker_OnlySMARTCapableDevicesQualify] = true;
    auto s = names(tracker->deviceNodeListUsingFilter(smart));
    EXPECT_TRUE(s.count("sda"));
    EXPECT_FALSE(s.count("sdb"));
    EXPECT_FALSE(s.count("sdg"));
    // The magicJack adapter never qualifies; the CoreStorage physical flag changes nothing.
    EXPECT_FALSE(names(tracker->deviceNodeListUsingFilter(allYes())).count("sdc"));
    // Turning off the CoreStorage physical flag and adding an unknown key gives the same list as
    // allYes(), so neither has any effect.
    Value cs = allYes();
    cs[ZKSharedDevNodeTracker_CoreStoragePhysicalDevicesQualify] = false;
    cs["SomethingElse"] = false;
    EXPECT_EQ(names(tracker->deviceNodeListUsingFilter(cs)), names(tracker->deviceNodeListUsingFilter(allYes())));
}

TEST_F(TrackerFixture, DefaultsExcludeEverythingAndWholeDeviceFilter) {
    // An empty filter lists nothing: a missing key counts as NO.
    EXPECT_TRUE(tracker->deviceNodeListUsingFilter(Value::dictionary()).empty());
    Value f = Value::dictionary({{ZKSharedDevNodeTracker_WholeDevicesQualify, true},
                                 {ZKSharedDevNodeTracker_InternalDevicesQualify, true},
                                 {ZKSharedDevNodeTracker_ExternalDevicesQualify, true}});
    // Whole devices, internal or external, minus the startup disk sda, the optical sr0, the image
    // loop0, the read-only sdh, dm-0 and the adapter sdc.
    auto got = names(tracker->deviceNodeListUsingFilter(f));
    // Whole devices only; not the startup disk, optical, images, read-only media.
    EXPECT_EQ(got, (std::set<std::string>{"loop1", "md0", "nvme0n1", "sdb", "sdd", "sde", "sdg"}));
}

TEST_F(TrackerFixture, NamesSizesAndLists) {
    auto sda = node("sda");
    // A whole disk is named by its size string, a space, then vendor and model.
    EXPECT_EQ(sda->deviceName(), sda->getSizeString() + " ATA ST500DM002");
    // The size string of sda is the conversion of 500e9 bytes.
    EXPECT_EQ(sda->getSizeString(), ZKFoundationConvertBytesToStringValue(500e9));
    auto root = node("sda2");
    // The mounted startup volume shows its mount point "/" after the size; the unmounted sdb1
    // shows only its size.
    EXPECT_EQ(root->deviceName(), "Macintosh HD (" + root->getSizeString() + " /)");
    EXPECT_EQ(node("sdb1")->deviceName(), "Backup (" + node("sdb1")->getSizeString() + ")");
    // Only real mount points, never invented ones.
    EXPECT_EQ(node("nvme0n1")->volumeList(), std::vector<std::string>{"/Volumes/Fast"});
    EXPECT_TRUE(node("sdb")->volumeList().empty());
    // A node without a description is not known to be mounted.
    auto loose = ZKDevNodeDevice::createWithIOObject(node("nvme0n1p1")->ioObject(), nullptr);
    EXPECT_FALSE(loose->isMounted());
    EXPECT_TRUE(loose->volumeList().empty());
    EXPECT_TRUE(node("sdb1")->sharesParentWithLionRecoveryHD() == false);
    // Sub nodes come back as partition names in order.
    EXPECT_EQ(node("sdb")->getSubDevNodeList(), (std::vector<std::string>{"sdb1", "sdb2"}));
    // The startup disk sorts first, whole before partitions, internal before external.
    EXPECT_LT(node("sda")->compareWithDevNode(*node("nvme0n1")), 0);
    EXPECT_LT(node("nvme0n1")->compareWithDevNode(*node("sdb")), 0);
    EXPECT_EQ(ZKDevNodeDevice::deviceFromBSDName("sdb2")->getBSDName(), "sdb2");
    // Answers null for sdc although the tracker's full list has a node of that name.
    EXPECT_EQ(ZKDevNodeDevice::deviceFromBSDName("sdc"), nullptr);
    EXPECT_EQ(node("sdb")->getDeviceLocation(), ZKLocalGetLocalString("External") + " " + ZKLocalGetLocalString("USB"));
}

TEST_F(TrackerFixture, MountUnmountAndRemovalPostNotices) {
    notices.clear();
    // Only the recorded mount table changes here; the tracker sees it after the event below.
    machine.mount("sdb1", "/Volumes/Backup");
    events->emit({DeviceEvent::Kind::MountsChanged, {}});
    settle();
    EXPECT_EQ(count(std::string(kZKRegistryTrackerDeviceMountNotification) + " sdb1"), 1u);
    // One update notice with an empty name follows the mount.
    EXPECT_EQ(count(std::string(kSharedDevNodeTrackerDeviceUpdate) + " "), 1u);
    EXPECT_TRUE(node("sdb1")->isMounted());

    notices.clear();
    // Clearing the table and putting back only "/" unmounts both sdb1 and nvme0n1p1, one notice
    // each; the nodes stay listed.
    machine.unmountAll();
    machine.mount("sda2", "/");
    events->emit({DeviceEvent::Kind::MountsChanged, {}});
    settle();
    EXPECT_EQ(count(std::string(kZKRegistryTrackerDeviceUnmountNotification) + " sdb1"), 1u);
    EXPECT_EQ(count(std::string(kZKRegistryTrackerDeviceUnmountNotification) + " nvme0n1p1"), 1u);
    EXPECT_TRUE(node("sdb1"));
    EXPECT_FALSE(node("sdb1")->isMounted());

    // Ejecting the USB disk: one removal per node, partitions first.
    notices.clear();
    // The sysfs entries go first so the rescan caused by the event no longer finds the disk or its
    // partitions.
    machine.sysfs->remove("sdb");
    machine.sysfs->remove("sdb1");
    machine.sysfs->remove("sdb2");
    // One removal event for the whole disk; the checks below expect a notice for each partition as
    // well.
    events->emit({DeviceEvent::Kind::Removed, "sdb"});
    settle();
    EXPECT_EQ(count(std::string(kSharedDevNodeTrackerDeviceRemoved) + " sdb"), 1u);
    EXPECT_EQ(count(std::string(kSharedDevNodeTrackerDeviceRemoved) + " sdb1"), 1u);
    // For sdb2 the check is the registry tracker's disappeared notice, not the shared tracker's
    // removal.
    EXPECT_EQ(count(std::string(kZKRegistryTrackerDeviceDisappearedNotification) + " sdb2"), 1u);
    EXPECT_FALSE(node("sdb"));
    // The volume list no longer holds the ejected partition.
    for (const auto& n : tracker->getVolumeList())
        EXPECT_NE(n->getBSDName(), "sdb1");
}

TEST_F(TrackerFixture, SystemUtilityPredicates) {
    // Installs the storage registry that TearDown later clears with install(nullptr).
    installDeviceStorageRegistry();
    // These ask DeviceNames for the whole disk, which knows only the real
    // machine; names of the recorded machine are asked directly.
    auto reg = StorageRegistry::current();
    EXPECT_TRUE(reg->isOpticalMedia("sr0"));
    EXPECT_FALSE(reg->isOpticalMedia("sda"));
    EXPECT_TRUE(reg->isATAPI("sr0"));
    // loop0p1 is reported as a disk image and loop1p1, on the tracker's own image, is not.
    EXPECT_TRUE(reg->isHDIKVirtualInterface("loop0p1"));
    EXPECT_FALSE(reg->isHDIKVirtualInterface("loop1p1"));
    EXPECT_TRUE(reg->isVirtualInterface("loop1"));
    EXPECT_TRUE(reg->isSparseBundleDiskImage("loop0"));
    EXPECT_FALSE(reg->isSparseBundleDiskImage("loop1"));
    // The medium type is known for real disks and absent for the loop device.
    EXPECT_EQ(reg->mediumType("nvme0n1"), "Solid State");
    EXPECT_EQ(reg->mediumType("sda"), "Rotational");
    EXPECT_FALSE(reg->mediumType("loop0").has_value());
    auto pc = reg->protocolCharacteristics("sdb1");
    ASSERT_TRUE(pc);
    EXPECT_EQ((*pc)["Physical Interconnect"].toString(), "USB");
    EXPECT_FALSE(reg->isMirroredIDiskImage("loop0"));
}

// Plain test without the fixture: it builds its own snapshot and installs it as the registry
// provider, which the IOKit lookups below read.
TEST(IOKitSearch, PropertiesUpDownAndByClass) {
    FakeMachine m = zk::test::standardFakeMachine();
    auto snap = ZKIORegistry::build(m.registry()->scan());
    ZKIORegistry::setProvider([snap] { return snap; });
    auto part = ZKIOKitGetServiceForDevNode("sdb1");
    ASSERT_TRUE(part);
    EXPECT_EQ(ZKIOKitGetServiceForDevNode("nosuch"), nullptr);
    // Only a parent carries the protocol characteristics: found by the second search.
    EXPECT_TRUE(ZKIOKitGetProperty("Protocol Characteristics", part, std::nullopt).isNull());
    EXPECT_TRUE(ZKIOKitSearchEntireRegistryForServiceProperty("Protocol Characteristics", part, std::nullopt).isDictionary());
    // A required class that does not match answers nothing.
    EXPECT_TRUE(ZKIOKitGetProperty("BSD Name", part, Value::Type::Integer).isNull());
    EXPECT_EQ(ZKIOKitGetProperty("BSD Name", part, Value::Type::String).toString(), "sdb1");
    auto disk = ZKIOKitGetServiceForDevNode("sdb");
    // Iterating recursively from the whole disk returns both partitions for this content string,
    // in name order.
    EXPECT_EQ(ZKIOKitGetDevNodesFromDevice(disk, "11AA-AA11-00306543ECAC", kZKIORegistryIterateRecursively),
              (std::vector<std::string>{"sdb1", "sdb2"}));
    // Walking up through the parents from sdb1 reaches the block storage device, whose
    // interconnect is USB.
    EXPECT_EQ(ZKIOKitSearchForServiceOfType(part, "IOBlockStorageDevice",
                                            kZKIORegistryIterateRecursively | kZKIORegistryIterateParents)
                  ->properties["Physical Interconnect"]
                  .toString(),
              "USB");
    // Clears the provider so later tests do not see this snapshot.
    ZKIORegistry::setProvider(nullptr);
}

} // namespace
