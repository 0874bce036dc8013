// ZKMachineProperties answers questions about the computer the application
// runs on: the platform serial number and what it says (model, place and
// month of manufacture, unit number, colour), one sentence on the power
// source, the video card's name and memory, and whether the graphics chip is
// one of the known-faulty ones. Texts for the user come from the string table
// "MachineProperties" (a key missing from it stands for itself).
//
// On Linux the serial number is the firmware's product serial
// (/sys/class/dmi/id/product_serial), the power sources are the system
// batteries of /sys/class/power_supply, and the display report comes from the
// system_profiler stand-in. The machine has no colour code there.
#pragma once

#include "zk/Value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk {

inline constexpr const char* kZKMachineProperties_Model = "model";
inline constexpr const char* kZKMachineProperties_Month = "month";
inline constexpr const char* kZKMachineProperties_Place = "place";
inline constexpr const char* kZKMachineProperties_Piece = "piece";
inline constexpr const char* kZKMachineProperties_Color = "color";

// Character ranges (location, length) of the serial number's fields.
struct ZKSerialRange {
    std::size_t location, length;
};
inline constexpr ZKSerialRange kBuildLocationDataRange_11{0, 2}, kBuildLocationDataRange_12{0, 3};
inline constexpr ZKSerialRange kYearBuiltDataRange_11{2, 1}, kYearBuiltDataRange_12{3, 1};
inline constexpr ZKSerialRange kWeekBuiltDataRange_11{3, 2}, kWeekBuiltDataRange_12{4, 1};
inline constexpr ZKSerialRange kUnitNumberDataRange_11{5, 3}, kUnitNumberDataRange_12{5, 3};
inline constexpr ZKSerialRange kMachineTypeDataRange_11{8, 3}, kMachineTypeDataRange_12{8, 4};
inline constexpr ZKSerialRange kColorCodeDataRange{0, 2};

class ZKMachineProperties {
public:
    // The platform serial number when it has 11 or 12 characters.
    static std::optional<std::string> serialNumberString();
    // The machine type of the serial: 3 characters from 8 (11-character
    // serial) or 4 (12-character serial).
    static std::optional<std::string> machineID();
    static std::optional<std::string> machineIDForSerial(const std::string& serial);
    // A copy without leading spaces (trailing spaces stay).
    static std::string stripSpaces(const std::string& s);

    // The machine facts: a dictionary with exactly the keys "model", "month",
    // "place", "piece" and "color" (strings, or null while nothing was found),
    // or nullopt without a serial or for a model the table does not know.
    static std::optional<Value> dictionary();
    static std::optional<Value> dictionaryForSerial(const std::string& serial,
                                                    const std::optional<std::string>& colorCode);

    // The colour code as four lowercase hex digits; the machine has none on Linux.
    static std::optional<std::string> colorCode();
    // Four lowercase hex digits of the first two bytes (first byte high).
    static std::optional<std::string> colorCodeFromBytes(const Data& property);

    // One sentence on the power source, or nullopt.
    static std::optional<std::string> powerProperties();
    // The power source descriptions of this machine, one per system battery:
    // "Power Source State" ("AC Power"/"Battery Power"), "Is Present",
    // "Is Charging" (absent when the battery does not say), "Time to Full
    // Charge" and "Time to Empty" (minutes, -1 while unknown).
    static std::vector<Value> powerSourceDescriptions();
    static std::optional<std::string> powerSentence(const std::vector<Value>& descriptions);

    // The display report of the system profiler (its "_items" hold one
    // dictionary per graphics device), read once per process in a bounded
    // wait; an empty dictionary when it cannot be read (retried next time).
    static Value displayInfo();
    // One line per display: "<vendor> <name>  <memory>" appended without separator.
    static std::string videoCardName();
    static std::string videoCardNameFromItems(const Value& items);

    static const std::vector<std::string>& buggyChipsets();
    // Only on system 10.8: some display item of vendor "ATI (0x1002)" whose
    // device id equals (ignoring case) one of buggyChipsets().
    static bool hasBuggyGraphicsCard();
    static bool hasBuggyGraphicsCardInItems(const Value& items);

    // The card name of the video card table, or nullopt.
    static std::optional<std::string> videoCardNameForVendor(const std::optional<std::string>& vendor,
                                                            const std::optional<std::string>& deviceID);
    // The shared video memory text of the displays' text report.
    static std::optional<std::string> integratedVideoRAMString();
    static std::optional<std::string> integratedVideoRAMFromText(const std::string& text);

    // Looks a key up in the "MachineProperties" table; a missing key stands for itself.
    static std::string localString(const std::string& key);
    // Fills "%@" (and "%1$@", "%2$@") of a format with the texts in order.
    static std::string formatObjects(const std::string& format, const std::vector<std::string>& args);

    // Test seams: replace the string table, the video card table, forget the display report.
    static void setStringTableForTesting(std::optional<Dictionary> table);
    static void setVideoCardDataForTesting(std::optional<Value> table);
    static void resetDisplayInfoForTesting();
    // Limit of one system_profiler run (default 20 s).
    static void setToolTimeLimitForTesting(std::chrono::milliseconds limit);
};

// The display that counts as the main one: the first graphics card with a
// connected output, else the first card; "" without cards.
std::string ZKMainDisplayID();
// The display's dedicated video memory in bytes, 0 when the driver does not
// tell it. 64 bits: cards of 2 GiB and more do not fit in 32.
std::int64_t VRAMSizeInBytesForDisplay(const std::string& displayID);

} // namespace zk
