// The exchange as the tool the application starts takes it: only the letters
// S and H act, and display values are written unsigned.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestUtil.h"
#include "zk/engine/progress_exchange.h"

using namespace zk::engine;
using enginetest::TempDir;

namespace {

// A clock that never really sleeps: sleepTicks only moves now forward, so any wait inside the
// exchange ends at once and tick values stay predictable, starting at 1000.
class StepClock : public TickClock {
public:
    int64_t now = 1000;
    int64_t ticks() override { return now; }
    void sleepTicks(int64_t t) override { now += t; }
};

} // namespace

TEST(ApplicationToolExchange, OnlyTheLettersSAndHAct)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    StepClock clock;
    DiagSink quiet = [](std::string_view) {};
    ProgressExchange ex(&clock, &quiet);
    ex.setReplyRule(ProgressExchange::ReplyRule::LettersOnly);
    // An empty string from configure is treated as success; the directory was made owner-only
    // (0700) just before.
    ASSERT_EQ(ex.configure(dir.file("in"), dir.file("out"), dir.file("disp"), ::getuid()), "");

    struct Case {
        const char* reply;   // nullptr: no In file at all
        uint8_t keepRunning;
        int16_t errorCode;
    };
    // Each case pairs an In reply with the expected result. Empty, X and H leave keepRunning at 1
    // with code 0; S, or no In file at all, gives keepRunning 0 and code -1.
    for (const Case& c : {Case{"", 1, 0}, Case{"X", 1, 0}, Case{"H", 1, 0}, Case{"S", 0, -1},
                          Case{nullptr, 0, -1}}) {
        ActionRecord rec;
        rec.keepRunning = 1;
        if (c.reply)
            std::ofstream(dir.file("in"), std::ios::binary) << c.reply;
        ex.next_yield = 0;
        ex.DoSendReceiveSync(rec);
        EXPECT_EQ(rec.keepRunning, c.keepRunning) << (c.reply ? c.reply : "none");
        EXPECT_EQ(rec.errorCode, c.errorCode) << (c.reply ? c.reply : "none");
    }
}

TEST(ApplicationToolExchange, DisplayValuesUnsigned)
{
    RebuildDisplayRec rec;
    rec.before.volumeHeader.folderCount = 0xFFFFFFFFu;
    const std::string text = formatDisplayRecord(rec, true);
    // rfind at position 0 checks only the start of the text: 0xFFFFFFFF written unsigned gives
    // 4294967295, while the default signed output gives -1.
    EXPECT_EQ(text.rfind("4294967295|", 0), 0u);
    EXPECT_EQ(formatDisplayRecord(rec).rfind("-1|", 0), 0u);
    size_t bars = 0;
    for (char ch : text)
        bars += ch == '|';
    // Counts every '|' in the unsigned text; the test fixes the total at 33.
    EXPECT_EQ(bars, 33u);
}
