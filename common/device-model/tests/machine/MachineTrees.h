// Recorded machine trees for the machine-facts tests. All three are
// SYNTHETIC: written by hand for these tests, not copied from real machines.
//   desktop: four memory slots with two 8 GB DIMMs, a discrete graphics card
//            with 1 GiB of video memory on a connected output, no battery;
//   laptop:  a system battery discharging (2 h 30 min left), a mouse battery
//            that does not count, two 4 GB DIMMs, integrated graphics;
//   vm:      no DMI, no graphics, an empty power-supply folder and no memory
//            devices in DMI (like the build machine).
// Each tree is a folder with sys/, proc/ and dmidecode.txt; the values a test
// expects are written beside each tree in `MachineExpectations`.
#pragma once

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace machinetest {

// Owns a fresh directory for one test, created by the constructor and deleted with all its
// contents by the destructor. Copying is disabled so only one object ever removes it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the six X characters in
        // place, so the template needs the writable buffer of a std::string.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zk-machine-XXXXXX";
        // A failure throws, so a test never runs without its folder.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        mPath = tmpl;
    }
    // FTW_DEPTH visits entries before their folder, so each folder is empty by the time it is
    // removed. FTW_PHYS keeps symbolic links from being followed. 16 caps the directory
    // descriptors held open. A nonzero return from remove ends the walk at that entry.
    ~TempDir() {
        ::nftw(mPath.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// Calls mkdir on each prefix that ends before a '/', then on the whole path; "/a/b" tries "/a",
// then "/a/b". Starting at 1 skips the empty prefix of an absolute path. Failures, including
// folders that already exist, are ignored.
inline void makeDirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// Creates the folders above root/rel, then overwrites the file with content in binary mode, so
// "\r\n" and other bytes arrive unchanged. The temporary stream closes at the end of the
// statement.
inline void put(const std::string& root, const std::string& rel, const std::string& content) {
    std::string full = root + "/" + rel;
    // There is always a '/' to cut at, since full contains root + "/".
    makeDirs(full.substr(0, full.rfind('/')));
    std::ofstream(full, std::ios::binary) << content;
}

// What one tree is expected to yield. Optional fields left empty mean the fact must be absent, as
// with the vm's serial and power sentence.
struct MachineExpectations {
    std::string name;
    std::optional<std::string> serial, model, month, place, piece;
    unsigned physicalCores = 0;
    std::string physicalMemory;        // "physical_memory" of the hardware report
    std::vector<std::string> slotCaptions; // "" for an empty slot
    long dimmCount = 0;
    std::optional<std::string> power;  // the power sentence with the shipped table
    std::string videoCardName;         // with the shipped tables
    bool buggyGraphicsOn108 = false;
    bool efiSupported = false;
    std::string iconFile;              // file name of the machine icon
    std::size_t displayItems = 0;
    std::vector<std::string> vramFigures; // "VRAM (Total): N MB" figures of the text report
};

// Builds /proc/cpuinfo text with one block per logical processor numbered from 0, packages ×
// threadsPerCore × coresPerPackage blocks in all. The "physical id", "core id" and "cpu cores"
// lines appear only when topology is true. cpuinfo(1, 4, 2, true, ...) gives 8 blocks over core
// ids 0 to 3, each id appearing twice.
inline std::string cpuinfo(int packages, int coresPerPackage, int threadsPerCore, bool topology, const char* model,
                           const char* mhz) {
    std::string s;
    int n = 0;
    // The thread loop wraps the core loop, so the core ids run 0 to N-1 once per thread within
    // each package.
    for (int p = 0; p < packages; ++p)
        for (int t = 0; t < threadsPerCore; ++t)
            for (int c = 0; c < coresPerPackage; ++c) {
                s += "processor\t: " + std::to_string(n++) + "\nvendor_id\t: SyntheticVendor\nmodel name\t: " + model +
                     "\ncpu MHz\t\t: " + mhz + "\n";
                if (topology)
                    s += "physical id\t: " + std::to_string(p) + "\ncore id\t\t: " + std::to_string(c) +
                         "\ncpu cores\t: " + std::to_string(coresPerPackage) + "\n";
                s += "flags\t\t: fpu vme de\n\n";
            }
    return s;
}

// Builds /proc/stat text with the aggregate line and one cpuN line per CPU whose first figure
// grows by 100 per index. The intr, ctxt, btime and processes lines follow.
inline std::string procStat(int cpus) {
    std::string s = "cpu  4000 10 2000 90000 300 0 50 0 0 0\n";
    for (int i = 0; i < cpus; ++i)
        s += "cpu" + std::to_string(i) + " " + std::to_string(1000 + 100 * i) + " 5 500 20000 40 0 10 0 0 0\n";
    s += "intr 12345 0 0\nctxt 99999\nbtime 1700000000\nprocesses 1234\n";
    return s;
}

// One dmidecode type 17 block. Size, locator, bank and type are the fields that the expected slot
// captions are made from.
inline std::string memoryDevice(const char* handle, const char* size, const char* locator, const char* bank,
                                const char* type, const char* speed, const char* maker, const char* serial,
                                const char* part) {
    return std::string("Handle ") + handle +
           ", DMI type 17, 84 bytes\nMemory Device\n\tArray Handle: 0x0040\n\tError Information Handle: Not "
           "Provided\n\tTotal Width: 64 bits\n\tData Width: 64 bits\n\tSize: " +
           size + "\n\tForm Factor: DIMM\n\tSet: None\n\tLocator: " + locator + "\n\tBank Locator: " + bank +
           "\n\tType: " + type + "\n\tType Detail: Synchronous\n\tSpeed: " + speed + "\n\tManufacturer: " + maker +
           "\n\tSerial Number: " + serial + "\n\tAsset Tag: Not Specified\n\tPart Number: " + part +
           "\n\tRank: 1\n\n";
}

// The type 16 array block placed before the devices, stating 4 devices. The laptop uses it too,
// though it adds only two devices.
inline const char* kDmidecodeHeader =
    "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 present.\n\n"
    "Handle 0x0040, DMI type 16, 23 bytes\nPhysical Memory Array\n\tLocation: System Board Or Motherboard\n"
    "\tUse: System Memory\n\tError Correction Type: None\n\tMaximum Capacity: 64 GB\n"
    "\tNumber Of Devices: 4\n\n";

// Writes the named tree under `root` and answers what the tests expect of it.
inline MachineExpectations buildTree(const std::string& name, const std::string& root) {
    // Every tree gets power_supply and net folders, so readers find empty folders rather than
    // missing ones, as in the vm tree.
    const std::string sys = root + "/sys", proc = root + "/proc";
    MachineExpectations e;
    e.name = name;
    makeDirs(sys + "/class/power_supply");
    makeDirs(sys + "/class/net");
    if (name == "desktop") {
        put(sys, "class/dmi/id/sys_vendor", "Synthetic Systems\n");
        put(sys, "class/dmi/id/product_name", "Synthetic Desktop\n");
        put(sys, "class/dmi/id/product_serial", "C07D1234DH2G\n");
        put(sys, "class/dmi/id/bios_version", "SD.0042\n");
        put(proc, "cpuinfo", cpuinfo(1, 4, 2, true, "Synthetic Desktop CPU @ 3.40GHz", "3400.000"));
        put(proc, "meminfo", "MemTotal:       16323456 kB\nMemFree:         8000000 kB\n");
        put(proc, "stat", procStat(8));
        // Filled and empty slots alternate. The second module gives its size as "8192 MB", so both
        // unit spellings are read.
        put(root, "dmidecode.txt",
            std::string(kDmidecodeHeader) +
                memoryDevice("0x0041", "8 GB", "DIMM_A1", "BANK 0", "DDR4", "2666 MT/s", "Synthetic Memory Co",
                             "0000A001", "SYN-8G-2666") +
                memoryDevice("0x0042", "No Module Installed", "DIMM_A2", "BANK 1", "Unknown", "Unknown",
                             "Not Specified", "Not Specified", "Not Specified") +
                memoryDevice("0x0043", "8192 MB", "DIMM_B1", "BANK 2", "DDR4", "2666 MT/s", "Synthetic Memory Co",
                             "0000A002", "SYN-8G-2666") +
                memoryDevice("0x0044", "No Module Installed", "DIMM_B2", "BANK 3", "Unknown", "Unknown",
                             "Not Specified", "Not Specified", "Not Specified"));
        put(sys, "class/drm/card0/device/vendor", "0x1002\n");
        put(sys, "class/drm/card0/device/device", "0x68b8\n");
        put(sys, "class/drm/card0/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:68B8\n");
        put(sys, "class/drm/card0/device/mem_info_vram_total", "1073741824\n");
        // DP-1 is the only connected output, which MainDisplayAndVRAMOfRecordedDesktop relies on
        // to pick card0.
        put(sys, "class/drm/card0-DP-1/status", "connected\n");
        put(sys, "class/drm/card0-HDMI-A-1/status", "disconnected\n");
        put(sys, "class/drm/renderD128/dev", "226:128\n");
        put(sys, "class/net/eno1/address", "00:11:22:33:44:55\n");
        put(sys, "class/net/eno1/type", "1\n");
        put(sys, "class/net/lo/address", "00:00:00:00:00:00\n");
        put(sys, "class/net/lo/type", "772\n");
        put(sys, "bus/usb/devices/usb1/idVendor", "1d6b\n");
        put(sys, "bus/usb/devices/usb1/idProduct", "0002\n");
        put(sys, "bus/usb/devices/usb1/busnum", "1\n");
        put(sys, "bus/usb/devices/usb1/speed", "480\n");
        put(sys, "bus/usb/devices/1-1/idVendor", "046d\n");
        put(sys, "bus/usb/devices/1-1/idProduct", "c077\n");
        put(sys, "bus/usb/devices/1-1/busnum", "1\n");
        put(sys, "bus/usb/devices/1-1/product", "Synthetic Mouse\n");
        put(sys, "bus/usb/devices/1-1/speed", "1.5\n");
        put(sys, "bus/usb/devices/1-1:1.0/bInterfaceClass", "03\n");
        e.serial = "C07D1234DH2G";
        e.model = "Tower workstation (2012)";
        e.month = "July 2012"; // year letter D: second half of 2012, week 1 + 26 = 27
        e.place = "China";
        e.piece = "234";
        e.physicalCores = 4;
        e.physicalMemory = "16 GB";
        // Each caption joins bank and locator with '/' and puts size and type on '\r' lines. An
        // empty slot keeps an empty caption at its position.
        e.slotCaptions = {"BANK 0/DIMM_A1\r8 GB\rDDR4", "", "BANK 2/DIMM_B1\r8 GB\rDDR4", ""};
        e.dimmCount = 2;
        e.videoCardName = "ATI HD 5700 series  1024 MB";
        e.buggyGraphicsOn108 = true;
        e.efiSupported = true;
        e.iconFile = "tower.png";
        e.displayItems = 1;
        e.vramFigures = {"1024"};
    } else if (name == "laptop") {
        put(sys, "class/dmi/id/sys_vendor", "Synthetic Systems\n");
        put(sys, "class/dmi/id/product_name", "Synthetic Notebook\n");
        put(sys, "class/dmi/id/product_serial", "W8215ABCAGU\n");
        put(proc, "cpuinfo", cpuinfo(1, 2, 2, true, "Synthetic Mobile CPU @ 2.40GHz", "2400.000"));
        put(proc, "meminfo", "MemTotal:        8046788 kB\n");
        put(proc, "stat", procStat(4));
        put(root, "dmidecode.txt",
            std::string(kDmidecodeHeader) +
                memoryDevice("0x0041", "4 GB", "ChannelA-DIMM0", "BANK 0", "DDR3", "1600 MT/s", "Synthetic Memory Co",
                             "0000B001", "SYN-4G-1600") +
                memoryDevice("0x0042", "4 GB", "ChannelB-DIMM0", "BANK 2", "DDR3", "1600 MT/s", "Synthetic Memory Co",
                             "0000B002", "SYN-4G-1600"));
        put(sys, "class/drm/card0/device/vendor", "0x8086\n");
        put(sys, "class/drm/card0/device/device", "0x0166\n");
        put(sys, "class/drm/card0/device/uevent", "DRIVER=i915\n");
        put(sys, "class/drm/card0-eDP-1/status", "connected\n");
        // Mains is offline and BAT0 is discharging; 30000000 / 12000000 = 2.5, shown as 2 hours 30
        // minutes.
        put(sys, "class/power_supply/AC/type", "Mains\n");
        put(sys, "class/power_supply/AC/online", "0\n");
        put(sys, "class/power_supply/BAT0/type", "Battery\n");
        put(sys, "class/power_supply/BAT0/present", "1\n");
        put(sys, "class/power_supply/BAT0/status", "Discharging\n");
        put(sys, "class/power_supply/BAT0/energy_now", "30000000\n");
        put(sys, "class/power_supply/BAT0/energy_full", "50000000\n");
        put(sys, "class/power_supply/BAT0/power_now", "12000000\n");
        put(sys, "class/power_supply/BAT0/capacity", "60\n");
        // The mouse battery has scope "Device" and is charging, yet the expected sentence still
        // reflects BAT0 alone.
        put(sys, "class/power_supply/hid-mouse-battery/type", "Battery\n");
        put(sys, "class/power_supply/hid-mouse-battery/scope", "Device\n");
        put(sys, "class/power_supply/hid-mouse-battery/status", "Charging\n");
        put(sys, "class/net/wlp2s0/address", "00:aa:bb:cc:dd:ee\n");
        put(sys, "class/net/wlp2s0/type", "1\n");
        makeDirs(sys + "/class/net/wlp2s0/wireless");
        e.serial = "W8215ABCAGU";
        e.model = "Notebook, 13-inch (2008)";
        e.month = "April 2012"; // base 2008, digit 2 -> 2012; week 15: 1 Jan + 99 days = 9 April
        e.place = "Shanghai, China";
        e.piece = "ABC";
        e.physicalCores = 2;
        e.physicalMemory = "8 GB";
        e.slotCaptions = {"BANK 0/ChannelA-DIMM0\r4 GB\rDDR3", "BANK 2/ChannelB-DIMM0\r4 GB\rDDR3"};
        e.dimmCount = 2;
        e.power = "Battery Power. Time remaining: 2 hours 30 minutes."; // 30 Wh at 12 W
        // The expected name ends with the two separating spaces and nothing after them; this card
        // has no mem_info_vram_total file.
        e.videoCardName = "Intel HD Graphics 4000  ";
        e.efiSupported = true;
        e.iconFile = "notebook.png";
        e.displayItems = 1;
    } else if (name == "vm") {
        // Without topology lines in cpuinfo, the sysfs files below give each of the four CPUs its
        // own package with core id 0, and 4 physical cores are expected.
        put(proc, "cpuinfo", cpuinfo(1, 4, 1, false, "Synthetic Virtual CPU", "2100.000"));
        for (int i = 0; i < 4; ++i) {
            const std::string cpu = "devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
            put(sys, cpu + "physical_package_id", std::to_string(i) + "\n");
            put(sys, cpu + "core_id", "0\n");
        }
        put(proc, "meminfo", "MemTotal:        4028884 kB\n");
        put(proc, "stat", procStat(4));
        // Only comment lines, so no memory devices are read, and physical memory comes from
        // MemTotal: 4028884 kB.
        put(root, "dmidecode.txt", "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n");
        put(sys, "class/net/eth0/address", "02:00:00:00:00:01\n");
        put(sys, "class/net/eth0/type", "1\n");
        e.physicalCores = 4;
        e.physicalMemory = "4 GB"; // 3.84 GiB rounded up to a whole GiB
        e.iconFile = "mcpro.png";
    }
    return e;
}

// The parameter list for MachineTreeTest, kept in a static local so every call returns the same
// vector. A new tree needs a name here and a branch in buildTree. An unknown name gets only the
// common folders and default expectations.
inline const std::vector<std::string>& treeNames() {
    static const std::vector<std::string> names = {"desktop", "laptop", "vm"};
    return names;
}

} // namespace machinetest
