/*
 * Builds a recorded machine for the tracker tests out of three shared recorders: disk and part add
 * entries to the recorded sysfs, each device gets tag sets such as TYPE, LABEL and
 * PART_ENTRY_TYPE, and mount appends lines to a recorded mountinfo text. registry() wraps the same
 * three recorders in a DeviceRegistry, so it reflects every call made before it. A partition must
 * be added after its whole disk, because part reads the disk's device path from sysfs.
 * standardFakeMachine fills one machine with internal, USB, NVMe, optical, loop, dm, md, SAS,
 * read-only and empty devices.
 */
#include "FakeMachine.h"

namespace zk::test {

namespace {
// Decimal gigabytes (10^9 bytes). The size file then holds 512-byte sectors, so 500 * GB becomes
// "976562500".
constexpr std::uint64_t GB = 1000ull * 1000 * 1000;
// Partition type identifiers, used below as the PART_ENTRY_TYPE tag of GPT partitions.
const char* kHFS = "48465300-0000-11aa-aa11-00306543ecac";
const char* kEFI = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
const char* kBasic = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
const char* kLinux = "0fc63daf-8483-4772-8e79-3d69d8477de4";
} // namespace

// Size is always written from bytes / 512 (8 * 1000 * 1000 gives "15625"). "removable" and "ro"
// use emplace, so a value the caller already put in files wins over the "0" default.
void FakeMachine::disk(const std::string& name, const std::string& devicePath, std::uint64_t bytes,
                       std::map<std::string, std::string> files, std::map<std::string, std::string> ancestors,
                       std::vector<std::string> slaves) {
    RecordedSysfs::Device d;
    d.devicePath = devicePath;
    d.files = std::move(files);
    d.files["size"] = std::to_string(bytes / 512);
    d.files.emplace("removable", "0");
    d.files.emplace("ro", "0");
    d.ancestors = std::move(ancestors);
    d.slaves = std::move(slaves);
    sysfs->add(name, d);
}

// The partition's device path is the whole disk's path plus its own name, and "ro" is always "0".
// The size is in 512-byte sectors, like disk's.
void FakeMachine::part(const std::string& name, const std::string& whole, int number, std::uint64_t bytes) {
    RecordedSysfs::Device d;
    d.whole = whole;
    d.devicePath = sysfs->devicePath(whole) + "/" + name;
    d.files["size"] = std::to_string(bytes / 512);
    d.files["partition"] = std::to_string(number);
    d.files["ro"] = "0";
    sysfs->add(name, d);
}

// Each line uses mountId both as the mount id and as the minor number, with parent 1. The whole
// accumulated text is handed to the mounts recorder on every call, so earlier mounts stay listed.
void FakeMachine::mount(const std::string& device, const std::string& mountPoint, const std::string& fs) {
    mountLines += std::to_string(mountId) + " 1 8:" + std::to_string(mountId) + " / " + mountPoint +
                  " rw,relatime shared:1 - " + fs + " /dev/" + device + " rw\n";
    ++mountId;
    mounts->setText(mountLines);
}

std::shared_ptr<DeviceRegistry> FakeMachine::registry() const {
    auto r = std::make_shared<DeviceRegistry>(sysfs, blkid, mounts);
    // A loop device counts as one of ours only when its backing file is exactly "/srv/own.img".
    // That makes loop1 ours and loop0 someone else's.
    r->setOwnImageTest([](const BlockDeviceFacts& f) { return f.loopBackingFile == "/srv/own.img"; });
    return r;
}

FakeMachine standardFakeMachine() {
    FakeMachine m;
    // Internal SATA disk: EFI, the startup volume, a DOS partition.
    m.disk("sda", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", 500 * GB,
           {{"device/vendor", "ATA"}, {"device/model", "ST500DM002"}, {"queue/rotational", "1"}});
    m.tags("sda", {{"PTTYPE", "gpt"}});
    m.part("sda1", "sda", 1, 200000000);
    m.tags("sda1", {{"TYPE", "vfat"}, {"PART_ENTRY_TYPE", kEFI}, {"PART_ENTRY_NAME", "EFI System Partition"}});
    m.part("sda2", "sda", 2, 400 * GB);
    m.tags("sda2", {{"TYPE", "hfsplus"}, {"LABEL", "Macintosh HD"}, {"PART_ENTRY_TYPE", kHFS}});
    m.part("sda3", "sda", 3, 50 * GB);
    m.tags("sda3", {{"TYPE", "vfat"}, {"LABEL", "DOS"}, {"PART_ENTRY_TYPE", kBasic}});
    m.part("sda4", "sda", 4, 20 * GB);
    m.tags("sda4", {{"TYPE", "crypto_LUKS"}, {"PART_ENTRY_TYPE", kLinux}});
    // sda2 becomes the root mount. It is the only mounted partition on sda.
    m.mount("sda2", "/");
    // A USB disk with an unmounted volume and the emergency volume.
    m.disk("sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", 1000 * GB,
           {{"device/vendor", "WD"}, {"device/model", "My Passport"}, {"removable", "0"}},
           {{"idVendor", "1058"}, {"idProduct", "0748"}});
    m.tags("sdb", {{"PTTYPE", "gpt"}});
    m.part("sdb1", "sdb", 1, 900 * GB);
    m.tags("sdb1", {{"TYPE", "hfsplus"}, {"LABEL", "Backup"}, {"PART_ENTRY_TYPE", kHFS}});
    m.part("sdb2", "sdb", 2, 20 * GB);
    m.tags("sdb2", {{"TYPE", "hfsplus"}, {"LABEL", "vBerth"}, {"PART_ENTRY_TYPE", kHFS}});
    // A USB phone adapter that shows up as a disk.
    m.disk("sdc", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", 8 * 1000 * 1000,
           {{"device/model", "magicJack"}, {"removable", "1"}}, {{"idVendor", "0a1e"}, {"idProduct", "c200"}});
    // NVMe disk with a mounted HFS Plus volume.
    m.disk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 256 * GB,
           {{"device/model", "Samsung SSD 970"}, {"queue/rotational", "0"}});
    m.tags("nvme0n1", {{"PTTYPE", "gpt"}});
    m.part("nvme0n1p1", "nvme0n1", 1, 255 * GB);
    m.tags("nvme0n1p1", {{"TYPE", "hfsplus"}, {"LABEL", "Fast"}, {"PART_ENTRY_TYPE", kHFS}});
    m.mount("nvme0n1p1", "/Volumes/Fast");
    // SATA optical drive with a disc.
    m.disk("sr0", "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0", 4 * GB,
           {{"device/model", "DVD-RW"}, {"device/type", "5"}, {"removable", "1"}, {"ro", "1"}});
    m.tags("sr0", {{"TYPE", "udf"}, {"LABEL", "MOVIE"}});
    // A loop device someone else attached (a disk image) and one of ours.
    m.disk("loop0", "virtual/block/loop0", 100 * 1000 * 1000, {{"loop/backing_file", "/home/u/Some.sparsebundle"}});
    m.tags("loop0", {{"PTTYPE", "gpt"}});
    m.part("loop0p1", "loop0", 1, 90 * 1000 * 1000);
    m.tags("loop0p1", {{"TYPE", "hfsplus"}, {"LABEL", "Image"}, {"PART_ENTRY_TYPE", kHFS}});
    m.disk("loop1", "virtual/block/loop1", 100 * 1000 * 1000, {{"loop/backing_file", "/srv/own.img"}});
    m.tags("loop1", {{"PTTYPE", "gpt"}});
    m.part("loop1p1", "loop1", 1, 90 * 1000 * 1000);
    m.tags("loop1p1", {{"TYPE", "hfsplus"}, {"LABEL", "Own"}, {"PART_ENTRY_TYPE", kHFS}});
    // dm-crypt over sda4 (FileVault kind), LVM volume over sdd1 (CoreStorage kind).
    m.disk("dm-0", "virtual/block/dm-0", 20 * GB, {{"dm/uuid", "CRYPT-LUKS2-abc-secret"}, {"dm/name", "secret"}}, {},
           {"sda4"});
    m.tags("dm-0", {{"TYPE", "hfsplus"}, {"LABEL", "Vault"}});
    m.disk("sdd", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sdd", 100 * GB,
           {{"device/model", "LVM Disk"}, {"queue/rotational", "1"}});
    m.tags("sdd", {{"PTTYPE", "dos"}});
    m.part("sdd1", "sdd", 1, 100 * GB);
    m.tags("sdd1", {{"TYPE", "LVM2_member"}, {"PART_ENTRY_TYPE", "0x8e"}});
    m.disk("dm-1", "virtual/block/dm-1", 50 * GB, {{"dm/uuid", "LVM-abcdef"}, {"dm/name", "vg-data"}}, {}, {"sdd1"});
    m.tags("dm-1", {{"TYPE", "hfsplus"}, {"LABEL", "Logical"}});
    // md RAID 1 over two SATA partitions.
    m.disk("sde", "pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0/block/sde", 100 * GB,
           {{"device/model", "RAID A"}});
    m.tags("sde", {{"PTTYPE", "dos"}});
    m.part("sde1", "sde", 1, 100 * GB);
    m.tags("sde1", {{"TYPE", "linux_raid_member"}, {"PART_ENTRY_TYPE", "0xfd"}});
    m.disk("md0", "virtual/block/md0", 100 * GB, {{"md/level", "raid1"}}, {}, {"sde1"});
    m.tags("md0", {{"TYPE", "hfsplus"}, {"LABEL", "Mirror"}});
    // SAS disk behind a controller without SMART pass-through, and a read-only disk.
    m.disk("sdg", "pci0000:00/0000:00:03.0/0000:02:00.0/host8/port-8:0/end_device-8:0/target8:0:0/8:0:0:0/block/sdg",
           300 * GB, {{"device/model", "SAS Disk"}});
    m.disk("sdh", "pci0000:00/0000:00:1f.2/ata5/host4/target4:0:0/4:0:0:0/block/sdh", 10 * GB,
           {{"device/model", "Locked"}, {"ro", "1"}});
    // An unattached loop device and an empty card reader: no medium.
    m.disk("loop7", "virtual/block/loop7", 0);
    m.disk("mmcblk0", "pci0000:00/0000:00:1c.0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", 0);
    return m;
}

} // namespace zk::test
