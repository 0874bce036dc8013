// The machine facts of three recorded (synthetic) trees, read in-process
// through the replaced kernel roots, against values written by hand beside
// each tree (MachineTrees.h).
#include "MachineTrees.h"

#include "ZKMachineFacts.h"
#include "ZKMachineProperties.h"
#include "ZKMachineTools.h"
#include "ZKMemory.h"
#include "ZKSystemID.h"
#include "ZKSystemProfileReport.h"
#include "ZKSystemProfiler.h"
#include "ZKUProcessors.h"
#include "zk/PropertyList.h"
#include "zk/SystemPaths.h"
#include "zk/SystemVersion.h"

#include <gtest/gtest.h>

using namespace zk;
using machinetest::MachineExpectations;

namespace {

// The stand-in's behaviour, in-process: answers a profiler run from the
// current (replaced) roots.
ZKToolResult inProcessProfiler(const std::string& tool, const std::vector<std::string>& args,
                               std::chrono::milliseconds) {
    ZKToolResult r;
    // Any other tool gets a default-constructed result with no output.
    if (tool != kZKSysProfUtilPath) return r;
    r.started = true;
    bool xml = false;
    std::vector<std::string> types;
    // "-xml" anywhere selects the XML form, and every other argument is a data type name, kept in
    // order.
    for (const auto& a : args) {
        if (a == "-xml") xml = true;
        else types.push_back(a);
    }
    Value report = Value::array();
    for (const auto& t : types) {
        // A data type with no items becomes an empty array, so each requested type still yields an
        // element or a text.
        Value items = ZKSystemProfileReport::itemsForDataType(t).value_or(Value::array());
        if (xml) report.append(ZKSystemProfileReport::reportElement(t, items));
        else r.output += ZKSystemProfileReport::textForDataType(t, items);
    }
    // All elements form one property list array, encoded once after the loop.
    if (xml) r.output = plist::encodeXML(report);
    r.exitStatus = 0;
    return r;
}

class MachineTreeTest : public ::testing::TestWithParam<std::string> {
protected:
    // Writes the tree named by the parameter and keeps its expectations. The sys and proc roots
    // point into the tree, the dmidecode text comes through an environment variable, and profiler
    // runs are answered in-process. The display cache is cleared, and the version is set to
    // "10.8.5", where the faulty-chip check applies.
    void SetUp() override {
        expect = machinetest::buildTree(GetParam(), dir.path());
        SystemPaths::setSysRootForTesting(dir.path() + "/sys");
        SystemPaths::setProcRootForTesting(dir.path() + "/proc");
        ::setenv("ZK_DMIDECODE_OUTPUT", (dir.path() + "/dmidecode.txt").c_str(), 1);
        ZKMachineTools::setRunnerForTesting(inProcessProfiler);
        ZKMachineProperties::resetDisplayInfoForTesting();
        SystemVersion::setForTesting("10.8.5");
    }
    // Undoes each step of SetUp, the environment variable included. The folder itself is removed
    // afterwards by dir's destructor.
    void TearDown() override {
        SystemPaths::setSysRootForTesting("");
        SystemPaths::setProcRootForTesting("");
        ::unsetenv("ZK_DMIDECODE_OUTPUT");
        ZKMachineTools::setRunnerForTesting({});
        ZKMachineProperties::resetDisplayInfoForTesting();
        SystemVersion::setForTesting(std::nullopt);
    }
    machinetest::TempDir dir;
    MachineExpectations expect;
};

// A non-string Value becomes std::nullopt, so it compares directly with the optional expectation
// fields.
std::optional<std::string> stringOf(const Value& v) {
    return v.isString() ? std::optional<std::string>(v.toString()) : std::nullopt;
}

} // namespace

TEST_P(MachineTreeTest, SerialFactsAndMachineTable) {
    EXPECT_EQ(ZKMachineProperties::serialNumberString(), expect.serial);
    auto facts = ZKMachineProperties::dictionary();
    // The vm tree has no serial, so no model is expected and no facts dictionary may appear.
    if (!expect.model) {
        EXPECT_FALSE(facts.has_value()) << "no serial: no invented model";
    } else {
        ASSERT_TRUE(facts.has_value());
        // The five entries are model, month, place, piece and color.
        EXPECT_EQ(facts->size(), 5u);
        EXPECT_EQ(stringOf((*facts)["model"]), expect.model);
        EXPECT_EQ(stringOf((*facts)["month"]), expect.month);
        EXPECT_EQ(stringOf((*facts)["place"]), expect.place);
        EXPECT_EQ(stringOf((*facts)["piece"]), expect.piece);
        EXPECT_TRUE((*facts)["color"].isNull()) << "Linux has no colour code";
    }
    ZKSystemID id;
    EXPECT_EQ(id.isEFISupported(), expect.efiSupported);
    std::string icon = id.loadMachineIcon();
    EXPECT_EQ(icon.substr(icon.rfind('/') + 1), expect.iconFile);
}

TEST_P(MachineTreeTest, ProcessorsMemoryAndPower) {
    EXPECT_EQ(ZKMachineFacts::readCPU().physicalCores, expect.physicalCores);
    ZKUProcessors monitor;
    // CPU count and usage entries follow physical cores: the desktop expects 4, although its
    // cpuinfo lists 8 processors and its /proc/stat has 8 cpu lines.
    EXPECT_EQ(monitor.numCPUs(), expect.physicalCores);
    auto usage = monitor.checkCPUUsage();
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->size(), expect.physicalCores);

    auto devices = ZKMachineFacts::readMemoryDevices();
    // Device sizes come first, with MemTotal as the fallback. The desktop's "8 GB" and "8192 MB"
    // add up to 16 GB.
    auto physical = ZKMachineFacts::physicalMemoryBytes(devices, ZKMachineFacts::memTotalBytes());
    EXPECT_EQ(ZKMachineFacts::memorySizeText(physical), expect.physicalMemory);
    EXPECT_EQ(ZKMachineProperties::powerProperties(), expect.power);
}

TEST_P(MachineTreeTest, ProfilerReaderSlotsAndVideo) {
    ZKSystemProfiler profiler;
    // Gathering is started and then waited for before isDataReady is checked, with a five-second
    // watchdog.
    profiler.setWatchdogTimeoutForTesting(std::chrono::seconds(5));
    profiler.gatherSystemProfilerData(false);
    profiler.waitUntilGathered();
    ASSERT_TRUE(profiler.isDataReady());
    for (const auto& type : ZKSystemProfiler::typesArray())
        EXPECT_TRUE(profiler.arrayForDataType(type, false).isArray()) << type;

    // Slots count filled and empty alike, while the DIMM count takes only installed modules: 4 and
    // 2 for the desktop.
    EXPECT_EQ(ZKMemory::getDIMMSlotsTotalCount(profiler), expect.slotCaptions.size());
    EXPECT_EQ(ZKMemory::getDIMMTotalCount(profiler), expect.dimmCount);
    EXPECT_EQ(ZKMemory::getTotalRAM(profiler), expect.physicalMemory);
    auto layout = ZKMemory::displayMemorySticksWith(480, 40, false, profiler);
    ASSERT_EQ(layout.cells.size(), expect.slotCaptions.size());
    for (std::size_t i = 0; i < layout.cells.size(); ++i) {
        EXPECT_EQ(layout.cells[i].caption, expect.slotCaptions[i]);
        // An empty caption marks an empty slot, drawn disabled with "memoryOut.png".
        EXPECT_EQ(layout.cells[i].captionEnabled, !expect.slotCaptions[i].empty());
        EXPECT_EQ(layout.cells[i].image, expect.slotCaptions[i].empty() ? "memoryOut.png" : "memoryIn.png");
    }
    if (expect.slotCaptions.empty()) {
        EXPECT_EQ(layout.columns, 0) << "no slots: nothing laid out";
    }

    Value displays = profiler.arrayForDataType(KZKSysProfDisplaysDataType, false);
    EXPECT_EQ(displays.size(), expect.displayItems);
    EXPECT_EQ(ZKMachineProperties::videoCardNameFromItems(displays), expect.videoCardName);
    // Compared with the first VRAM figure in MB, or -1 when the tree lists none, as for the laptop
    // and vm.
    EXPECT_EQ(profiler.videoMemorySize(), expect.vramFigures.empty() ? -1 : std::stol(expect.vramFigures[0]));

    EXPECT_EQ(ZKMachineProperties::hasBuggyGraphicsCard(), expect.buggyGraphicsOn108);
    // Only the version changes here; TearDown sets it back.
    SystemVersion::setForTesting("10.7.5");
    EXPECT_FALSE(ZKMachineProperties::hasBuggyGraphicsCard()) << "only on 10.8";
}

// Each tree runs as its own instance named after the tree.
INSTANTIATE_TEST_SUITE_P(RecordedTrees, MachineTreeTest, ::testing::ValuesIn(machinetest::treeNames()),
                         [](const auto& info) { return info.param; });

// This test has no fixture, so it sets and clears the sys root itself.
TEST(MachineVideoMemory, MainDisplayAndVRAMOfRecordedDesktop) {
    machinetest::TempDir dir;
    machinetest::buildTree("desktop", dir.path());
    // A second card with 8 GiB of VRAM and no output status entry is added. card0 remains the main
    // display because its DP-1 output is connected.
    machinetest::put(dir.path() + "/sys", "class/drm/card1/device/vendor", "0x10de\n");
    machinetest::put(dir.path() + "/sys", "class/drm/card1/device/device", "0x0a20\n");
    machinetest::put(dir.path() + "/sys", "class/drm/card1/device/mem_info_vram_total", "8589934592\n");
    SystemPaths::setSysRootForTesting(dir.path() + "/sys");
    EXPECT_EQ(ZKMainDisplayID(), "card0") << "the card with a connected output";
    EXPECT_EQ(VRAMSizeInBytesForDisplay("card0"), 1073741824);
    EXPECT_EQ(VRAMSizeInBytesForDisplay("card1"), 8589934592LL) << "8 GiB must not wrap in 32 bits";
    // A card that does not exist and an empty id both give 0.
    EXPECT_EQ(VRAMSizeInBytesForDisplay("card7"), 0);
    EXPECT_EQ(VRAMSizeInBytesForDisplay(""), 0);
    SystemPaths::setSysRootForTesting("");
}
