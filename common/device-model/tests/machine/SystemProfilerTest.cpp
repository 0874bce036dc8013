// The profiler reader's gathering chain with a scripted tool, and the memory
// slot layout.
#include "ZKMachineTools.h"
#include "ZKMemory.h"
#include "ZKSystemProfiler.h"
#include "zk/PropertyList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace zk;

namespace {

// Wraps items in the shape the profiler reads: an array holding one dictionary with "_dataType"
// and "_items", encoded as an XML property list.
std::string xmlReport(const std::string& type, const Value& items) {
    return plist::encodeXML(Value::array({Value::dictionary({{"_dataType", type}, {"_items", items}})}));
}

// Stands in for the profiler tool. It records every argument list and answers per data type, so
// each test can script text, bad, hanging or empty reports.
struct ScriptedProfiler {
    std::mutex lock;
    std::vector<std::vector<std::string>> runs;
    // The plain-text displays report. Its "VRAM (Total)" line gives 2048, which the profiler
    // prefers over the XML value.
    std::string displaysText = "Graphics/Displays:\n\n    Card:\n\n      Chipset Model: Card\n      VRAM (Total): 2048 MB\n";

    // The runs list is locked because gathering calls the runner away from the test thread.
    ZKToolResult operator()(const std::vector<std::string>& args) {
        {
            std::lock_guard<std::mutex> g(lock);
            runs.push_back(args);
        }
        ZKToolResult r{true, false, 0, {}};
        // A single argument is the text pass. Otherwise the arguments are "-xml" followed by the
        // data type.
        if (args.size() == 1) {
            r.output = displaysText;
            return r;
        }
        const std::string& type = args.at(1);
        if (type == "SPDisplaysDataType")
            r.output = xmlReport(type, Value::array({Value::dictionary({{"spdisplays_vram", "256 MB"}}),
                                                     Value::dictionary({{"sppci_model", "Other"}})}));
        else if (type == "SPNetworkDataType")
            r.output = "this is no property list";
        else if (type == "SPMemoryDataType")
            r.output = xmlReport(type, Value::array({Value::dictionary({{"_name", "DIMM0"}, {"dimm_size", "4 GB"}})}));
        else if (type == "SPUSBDataType")
            r.timedOut = true; // a hanging run: killed at its limit, nothing stored
        else
            r.output = xmlReport(type, Value::array());
        // Every other data type gets an empty array, which is still a stored report.
        return r;
    }
};

class SystemProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every tool run in these tests goes through the script, and each run must target the
        // profiler path.
        ZKMachineTools::setRunnerForTesting(
            [this](const std::string& tool, const std::vector<std::string>& args, std::chrono::milliseconds) {
                EXPECT_EQ(tool, "/usr/sbin/system_profiler");
                return script(args);
            });
    }
    // Clearing the runner stops later tests from calling into a fixture that no longer exists.
    void TearDown() override { ZKMachineTools::setRunnerForTesting({}); }
    // The script is a member, so the `this` captured by the runner stays valid for the whole test.
    ScriptedProfiler script;
};

} // namespace

TEST_F(SystemProfilerTest, GathersEveryTypeOnceAfterATextPass) {
    ZKSystemProfiler profiler;
    // The watchdog is shortened so that blocking reads of types that were never stored give up
    // quickly.
    profiler.setWatchdogTimeoutForTesting(std::chrono::milliseconds(200));
    std::atomic<int> ready{0};
    int observer = 0;
    profiler.registerObjectForDataReadyNotification(&observer, [&](ZKSystemProfiler& p) {
        EXPECT_EQ(&p, &profiler);
        EXPECT_TRUE(p.isDataReady());
        ++ready;
    });
    // Registering a null object has no effect; its callback must never run.
    profiler.registerObjectForDataReadyNotification(nullptr, [&](ZKSystemProfiler&) { ADD_FAILURE(); });
    // An empty callback for an already registered object leaves the first callback in place, which
    // is why ready still reaches 1.
    profiler.registerObjectForDataReadyNotification(&observer, {});
    profiler.gatherSystemProfilerData(false);
    profiler.gatherSystemProfilerData(false); // a second start does nothing
    // Blocks until every run of the chain has finished.
    profiler.waitUntilGathered();

    EXPECT_EQ(ready.load(), 1);
    // The text pass runs first. Each XML type follows once, in this order, even though gathering
    // was started twice.
    std::vector<std::vector<std::string>> expected = {{"SPDisplaysDataType"},
                                                      {"-xml", "SPDisplaysDataType"},
                                                      {"-xml", "SPHardwareDataType"},
                                                      {"-xml", "SPNetworkDataType"},
                                                      {"-xml", "SPMemoryDataType"},
                                                      {"-xml", "SPUSBDataType"},
                                                      {"-xml", "SPFireWireDataType"}};
    EXPECT_EQ(script.runs, expected);
    EXPECT_EQ(profiler.videoMemorySize(), 2048);

    // The text report's total overrides every device's memory.
    Value displays = profiler.arrayForDataType("SPDisplaysDataType", true);
    // Both devices get the total, including the one whose XML had no memory key at all.
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays.at(0)["spdisplays_vram"].toString(), "2048 MB");
    EXPECT_EQ(displays.at(1)["spdisplays_vram"].toString(), "2048 MB");
    // An empty array report is still stored and reads back as an array.
    EXPECT_TRUE(profiler.arrayForDataType("SPHardwareDataType", false).isArray());
    // A report that is no property list and a run that hung are not stored;
    // once gathering is over a blocking read of them answers at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(profiler.arrayForDataType("SPNetworkDataType", true).isNull());
    EXPECT_TRUE(profiler.arrayForDataType("SPUSBDataType", true).isNull());
    // Gathering is over, so the blocking reads return well under the 200 ms watchdog instead of
    // waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(ZKMemory::getDIMMTotalCount(profiler), 1);
}

TEST_F(SystemProfilerTest, TextPassWithoutTotalKeepsTheXMLMemory) {
    script.displaysText = "Graphics/Displays:\n\n    Card:\n\n      VRAM (Dynamic, Max): 1536 MB\n";
    ZKSystemProfiler profiler;
    profiler.gatherSystemProfilerData(false);
    profiler.waitUntilGathered();
    // Only "VRAM (Dynamic, Max)" is present, so there is no total: the size is -1 and the XML's
    // 256 MB stays.
    EXPECT_EQ(profiler.videoMemorySize(), -1);
    EXPECT_EQ(profiler.arrayForDataType("SPDisplaysDataType", false).at(0)["spdisplays_vram"].toString(), "256 MB");
}

TEST_F(SystemProfilerTest, ReadsBeforeGatheringAndWithoutBlocking) {
    ZKSystemProfiler profiler;
    profiler.setWatchdogTimeoutForTesting(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    // Gathering was never started, so a blocking read waits for the 100 ms watchdog and then
    // returns null.
    EXPECT_TRUE(profiler.arrayForDataType("SPMemoryDataType", true).isNull()) << "never started";
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // A read that does not block returns null at once.
    EXPECT_TRUE(profiler.arrayForDataType("SPMemoryDataType", false).isNull());
    EXPECT_FALSE(profiler.isDataReady());
    // Before any data the memory helpers give zero slots, no RAM total and an empty layout.
    EXPECT_EQ(ZKMemory::getDIMMSlotsTotalCount(profiler), 0u);
    EXPECT_EQ(ZKMemory::getTotalRAM(profiler), std::nullopt);
    EXPECT_EQ(ZKMemory::displayMemorySticksWith(100, 20, false, profiler).cells.size(), 0u);
}

TEST(SystemProfilerSteps, VideoMemoryFromText) {
    struct Case {
        const char* text;
        long mb;
    } cases[] = {
        {"      VRAM (Total): 1024 MB\n", 1024},
        {"VRAM (Total): 512 MB\n      VRAM (Total): 1024 MB\n", 512},  // the first line counts
        {"\t VRAM (Total): 64 MB of shared memory\r\n", 64},
        {"      VRAM (Total):1024 MB\n", -1},                          // the label has its space
        {"      VRAM (Total): lots\n", 0},
        {"no such line\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ZKSystemProfiler::getVideoMemorySize(c.text), c.mb) << c.text;
}

TEST(SystemProfilerSteps, ModifyAndProcess) {
    Value report = Value::array({
        Value::dictionary({{"_dataType", "SPDisplaysDataType"},
                           {"_items", Value::array({Value::dictionary({{"spdisplays_vram", "1 MB"}})})}}),
        Value::dictionary({{"_dataType", "SPMemoryDataType"}, {"_items", Value::array({Value("x")})}}),
        Value::dictionary({{"_dataType", "SPUSBDataType"}}), // no items: not stored
        Value("stray"),
    });
    // A size of 0 or less returns the report unchanged.
    EXPECT_EQ(ZKSystemProfiler::modifySystemProfile(report, 0), report);
    EXPECT_EQ(ZKSystemProfiler::modifySystemProfile(report, -1), report);
    // A positive size rewrites every display's memory to "<n> MB". It works on a copy, and the
    // original keeps "1 MB".
    Value changed = ZKSystemProfiler::modifySystemProfile(report, 64);
    EXPECT_EQ(changed.at(0)["_items"].at(0)["spdisplays_vram"].toString(), "64 MB");
    EXPECT_EQ(report.at(0)["_items"].at(0)["spdisplays_vram"].toString(), "1 MB") << "a copy";

    ZKSystemProfiler profiler;
    // Entries without "_items" and values that are not dictionaries, such as "stray", are skipped.
    // A type stored once keeps its first array.
    profiler.processProfileArray(changed);
    profiler.processProfileArray(Value::array(
        {Value::dictionary({{"_dataType", "SPMemoryDataType"}, {"_items", Value::array({Value("y")})}})}));
    EXPECT_EQ(profiler.arrayForDataType("SPMemoryDataType", false), Value::array({Value("x")}))
        << "an entry once stored is never replaced";
    EXPECT_TRUE(profiler.arrayForDataType("SPUSBDataType", false).isNull());
}

// ---- memory slots ----

namespace {

// Builds n slot dictionaries named DIMM0, DIMM1 and so on. With firstEmpty, slot 0 has size and
// type "empty".
Value slots(int n, bool firstEmpty = false) {
    Value a = Value::array();
    for (int i = 0; i < n; ++i) {
        bool empty = firstEmpty && i == 0;
        a.append(Value::dictionary({{"_name", "DIMM" + std::to_string(i)},
                                    {"dimm_size", empty ? "empty" : "4 GB"},
                                    {"dimm_type", empty ? "empty" : "DDR3"}}));
    }
    return a;
}

// Lists the grid column of each cell, in slot order.
std::vector<int> columnsOf(const ZKMemorySlotLayout& l) {
    std::vector<int> c;
    for (const auto& cell : l.cells) c.push_back(cell.column);
    return c;
}

} // namespace

TEST(MemorySlots, RowLayout) {
    struct Case {
        int n;
        bool fit;
        int columns;
        std::vector<int> placed;
    } cases[] = {
        {1, false, 12, {11}},
        {2, false, 12, {5, 6}},
        {4, false, 12, {2, 3, 4, 5}},
        {7, false, 12, {0, 1, 2, 3, 4, 5, 6}},
        {8, false, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {9, false, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},      // beyond eight: one column per slot, none at -1
        {12, false, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {3, true, 3, {0, 1, 2}},
        {1, true, 1, {0}},
    };
    for (const auto& c : cases) {
        auto l = ZKMemory::layoutForSlots(slots(c.n), 480, 40, c.fit);
        EXPECT_EQ(l.columns, c.columns) << c.n;
        EXPECT_EQ(columnsOf(l), c.placed) << c.n;
        // The cell width is the total width split over the columns, for example 480 / 12 = 40.
        EXPECT_DOUBLE_EQ(l.cellWidth, 480.0 / c.columns);
        // Spacing is -2 for four slots or fewer, otherwise 0.
        EXPECT_DOUBLE_EQ(l.spacingWidth, c.n <= 4 ? -2.0 : 0.0);
        EXPECT_EQ(l.captionsHidden, c.fit);
        for (int col : columnsOf(l)) {
            EXPECT_GE(col, 0);
            EXPECT_LT(col, l.columns);
        }
    }
    // An empty slot list, and a null value, both give no columns and no cells.
    auto none = ZKMemory::layoutForSlots(Value::array(), 480, 40, false);
    EXPECT_EQ(none.columns, 0);
    EXPECT_TRUE(none.cells.empty());
    EXPECT_TRUE(ZKMemory::layoutForSlots(Value(), 480, 40, true).cells.empty());
}

TEST(MemorySlots, EmptySlotAndCaptions) {
    auto l = ZKMemory::layoutForSlots(slots(2, true), 480, 40, false);
    ASSERT_EQ(l.cells.size(), 2u);
    // An empty slot shows the out image, with its caption disabled and blank.
    EXPECT_EQ(l.cells[0].image, "memoryOut.png");
    EXPECT_FALSE(l.cells[0].captionEnabled);
    EXPECT_EQ(l.cells[0].caption, "");
    EXPECT_EQ(l.cells[1].image, "memoryIn.png");
    EXPECT_TRUE(l.cells[1].captionEnabled);
    // A filled slot's caption is name, size and type joined by "\r". The tooltip repeats it.
    EXPECT_EQ(l.cells[1].caption, "DIMM1\r4 GB\rDDR3");
    EXPECT_EQ(l.cells[1].toolTip, l.cells[1].caption);
    // sizeNumber takes the leading number of a string. "empty" gives 0, and a plain number is
    // passed through.
    EXPECT_EQ(ZKMemory::sizeNumber(Value("16 GB")), 16);
    EXPECT_EQ(ZKMemory::sizeNumber(Value("empty")), 0);
    EXPECT_EQ(ZKMemory::sizeNumber(Value(8)), 8);
}

TEST_F(SystemProfilerTest, NestedMemoryReportIsUnwrapped) {
    ZKSystemProfiler profiler;
    Value inner = slots(3);
    // The memory report holds one dictionary whose own "_items" holds the slots. The helpers
    // unwrap it into three slots.
    profiler.processProfileArray(Value::array({Value::dictionary(
        {{"_dataType", "SPMemoryDataType"},
         {"_items", Value::array({Value::dictionary({{"_name", "Memory Slots"}, {"_items", inner}})})}})}));
    profiler.gatherSystemProfilerData(true); // marks the data as present; the stored entry stays
    profiler.waitUntilGathered();
    EXPECT_EQ(ZKMemory::getDIMMSlotsTotalCount(profiler), 3u);
    EXPECT_EQ(ZKMemory::getDIMMSlotNumberFromIndex(2, profiler), 2u);
    auto l = ZKMemory::displayMemorySticksWith(480, 40, false, profiler);
    // Three slots are placed at 3, 4 and 5 of the 12-column grid.
    EXPECT_EQ(columnsOf(l), (std::vector<int>{3, 4, 5}));
    // Doubly nested: one element on the first level, every slot still its own column.
    ZKSystemProfiler deeper;
    deeper.processProfileArray(Value::array({Value::dictionary(
        {{"_dataType", "SPMemoryDataType"},
         {"_items", Value::array({Value::dictionary(
                        {{"_items", Value::array({Value::dictionary({{"_items", slots(2)}})})}})})}})}));
    deeper.gatherSystemProfilerData(true);
    deeper.waitUntilGathered();
    // Counting looks through one level only, where there is a single element. Index 1 is past it
    // and reads 0, while the layout still finds both slots.
    EXPECT_EQ(ZKMemory::getDIMMSlotsTotalCount(deeper), 1u);
    EXPECT_EQ(ZKMemory::getDIMMSlotNumberFromIndex(1, deeper), 0u);
    EXPECT_EQ(columnsOf(ZKMemory::displayMemorySticksWith(480, 40, false, deeper)), (std::vector<int>{5, 6}));
}
