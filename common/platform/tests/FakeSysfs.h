// Recorded sysfs shapes for tests: the device folders under devices/ and
// the class/block and dev/block links that point into them, as the kernel
// lays them out.
#pragma once

#include "TempTree.h"

#include <string>
#include <vector>

namespace zk::test {

struct FakeBlockDevice {
    std::string name;       // kernel name ("sda1")
    std::string devicePath; // folder below sys/devices ("pci0000:00/.../block/sda/sda1")
    int partition = 0;      // partition number, 0 for a whole disk
    std::string devNumber;  // "8:1"
    std::string mapperName; // dm/name for device-mapper devices
};

// The standard machine of the tests: a SATA disk (sda, two partitions), a
// second SATA disk whose name starts with the first's (sdab, one
// partition), an NVMe disk (nvme0n1 with p1, p2), a loop device with
// partitions (loop0 with p1, p2), a device-mapper device (dm-0 "vg-root"),
// an SD card (mmcblk0 with p1) and an optical drive (sr0).
std::vector<FakeBlockDevice> standardMachine();

// Writes the devices into <tree>/sys and answers that folder.
std::string makeFakeSysfs(const TempTree& tree, const std::vector<FakeBlockDevice>& devices);

} // namespace zk::test
