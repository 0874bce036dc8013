// Serial decoding, power sentences, video card lines and byte texts of the
// machine properties, against a small string table of the test's own.
#include "ZKByteExtension.h"
#include "ZKMachineProperties.h"
#include "ZKMachineTools.h"
#include "ZKSystemID.h"
#include "zk/SystemPaths.h"
#include "zk/SystemVersion.h"
#include "zk/ToolMap.h"

#include "MachineTrees.h"
#include <limits>

#include <gtest/gtest.h>

using namespace zk;

namespace {

// Builds the table the fixture installs before each test. Model codes map to names, some with a
// "_baseYear" entry for the serial month arithmetic, and place and colour codes map to texts.
// Power keys map to short words so the expected sentences stay readable. Keys left out, such as a
// base year for "NOB4", exercise the fallbacks.
Dictionary testTable() {
    Dictionary t;
    // Every value is stored as a string Value, the base years included.
    auto set = [&](const char* k, const char* v) { t[k] = Value(v); };
    set("%@ %@", "%@ %@");
    set("MD1", "Model One");
    set("MD1_baseYear", "2008");
    set("MD2", "Model Two"); // no base year
    set("MOD4", "Model Four");
    set("MOD4_baseYear", "2012");
    set("NOB4", "Model Without Base");
    set("XY", "Place XY");
    set("ABC", "Place ABC");
    set("0102", "Colour 0102");
    set("AC Power", "On AC");
    set("Battery Power", "On battery");
    set("notCharging", "Not charging");
    set("Time to Full Charge", "Full in");
    set("Time to Empty", "Empty in");
    set("minutes", "min");
    set("hours", "h");
    set("stillCalculating", "calculating");
    return t;
}

// Each test starts with the small table installed. TearDown clears every testing override these
// tests touch, so a failing test leaves no replaced table, card list, unit lookup, system version
// or tool runner behind.
class MachinePropertiesTest : public ::testing::Test {
protected:
    void SetUp() override { ZKMachineProperties::setStringTableForTesting(testTable()); }
    // std::nullopt and empty functions clear each override, and a nullopt string table means the
    // shipped one. The sys root, tool map and tool time limit are set back inside the tests that
    // change them.
    void TearDown() override {
        ZKMachineProperties::setStringTableForTesting(std::nullopt);
        ZKMachineProperties::setVideoCardDataForTesting(std::nullopt);
        setByteExtensionUnitLookupForTesting({});
        SystemVersion::setForTesting(std::nullopt);
        ZKMachineTools::setRunnerForTesting({});
    }
};

// Reduces a serial to its "month" entry, passing no colour code. The two distinct markers show in
// a failure whether the serial was rejected or only its month was missing.
std::string monthOf(const std::string& serial) {
    auto d = ZKMachineProperties::dictionaryForSerial(serial, std::nullopt);
    return d ? (*d)["month"].toString("<null>") : "<no dictionary>";
}

// Builds one power source dictionary with the keys powerSentence reads. "Is Charging" is left out
// entirely when charging is std::nullopt, so a case can test a missing key rather than a false
// one. Times pass unchanged, so -1 and negative values reach the code under test.
Value power(const char* state, std::optional<bool> charging, long long toFull, long long toEmpty, bool present = true) {
    Value d = Value::dictionary({{"Power Source State", state},
                                 {"Is Present", present},
                                 {"Time to Full Charge", toFull},
                                 {"Time to Empty", toEmpty}});
    if (charging) d["Is Charging"] = *charging;
    return d;
}

} // namespace

// The expected months fit a twelve-character layout: place in characters 0 to 2, year letter at
// index 3, week character at index 4, unit code at 5 to 7 and model code in the last four.
TEST_F(MachinePropertiesTest, TwelveCharacterSerialMonths) {
    struct Case {
        const char* serial;
        const char* month;
    } cases[] = {
        {"ABCC1XYZMOD4", "January 2012"},  // year letter C, week 1: January of the base year
        {"ABCD1XYZMOD4", "July 2012"},     // D: second half, week 27 -> month 7
        {"ABCF1XYZMOD4", "January 2013"},  // F: the year after
        {"ABCC1XYZNOB4", "January 2010"},  // no base year: 2010
        {"ABCDYXYZMOD4", "January 2013"},  // week Y (27) + 26 = 53 -> month 13 -> January of the next year
        {"ABC#?XYZMOD4", "January 2012"},  // unknown letters count as index 0 and week 0
        {"ABCZ1XYZMOD4", "July 2021"},     // Z: index 19
    };
    for (const auto& c : cases) EXPECT_EQ(monthOf(c.serial), c.month) << c.serial;
}

// The cases fit an eleven-character layout: two place characters, a year digit, two week digits,
// three unit characters and a three-character model. Years are the base's decade plus the digit,
// moved ten years on when below the base. With base 2008, digit 2 gives 2002, below 2008, so 2012,
// while digit 9 gives 2009.
TEST_F(MachinePropertiesTest, ElevenCharacterSerialMonths) {
    struct Case {
        const char* serial;
        const char* month;
    } cases[] = {
        {"XY201ABCMD1", "January 2012"},  // base 2008, digit 2 -> 2012; week 1 -> 1 January
        {"XY215ABCMD1", "April 2012"},    // week 15: 1 January + 99 days
        {"XY901ABCMD1", "January 2009"},  // digit 9 is not below the base
        {"XY000ABCMD2", "December 1999"}, // no base year: 2001 + (0 - 1) = 2000; week 0: 26 December 1999
    };
    for (const auto& c : cases) EXPECT_EQ(monthOf(c.serial), c.month) << c.serial;
}

// Covers the length checks, trimming of twelve-character fields, lookups that fall back to the raw
// code, and the small helpers.
TEST_F(MachinePropertiesTest, FactsDictionary) {
    auto d = ZKMachineProperties::dictionaryForSerial(" XYC1123 MOD4", std::nullopt);
    EXPECT_FALSE(d) << "13 characters";
    // The second argument is a colour code looked up in the same table.
    d = ZKMachineProperties::dictionaryForSerial("ABCC1XYZMOD4", std::string("0102"));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["model"].toString(), "Model Four");
    EXPECT_EQ((*d)["place"].toString(), "Place ABC");
    EXPECT_EQ((*d)["piece"].toString(), "XYZ") << "a unit number not in the table shows the code";
    EXPECT_EQ((*d)["color"].toString(), "Colour 0102");
    // Leading spaces of a 12-character serial's fields are trimmed.
    d = ZKMachineProperties::dictionaryForSerial(" ABC1  XY MOD4", std::nullopt);
    EXPECT_FALSE(d) << "14 characters";
    d = ZKMachineProperties::dictionaryForSerial(" ABC1 XY MOD", std::nullopt);
    EXPECT_FALSE(d) << "model \"MOD\" after trimming is not in the table";
    // The adjacent literals join to " ABC1 XY MD1", twelve characters, whose fields are " AB",
    // "C", "1", " XY" and " MD1". The model is found only once its leading space is trimmed, and
    // the unit " XY" is looked up in the same table after trimming.
    d = ZKMachineProperties::dictionaryForSerial(" ABC1 XY" " MD1", std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["model"].toString(), "Model One");
    EXPECT_EQ((*d)["place"].toString(), "AB") << "\" AB\" trimmed to \"AB\", not in the table";
    EXPECT_EQ((*d)["piece"].toString(), "Place XY") << "\" XY\" trimmed to \"XY\"";
    EXPECT_EQ(ZKMachineProperties::dictionaryForSerial("XY201ABCZZZ", std::nullopt), std::nullopt)
        << "unknown model: no dictionary";
    // Only the model code comes back: the last three characters of an eleven-character serial, the
    // last four of a twelve-character one, and std::nullopt for the five-character "SHORT".
    EXPECT_EQ(ZKMachineProperties::machineIDForSerial("XY201ABCMD1"), "MD1");
    EXPECT_EQ(ZKMachineProperties::machineIDForSerial("ABCC1XYZMOD4"), "MOD4");
    EXPECT_EQ(ZKMachineProperties::machineIDForSerial("SHORT"), std::nullopt);
    // Only leading spaces go; the two trailing spaces remain.
    EXPECT_EQ(ZKMachineProperties::stripSpaces("  a b  "), "a b  ");
    // The first two bytes are written as two hex digits each, and 0xff plays no part. A single
    // byte gives no code.
    EXPECT_EQ(ZKMachineProperties::colorCodeFromBytes({0x01, 0x02, 0xff}), "0102");
    EXPECT_EQ(ZKMachineProperties::colorCodeFromBytes({0x01}), std::nullopt);
}

// Each case pairs a list of power sources with the sentence expected under the test table. On AC,
// a zero time to full reads as not charging even when "Is Charging" is true. A battery source
// gives a sentence only when present, not charging and with the key set. "UPS Power" gives none.
TEST_F(MachinePropertiesTest, PowerSentences) {
    using V = std::vector<Value>;
    // Minutes split into hours and minutes: 90 gives 1 h 30 min, and 120 gives "2 h" with the zero
    // minutes dropped. Only -1 means still calculating. -90 splits by truncating division into -1
    // h and -30 min, and -30 keeps only minutes because its hours are zero.
    struct Case {
        V sources;
        std::optional<std::string> sentence;
    } cases[] = {
        {{power("AC Power", false, 0, 0)}, "On AC. Not charging."},
        {{power("AC Power", true, 0, 0)}, "On AC. Not charging."},
        {{power("AC Power", true, -1, 0)}, "On AC. Full in: calculating."},
        {{power("AC Power", true, 45, 0)}, "On AC. Full in: 45 min."},
        {{power("AC Power", true, 90, 0)}, "On AC. Full in: 1 h 30 min."},
        {{power("AC Power", true, 120, 0)}, "On AC. Full in: 2 h."},
        {{power("Battery Power", false, 0, -1)}, "On battery. Empty in: calculating."},
        {{power("Battery Power", false, 0, 0)}, "On battery. Empty in: 0 min."},
        {{power("Battery Power", false, 0, -30)}, "On battery. Empty in: -30 min."},
        {{power("Battery Power", false, 0, 150)}, "On battery. Empty in: 2 h 30 min."},
        {{power("Battery Power", false, 0, 180)}, "On battery. Empty in: 3 h."},
        {{power("Battery Power", false, 0, -90)}, "On battery. Empty in: -1 h -30 min."},
        {{power("Battery Power", true, 0, 100)}, std::nullopt},
        {{power("Battery Power", std::nullopt, 0, 100)}, std::nullopt},
        {{power("AC Power", false, 0, 0, false)}, std::nullopt},
        {{power("UPS Power", false, 0, 0)}, std::nullopt},
        // The last source that yields a sentence wins; one that yields none keeps it.
        {{power("AC Power", false, 0, 0), power("Battery Power", false, 0, 75)}, "On battery. Empty in: 1 h 15 min."},
        {{power("Battery Power", false, 0, 75), power("Battery Power", true, 0, 0)}, "On battery. Empty in: 1 h 15 min."},
        {{}, std::nullopt},
    };
    // A failing case prints its first source through debugString, or "none" for the empty list.
    for (const auto& c : cases)
        EXPECT_EQ(ZKMachineProperties::powerSentence(c.sources), c.sentence)
            << (c.sources.empty() ? std::string("none") : c.sources[0].debugString());
}

// The test card table nests device ids under vendor ids. A lookup is tried only when the vendor
// string carries its id in parentheses, as in "ATI (0x1002)". A bare id, reversed parentheses, an
// unknown device or a missing argument all give std::nullopt.
TEST_F(MachinePropertiesTest, CardNamesAndVideoLines) {
    ZKMachineProperties::setVideoCardDataForTesting(Value::dictionary(
        {{"0x1002", Value::dictionary({{"0x68c0", "ATI Card 68c0"}})},
         {"0x10de", Value::dictionary({{"0x0a20", "Card Without Vendor Prefix"}})}}));
    using O = std::optional<std::string>;
    EXPECT_EQ(ZKMachineProperties::videoCardNameForVendor(O("ATI (0x1002)"), O("0x68c0")), "ATI Card 68c0");
    EXPECT_EQ(ZKMachineProperties::videoCardNameForVendor(O("ATI (0x1002)"), O("0x68c1")), std::nullopt);
    EXPECT_EQ(ZKMachineProperties::videoCardNameForVendor(O("ATI 0x1002"), O("0x68c0")), std::nullopt);
    EXPECT_EQ(ZKMachineProperties::videoCardNameForVendor(O("ATI )0x1002("), O("0x68c0")), std::nullopt);
    EXPECT_EQ(ZKMachineProperties::videoCardNameForVendor(std::nullopt, O("0x68c0")), std::nullopt);
    EXPECT_EQ(ZKMachineProperties::videoCardNameForVendor(O("ATI (0x1002)"), std::nullopt), std::nullopt);

    // The third item has no parenthesised vendor id and no device id, and the expected text shows
    // its "sppci_model" used instead.
    Value items = Value::array({
        Value::dictionary({{"spdisplays_vendor", "ATI (0x1002)"},
                           {"spdisplays_device-id", "0x68c0"},
                           {"spdisplays_vram", "512 MB"}}),
        Value::dictionary({{"spdisplays_vendor", "NVIDIA (0x10de)"},
                           {"spdisplays_device-id", "0x0a20"},
                           {"spdisplays_vram", "256 MB"}}),
        Value::dictionary({{"spdisplays_vendor", "Solo"}, {"sppci_model", "Solo Chip X"}, {"spdisplays_vram", "64 MB"}}),
    });
    // Each item gives a name, two spaces and its VRAM text, with nothing between items. The NVIDIA
    // table name gets the vendor's first word in front. The ATI one, whose table name already
    // begins with "ATI", does not.
    EXPECT_EQ(ZKMachineProperties::videoCardNameFromItems(items),
              "ATI Card 68c0  512 MBNVIDIA Card Without Vendor Prefix  256 MBSolo Chip X  64 MB");
}

TEST_F(MachinePropertiesTest, VideoMemoryFromProfilerTexts) {
    // A memory text beginning with "0" asks the main display's memory (none on an empty tree: "0 ").
    machinetest::TempDir empty;
    // The empty temporary folder serves as the sys root, so no card memory is found at first. The
    // root is cleared before the runner part below.
    SystemPaths::setSysRootForTesting(empty.path());
    Value zero = Value::array({Value::dictionary(
        {{"spdisplays_vendor", "ATI (0x1002)"}, {"sppci_model", "ATI Thing"}, {"spdisplays_vram", "0 MB"}})});
    EXPECT_EQ(ZKMachineProperties::videoCardNameFromItems(zero), "ATI Thing  0 ");
    // 2147483648 bytes is 2147483648 / 1024^3 = 2.00 GiB, so the text becomes "2 GB".
    machinetest::put(empty.path(), "class/drm/card0/device/mem_info_vram_total", "2147483648\n");
    EXPECT_EQ(ZKMachineProperties::videoCardNameFromItems(zero), "ATI Thing  2 GB") << "\".00\" removed";
    SystemPaths::setSysRootForTesting("");

    // The fake runner answers only calls with exactly one argument, the plain text report. Any
    // other call, such as an "-xml" request, gets a started run with empty output. Of the three
    // VRAM lines, the expected answer is the last one with words after "MB".
    ZKMachineTools::setRunnerForTesting([](const std::string&, const std::vector<std::string>& args,
                                           std::chrono::milliseconds) {
        ZKToolResult r{true, false, 0, {}};
        if (args.size() == 1)
            r.output = "Graphics/Displays:\n\n    Chip:\n\n      VRAM (Total): 64 MB\n"
                       "      VRAM (Total): 512 MB of shared memory\n      VRAM (Total): 1536 MB Shared\n";
        return r;
    });
    Value integrated = Value::array({Value::dictionary({{"spdisplays_vendor", "Intel (0x8086)"},
                                                        {"sppci_model", "Intel Onboard"},
                                                        {"spdisplays_vram", "spdisplays_integrated_vram"}})});
    // The "spdisplays_integrated_vram" marker in place of a size makes the reader take the shared
    // figure from the text report.
    EXPECT_EQ(ZKMachineProperties::videoCardNameFromItems(integrated), "Intel Onboard  1536 MB Shared");

    // A shared figure needs a line that starts with spaces and has words after "MB". When several
    // lines qualify, the last wins, and empty text gives none.
    struct Case {
        const char* text;
        std::optional<std::string> shared;
    } cases[] = {
        {"      VRAM (Total): 512 MB\n", std::nullopt},          // no words after MB
        {"VRAM (Total): 512 MB shared\n", std::nullopt},         // no leading spaces
        {"  VRAM (Total): 512 MB of Shared System Memory\n", "512 MB of Shared System Memory"},
        {"  VRAM (Total): 256 MB a\n  VRAM (Total): 128 MB b\n", "128 MB b"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ZKMachineProperties::integratedVideoRAMFromText(c.text), c.shared) << c.text;
}

// The check compares whole device ids without regard to case. "0x68C0" matches, but a prefix, the
// longer "0x68c01", an empty id or "AMD" in place of "ATI" do not.
TEST_F(MachinePropertiesTest, FaultyChipIsAWholeDeviceIdMatch) {
    auto item = [](const char* vendor, const char* device) {
        return Value::array({Value::dictionary({{"spdisplays_vendor", vendor}, {"spdisplays_device-id", device}})});
    };
    EXPECT_TRUE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("ATI (0x1002)", "0x68c0")));
    EXPECT_TRUE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("ATI (0x1002)", "0x68C0")));
    EXPECT_FALSE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("ATI (0x1002)", "0x68")))
        << "a part of a listed id is not that chip";
    EXPECT_FALSE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("ATI (0x1002)", "")));
    EXPECT_FALSE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("ATI (0x1002)", "0x6")));
    EXPECT_FALSE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("AMD (0x1002)", "0x68c0")));
    EXPECT_FALSE(ZKMachineProperties::hasBuggyGraphicsCardInItems(item("ATI (0x1002)", "0x68c01")));
    // The list holds exactly nine chips, so changing the list means changing this count.
    EXPECT_EQ(ZKMachineProperties::buggyChipsets().size(), 9u);
}

// displayInfo keeps an answer only after a good run. The first runner times out with partial
// output, giving an empty dictionary that is not cached, so the second runner is called. Its
// report is cached, and the third call runs nothing, leaving runs at 2.
TEST_F(MachinePropertiesTest, DisplayInfoIsBoundedAndCachedOnSuccess) {
    ZKMachineProperties::resetDisplayInfoForTesting();
    int runs = 0;
    ZKMachineTools::setRunnerForTesting([&](const std::string&, const std::vector<std::string>&,
                                            std::chrono::milliseconds) {
        ++runs;
        return ZKToolResult{true, true, -1, "<plist"}; // timed out with half an answer
    });
    EXPECT_EQ(ZKMachineProperties::displayInfo(), Value::dictionary());
    ZKMachineTools::setRunnerForTesting([&](const std::string&, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
        ++runs;
        // The limit must be positive, and the arguments must be exactly the displays data type
        // followed by "-xml".
        EXPECT_GT(limit.count(), 0);
        EXPECT_EQ(args, (std::vector<std::string>{"SPDisplaysDataType", "-xml"}));
        return ZKToolResult{true, false, 0,
                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>_dataType</key>"
                            "<string>A</string></dict><dict><key>_dataType</key><string>SPDisplaysDataType</string>"
                            "<key>_items</key><array/></dict></array></plist>"};
    });
    Value info = ZKMachineProperties::displayInfo();
    // The report array holds two dictionaries, and the one returned has "_dataType"
    // "SPDisplaysDataType".
    EXPECT_EQ(info["_dataType"].toString(), "SPDisplaysDataType") << "the last element";
    ZKMachineProperties::displayInfo();
    EXPECT_EQ(runs, 2) << "cached after the first good report";
    // Cleared again so the cached report does not reach later tests.
    ZKMachineProperties::resetDisplayInfoForTesting();
}

// The step is 1024, except with check set on "10.8.5", where 1000000 becomes "1.00 MB", a step of
// 1000. On "10.5.8" the same flag keeps 1024, so 1000000 / 1024 gives 976.56 KB. Counts below one
// step, negatives included, get an empty unit and keep the trailing space.
TEST_F(MachinePropertiesTest, ByteExtension) {
    struct Case {
        float count;
        bool check;
        const char* version;
        const char* text;
    } cases[] = {
        {512, false, "10.8.5", "512.00 "},
        {1024, false, "10.8.5", "1.00 KB"},
        {1536.0f * 1024 * 1024, false, "10.8.5", "1.50 GB"},
        {1000000, true, "10.8.5", "1.00 MB"},
        {1000000, true, "10.5.8", "976.56 KB"},
        {1000000, false, "10.8.5", "976.56 KB"},
        {-5, false, "10.8.5", "-5.00 "},
    };
    for (const auto& c : cases) {
        // The version changes per case, and TearDown clears it.
        SystemVersion::setForTesting(c.version);
        EXPECT_EQ(addByteExtension(c.count, c.check), c.text) << c.count << " " << c.version;
    }
    auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    // 1.0e26 divided by 1024 eight times is about 82.7, which lands on YB. 3.0e38 is still about
    // 2.5e14 after the same eight divisions, with no unit left, hence " ?".
    EXPECT_TRUE(endsWith(addByteExtension(1.0e26f, false), " YB")) << addByteExtension(1.0e26f, false);
    EXPECT_TRUE(endsWith(addByteExtension(3.0e38f, false), " ?")) << "beyond the units";
    // Infinity would divide forever: it ends with "?".
    EXPECT_EQ(addByteExtension(std::numeric_limits<float>::infinity(), false), "inf ?");
    // Unit names pass through the lookup, and only "MB" is changed here. 2 * 1024 * 1024 is 2.00
    // MB before the lookup, and TearDown clears the lookup.
    setByteExtensionUnitLookupForTesting([](const std::string& k) { return k == "MB" ? "Mo" : k; });
    EXPECT_EQ(addByteExtension(2 * 1024 * 1024, false), "2.00 Mo");
}

TEST_F(MachinePropertiesTest, MachineTable) {
    // A hand-written table keyed by model. EFI is refused for no model and for the "PowerPC" and
    // "IntelNoSupportForEFI" types. An unknown model or an empty table counts as supported.
    ZKSystemID id(Value::dictionary({{"AAA", Value::dictionary({{"EFIType", "PowerPC"}, {"IconName", "tower"}})},
                                     {"BBB", Value::dictionary({{"EFIType", "IntelNoSupportForEFI"}})},
                                     {"CCC", Value::dictionary({{"EFIType", "EFI64"}, {"IconName", "no-such"}})},
                                     {"DDD", Value::dictionary({{"IconName", "../mcpro"}})}}));
    EXPECT_FALSE(id.isEFISupportedForModel(std::nullopt));
    EXPECT_FALSE(id.isEFISupportedForModel("AAA"));
    EXPECT_FALSE(id.isEFISupportedForModel("BBB"));
    EXPECT_TRUE(id.isEFISupportedForModel("CCC"));
    EXPECT_TRUE(id.isEFISupportedForModel("ZZZ")) << "a model the table does not know";
    // Keeps what follows the last '/', or the whole string when there is none, because npos + 1
    // wraps to 0.
    auto file = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    EXPECT_EQ(file(id.loadMachineIconForModel("AAA")), "tower.png");
    EXPECT_EQ(file(id.loadMachineIconForModel("CCC")), "mcpro.png");
    // The default "mcpro.png" is returned for an icon name with a path part, one with no matching
    // image ("no-such"), a missing IconName and no model.
    EXPECT_EQ(file(id.loadMachineIconForModel("DDD")), "mcpro.png") << "names are names, not paths";
    EXPECT_EQ(file(id.loadMachineIconForModel(std::nullopt)), "mcpro.png");
    ZKSystemID empty{Value()};
    EXPECT_TRUE(empty.isEFISupportedForModel("AAA"));
    EXPECT_EQ(file(empty.loadMachineIconForModel("AAA")), "mcpro.png");

    // A default-constructed ZKSystemID loads the table that ships with the program, which must be
    // a non-empty dictionary.
    ZKSystemID shipped;
    EXPECT_TRUE(shipped.machineProps().isDictionary());
    EXPECT_GT(shipped.machineProps().size(), 0u) << "MachineProperties.plist is shipped";
}

TEST_F(MachinePropertiesTest, ShippedStringTableHasEveryPowerKey) {
    // With the shipped table, each power key has its own text, and an unknown key comes back
    // unchanged.
    ZKMachineProperties::setStringTableForTesting(std::nullopt); // the shipped table
    EXPECT_EQ(ZKMachineProperties::localString("notCharging"), "Not charging");
    EXPECT_EQ(ZKMachineProperties::localString("Time to Empty"), "Time remaining");
    EXPECT_EQ(ZKMachineProperties::localString("stillCalculating"), "Calculating");
    EXPECT_EQ(ZKMachineProperties::localString("%@ %@"), "%@ %@");
    EXPECT_EQ(ZKMachineProperties::localString("no such key"), "no such key");
    // "%1$@" and "%2$@" take objects by position, and "%%" becomes "%". A plain "%@" takes objects
    // in order from the first, "a", whatever positional ones came before it.
    EXPECT_EQ(ZKMachineProperties::formatObjects("%2$@ / %1$@ %% %@", {"a", "b"}), "b / a % a");
}

// A profiler that hangs is killed at the limit: the caller gets an empty
// report in bounded time instead of waiting for ever.
TEST_F(MachinePropertiesTest, HangingProfilerIsBounded) {
    // A shell script that sleeps for 30 seconds is written and made executable, and ToolMap sends
    // the profiler path to it.
    machinetest::TempDir dir;
    const std::string script = dir.path() + "/system_profiler";
    machinetest::put(dir.path(), "system_profiler", "#!/bin/sh\nexec sleep 30\n");
    ::chmod(script.c_str(), 0755);
    ToolMap::setOverrideForTesting("/usr/sbin/system_profiler", script);
    // The 300 ms limit lets both calls return well inside the 5-second bound. The limit is set to
    // 20 seconds at the end.
    ZKMachineProperties::setToolTimeLimitForTesting(std::chrono::milliseconds(300));
    // Any cached report is dropped so displayInfo really runs the script.
    ZKMachineProperties::resetDisplayInfoForTesting();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZKMachineProperties::displayInfo(), Value::dictionary());
    // This also runs the profiler and must give up at the same limit.
    EXPECT_EQ(ZKMachineProperties::integratedVideoRAMString(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A direct run with a 200 ms limit shows the result flags: the process started, timed out, and
    // so ok() is false.
    auto r = ZKMachineTools::run("/usr/sbin/system_profiler", {"SPDisplaysDataType"}, std::chrono::milliseconds(200));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok());
    ToolMap::setOverrideForTesting("/usr/sbin/system_profiler", std::nullopt);
    ZKMachineProperties::setToolTimeLimitForTesting(std::chrono::seconds(20));
}
