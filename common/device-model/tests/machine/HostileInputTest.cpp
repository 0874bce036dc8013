// The text readers of the machine facts on damaged input: random mixtures of
// the tokens they look for must neither crash nor loop, and must answer
// bounded results. A fixed seed keeps the run reproducible and short.
#include "ZKMachineFacts.h"
#include "ZKMachineProperties.h"
#include "ZKSystemProfiler.h"
#include "ZKUProcessors.h"

#include <gtest/gtest.h>

#include <random>

using namespace zk;

// Each of the 2000 rounds feeds one text of 0 to 200 tokens, drawn with replacement and possibly
// empty, to every reader. Only the dmidecode device count and each processor load get a bound; the
// other calls merely have to return.
TEST(MachineHostileInput, RandomTokenSoup) {
    static const char* const tokens[] = {
        "Handle 0x0041, DMI type 17, 84 bytes\n", "Memory Device\n", "\tSize: ", "99999999999999999999 GB",
        "8 GB", "No Module Installed", "\tLocator: ", "\t\tNested: x\n", "\n", "\r\n", ":", "cpu0 ", "cpu ",
        "18446744073709551615 ", "-5 ", "1 2 3 4 ", "VRAM (Total): ", "  VRAM (Total): 64 MB shared", "\t", " ",
        "processor\t: 0\n", "physical id\t: 0\n", "core id\t: ", "cpu MHz\t: nan\n", "\xff\xfe", "%@", "%1$@", "%99$@"};
    // A fixed seed gives the same token sequence on every run, so a failing round repeats exactly.
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1), len(0, 200);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (std::size_t i = len(rng); i > 0; --i) text += tokens[pick(rng)];
        auto devices = ZKMachineFacts::parseDmidecodeMemory(text);
        EXPECT_LE(devices.size(), 1024u);
        // The second argument of 1 is the fallback size used when the parsed devices give none.
        ZKMachineFacts::physicalMemoryBytes(devices, 1);
        ZKSystemProfiler::getVideoMemorySize(text);
        ZKMachineProperties::integratedVideoRAMFromText(text);
        ZKMachineProperties::formatObjects(text, {"a"});
        if (auto ticks = ZKUProcessors::parseProcStat(text))
            for (const auto& t : *ticks) {
                // No earlier sample is given. For any tick set the parser accepts, the load must
                // still stay within 0 to 1.
                float load = ZKUProcessors::loadBetween(nullptr, t);
                EXPECT_TRUE(load >= 0.0f && load <= 1.0f) << load;
            }
    }
}

TEST(MachineHostileInput, MemorySizesDoNotOverflow) {
    ZKMemoryDevice big;
    big.sizeBytes = UINT64_MAX - 5;
    // Two devices of UINT64_MAX - 5 bytes each would wrap in 64 bits, so the expected total is the
    // saturated maximum instead.
    EXPECT_EQ(ZKMachineFacts::physicalMemoryBytes({big, big}, 0), UINT64_MAX);
    auto devices = ZKMachineFacts::parseDmidecodeMemory(
        "Handle 0x1, DMI type 17, 1 bytes\nMemory Device\n\tSize: 99999999999999 TB\n\tLocator: X\n");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].sizeBytes, 0u) << "an impossible size is no size";
    EXPECT_EQ(ZKMachineFacts::memorySizeText(0), "0 MB");
    EXPECT_EQ(ZKMachineFacts::memorySizeText(1536ull << 20), "1536 MB");
    EXPECT_EQ(ZKMachineFacts::memorySizeText(32ull << 30), "32 GB");
    // With no devices, the second argument is the fallback, and 900 MiB is expected to round up to
    // the next 128 MiB step that the message names, 1024 MiB.
    EXPECT_EQ(ZKMachineFacts::physicalMemoryBytes({}, 900ull << 20), 1024ull << 20) << "128 MiB steps below 1 GiB";
    EXPECT_EQ(ZKMachineFacts::physicalMemoryBytes({}, 0), 0u);
}
