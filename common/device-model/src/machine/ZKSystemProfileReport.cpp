/*
 * Builds system-profile report items for six data types from live machine facts, and renders such
 * items as indented text. itemsForDataType reads facts through ZKMachineFacts and passes them to a
 * per-type builder, which returns an array of dictionaries keyed the way the text layouts expect.
 * reportElement pairs an array with its type name. textForDataType walks the items with the
 * mutually recursive writeItem and writeFields, using a per-type title and key-to-label table to
 * order and name the fields. Each element's heading comes from "_name", and nested children sit
 * under "_items".
 */
#include "ZKSystemProfileReport.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace zk {

namespace {

// These names are shared by dataTypes, itemsForDataType, textForDataType and the layout table, so
// a type string must match one of them exactly to be built or given a layout.
const char* const kDisplays = "SPDisplaysDataType";
const char* const kHardware = "SPHardwareDataType";
const char* const kNetwork = "SPNetworkDataType";
const char* const kMemory = "SPMemoryDataType";
const char* const kUSB = "SPUSBDataType";
const char* const kFireWire = "SPFireWireDataType";

// Gives blank facts of an installed memory device the literal "empty", so that every memory field
// always has some text.
std::string orEmpty(const std::string& s) { return s.empty() ? std::string("empty") : s; }

// The order of labels sets which keys print first; keys missing from the table still print, after
// the listed ones.
struct TextLayout {
    const char* title;
    std::vector<std::pair<std::string, std::string>> labels; // key -> label, in print order
};

// An unknown type gets a layout with an empty title and no labels, so textForDataType prints the
// raw type name as the title and each key under its own name.
const TextLayout& layoutFor(const std::string& type) {
    static const std::map<std::string, TextLayout> layouts = {
        {kDisplays,
         {"Graphics/Displays",
          {{"sppci_model", "Chipset Model"},
           {"sppci_device_type", "Type"},
           {"spdisplays_vram", "VRAM (Total)"},
           {"spdisplays_vendor", "Vendor"},
           {"spdisplays_device-id", "Device ID"},
           {"spdisplays_ndrvs", "Displays"}}}},
        {kHardware,
         {"Hardware",
          {{"machine_name", "Model Name"},
           {"machine_model", "Model Identifier"},
           {"cpu_type", "Processor Name"},
           {"current_processor_speed", "Processor Speed"},
           {"packages", "Number of Processors"},
           {"number_processors", "Total Number of Cores"},
           {"physical_memory", "Memory"},
           {"boot_rom_version", "Boot ROM Version"},
           {"serial_number", "Serial Number (system)"},
           {"platform_UUID", "Hardware UUID"}}}},
        {kNetwork,
         {"Network",
          {{"type", "Type"}, {"hardware", "Hardware"}, {"interface", "BSD Device Name"},
           {"Ethernet", "Ethernet"}, {"MAC Address", "MAC Address"}}}},
        {kMemory,
         {"Memory",
          {{"dimm_size", "Size"},
           {"dimm_type", "Type"},
           {"dimm_speed", "Speed"},
           {"dimm_status", "Status"},
           {"dimm_manufacturer", "Manufacturer"},
           {"dimm_part_number", "Part Number"},
           {"dimm_serial_number", "Serial Number"}}}},
        {kUSB,
         {"USB",
          {{"product_id", "Product ID"},
           {"vendor_id", "Vendor ID"},
           {"bcd_device", "Version"},
           {"device_speed", "Speed"},
           {"manufacturer", "Manufacturer"},
           {"serial_num", "Serial Number"},
           {"location_id", "Location ID"}}}},
        {kFireWire, {"FireWire", {{"vendor_name", "Manufacturer"}, {"model_name", "Model"}, {"guid", "GUID"}}}},
    };
    static const TextLayout none{"", {}};
    auto it = layouts.find(type);
    return it == layouts.end() ? none : it->second;
}

// Turns a leaf value into text. The marker spdisplays_gpu set by displayItems reads as "GPU",
// booleans read as Yes/No, and reals use %g, so 2.5 prints as "2.5" and 1000000.0 as "1e+06".
// Other kinds, such as nested containers or null, give an empty string.
std::string scalarText(const Value& v) {
    switch (v.type()) {
    case Value::Type::String: return v.toString() == "spdisplays_gpu" ? std::string("GPU") : v.toString();
    case Value::Type::Integer: return std::to_string(v.toInt());
    case Value::Type::Bool: return v.toBool() ? "Yes" : "No";
    case Value::Type::Real: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", v.toDouble());
        return buf;
    }
    default: return {};
    }
}

// A forward declaration is needed because writeFields and writeItem call each other.
void writeItem(std::ostringstream& out, const TextLayout& layout, const Value& item, int indent, int depth);

void writeFields(std::ostringstream& out, const TextLayout& layout, const Value& dict, int indent, int depth) {
    // Nesting deeper than 16 levels is dropped without output, which bounds recursion on deeply
    // nested input.
    if (depth > 16) return;
    // The print order lists the keys present in the layout table first, in table order. The
    // remaining keys follow in the dictionary's own iteration order, skipping "_name" and
    // "_items", which writeItem prints itself.
    std::vector<std::string> order;
    for (const auto& [key, label] : layout.labels)
        if (dict.contains(key)) order.push_back(key);
    for (const auto& [key, value] : dict.asDictionary()) {
        if (key == "_name" || key == "_items") continue;
        bool listed = false;
        for (const auto& [k, l] : layout.labels) listed = listed || k == key;
        if (!listed) order.push_back(key);
    }
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    for (const auto& key : order) {
        // A key without a label prints under its raw name; with duplicate table entries, the last
        // matching label would win.
        std::string label = key;
        for (const auto& [k, l] : layout.labels)
            if (k == key) label = l;
        const Value& v = dict[key];
        // A dictionary prints a heading and then its fields two spaces deeper. Each array element
        // is printed as an item, and writeItem silently drops elements that are not dictionaries.
        if (v.isDictionary()) {
            out << pad << label << ":\n";
            writeFields(out, layout, v, indent + 2, depth + 1);
        } else if (v.isArray()) {
            out << pad << label << ":\n";
            for (const auto& e : v.asArray()) writeItem(out, layout, e, indent + 2, depth + 1);
        } else {
            out << pad << label << ": " << scalarText(v) << "\n";
        }
    }
}

void writeItem(std::ostringstream& out, const TextLayout& layout, const Value& item, int indent, int depth) {
    // An item prints a heading from "_name", then a blank line, its fields two spaces deeper at
    // the same depth, another blank line, and its "_items" children one depth further. Items that
    // are not dictionaries print nothing.
    if (depth > 16 || !item.isDictionary()) return;
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    // "Item" is passed to toString as the heading used when "_name" yields none.
    out << pad << item["_name"].toString("Item") << ":\n\n";
    writeFields(out, layout, item, indent + 2, depth);
    out << "\n";
    for (const auto& child : item["_items"].asArray()) writeItem(out, layout, child, indent + 2, depth + 1);
}

// Formats a clock rate in MHz. 2400 becomes "2.40 GHz" and 800 becomes "800 MHz"; values from 1000
// upward switch to GHz.
std::string speedText(double mhz) {
    char buf[64];
    if (mhz >= 1000) std::snprintf(buf, sizeof buf, "%.2f GHz", mhz / 1000.0);
    else std::snprintf(buf, sizeof buf, "%.0f MHz", mhz);
    return buf;
}

// Blank input stays blank, so a bare " Mb/s" is never shown.
std::string usbSpeedText(const std::string& mbps) {
    if (mbps.empty()) return {};
    return mbps + " Mb/s";
}

} // namespace

// Built once on first use. The order here is the order of the supported types returned to callers.
const std::vector<std::string>& ZKSystemProfileReport::dataTypes() {
    static const std::vector<std::string> types = {kDisplays, kHardware, kNetwork, kMemory, kUSB, kFireWire};
    return types;
}

bool ZKSystemProfileReport::isKnownDataType(const std::string& type) {
    for (const auto& t : dataTypes())
        if (t == type) return true;
    return false;
}

// Produces the vendor name followed by the ID in parentheses, or only the parenthesised ID when
// ZKMachineFacts knows no name for it.
std::string ZKSystemProfileReport::vendorText(const std::string& vendorID) {
    std::string name = ZKMachineFacts::pciVendorName(vendorID);
    return name.empty() ? "(" + vendorID + ")" : name + " (" + vendorID + ")";
}

Value ZKSystemProfileReport::displayItems(const std::vector<ZKGraphicsCard>& cards) {
    Value items = Value::array();
    for (const auto& c : cards) {
        // Cards lacking either a vendor ID or a device ID are left out of the report entirely.
        if (c.vendorID.empty() || c.deviceID.empty()) continue;
        std::string vendorName = ZKMachineFacts::pciVendorName(c.vendorID);
        // The model text is the vendor name (or "Graphics" when unknown), a space, the device ID,
        // and then the driver in parentheses when one is known. It serves as both the heading and
        // the Chipset Model field.
        std::string model = (vendorName.empty() ? std::string("Graphics") : vendorName) + " " + c.deviceID;
        if (!c.driver.empty()) model += " (" + c.driver + ")";
        Value item = Value::dictionary({
            {"_name", model},
            {"sppci_model", model},
            {"sppci_device_type", "spdisplays_gpu"},
            {"spdisplays_vendor", vendorText(c.vendorID)},
            {"spdisplays_device-id", c.deviceID},
        });
        // VRAM is shown in whole mebibytes: shifting by 20 divides by 1048576, so 268435456 bytes
        // prints as "256 MB" and any remainder is truncated.
        if (c.vramBytes) item["spdisplays_vram"] = std::to_string(*c.vramBytes >> 20) + " MB";
        if (!c.connectedOutputs.empty()) {
            Value outputs = Value::array();
            // Each connected output becomes a child dictionary holding only its name, so the
            // Displays field prints one "Item"-style heading per output.
            for (const auto& o : c.connectedOutputs) outputs.append(Value::dictionary({{"_name", o}}));
            item["spdisplays_ndrvs"] = outputs;
        }
        items.append(std::move(item));
    }
    return items;
}

Value ZKSystemProfileReport::hardwareItems(const ZKDMIInfo& dmi, const ZKCPUInfo& cpu, std::uint64_t physicalMemory) {
    // Always returns a one-element array named hardware_overview. Only non-empty strings and
    // positive numbers add keys, so facts that are absent are omitted rather than printed blank.
    Value item = Value::dictionary({{"_name", "hardware_overview"}});
    if (!dmi.productName.empty()) {
        item["machine_name"] = dmi.productName;
        // The model identifier is the product name, with the product version appended after a
        // space when there is one.
        item["machine_model"] = dmi.productVersion.empty() ? dmi.productName : dmi.productName + " " + dmi.productVersion;
    }
    if (!dmi.productSerial.empty()) item["serial_number"] = dmi.productSerial;
    if (!dmi.productUUID.empty()) item["platform_UUID"] = dmi.productUUID;
    if (!dmi.biosVersion.empty()) item["boot_rom_version"] = dmi.biosVersion;
    if (!cpu.modelName.empty()) item["cpu_type"] = cpu.modelName;
    if (cpu.mhz > 0) item["current_processor_speed"] = speedText(cpu.mhz);
    // number_processors receives the physical core count and packages the package count, matching
    // the layout labels "Total Number of Cores" and "Number of Processors".
    if (cpu.physicalCores > 0) item["number_processors"] = static_cast<long long>(cpu.physicalCores);
    if (cpu.packages > 0) item["packages"] = static_cast<long long>(cpu.packages);
    if (physicalMemory > 0) item["physical_memory"] = ZKMachineFacts::memorySizeText(physicalMemory);
    return Value::array({item});
}

Value ZKSystemProfileReport::memoryItems(const std::vector<ZKMemoryDevice>& devices) {
    Value items = Value::array();
    for (const auto& d : devices) {
        std::string name = d.locator;
        // The slot name is "bank/locator" when both exist, or whichever of the two is present
        // otherwise.
        if (!d.bankLocator.empty()) name = name.empty() ? d.bankLocator : d.bankLocator + "/" + d.locator;
        // The fallback uses the device's position in the output; every device is appended, so the
        // third device, if unnamed, becomes "Slot 2".
        if (name.empty()) name = "Slot " + std::to_string(items.size());
        // A zero size marks an empty slot. Every field of that slot then reads "empty", and its
        // status is "empty" instead of "ok".
        bool installed = d.sizeBytes > 0;
        auto field = [&](const std::string& s) { return installed ? orEmpty(s) : std::string("empty"); };
        items.append(Value::dictionary({
            {"_name", name},
            {"dimm_size", installed ? ZKMachineFacts::memorySizeText(d.sizeBytes) : std::string("empty")},
            {"dimm_type", field(d.type)},
            {"dimm_speed", field(d.speed)},
            {"dimm_status", installed ? "ok" : "empty"},
            {"dimm_manufacturer", field(d.manufacturer)},
            {"dimm_part_number", field(d.partNumber)},
            {"dimm_serial_number", field(d.serialNumber)},
        }));
    }
    return items;
}

Value ZKSystemProfileReport::networkItems(const std::vector<ZKNetworkInterface>& interfaces) {
    Value items = Value::array();
    for (const auto& n : interfaces) {
        if (n.arpType == 772 || n.name == "lo") continue; // loopback
        // Wireless takes precedence over the ARP type; otherwise type 1 is reported as Ethernet
        // and anything else as Other. The same word fills both the type and hardware fields.
        const char* kind = n.wireless ? "AirPort" : (n.arpType == 1 ? "Ethernet" : "Other");
        Value item = Value::dictionary({{"_name", n.name}, {"interface", n.name}, {"type", kind}, {"hardware", kind}});
        // The MAC is nested in an "Ethernet" dictionary, which writeFields prints as a heading
        // with an indented MAC Address line beneath it.
        if (!n.address.empty()) item["Ethernet"] = Value::dictionary({{"MAC Address", n.address}});
        items.append(std::move(item));
    }
    return items;
}

Value ZKSystemProfileReport::usbItems(const std::vector<ZKUSBDevice>& devices) {
    Value items = Value::array();
    // Each root hub becomes one bus item, whose children are the non-hub devices sharing its bus
    // number. Devices on a bus with no root hub in the list appear nowhere, and the nested scan
    // costs devices squared.
    for (const auto& bus : devices) {
        if (!bus.rootHub) continue;
        Value children = Value::array();
        for (const auto& d : devices) {
            if (d.rootHub || d.busNumber != bus.busNumber) continue;
            Value item = Value::dictionary({
                {"_name", d.product.empty() ? std::string("USB Device") : d.product},
                {"vendor_id", d.vendorID},
                {"product_id", d.productID},
                {"location_id", d.sysName},
            });
            if (!d.manufacturer.empty()) item["manufacturer"] = d.manufacturer;
            if (!d.serial.empty()) item["serial_num"] = d.serial;
            if (!d.bcdDevice.empty()) item["bcd_device"] = d.bcdDevice;
            if (!d.speed.empty()) item["device_speed"] = usbSpeedText(d.speed);
            children.append(std::move(item));
        }
        Value busItem = Value::dictionary({
            {"_name", bus.speed == "5000" || bus.speed == "10000" || bus.speed == "20000" ? "USB 3.0 Bus" : "USB Bus"},
            {"location_id", bus.sysName},
        });
        // host_controller has no entry in the USB layout, so it prints under its raw key after the
        // labelled fields.
        if (!bus.product.empty()) busItem["host_controller"] = bus.product;
        busItem["_items"] = children;
        items.append(std::move(busItem));
    }
    return items;
}

Value ZKSystemProfileReport::fireWireItems(const std::vector<ZKFireWireDevice>& devices) {
    Value items = Value::array();
    // With no devices the result is an empty array, which textForDataType renders as empty text.
    // Otherwise all devices sit as children of a single FireWire Bus item.
    if (devices.empty()) return items;
    Value children = Value::array();
    for (const auto& d : devices) {
        // Devices without a model name are headed by their sysName.
        Value item = Value::dictionary({{"_name", d.modelName.empty() ? d.sysName : d.modelName}});
        if (!d.vendorName.empty()) item["vendor_name"] = d.vendorName;
        if (!d.modelName.empty()) item["model_name"] = d.modelName;
        if (!d.guid.empty()) item["guid"] = d.guid;
        children.append(std::move(item));
    }
    items.append(Value::dictionary({{"_name", "FireWire Bus"}, {"_items", children}}));
    return items;
}

std::optional<Value> ZKSystemProfileReport::itemsForDataType(const std::string& type) {
    // Only the facts for the requested type are read. Each call reads them afresh, with no caching
    // here.
    if (type == kDisplays) return displayItems(ZKMachineFacts::readGraphicsCards());
    if (type == kHardware) {
        // The physical memory size is derived by ZKMachineFacts from the memory devices and the
        // memory total; a result of 0 omits the Memory field.
        auto memory = ZKMachineFacts::physicalMemoryBytes(ZKMachineFacts::readMemoryDevices(),
                                                          ZKMachineFacts::memTotalBytes());
        return hardwareItems(ZKMachineFacts::readDMI(), ZKMachineFacts::readCPU(), memory);
    }
    if (type == kNetwork) return networkItems(ZKMachineFacts::readNetworkInterfaces());
    if (type == kMemory) return memoryItems(ZKMachineFacts::readMemoryDevices());
    if (type == kUSB) return usbItems(ZKMachineFacts::readUSBDevices());
    if (type == kFireWire) return fireWireItems(ZKMachineFacts::readFireWireDevices());
    // Any type outside dataTypes() gets nullopt rather than an empty array, so callers can tell
    // unknown types from ones that simply have no items.
    return std::nullopt;
}

Value ZKSystemProfileReport::reportElement(const std::string& type, const Value& items) {
    return Value::dictionary({{"_dataType", type}, {"_items", items}});
}

std::string ZKSystemProfileReport::textForDataType(const std::string& type, const Value& items) {
    // An empty array produces empty text with no title.
    if (items.asArray().empty()) return {};
    const TextLayout& layout = layoutFor(type);
    std::ostringstream out;
    // Falls back to the raw type name when the layout has no title.
    out << (layout.title[0] ? layout.title : type.c_str()) << ":\n\n";
    for (const auto& item : items.asArray()) {
        // Each item is copied so the hardware heading can be renamed for display without changing
        // the caller's items.
        Value shown = item;
        if (type == kHardware && shown["_name"].toString() == "hardware_overview") shown["_name"] = "Hardware Overview";
        writeItem(out, layout, shown, 4, 0);
    }
    return out.str();
}

} // namespace zk
