/*
 * Builds a fake sysfs tree inside a temporary folder from a fixed table of block devices.
 * standardMachine only lists the devices. makeFakeSysfs writes each device's folder and the two
 * links that point at it, and returns the sys folder so the tests can use it as the sysfs root.
 */
#include "FakeSysfs.h"

namespace zk::test {

std::vector<FakeBlockDevice> standardMachine() {
    const std::string sata = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    const std::string sata2 = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdab";
    const std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
    const std::string loop = "virtual/block/loop0";
    const std::string mmc = "platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0";
    // Each partition folder is its disk's folder plus "/<name>". Every device has a distinct
    // devNumber, which also names its link under dev/block.
    return {
        {"sda", sata, 0, "8:0", ""},
        {"sda1", sata + "/sda1", 1, "8:1", ""},
        {"sda2", sata + "/sda2", 2, "8:2", ""},
        {"sdab", sata2, 0, "65:176", ""},
        {"sdab1", sata2 + "/sdab1", 1, "65:177", ""},
        {"nvme0n1", nvme, 0, "259:0", ""},
        {"nvme0n1p1", nvme + "/nvme0n1p1", 1, "259:1", ""},
        {"nvme0n1p2", nvme + "/nvme0n1p2", 2, "259:2", ""},
        {"loop0", loop, 0, "7:0", ""},
        {"loop0p1", loop + "/loop0p1", 1, "259:3", ""},
        {"loop0p2", loop + "/loop0p2", 2, "259:4", ""},
        {"dm-0", "virtual/block/dm-0", 0, "254:0", "vg-root"},
        {"mmcblk0", mmc, 0, "179:0", ""},
        {"mmcblk0p1", mmc + "/mmcblk0p1", 1, "179:1", ""},
        {"sr0", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sr0", 0, "11:0", ""},
    };
}

std::string makeFakeSysfs(const TempTree& tree, const std::vector<FakeBlockDevice>& devices) {
    for (const FakeBlockDevice& d : devices) {
        std::string dir = "sys/devices/" + d.devicePath;
        tree.mkdirs(dir);
        tree.write(dir + "/dev", d.devNumber + "\n");
        // Every device reports the same size. A partition file is written only when partition > 0,
        // so whole disks have none.
        tree.write(dir + "/size", "2048\n");
        if (d.partition > 0)
            tree.write(dir + "/partition", std::to_string(d.partition) + "\n");
        if (!d.mapperName.empty())
            tree.write(dir + "/dm/name", d.mapperName + "\n");
        // The relative targets climb from sys/class/block or sys/dev/block up to sys, so
        // sys/class/block/sda1 resolves to sys/devices/<path of sda1> wherever the tree lives.
        tree.symlink("sys/class/block/" + d.name, "../../devices/" + d.devicePath);
        tree.symlink("sys/dev/block/" + d.devNumber, "../../devices/" + d.devicePath);
    }
    return tree / "sys";
}

} // namespace zk::test
