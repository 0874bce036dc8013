// The system profile of this computer in the shape the profiler reader and
// the hardware pages parse: per data type, an array of item dictionaries
// ("_items"), written either as a property-list array of
// {"_dataType", "_items"} dictionaries or as indented "Label: value" text
// ("VRAM (Total): 1024 MB"). Facts come from ZKMachineFacts; a type for which
// Linux has nothing answers an empty "_items".
#pragma once

#include "ZKMachineFacts.h"
#include "zk/Value.h"

#include <optional>
#include <string>
#include <vector>

namespace zk {

class ZKSystemProfileReport {
public:
    // "SPDisplaysDataType", "SPHardwareDataType", "SPNetworkDataType",
    // "SPMemoryDataType", "SPUSBDataType", "SPFireWireDataType".
    static const std::vector<std::string>& dataTypes();
    static bool isKnownDataType(const std::string& type);

    // The items of one data type, read from the machine now; nullopt for an unknown type.
    static std::optional<Value> itemsForDataType(const std::string& type);
    // {"_dataType": type, "_items": items}
    static Value reportElement(const std::string& type, const Value& items);
    // The text form of one data type ("" when it has no items).
    static std::string textForDataType(const std::string& type, const Value& items);

    // Item builders from facts.
    static Value displayItems(const std::vector<ZKGraphicsCard>& cards);
    static Value hardwareItems(const ZKDMIInfo& dmi, const ZKCPUInfo& cpu, std::uint64_t physicalMemory);
    static Value memoryItems(const std::vector<ZKMemoryDevice>& devices);
    static Value networkItems(const std::vector<ZKNetworkInterface>& interfaces);
    static Value usbItems(const std::vector<ZKUSBDevice>& devices);
    static Value fireWireItems(const std::vector<ZKFireWireDevice>& devices);

    // "ATI (0x1002)"; "(0x1af4)" when the vendor has no name here.
    static std::string vendorText(const std::string& vendorID);
};

} // namespace zk
