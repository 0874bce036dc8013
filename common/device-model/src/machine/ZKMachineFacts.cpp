/*
 * Gathers hardware facts by reading kernel text files under the system and process roots that
 * SystemPaths gives, so a recorded tree can stand in for the live machine. Each read function
 * walks one kernel folder, with entries in natural order, and fills a plain struct. A missing
 * attribute file leaves its field empty or unset rather than failing the whole read. Memory
 * devices come from dmidecode text, read either from a recorded file named in an environment
 * variable or from a live run; parseDmidecodeMemory parses it. physicalMemoryBytes sums those
 * devices, or rounds the meminfo total when there are none. Small helpers normalize hex IDs, DMI
 * size texts and leading integers for the rest of the code.
 */
#include "ZKMachineFacts.h"
#include "zk/ZKCategories.h"

#include "ZKMachineTools.h"
#include "zk/KernelFiles.h"
#include "zk/SystemPaths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace zk {

namespace {

constexpr std::size_t kMaxEntries = 4096; // folder entries looked at in one kernel folder

std::string trim(const std::string& s) { return ZKStringCategory::stringByTrimmingWhitespace(s); }

// Names in a kernel folder in natural order, so that card2 comes before card10 and cpu2 before cpu10.
std::vector<std::string> listDir(const std::string& dir) {
    // At most kMaxEntries names are read; the comparator hands each pair to naturalLess.
    auto names = kernelfiles::listFolder(dir, kMaxEntries);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return kernelfiles::naturalLess(a, b); });
    return names;
}

bool isDir(const std::string& p) {
    struct stat st {};
    // stat follows the path; a failed stat, or anything other than a folder, gives false.
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<bool> readFlag(const std::string& path) {
    auto v = kernelfiles::readInteger(path);
    if (!v) return std::nullopt;
    // Any nonzero integer is true; when readInteger yields nothing, the flag stays unset.
    return *v != 0;
}

// "KEY=value" lines of a uevent file.
std::map<std::string, std::string> readUevent(const std::string& path) {
    std::map<std::string, std::string> m;
    // Capped at 64 KiB. Lines without '=' are skipped, a repeated key keeps its last value, and
    // only the value is trimmed.
    auto text = ZKMachineFacts::readText(path, 64 * 1024);
    if (!text) return m;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = trim(line.substr(eq + 1));
    }
    return m;
}

// "0x1002" from "0x1002\n" or "1002".
std::string hexID(std::string s) {
    s = trim(s);
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = s.substr(2);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    // Upper case is lowered first; empty text, more than eight digits or any non-hex character
    // gives an empty string.
    if (s.empty() || s.size() > 8 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return {};
    while (s.size() < 4) s.insert(s.begin(), '0');
    return "0x" + s;
}

// A DMI memory size text ("8 GB", "8192 MB", "16384 kB", "No Module Installed") in bytes.
std::uint64_t parseDMISize(const std::string& text) {
    std::istringstream in(text);
    unsigned long long n = 0;
    std::string unit;
    // Text without a leading number, such as "No Module Installed", is 0 bytes.
    if (!(in >> n)) return 0;
    in >> unit;
    std::uint64_t mult = 1;
    // Units are binary: "8 GB" is 8 << 30 = 8589934592 bytes. A missing or unknown unit fails the
    // bytes/B test and gives 0.
    if (unit == "kB" || unit == "KB") mult = 1ull << 10;
    else if (unit == "MB") mult = 1ull << 20;
    else if (unit == "GB") mult = 1ull << 30;
    else if (unit == "TB") mult = 1ull << 40;
    else if (unit != "bytes" && unit != "B") return 0;
    // A product that would pass UINT64_MAX also gives 0.
    if (n > UINT64_MAX / mult) return 0;
    return n * mult;
}

} // namespace

// Leading whitespace is skipped and strtoll stops at the first non-digit, so " 2012 foo" gives
// 2012; no digits at all gives 0.
long long ZKMachineFacts::leadingInteger(const std::string& text) {
    const char* p = text.c_str();
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // errno is cleared because strtoll sets ERANGE only on overflow, and a leftover value would
    // make a good number read as 0.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return 0;
    return v;
}

std::optional<std::string> ZKMachineFacts::readText(const std::string& path, std::size_t maxBytes) {
    return kernelfiles::readText(path, maxBytes);
}

std::optional<std::string> ZKMachineFacts::readLine(const std::string& path) { return kernelfiles::readLine(path); }

ZKDMIInfo ZKMachineFacts::readDMI() {
    ZKDMIInfo d;
    const std::string dir = SystemPaths::sysRoot() + "/class/dmi/id/";
    // Without the dmi/id folder, present is false and every text stays empty; a missing file
    // inside it gives an empty string.
    d.present = isDir(dir);
    if (!d.present) return d;
    auto get = [&](const char* name) { return readLine(dir + name).value_or(std::string()); };
    d.sysVendor = get("sys_vendor");
    d.productName = get("product_name");
    d.productVersion = get("product_version");
    d.productSerial = get("product_serial");
    d.productUUID = get("product_uuid");
    d.boardVendor = get("board_vendor");
    d.boardName = get("board_name");
    d.biosVendor = get("bios_vendor");
    d.biosVersion = get("bios_version");
    d.biosDate = get("bios_date");
    d.chassisType = get("chassis_type");
    return d;
}

ZKCPUInfo ZKMachineFacts::readCPU() {
    ZKCPUInfo c;
    // Distinct (physical id, core id) pairs count physical cores, distinct physical ids count
    // packages, and each processor line counts one logical CPU.
    std::set<std::pair<std::string, std::string>> cores;
    std::set<std::string> packages;
    if (auto text = readText(SystemPaths::procRoot() + "/cpuinfo", 4u << 20)) {
        std::istringstream in(*text);
        std::string line, physicalID, coreID;
        bool inProcessor = false;
        // endBlock records the pair only for a processor block that had both ids, then clears them
        // so they never carry into the next block.
        auto endBlock = [&] {
            if (inProcessor && !physicalID.empty() && !coreID.empty()) {
                cores.insert({physicalID, coreID});
                packages.insert(physicalID);
            }
            physicalID.clear();
            coreID.clear();
            inProcessor = false;
        };
        while (std::getline(in, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) {
                // A blank line ends a processor block; a non-blank line without a colon is
                // ignored.
                if (trim(line).empty()) endBlock();
                continue;
            }
            std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
            if (key == "processor") {
                // A new processor line also closes the previous block, so text without blank lines
                // between blocks still counts each block.
                endBlock();
                inProcessor = true;
                ++c.logicalCount;
            } else if (key == "model name" && c.modelName.empty()) {
                c.modelName = value;
            } else if (key == "cpu MHz" && c.mhz == 0) {
                c.mhz = std::strtod(value.c_str(), nullptr);
            } else if (key == "physical id") {
                physicalID = value;
            } else if (key == "core id") {
                coreID = value;
            }
        }
        // Closes the last block when the text does not end with a blank line.
        endBlock();
    }
    // The topology folder is used only when cpuinfo yielded no core pairs, either because the file
    // is missing or because its blocks lack physical or core ids.
    if (cores.empty()) {
        // The kernel's topology of each present processor.
        const std::string dir = SystemPaths::sysRoot() + "/devices/system/cpu/";
        unsigned logical = 0;
        for (const auto& name : listDir(dir)) {
            // Only "cpu" followed by one or more digits is a processor: cpu0 and cpu12 count,
            // while cpufreq and a bare cpu do not.
            if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
                !std::all_of(name.begin() + 3, name.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                continue;
            ++logical;
            auto pkg = readLine(dir + name + "/topology/physical_package_id");
            auto core = readLine(dir + name + "/topology/core_id");
            if (pkg && core) {
                cores.insert({*pkg, *core});
                packages.insert(*pkg);
            }
        }
        // The folder's count replaces logicalCount only when cpuinfo had no processor lines.
        if (c.logicalCount == 0) c.logicalCount = logical;
    }
    c.physicalCores = static_cast<unsigned>(cores.size());
    c.packages = static_cast<unsigned>(packages.size());
    return c;
}

std::uint64_t ZKMachineFacts::memTotalBytes() {
    auto text = readText(SystemPaths::procRoot() + "/meminfo", 1 << 20);
    if (!text) return 0;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // "MemTotal:  16318452 kB" gives 16318452 << 10 = 16710094848 bytes; the number is taken
        // as KiB.
        if (line.rfind("MemTotal:", 0) != 0) continue;
        std::istringstream f(line.substr(9));
        unsigned long long kb = 0;
        std::string unit;
        if (!(f >> kb)) return 0;
        // A kilobyte count whose shift would overflow gives 0, as does a line with no number.
        if (kb > (UINT64_MAX >> 10)) return 0;
        return static_cast<std::uint64_t>(kb) << 10;
    }
    return 0;
}

// Rounding rule of the installed memory when DMI lists no memory devices:
// the kernel's MemTotal is the installed memory less what the firmware and
// the kernel keep for themselves (always well under a gigabyte on machines
// of a gigabyte or more), so it is rounded up to a whole GiB when it is at
// least 1 GiB, and up to a multiple of 128 MiB below that.
std::uint64_t ZKMachineFacts::physicalMemoryBytes(const std::vector<ZKMemoryDevice>& devices,
                                                  std::uint64_t memTotal) {
    std::uint64_t sum = 0;
    for (const auto& d : devices) {
        // Sizes from DMI take precedence; a sum that would overflow saturates at UINT64_MAX.
        if (d.sizeBytes > UINT64_MAX - sum) return UINT64_MAX;
        sum += d.sizeBytes;
    }
    if (sum > 0) return sum;
    if (memTotal == 0) return 0;
    constexpr std::uint64_t GiB = 1ull << 30, step = 128ull << 20;
    std::uint64_t unit = memTotal >= GiB ? GiB : step;
    // A MemTotal of 16310000000 bytes rounds up to 16 GiB = 17179869184, and 900000000 bytes
    // rounds up to 7 * 134217728 = 939524096.
    return (memTotal + unit - 1) / unit * unit;
}

std::string ZKMachineFacts::memorySizeText(std::uint64_t bytes) {
    constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    // Whole GiB amounts print in GB; anything else, including zero, prints in MiB rounded up, so
    // 1610612736 bytes gives "1536 MB".
    if (bytes >= GiB && bytes % GiB == 0) return std::to_string(bytes / GiB) + " GB";
    return std::to_string((bytes + MiB - 1) / MiB) + " MB";
}

std::vector<ZKMemoryDevice> ZKMachineFacts::parseDmidecodeMemory(const std::string& text) {
    std::vector<ZKMemoryDevice> out;
    std::istringstream in(text);
    std::string line;
    // A device is kept only when its handle line says DMI type 17 and the title "Memory Device"
    // follows; finish commits it and resets cur at each handle line and at the end.
    bool inDevice = false, sawTitle = false;
    ZKMemoryDevice cur;
    auto finish = [&] {
        // At most 1024 devices are kept; further ones are dropped.
        if (inDevice && sawTitle && out.size() < 1024) out.push_back(cur);
        cur = ZKMemoryDevice{};
        inDevice = sawTitle = false;
    };
    while (std::getline(in, line)) {
        // A trailing carriage return is dropped, so recorded text with CRLF endings parses the
        // same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Handle ", 0) == 0) {
            finish();
            inDevice = line.find("DMI type 17,") != std::string::npos;
            continue;
        }
        if (!inDevice) continue;
        // Unindented lines inside a handle are titles; only "Memory Device" sets sawTitle.
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
            if (trim(line) == "Memory Device") sawTitle = true;
            continue;
        }
        // Only the first level of "Key: Value" lines; deeper lines are list items.
        if (line.size() > 1 && line[0] == '\t' && line[1] == '\t') continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (key == "Size") cur.sizeBytes = parseDMISize(value);
        else if (key == "Locator") cur.locator = value;
        else if (key == "Bank Locator") cur.bankLocator = value;
        else if (key == "Type") cur.type = value;
        else if (key == "Speed") cur.speed = value;
        else if (key == "Manufacturer") cur.manufacturer = value;
        else if (key == "Serial Number") cur.serialNumber = value;
        else if (key == "Part Number") cur.partNumber = value;
    }
    finish();
    return out;
}

std::vector<ZKMemoryDevice> ZKMachineFacts::readMemoryDevices() {
    // A recorded file named by ZK_DMIDECODE_OUTPUT takes precedence over everything else; if it
    // cannot be read, there are no devices.
    if (const char* recorded = std::getenv("ZK_DMIDECODE_OUTPUT"); recorded && *recorded) {
        auto text = readText(recorded, 4u << 20);
        return text ? parseDmidecodeMemory(*text) : std::vector<ZKMemoryDevice>{};
    }
    // A replaced kernel tree is a recorded machine: this machine's own
    // memory devices must not leak into it.
    if (SystemPaths::sysRoot() != "/sys") return {};
    // The live run is bounded at ten seconds, and any result that is not ok() gives no devices.
    auto r = ZKMachineTools::run("/usr/sbin/dmidecode", {"-t", "memory"}, std::chrono::seconds(10));
    if (!r.ok()) return {};
    return parseDmidecodeMemory(r.output);
}

std::vector<ZKGraphicsCard> ZKMachineFacts::readGraphicsCards() {
    std::vector<ZKGraphicsCard> cards;
    const std::string dir = SystemPaths::sysRoot() + "/class/drm/";
    auto names = listDir(dir);
    for (const auto& name : names) {
        // Only "card" followed by digits is a card; connector entries, named after their card plus
        // a dash, are read further down.
        if (name.size() < 5 || name.compare(0, 4, "card") != 0 ||
            !std::all_of(name.begin() + 4, name.end(), [](unsigned char ch) { return std::isdigit(ch); }))
            continue;
        const std::string dev = dir + name + "/device/";
        ZKGraphicsCard card;
        card.name = name;
        card.vendorID = hexID(readLine(dev + "vendor").value_or(""));
        card.deviceID = hexID(readLine(dev + "device").value_or(""));
        auto uevent = readUevent(dev + "uevent");
        card.driver = uevent["DRIVER"];
        // PCI_ID in VENDOR:DEVICE form fills only the ID that the vendor or device file did not
        // give.
        if ((card.vendorID.empty() || card.deviceID.empty()) && uevent.count("PCI_ID")) {
            const std::string& id = uevent["PCI_ID"];
            auto colon = id.find(':');
            if (colon != std::string::npos) {
                if (card.vendorID.empty()) card.vendorID = hexID(id.substr(0, colon));
                if (card.deviceID.empty()) card.deviceID = hexID(id.substr(colon + 1));
            }
        }
        // A missing or zero VRAM total leaves vramBytes unset.
        if (auto vram = kernelfiles::readInteger(dev + "mem_info_vram_total"); vram && *vram > 0)
            card.vramBytes = static_cast<std::uint64_t>(*vram);
        const std::string prefix = name + "-";
        // The dash in the prefix keeps card1 from matching card10's connectors; only connectors
        // whose status reads "connected" are recorded, by the text after the dash.
        for (const auto& conn : names) {
            if (conn.rfind(prefix, 0) != 0) continue;
            if (readLine(dir + conn + "/status").value_or("") == "connected")
                card.connectedOutputs.push_back(conn.substr(prefix.size()));
        }
        cards.push_back(std::move(card));
    }
    return cards;
}

std::vector<ZKPowerSupply> ZKMachineFacts::readPowerSupplies() {
    std::vector<ZKPowerSupply> out;
    const std::string dir = SystemPaths::sysRoot() + "/class/power_supply/";
    // Every entry becomes a supply, and each missing attribute leaves its field unset or empty, so
    // callers must check each optional.
    for (const auto& name : listDir(dir)) {
        const std::string p = dir + name + "/";
        ZKPowerSupply s;
        s.name = name;
        s.type = readLine(p + "type").value_or("");
        s.scope = readLine(p + "scope").value_or("");
        s.status = readLine(p + "status").value_or("");
        s.online = readFlag(p + "online");
        s.present = readFlag(p + "present");
        s.capacityPercent = kernelfiles::readInteger(p + "capacity");
        s.energyNow = kernelfiles::readInteger(p + "energy_now");
        s.energyFull = kernelfiles::readInteger(p + "energy_full");
        s.powerNow = kernelfiles::readInteger(p + "power_now");
        s.chargeNow = kernelfiles::readInteger(p + "charge_now");
        s.chargeFull = kernelfiles::readInteger(p + "charge_full");
        s.currentNow = kernelfiles::readInteger(p + "current_now");
        s.timeToEmptySeconds = kernelfiles::readInteger(p + "time_to_empty_now");
        s.timeToFullSeconds = kernelfiles::readInteger(p + "time_to_full_now");
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<ZKNetworkInterface> ZKMachineFacts::readNetworkInterfaces() {
    std::vector<ZKNetworkInterface> out;
    const std::string dir = SystemPaths::sysRoot() + "/class/net/";
    for (const auto& name : listDir(dir)) {
        const std::string p = dir + name + "/";
        ZKNetworkInterface n;
        n.name = name;
        n.address = readLine(p + "address").value_or("");
        // A missing or unreadable type file gives 0.
        n.arpType = static_cast<int>(kernelfiles::readInteger(p + "type").value_or(0));
        // An interface counts as wireless when either a wireless or a phy80211 entry exists in its
        // folder.
        n.wireless = exists(p + "wireless") || exists(p + "phy80211");
        n.operState = readLine(p + "operstate").value_or("");
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<ZKUSBDevice> ZKMachineFacts::readUSBDevices() {
    std::vector<ZKUSBDevice> out;
    const std::string dir = SystemPaths::sysRoot() + "/bus/usb/devices/";
    for (const auto& name : listDir(dir)) {
        const std::string p = dir + name + "/";
        // Entries without idVendor, such as interfaces, are skipped.
        if (!exists(p + "idVendor")) continue; // interfaces ("1-1:1.0") have no device ids
        ZKUSBDevice u;
        u.sysName = name;
        // Root hubs are the entries whose names begin with "usb".
        u.rootHub = name.rfind("usb", 0) == 0;
        // A missing bus number reads as 0, and any value is clamped into 0 to 65535 before the
        // narrowing cast.
        u.busNumber = static_cast<unsigned>(
            std::clamp<std::int64_t>(kernelfiles::readInteger(p + "busnum").value_or(0), 0, 65535));
        u.vendorID = hexID(readLine(p + "idVendor").value_or(""));
        u.productID = hexID(readLine(p + "idProduct").value_or(""));
        u.bcdDevice = readLine(p + "bcdDevice").value_or("");
        u.product = readLine(p + "product").value_or("");
        u.manufacturer = readLine(p + "manufacturer").value_or("");
        u.serial = readLine(p + "serial").value_or("");
        u.speed = readLine(p + "speed").value_or("");
        out.push_back(std::move(u));
    }
    return out;
}

std::vector<ZKFireWireDevice> ZKMachineFacts::readFireWireDevices() {
    std::vector<ZKFireWireDevice> out;
    const std::string dir = SystemPaths::sysRoot() + "/bus/firewire/devices/";
    for (const auto& name : listDir(dir)) {
        if (name.rfind("fw", 0) != 0 || name.find('.') != std::string::npos) continue; // units are "fw1.0"
        const std::string p = dir + name + "/";
        ZKFireWireDevice f;
        f.sysName = name;
        f.vendorName = readLine(p + "vendor_name").value_or("");
        f.modelName = readLine(p + "model_name").value_or("");
        f.guid = readLine(p + "guid").value_or("");
        out.push_back(std::move(f));
    }
    return out;
}

// Keys are in the form hexID produces: lower case, "0x" and four digits. An unknown ID gives an
// empty string.
std::string ZKMachineFacts::pciVendorName(const std::string& vendorID) {
    static const std::map<std::string, std::string> names = {
        {"0x1002", "ATI"},    {"0x10de", "NVIDIA"}, {"0x8086", "Intel"},  {"0x1a03", "ASPEED"},
        {"0x102b", "Matrox"}, {"0x15ad", "VMware"}, {"0x1af4", "Red Hat"}, {"0x1234", "QEMU"},
        {"0x80ee", "VirtualBox"}, {"0x1414", "Microsoft"}, {"0x5143", "Qualcomm"},
    };
    auto it = names.find(vendorID);
    return it == names.end() ? std::string() : it->second;
}

} // namespace zk
