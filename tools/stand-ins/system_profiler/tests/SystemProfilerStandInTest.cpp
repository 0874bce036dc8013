// The system_profiler stand-in, run as a program against the recorded
// (synthetic) machine trees and against this machine; its XML is read back
// with python3's plistlib.
#include "MachineTrees.h"

#include "ZKMachineProperties.h"
#include "ZKMemory.h"
#include "ZKSystemProfiler.h"
#include "zk/SystemPaths.h"
#include "zk/ToolMap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sys/wait.h>

using namespace zk;

namespace {

// Holds one run's exit status and its standard output. The status stays -1 when the shell could
// not be started or the command did not end with an exit.
struct CommandRun {
    int status = -1;
    std::string out;
};

// Runs a command line through the shell; its words are fixed by the test
// (build paths and a temporary folder of mkdtemp), quoted where they are paths.
CommandRun runCommand(const std::string& command) {
    CommandRun r;
    // The pipe reads only the command's standard output, up to end of file. Standard error is not
    // captured unless the command line redirects it.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the shell and returns its wait status, which WIFEXITED and WEXITSTATUS
    // unpack into an ordinary exit code.
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string treeEnv(const std::string& root) {
    return "ZK_SYS_ROOT='" + root + "/sys' ZK_PROC_ROOT='" + root + "/proc' ZK_DMIDECODE_OUTPUT='" + root +
           "/dmidecode.txt' ";
}

// timeout bounds a hung run to 20 seconds, after which the run ends with a failing status instead
// of blocking the test.
std::string profiler() { return std::string("timeout 20 '") + ZK_SYSTEM_PROFILER_PATH + "'"; }

// Pipes the producer's XML into the python3 facts script. The status checked is the script's, as
// the last command of the pipeline, so a failing producer shows up as missing facts rather than as
// a bad status. 2>&1 puts the script's errors into the output that the failure message prints.
std::string plistFacts(const std::string& producer, bool thisMachine = false) {
    CommandRun r = runCommand(producer + " | timeout 20 '" + ZK_PYTHON3 + "' '" + ZK_PLIST_FACTS + "'" +
                       (thisMachine ? " --this-machine" : "") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// Matches whole lines only. The leading newline lets the first line match, and the line must end
// in a newline: "\na\nb\n" contains "\nb\n", so has("a\nb\n", "b") is true, but has("ab\n", "b")
// is false.
bool has(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class StandInTreeTest : public ::testing::TestWithParam<std::string> {
protected:
    // Each parameter builds its own tree in a fresh temporary folder and records what the profile
    // of that tree should contain.
    void SetUp() override { expect = machinetest::buildTree(GetParam(), dir.path()); }
    machinetest::TempDir dir;
    machinetest::MachineExpectations expect;
};

} // namespace

TEST_P(StandInTreeTest, XMLReadsBackWithPlistlib) {
    std::string facts = plistFacts(treeEnv(dir.path()) + profiler() + " -xml");
    // Every type the reader asks for, in the order asked, also the empty ones.
    std::istringstream in(facts);
    std::vector<std::string> types;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("type ", 0) == 0) types.push_back(line.substr(5, line.find(' ', 5) - 5));
    // No type is named on the command line, so the order checked here is the order that
    // dataTypes() gives.
    EXPECT_EQ(types, (std::vector<std::string>{"SPDisplaysDataType", "SPHardwareDataType", "SPNetworkDataType",
                                               "SPMemoryDataType", "SPUSBDataType", "SPFireWireDataType"}));
    EXPECT_TRUE(has(facts, "type SPFireWireDataType 0")) << facts;
    EXPECT_TRUE(has(facts, "hardware physical_memory " + expect.physicalMemory)) << facts;
    EXPECT_TRUE(has(facts, "hardware number_processors " + std::to_string(expect.physicalCores))) << facts;
    EXPECT_TRUE(has(facts, "type SPMemoryDataType " + std::to_string(expect.slotCaptions.size()))) << facts;
    EXPECT_TRUE(has(facts, "type SPDisplaysDataType " + std::to_string(expect.displayItems))) << facts;
    if (expect.serial) {
        EXPECT_TRUE(has(facts, "hardware serial_number " + *expect.serial)) << facts;
    } else {
        // Without a recorded serial, neither a serial number nor a machine name may appear.
        EXPECT_EQ(facts.find("hardware serial_number"), std::string::npos) << "no invented serial";
        EXPECT_EQ(facts.find("hardware machine_name"), std::string::npos) << "no invented model";
    }
    if (GetParam() == "desktop") {
        EXPECT_TRUE(has(facts, "slot BANK 0/DIMM_A1|8 GB|DDR4")) << facts;
        EXPECT_TRUE(has(facts, "slot BANK 1/DIMM_A2|empty|empty")) << facts;
        EXPECT_TRUE(has(facts, "slot BANK 2/DIMM_B1|8 GB|DDR4")) << "8192 MB shown as 8 GB\n" << facts;
        EXPECT_TRUE(has(facts, "display ATI (0x1002)|0x68b8|1024 MB")) << facts;
        EXPECT_TRUE(has(facts, "usbbus USB Bus 1")) << facts;
        EXPECT_TRUE(has(facts, "type SPNetworkDataType 1")) << "loopback left out\n" << facts;
    }
    if (GetParam() == "laptop") {
        EXPECT_TRUE(has(facts, "display Intel (0x8086)|0x0166|")) << facts;
    }
    if (GetParam() == "vm") {
        EXPECT_TRUE(has(facts, "type SPUSBDataType 0")) << facts;
    }
}

TEST_P(StandInTreeTest, TextFormAndVideoMemoryTotal) {
    CommandRun r = runCommand(treeEnv(dir.path()) + profiler() + " SPDisplaysDataType");
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> figures;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto at = line.find("VRAM (Total): ");
        if (at != std::string::npos) {
            EXPECT_EQ(line.substr(line.size() - 3), " MB") << line;
            // "VRAM (Total): " is 14 characters and " MB" is 3. For "VRAM (Total): 1024 MB", with
            // at = 0 and size 21, substr(14, 4) gives "1024".
            figures.push_back(line.substr(at + 14, line.size() - at - 17));
        }
    }
    EXPECT_EQ(figures, expect.vramFigures) << r.out;
    // The reader's parse of the same text must give the first figure, or -1 when the tree has no
    // display.
    EXPECT_EQ(ZKSystemProfiler::getVideoMemorySize(r.out),
              expect.vramFigures.empty() ? -1 : std::stol(expect.vramFigures[0]));
    if (GetParam() == "vm") {
        EXPECT_EQ(r.out, "") << "no displays: no text";
    }
}

// The shared reader's whole chain through the stand-in program.
TEST_P(StandInTreeTest, ReaderThroughTheStandIn) {
    ToolMap::setOverrideForTesting("/usr/sbin/system_profiler", std::string(ZK_SYSTEM_PROFILER_PATH));
    ::setenv("ZK_SYS_ROOT", (dir.path() + "/sys").c_str(), 1);
    ::setenv("ZK_PROC_ROOT", (dir.path() + "/proc").c_str(), 1);
    ::setenv("ZK_DMIDECODE_OUTPUT", (dir.path() + "/dmidecode.txt").c_str(), 1);
    {
        ZKSystemProfiler reader;
        reader.gatherSystemProfilerData(false);
        // The counts below are read only after gathering has finished.
        reader.waitUntilGathered();
        EXPECT_EQ(ZKMemory::getDIMMSlotsTotalCount(reader), expect.slotCaptions.size());
        EXPECT_EQ(ZKMemory::getDIMMTotalCount(reader), expect.dimmCount);
        EXPECT_EQ(ZKMemory::getTotalRAM(reader), expect.physicalMemory);
        EXPECT_EQ(ZKMachineProperties::videoCardNameFromItems(reader.arrayForDataType("SPDisplaysDataType", true)),
                  expect.videoCardName);
        EXPECT_EQ(reader.arrayForDataType("SPUSBDataType", false).isArray(), true);
        EXPECT_EQ(reader.arrayForDataType("SPFireWireDataType", false), Value::array());
        // The reset on both sides makes the display info come from this tree and keeps it from
        // carrying over into later tests.
        ZKMachineProperties::resetDisplayInfoForTesting();
        EXPECT_EQ(ZKMachineProperties::displayInfo()["_items"].size(), expect.displayItems);
        ZKMachineProperties::resetDisplayInfoForTesting();
    }
    // The reader's scope has closed by now, so the environment and the override are restored only
    // after it is gone.
    for (const char* v : {"ZK_SYS_ROOT", "ZK_PROC_ROOT", "ZK_DMIDECODE_OUTPUT"}) ::unsetenv(v);
    ToolMap::setOverrideForTesting("/usr/sbin/system_profiler", std::nullopt);
}

// Each tree's name becomes the suffix of its test names.
INSTANTIATE_TEST_SUITE_P(RecordedTrees, StandInTreeTest, ::testing::ValuesIn(machinetest::treeNames()),
                         [](const auto& info) { return info.param; });

// This machine, as it is: facts it lacks stay absent, and the memory figure
// follows /proc/meminfo by the rounding rule (checked in plist_facts.py).
TEST(StandInThisMachine, HonestProfile) {
    // --this-machine makes the script compare the profile against this machine, including the
    // memory rounding rule.
    std::string facts = plistFacts(profiler() + " -xml", true);
    EXPECT_TRUE(has(facts, "this-machine ok")) << facts;
    EXPECT_NE(facts.find("type SPFireWireDataType "), std::string::npos) << facts;

    CommandRun text = runCommand(profiler() + " SPHardwareDataType");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Hardware Overview:"), std::string::npos) << text.out;

    // ls -A also counts hidden entries, and a missing folder gives empty output because its error
    // is discarded.
    auto hasEntries = [](const std::string& dir) {
        CommandRun r = runCommand("ls -A '" + dir + "' 2>/dev/null");
        return !r.out.empty();
    };
    if (!hasEntries("/sys/class/power_supply")) {
        EXPECT_EQ(ZKMachineProperties::powerProperties(), std::nullopt) << "no power sentence without a battery";
    }
    // The reader over this machine: with no memory devices in DMI there are
    // no slots, and the slot row lays out nothing.
    if (has(facts, "type SPMemoryDataType 0")) {
        ToolMap::setOverrideForTesting("/usr/sbin/system_profiler", std::string(ZK_SYSTEM_PROFILER_PATH));
        ZKSystemProfiler reader;
        reader.gatherSystemProfilerData(false);
        reader.waitUntilGathered();
        EXPECT_EQ(ZKMemory::getDIMMSlotsTotalCount(reader), 0u);
        EXPECT_EQ(ZKMemory::getDIMMTotalCount(reader), 0);
        // With no slots, the layout has no columns and no cells, whatever width and height it is
        // given.
        auto layout = ZKMemory::displayMemorySticksWith(480, 40, false, reader);
        EXPECT_EQ(layout.columns, 0);
        EXPECT_TRUE(layout.cells.empty());
        EXPECT_TRUE(reader.arrayForDataType("SPHardwareDataType", false).size() == 1u);
        ToolMap::setOverrideForTesting("/usr/sbin/system_profiler", std::nullopt);
    }
    if (!hasEntries("/sys/class/dmi/id")) {
        EXPECT_EQ(ZKMachineProperties::serialNumberString(), std::nullopt);
        EXPECT_EQ(ZKMachineProperties::dictionary(), std::nullopt);
    }
}

TEST(StandInArguments, RefusesUnknownTypesAndListsTheKnownOnes) {
    // Standard error is discarded: an unknown type gives status 2 and nothing on standard output.
    CommandRun bad = runCommand(profiler() + " SPNoSuchDataType 2>/dev/null");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    // -detailLevel with nothing after it is refused with the same status.
    CommandRun dangling = runCommand(profiler() + " -detailLevel 2>/dev/null");
    EXPECT_EQ(dangling.status, 2);
    CommandRun list = runCommand(profiler() + " -listDataTypes");
    EXPECT_EQ(list.status, 0);
    for (const auto& t : ZKSystemProfiler::typesArray()) EXPECT_TRUE(has(list.out, t)) << t;
    // The level word is consumed and ignored, and the named type still appears in the XML even
    // though it has no items.
    CommandRun mini = runCommand(profiler() + " -detailLevel mini -xml SPFireWireDataType");
    EXPECT_EQ(mini.status, 0);
    EXPECT_NE(mini.out.find("<string>SPFireWireDataType</string>"), std::string::npos);
}
