// Facts about the computer, read from Linux's own sources: the firmware's
// DMI strings (/sys/class/dmi/id), /proc/cpuinfo and the processor topology,
// /proc/meminfo, the memory devices of `dmidecode -t memory`, graphics cards
// (/sys/class/drm), power supplies (/sys/class/power_supply), network
// interfaces, USB and FireWire devices. Every tree is reached through
// SystemPaths::sysRoot()/procRoot(), so tests read recorded trees. A fact the
// machine does not have is left empty; nothing is invented.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk {

struct ZKDMIInfo {
    std::string sysVendor, productName, productVersion, productSerial, productUUID;
    std::string boardVendor, boardName, biosVendor, biosVersion, biosDate, chassisType;
    bool present = false; // the DMI folder exists at all
};

struct ZKCPUInfo {
    std::string modelName;   // "model name" of the first processor
    double mhz = 0;          // "cpu MHz" of the first processor, 0 when absent
    unsigned logicalCount = 0;
    unsigned physicalCores = 0;  // distinct (package, core) pairs; 0 when unknown
    unsigned packages = 0;       // distinct packages; 0 when unknown
};

// One "Memory Device" (DMI type 17) section of `dmidecode -t memory`.
struct ZKMemoryDevice {
    std::string locator, bankLocator, type, speed, manufacturer, serialNumber, partNumber;
    std::uint64_t sizeBytes = 0; // 0: no module installed
};

struct ZKGraphicsCard {
    std::string name;        // "card0"
    std::string vendorID;    // "0x1002"
    std::string deviceID;    // "0x68c0"
    std::string driver;      // "amdgpu", "" when unknown
    std::optional<std::uint64_t> vramBytes; // dedicated memory when the driver tells it
    std::vector<std::string> connectedOutputs; // connector names with status "connected"
};

struct ZKPowerSupply {
    std::string name;        // folder name ("BAT0", "AC")
    std::string type;        // "Battery", "Mains", "USB", ...
    std::string scope;       // "System", "Device" or ""
    std::string status;      // "Charging", "Discharging", "Full", "Not charging", "Unknown", ""
    std::optional<bool> online, present;
    std::optional<std::int64_t> capacityPercent;
    std::optional<std::int64_t> energyNow, energyFull, powerNow;   // µWh, µWh, µW
    std::optional<std::int64_t> chargeNow, chargeFull, currentNow; // µAh, µAh, µA
    std::optional<std::int64_t> timeToEmptySeconds, timeToFullSeconds;
};

struct ZKNetworkInterface {
    std::string name, address;
    int arpType = 0;      // /sys/class/net/<if>/type (1 Ethernet, 772 loopback)
    bool wireless = false;
    std::string operState;
};

struct ZKUSBDevice {
    std::string sysName;   // "1-1.2"
    unsigned busNumber = 0;
    bool rootHub = false;
    std::string vendorID, productID, bcdDevice, product, manufacturer, serial, speed;
};

struct ZKFireWireDevice {
    std::string sysName, vendorName, modelName, guid;
};

class ZKMachineFacts {
public:
    static ZKDMIInfo readDMI();
    static ZKCPUInfo readCPU();
    // MemTotal of /proc/meminfo in bytes, 0 when it cannot be read.
    static std::uint64_t memTotalBytes();
    // The installed memory as the system shows it: the sum of the DMI memory
    // devices when there are any, otherwise MemTotal rounded up (see the .cpp).
    static std::uint64_t physicalMemoryBytes(const std::vector<ZKMemoryDevice>& devices,
                                             std::uint64_t memTotal);
    // "16 GB", "512 MB": whole gigabytes when the count is a multiple of 1 GiB.
    static std::string memorySizeText(std::uint64_t bytes);

    // Memory devices: from the recorded output named by ZK_DMIDECODE_OUTPUT
    // when set, otherwise from `dmidecode -t memory` (only when the kernel
    // trees are the real ones, so a test tree never sees this machine's
    // memory). Empty when DMI has no memory information.
    static std::vector<ZKMemoryDevice> readMemoryDevices();
    static std::vector<ZKMemoryDevice> parseDmidecodeMemory(const std::string& text);

    static std::vector<ZKGraphicsCard> readGraphicsCards();
    static std::vector<ZKPowerSupply> readPowerSupplies();
    static std::vector<ZKNetworkInterface> readNetworkInterfaces();
    static std::vector<ZKUSBDevice> readUSBDevices();
    static std::vector<ZKFireWireDevice> readFireWireDevices();

    // Name of a PCI vendor for the vendor texts ("ATI", "NVIDIA", ...), "" when unknown.
    static std::string pciVendorName(const std::string& vendorID);

    // The leading decimal integer of a text after white space (as a text's
    // integer value reads: "4 GB" -> 4), 0 when it has none or overflows.
    static long long leadingInteger(const std::string& text);

    // First line of a small text file, trimmed; nullopt when unreadable.
    static std::optional<std::string> readLine(const std::string& path);
    // Whole small text file (at most maxBytes); nullopt when unreadable.
    static std::optional<std::string> readText(const std::string& path, std::size_t maxBytes = 1 << 20);
};

} // namespace zk
