/*
 * Builds human-readable machine descriptions: model, build month, place and unit from the serial
 * number; a battery sentence from the kernel's power supplies; and a video card line from the
 * profiler's display data. Text passes through localString, which looks a key up in a strings
 * table loaded on first use and returns the key itself when it is absent. formatObjects then fills
 * in %@ and positional %n$@ placeholders. The string table, the video card data, the cached
 * display info and the tool time limit are globals guarded by gLock, and the testing setters
 * replace them. month11 and month12 decode the year and week fields of 11- and 12-character
 * serials into a month name.
 */
#include "ZKMachineProperties.h"

#include "ZKByteExtension.h"
#include "ZKMachineFacts.h"
#include "ZKMachineTools.h"
#include "ZKSystemProfiler.h"
#include "zk/PropertyList.h"
#include "zk/StringTable.h"
#include "zk/SystemPaths.h"
#include "zk/SystemVersion.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>

namespace zk {

namespace {

std::mutex gLock;
std::optional<Dictionary> gStringTable;        // loaded or injected "MachineProperties" table
// With the loaded flags, a test can inject a table without a load from disk; injecting nullopt
// clears the flag, so the next use loads the file again.
bool gStringTableLoaded = false;
std::optional<Value> gVideoCardData;           // loaded or injected ZKVideoCardData
bool gVideoCardDataLoaded = false;
std::optional<Value> gDisplayInfo;             // g_displayInfo
// Bound on each profiler run, 20 seconds unless a test changes it.
std::chrono::milliseconds gToolLimit{20000};

// The "MachineProperties" table of the resources; a missing or malformed
// file is an empty table, in which every key stands for itself.
Dictionary loadStringsFile(const std::string& path) {
    Dictionary d;
    if (auto table = StringTable::load(path))
        for (const auto& [key, text] : table->entries()) d[key] = Value(text);
    return d;
}

// Callers must hold gLock; the first call reads the file, and later calls return the cached table.
const Dictionary& stringTable() {
    if (!gStringTableLoaded) {
        gStringTable = loadStringsFile(SystemPaths::resourcesDir() + "/machine/MachineProperties.strings");
        gStringTableLoaded = true;
    }
    return *gStringTable;
}

const Value& videoCardData() {
    if (!gVideoCardDataLoaded) {
        auto r = plist::readFile(SystemPaths::resourcesDir() + "/machine/ZKVideoCardData.plist");
        // A missing or non-dictionary plist becomes an empty dictionary, so lookups by vendor and
        // device find nothing.
        gVideoCardData = r && r.value->isDictionary() ? *r.value : Value::dictionary();
        gVideoCardDataLoaded = true;
    }
    return *gVideoCardData;
}

std::string cut(const std::string& s, ZKSerialRange r) {
    // A range starting past the end gives an empty string, and substr shortens a length that runs
    // past the end.
    if (r.location >= s.size()) return {};
    return s.substr(r.location, r.length);
}

bool tableHas(const std::string& key) {
    std::lock_guard<std::mutex> g(gLock);
    // A key counts only when its entry is a string, the same rule localString uses.
    return stringTable().count(key) > 0 && stringTable().at(key).isString();
}

// Civil calendar arithmetic (proleptic Gregorian), days counted from 1970-01-01.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counts years from March, so a leap day is the last day of its counting year; 146097 is the
    // number of days in a 400-year cycle, and 719468 shifts the count to the origin named above.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil: it splits off 400-year eras, finds the year and its March-based
// day, then maps back to January-based months.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Both the month and the year pass through localString so a table can translate them; the month is
// taken as (month - 1) % 12, so 13 would print as January.
std::string monthText(long long year, unsigned month) {
    char yearText[32];
    std::snprintf(yearText, sizeof yearText, "%04lld", year);
    return ZKMachineProperties::formatObjects(
        ZKMachineProperties::localString("%@ %@"),
        {ZKMachineProperties::localString(kMonthNames[(month - 1) % 12]), ZKMachineProperties::localString(yearText)});
}

// The table key that holds a model's first year, e.g. "AB_baseYear" for model "AB".
std::string baseYearKey(const std::string& model) {
    return ZKMachineProperties::formatObjects("%@_baseYear", {model});
}

std::optional<std::string> month11(const std::string& model, const std::string& yearField, const std::string& weekField) {
    long long base = 0;
    if (tableHas(baseYearKey(model))) {
        base = ZKMachineFacts::leadingInteger(ZKMachineProperties::localString(baseYearKey(model)));
        // Base years given in full, such as 2013, become two-digit offsets such as 13, to match
        // the single year digit.
        if (base > 2000) base -= 2000;
    }
    long long y = ZKMachineFacts::leadingInteger(yearField);
    // Add whole decades until the digit reaches the model's first year.
    if (base > y) y += (base - y + 9) / 10 * 10;
    long long w = ZKMachineFacts::leadingInteger(weekField);
    // The bounds keep the year within the range the calendar arithmetic handles.
    if (y > 100000 || y < -100000) return std::nullopt;
    // A base of 2013 becomes 13, and year digit 5 rises by one decade to 15; week 10 adds 7 * 10 -
    // 6 = 64 days to the first day of year 2015, which lands in March.
    const long long days = daysFromCivil(2001 + (y - 1), 1, 1) + 7 * w - 6;
    long long year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    return monthText(year, month);
}

std::optional<std::string> month12(const std::string& model, const std::string& yearField, const std::string& weekField) {
    static const std::string yearLetters = "CDFGHJKLMNPQRSTVWXYZ";
    static const std::string weekChars = "123456789CDFGHJKLMNPQRTVWXY";
    long long base = 2010;
    if (tableHas(baseYearKey(model))) base = ZKMachineFacts::leadingInteger(ZKMachineProperties::localString(baseYearKey(model)));
    std::size_t i = yearField.empty() ? std::string::npos : yearLetters.find(yearField[0]);
    // An unknown or empty year letter counts as index 0, the first half of the base year.
    if (i == std::string::npos) i = 0;
    // Two letters per year, the odd one for the second half: with base 2010, "G" (index 3) and
    // week "C" give year 2011, week 10 + 26 = 36, and month floor(36 / 4.4 + 1) = 9.
    long long year = base + static_cast<long long>(i / 2);
    const bool secondHalf = i % 2 == 1;
    std::size_t wpos = weekField.empty() ? std::string::npos : weekChars.find(weekField[0]);
    // An unknown or empty week character gives week 0, which falls in month 1.
    long long week = wpos == std::string::npos ? 0 : static_cast<long long>(wpos) + 1;
    if (secondHalf) week += 26;
    long long month = static_cast<long long>(static_cast<double>(week) / 4.4 + 1.0);
    // Week 53 gives month 13: that is January of the next year.
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
    if (year > 100000 || year < -100000) return std::nullopt;
    return monthText(year, static_cast<unsigned>(month));
}

std::string lowerASCII(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The limit is read under the lock and the profiler runs without it, so a slow run does not block
// string lookups.
std::optional<std::string> runProfilerText(const std::vector<std::string>& args) {
    std::chrono::milliseconds limit;
    {
        std::lock_guard<std::mutex> g(gLock);
        limit = gToolLimit;
    }
    auto r = ZKMachineTools::run(kZKSysProfUtilPath, args, limit);
    // A run that never started or hit the limit gives nullopt; any other exit returns its output.
    if (!r.started || r.timedOut) return std::nullopt;
    return r.output;
}

} // namespace

std::string ZKMachineProperties::localString(const std::string& key) {
    std::lock_guard<std::mutex> g(gLock);
    const Dictionary& t = stringTable();
    auto it = t.find(key);
    // A missing key or a non-string entry returns the key itself.
    return it != t.end() && it->second.isString() ? it->second.toString() : key;
}

// "%2$@ %1$@ %%" with {a, b} gives "b a %". A plain %@ takes the next argument in order and prints
// nothing once they run out; positional ones do not advance that order, and an out-of-range n
// prints nothing.
std::string ZKMachineProperties::formatObjects(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (format[i + 1] == '@') {
            if (next < args.size()) out += args[next];
            ++next;
            ++i;
        } else if (std::isdigit(static_cast<unsigned char>(format[i + 1]))) {
            std::size_t j = i + 1;
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
            if (j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
                std::size_t n = static_cast<std::size_t>(std::strtoul(format.c_str() + i + 1, nullptr, 10));
                if (n >= 1 && n <= args.size()) out += args[n - 1];
                i = j + 1;
            } else {
                // Digits not followed by "$@" leave the % as plain text, and the digits are copied
                // by the next iterations.
                out += format[i];
            }
        } else {
            out += format[i];
        }
    }
    return out;
}

void ZKMachineProperties::setStringTableForTesting(std::optional<Dictionary> table) {
    std::lock_guard<std::mutex> g(gLock);
    gStringTable = std::move(table);
    // Passing nullopt clears the table, so the next lookup loads the file again.
    gStringTableLoaded = gStringTable.has_value();
}

void ZKMachineProperties::setVideoCardDataForTesting(std::optional<Value> table) {
    std::lock_guard<std::mutex> g(gLock);
    gVideoCardData = std::move(table);
    gVideoCardDataLoaded = gVideoCardData.has_value();
}

void ZKMachineProperties::resetDisplayInfoForTesting() {
    std::lock_guard<std::mutex> g(gLock);
    gDisplayInfo.reset();
}

void ZKMachineProperties::setToolTimeLimitForTesting(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> g(gLock);
    gToolLimit = limit;
}

std::optional<std::string> ZKMachineProperties::serialNumberString() {
    auto serial = ZKMachineFacts::readLine(SystemPaths::sysRoot() + "/class/dmi/id/product_serial");
    // Only 11- and 12-character serials are accepted; any other length, or an unreadable file,
    // gives nullopt.
    if (!serial || (serial->size() != 11 && serial->size() != 12)) return std::nullopt;
    return serial;
}

std::optional<std::string> ZKMachineProperties::machineIDForSerial(const std::string& serial) {
    if (serial.size() == 11) return cut(serial, kMachineTypeDataRange_11);
    if (serial.size() == 12) return cut(serial, kMachineTypeDataRange_12);
    return std::nullopt;
}

std::optional<std::string> ZKMachineProperties::machineID() {
    auto serial = serialNumberString();
    return serial ? machineIDForSerial(*serial) : std::nullopt;
}

std::string ZKMachineProperties::stripSpaces(const std::string& s) {
    // Only leading spaces are removed; trailing ones stay.
    std::size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::optional<Value> ZKMachineProperties::dictionary() {
    auto serial = serialNumberString();
    if (!serial) return std::nullopt;
    return dictionaryForSerial(*serial, colorCode());
}

std::optional<Value> ZKMachineProperties::dictionaryForSerial(const std::string& serial,
                                                              const std::optional<std::string>& color) {
    const bool twelve = serial.size() == 12;
    if (serial.size() != 11 && !twelve) return std::nullopt;
    // Every key is present from the start with an empty Value, so a field the serial cannot fill
    // still appears.
    Value dict = Value::dictionary({{kZKMachineProperties_Model, Value()},
                                    {kZKMachineProperties_Month, Value()},
                                    {kZKMachineProperties_Place, Value()},
                                    {kZKMachineProperties_Piece, Value()},
                                    {kZKMachineProperties_Color, Value()}});
    std::string place = cut(serial, twelve ? kBuildLocationDataRange_12 : kBuildLocationDataRange_11);
    std::string year = cut(serial, twelve ? kYearBuiltDataRange_12 : kYearBuiltDataRange_11);
    std::string week = cut(serial, twelve ? kWeekBuiltDataRange_12 : kWeekBuiltDataRange_11);
    std::string unit = cut(serial, twelve ? kUnitNumberDataRange_12 : kUnitNumberDataRange_11);
    std::string model = cut(serial, twelve ? kMachineTypeDataRange_12 : kMachineTypeDataRange_11);
    // Fields of 12-character serials lose their leading spaces before lookup.
    if (twelve) {
        place = stripSpaces(place);
        unit = stripSpaces(unit);
        model = stripSpaces(model);
    }
    std::string modelText = localString(model);
    if (modelText == model) return std::nullopt; // a model the table does not know
    dict[kZKMachineProperties_Model] = modelText;
    dict[kZKMachineProperties_Place] = localString(place);
    dict[kZKMachineProperties_Piece] = localString(unit);
    if (color) dict[kZKMachineProperties_Color] = localString(*color);
    if (!year.empty() && !week.empty()) {
        // Only when both year and week text exist is a month decoded; a failed decode leaves the
        // month empty.
        auto month = twelve ? month12(model, year, week) : month11(model, year, week);
        if (month) dict[kZKMachineProperties_Month] = *month;
    }
    return dict;
}

std::optional<std::string> ZKMachineProperties::colorCodeFromBytes(const Data& property) {
    // The property must reach the end of kColorCodeDataRange; the code is the first two bytes as
    // four hex digits, so bytes 0x12 0x34 give "1234".
    if (property.size() < kColorCodeDataRange.location + kColorCodeDataRange.length) return std::nullopt;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x",
                  static_cast<unsigned>(property[0]) << 8 | static_cast<unsigned>(property[1]));
    return std::string(buf);
}

std::optional<std::string> ZKMachineProperties::colorCode() {
    // Linux firmware interfaces carry no enclosure colour code.
    return std::nullopt;
}

// ---- power source ----

std::vector<Value> ZKMachineProperties::powerSourceDescriptions() {
    std::vector<Value> out;
    auto supplies = ZKMachineFacts::readPowerSupplies();
    bool haveLineSupply = false, lineOnline = false;
    for (const auto& s : supplies) {
        // Any non-battery supply with an online file counts as line power, and one that is online
        // is enough for AC.
        if (s.type == "Battery" || !s.online) continue;
        haveLineSupply = true;
        lineOnline = lineOnline || *s.online;
    }
    for (const auto& s : supplies) {
        // Batteries of the system only: a mouse or a keyboard reports scope "Device".
        if (s.type != "Battery" || s.scope == "Device") continue;
        Value d = Value::dictionary();
        // A battery without a present file counts as present.
        d["Is Present"] = s.present.value_or(true);
        bool onAC;
        // Without a line supply, the battery's own status decides: Charging, Full and Not charging
        // mean AC.
        if (haveLineSupply) onAC = lineOnline;
        else onAC = s.status == "Charging" || s.status == "Full" || s.status == "Not charging";
        d["Power Source State"] = onAC ? "AC Power" : "Battery Power";
        // Is Charging is set only for a known status; powerSentence skips batteries without it.
        if (!s.status.empty() && s.status != "Unknown") d["Is Charging"] = s.status == "Charging";
        const bool charging = s.status == "Charging";

        // Minutes to full and to empty; -1 while the battery cannot tell.
        auto minutes = [](std::optional<std::int64_t> amount, std::optional<std::int64_t> rate) -> std::int64_t {
            if (!amount || !rate || *rate <= 0 || *amount < 0) return -1;
            // Units cancel between amount and rate: 30000 left at 15000 per hour gives 30000 * 60
            // / 15000 = 120 minutes.
            return static_cast<std::int64_t>(static_cast<double>(*amount) * 60.0 / static_cast<double>(*rate));
        };
        std::int64_t toFull = 0;
        if (charging) {
            // Kernel times in seconds take precedence over computed ones; toFull stays 0 when the
            // battery is not charging.
            if (s.timeToFullSeconds && *s.timeToFullSeconds >= 0) toFull = *s.timeToFullSeconds / 60;
            else if (s.energyFull && s.energyNow)
                toFull = minutes(*s.energyFull - *s.energyNow, s.powerNow);
            else if (s.chargeFull && s.chargeNow)
                toFull = minutes(*s.chargeFull - *s.chargeNow, s.currentNow);
            else toFull = -1;
        }
        std::int64_t toEmpty = -1;
        // toEmpty is worked out even while charging, and stays -1 when nothing can tell.
        if (s.timeToEmptySeconds && *s.timeToEmptySeconds >= 0) toEmpty = *s.timeToEmptySeconds / 60;
        else if (s.energyNow) toEmpty = minutes(s.energyNow, s.powerNow);
        else if (s.chargeNow) toEmpty = minutes(s.chargeNow, s.currentNow);
        d["Time to Full Charge"] = static_cast<long long>(toFull);
        d["Time to Empty"] = static_cast<long long>(toEmpty);
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<std::string> ZKMachineProperties::powerSentence(const std::vector<Value>& descriptions) {
    std::optional<std::string> result;
    auto L = [](const char* k) { return localString(k); };
    auto num = [](long long v) { return std::to_string(v); };
    auto timeSentence = [&](const std::string& S, const char* label, long long t) {
        // Hours and minutes truncate toward zero, as the integer division does.
        if (t % 60 == 0)
            return formatObjects("%@. %@: %@ %@.", {S, L(label), num(t / 60), L("hours")});
        return formatObjects("%@. %@: %@ %@ %@ %@.", {S, L(label), num(t / 60), L("hours"), num(t % 60), L("minutes")});
    };
    // Each qualifying battery overwrites result, so the returned sentence describes the last one.
    for (const auto& d : descriptions) {
        const std::string state = d["Power Source State"].toString();
        if ((state != "Battery Power" && state != "AC Power") || !d["Is Present"].toBool()) continue;
        const std::string S = L(state.c_str());
        if (!d.contains("Is Charging")) continue;
        const bool charging = d["Is Charging"].toBool();
        if (state == "AC Power") {
            if (!charging) {
                result = formatObjects("%@. %@.", {S, L("notCharging")});
                continue;
            }
            long long t = d["Time to Full Charge"].toInt();
            // On AC, 0 minutes reads as not charging, a negative value as still calculating, under
            // an hour as minutes, and otherwise hours and minutes: 135 gives 2 hours 15 minutes.
            if (t == 0) result = formatObjects("%@. %@.", {S, L("notCharging")});
            else if (t < 0) result = formatObjects("%@. %@: %@.", {S, L("Time to Full Charge"), L("stillCalculating")});
            else if (t <= 59) result = formatObjects("%@. %@: %@ %@.", {S, L("Time to Full Charge"), num(t), L("minutes")});
            else result = timeSentence(S, "Time to Full Charge", t);
        } else {
            // On battery power, a charging battery gives no sentence.
            if (charging) continue;
            long long t = d["Time to Empty"].toInt();
            // Only -1 means still calculating; other values from -59 to 59 print as minutes.
            if (t == -1) result = formatObjects("%@. %@: %@.", {S, L("Time to Empty"), L("stillCalculating")});
            else if (t >= -59 && t <= 59) result = formatObjects("%@. %@: %@ %@.", {S, L("Time to Empty"), num(t), L("minutes")});
            else result = timeSentence(S, "Time to Empty", t);
        }
    }
    return result;
}

std::optional<std::string> ZKMachineProperties::powerProperties() {
    auto descriptions = powerSourceDescriptions();
    if (descriptions.empty()) return std::nullopt;
    return powerSentence(descriptions);
}

// ---- video ----

Value ZKMachineProperties::displayInfo() {
    {
        std::lock_guard<std::mutex> g(gLock);
        // A cached value returns at once; the lock is not held across the profiler run.
        if (gDisplayInfo) return *gDisplayInfo;
    }
    // A bounded run: a profiler that hangs cannot hold the caller.
    auto out = runProfilerText({KZKSysProfDisplaysDataType, "-xml"});
    if (!out) return Value::dictionary();
    auto decoded = plist::decode(*out);
    if (!decoded) return Value::dictionary();
    Value v = *decoded.value;
    // An array keeps its last element; an empty array or a non-dictionary gives an empty
    // dictionary, which is not cached, so the next call runs the profiler again.
    if (v.isArray()) v = v.asArray().empty() ? Value() : v.asArray().back();
    if (!v.isDictionary()) return Value::dictionary();
    std::lock_guard<std::mutex> g(gLock);
    // If another thread cached first, its value is kept and returned.
    if (!gDisplayInfo) gDisplayInfo = v;
    return *gDisplayInfo;
}

const std::vector<std::string>& ZKMachineProperties::buggyChipsets() {
    static const std::vector<std::string> ids = {"0x68c0", "0x68a1", "0x68b8", "0x6898", "0x6760",
                                                 "0x6741", "0x6740", "0x6738", "0x6720"};
    return ids;
}

bool ZKMachineProperties::hasBuggyGraphicsCardInItems(const Value& items) {
    for (const auto& item : items.asArray()) {
        // The vendor text must match exactly; items from other vendors are skipped.
        if (item["spdisplays_vendor"].toString() != "ATI (0x1002)") continue;
        const Value& device = item["spdisplays_device-id"];
        if (!device.isString()) continue;
        const std::string id = lowerASCII(device.toString());
        // The whole id must be one of the list: "0x68" is no faulty chip.
        for (const auto& bad : buggyChipsets())
            if (id == bad) return true;
    }
    return false;
}

bool ZKMachineProperties::hasBuggyGraphicsCard() {
    auto v = SystemVersion::components();
    // Only system version 10.8 is checked; any other version never reports a faulty card.
    if (!v || v->major != 10 || v->minor != 8) return false;
    return hasBuggyGraphicsCardInItems(displayInfo()["_items"]);
}

std::optional<std::string> ZKMachineProperties::videoCardNameForVendor(const std::optional<std::string>& vendor,
                                                                       const std::optional<std::string>& deviceID) {
    if (!vendor || !deviceID) return std::nullopt;
    // The vendor ID is the text between the first "(" and the first ")": "X (0x1002)" gives
    // "0x1002".
    auto open = vendor->find('('), close = vendor->find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::string vendorID = vendor->substr(open + 1, close - open - 1);
    vendorID.erase(0, vendorID.find_first_not_of("()"));
    vendorID.erase(vendorID.find_last_not_of("()") + 1);
    std::lock_guard<std::mutex> g(gLock);
    // Looked up by vendor ID, then by device ID; a missing or non-string entry gives nullopt.
    const Value& name = videoCardData()[vendorID][*deviceID];
    if (!name.isString()) return std::nullopt;
    return name.toString();
}

std::optional<std::string> ZKMachineProperties::integratedVideoRAMFromText(const std::string& text) {
    // Only whole lines that match the pattern count, and the last one wins; lines over 4096
    // characters are not tried. "  VRAM (Total): 512 MB Shared" gives "512 MB Shared".
    static const std::regex line("[ ]+VRAM [(]Total[)][:] [0-9]+ MB[a-zA-Z ]+");
    std::optional<std::string> last;
    std::size_t pos = 0;
    // After a trailing newline pos equals text.size(), which yields one last empty line before the
    // loop stops.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (l.size() <= 4096 && std::regex_match(l, line)) last = l;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (!last) return std::nullopt;
    auto digit = last->find_first_of("0123456789");
    return last->substr(digit);
}

std::optional<std::string> ZKMachineProperties::integratedVideoRAMString() {
    auto out = runProfilerText({KZKSysProfDisplaysDataType});
    if (!out) return std::nullopt;
    return integratedVideoRAMFromText(*out);
}

std::string ZKMachineProperties::videoCardNameFromItems(const Value& items) {
    std::string result;
    for (const auto& item : items.asArray()) {
        if (!item.isDictionary()) continue;
        std::optional<std::string> vendor, device;
        if (item["spdisplays_vendor"].isString()) vendor = item["spdisplays_vendor"].toString();
        if (item["spdisplays_device-id"].isString()) device = item["spdisplays_device-id"].toString();
        std::string name = videoCardNameForVendor(vendor, device).value_or(item["sppci_model"].toString());
        std::string memory = item["spdisplays_vram"].toString();
        // A VRAM text starting with 0 is replaced by the main card's kernel VRAM size in steps of
        // 1024, with ".00" removed: 268435456 bytes gives "256 MB".
        if (!memory.empty() && memory[0] == '0') {
            std::string text = addByteExtension(static_cast<float>(VRAMSizeInBytesForDisplay(ZKMainDisplayID())), false);
            for (auto at = text.find(".00"); at != std::string::npos; at = text.find(".00")) text.erase(at, 3);
            memory = text;
        } else if (memory == "spdisplays_integrated_vram") {
            memory = integratedVideoRAMString().value_or("");
        }
        std::string v = vendor.value_or("");
        // The vendor is cut to its first word when more text follows the space; that word and one
        // following character are then removed from the first place they occur in the name.
        if (auto space = v.find(' '); space != std::string::npos && v.find_first_not_of(' ', space) != std::string::npos)
            v = v.substr(0, space);
        if (!v.empty()) {
            if (auto at = name.find(v); at != std::string::npos)
                name.erase(at, std::min(v.size() + 1, name.size() - at));
        }
        // Each card adds "vendor name  memory", and the cards are joined with no separator.
        result += formatObjects("%@ %@  %@", {v, name, memory});
    }
    return result;
}

std::string ZKMachineProperties::videoCardName() {
    return videoCardNameFromItems(
        ZKSystemProfiler::sharedInstance().arrayForDataType(KZKSysProfDisplaysDataType, true));
}

// The first card with a connected output, else the first card, else an empty string.
std::string ZKMainDisplayID() {
    auto cards = ZKMachineFacts::readGraphicsCards();
    for (const auto& c : cards)
        if (!c.connectedOutputs.empty()) return c.name;
    return cards.empty() ? std::string() : cards.front().name;
}

std::int64_t VRAMSizeInBytesForDisplay(const std::string& displayID) {
    if (displayID.empty()) return 0;
    // An unknown ID, an unset VRAM size or a size above INT64_MAX gives 0.
    for (const auto& c : ZKMachineFacts::readGraphicsCards())
        if (c.name == displayID && c.vramBytes && *c.vramBytes <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(*c.vramBytes);
    return 0;
}

} // namespace zk
