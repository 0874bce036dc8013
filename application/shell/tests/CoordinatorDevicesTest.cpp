// The coordinator's per-device tickets over the shared device tracker of a
// recorded machine: an internal SATA disk holding the startup volume and a
// USB disk.
#include "zk/DeviceEvents.h"
#include "zk/DeviceRegistry.h"
#include "zk/StorageRegistry.h"
#include "zk/ZKSharedDevNodeTracker.h"
#include "zk/app/ZKJobCoordinator.h"
#include "zk/app/ZKQtMainThread.h"

#include <gtest/gtest.h>

#include <optional>

using namespace zk::app;
using namespace std::chrono_literals;

namespace {

// Decimal gigabytes; sysfs sizes below are in 512-byte sectors, e.g. 100 GB is 195312500 sectors.
constexpr std::uint64_t GB = 1000ull * 1000 * 1000;
const char* kHFS = "48465300-0000-11aa-aa11-00306543ecac";

// One ATA disk sda with partitions sda1 and sda2, and one USB disk sdb, with vendor and product
// ancestors, holding sdb1.
std::shared_ptr<zk::DeviceRegistry> recordedMachine() {
    auto sysfs = std::make_shared<zk::RecordedSysfs>();
    auto blkid = std::make_shared<zk::RecordedBlkid>();
    auto mounts = std::make_shared<zk::RecordedMountinfo>();
    auto disk = [&](const std::string& name, const std::string& path, std::map<std::string, std::string> ancestors) {
        zk::RecordedSysfs::Device d;
        d.devicePath = path;
        // Both whole disks report the same size and removable 0.
        d.files = {{"size", std::to_string(100 * GB / 512)}, {"removable", "0"}, {"ro", "0"}};
        d.ancestors = std::move(ancestors);
        sysfs->add(name, d);
        blkid->set(name, {{"PTTYPE", "gpt"}});
    };
    auto part = [&](const std::string& name, const std::string& whole, int number, const std::string& label) {
        zk::RecordedSysfs::Device d;
        d.whole = whole;
        // A partition's device path is nested under its whole disk's path.
        d.devicePath = sysfs->devicePath(whole) + "/" + name;
        d.files = {{"size", std::to_string(40 * GB / 512)}, {"partition", std::to_string(number)}, {"ro", "0"}};
        sysfs->add(name, d);
        blkid->set(name, {{"TYPE", "hfsplus"}, {"LABEL", label}, {"PART_ENTRY_TYPE", kHFS}});
    };
    disk("sda", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", {});
    part("sda1", "sda", 1, "System");
    part("sda2", "sda", 2, "Data");
    disk("sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
         {{"idVendor", "1058"}, {"idProduct", "0748"}});
    part("sdb1", "sdb", 1, "Backup");
    // The only mount puts sda1 at the root, so it holds the startup volume.
    mounts->setText("100 1 8:1 / / rw,relatime shared:1 - hfsplus /dev/sda1 rw\n");
    return std::make_shared<zk::DeviceRegistry>(sysfs, blkid, mounts);
}

// Tickets named after their node; "sdb1" gives none.
class PerDeviceCoordinator : public ZKJobCoordinator {
public:
    ZKJobTicketPtr createTicketForExecutionWithDevice(const std::shared_ptr<zk::ZKDevNodeDevice>& node) override {
        std::string name = node->getBSDName().value_or("?");
        // Makes sdb1 a node that produces no ticket.
        if (name == "sdb1") return nullptr;
        auto ticket = std::make_shared<ZKJobTicket>();
        ticket->values["deviceName"] = name;
        return ticket;
    }
    ZKDevNodeList qualifiedDeviceList() override {
        // The shared tracker here is the one SetUp fills from the recorded machine.
        return zk::ZKSharedDevNodeTracker::devNodeTracker()->deviceNodeList();
    }
};

// Keeps nullopt distinct from an empty list, so a group with no answer can be told apart from one
// with no tickets.
std::optional<std::vector<std::string>> names(const std::optional<std::vector<ZKJobTicketPtr>>& tickets) {
    if (!tickets) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& t : *tickets) out.push_back(t->values["deviceName"].toString());
    return out;
}

class CoordinatorDevices : public testing::Test {
protected:
    void SetUp() override {
        tracker = zk::ZKSharedDevNodeTracker::makeTracker(recordedMachine(), std::make_shared<zk::ManualDeviceEvents>(),
                                                          true);
        ASSERT_TRUE(tracker);
        // Pumps the main thread for up to 5 s until the tracker has completed its first scan.
        ASSERT_TRUE(ZKQtMainThread::runUntil([&] { return tracker->registryTracker()->scanCount() > 0; }, 5s));
    }
    void TearDown() override {
        // Shared tracker and global providers are cleared so no test sees another's machine.
        zk::ZKSharedDevNodeTracker::resetSharedTracker();
        zk::ZKIORegistry::setProvider(nullptr);
        zk::StorageRegistry::install(nullptr);
    }
    std::shared_ptr<zk::ZKSharedDevNodeTracker> tracker;
};

using Names = std::optional<std::vector<std::string>>;

} // namespace

TEST_F(CoordinatorDevices, GroupsSelectInternalExternalOrNonStartupNodesAndDropNodesWithoutTicket) {
    PerDeviceCoordinator family;
    struct Row {
        bool partitions;
        int group;
        Names expected;
    };
    // Groups 0, 1 and 2 are internal, external and non-startup; groups 3 and -1 give no answer.
    // Partitions of group 2 leave out sda and sda1 because sda1 is mounted at the root.
    const Row rows[] = {
        {false, 0, std::vector<std::string>{"sda"}},
        {false, 1, std::vector<std::string>{"sdb"}},
        {false, 2, std::vector<std::string>{"sdb"}},
        {false, 3, std::nullopt},
        {false, -1, std::nullopt},
        {true, 0, std::vector<std::string>{"sda", "sda1", "sda2"}},
        {true, 1, std::vector<std::string>{"sdb"}},  // sdb1 gives no ticket and leaves no gap
        {true, 2, std::vector<std::string>{"sda2", "sdb"}},
        {true, 3, std::nullopt},
    };
    for (const Row& row : rows) {
        auto tickets = row.partitions ? family.partitionListForSelectedGroup(row.group)
                                      : family.deviceListForSelectedGroup(row.group);
        EXPECT_EQ(names(tickets), row.expected) << (row.partitions ? "partitions" : "devices") << " of group " << row.group;
    }
    // All nodes in tracker order, with sdb1 dropped for having no ticket.
    EXPECT_EQ(names(family.qualifiedJobTickets()), (Names{{"sda", "sda1", "sda2", "sdb"}}));

    // The base makes no ticket: every group answers nothing, its qualified tickets are an empty list.
    ZKJobCoordinator base;
    for (int group : {0, 1, 2}) {
        // Without an overriding ticket factory, each group answers nullopt.
        EXPECT_FALSE(base.deviceListForSelectedGroup(group)) << group;
        EXPECT_FALSE(base.partitionListForSelectedGroup(group)) << group;
    }
    EXPECT_TRUE(base.qualifiedJobTickets().empty());
}
