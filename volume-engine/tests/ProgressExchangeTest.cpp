/*
 * Tests ProgressExchange, which publishes an ActionRecord as one line of pipe-separated numbers in
 * an Out file, waits for a one-letter answer in an In file, and keeps a display record file until
 * a decision. Most tests drive it with FakeClock, so timing is counted in ticks without real
 * waiting, and the Exchange fixture configures the three files in a private temporary folder. The
 * cases pin the exact record texts, what configure accepts, and how answers, silence, a decision
 * limit and a vanished peer set keepRunning, awaitingDecision and errorCode. They also check that
 * symlinks are never written through and, with real threads, that a reader sees only whole records
 * and that a reply ends the wait at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "TestUtil.h"
#include "zk/SystemPaths.h"
#include "zk/engine/progress_exchange.h"

using namespace zk::engine;
using enginetest::Captured;
using enginetest::TempDir;
namespace fs = std::filesystem;

namespace {

// A clock that only moves when the exchange sleeps (or the test says so).
class FakeClock : public TickClock {
public:
    // ticks returns now, and only sleepTicks or the test moves it, so each wait ends at once and
    // its length can be read in ticks.
    int64_t now = 1000;
    int64_t ticks() override { return now; }
    void sleepTicks(int64_t t) override { now += t; }
};

// A missing or unreadable file gives an empty string, which the reader loop below counts as no
// record.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& text)
{
    // Truncates, so put(path, "") leaves an empty file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Exchange {
    TempDir dir;
    FakeClock clock;
    Captured cap;
    DiagSink sink;
    std::unique_ptr<ProgressExchange> ex;
    std::string in, out, display;

    // The folder is made private first, since configure refuses one open to others; configure
    // returns an empty string on success and a message otherwise.
    Exchange()
    {
        ::chmod(dir.path().c_str(), 0700);
        sink = cap.sink();
        ex = std::make_unique<ProgressExchange>(&clock, &sink);
        in = dir.file("VolumeRebuild_disk2_In.progress");
        out = dir.file("VolumeRebuild_disk2_Out.progress");
        display = dir.file("VolumeRebuild_disk2.display");
        EXPECT_EQ(ex->configure(in, out, display, ::getuid()), "");
    }
};

} // namespace

TEST(ProgressExchange, RecordTextsAreExact)
{
    struct Case {
        ActionRecord rec;
        const char* text;
    };
    ActionRecord a;
    a.keepRunning = 1;
    a.primaryStepNumber = 11;
    a.progressCount = 4;
    a.progressLimit = 20;
    ActionRecord b;
    b.keepRunning = 0;
    b.primaryStepNumber = 12;
    b.progressCount = 30;
    b.progressLimit = 30;
    b.awaitingDecision = 1;
    b.errorCode = -1;
    ActionRecord c;
    c.errorCode = -9007;
    c.primaryStepNumber = -2;
    // Fields run keepRunning, primaryStepNumber, progressCount, progressLimit, awaitingDecision,
    // errorCode, as the first case shows with 1, 11, 4, 20, 0, 0; the fields c leaves unset print
    // as 0.
    const Case cases[] = {{a, "1|11|4|20|0|0"}, {b, "0|12|30|30|1|-1"}, {c, "0|-2|0|0|0|-9007"}};
    for (const Case& k : cases)
        EXPECT_EQ(formatOutRecord(k.rec), k.text);

    RebuildDisplayRec hfs{};  // plain HFS: the volume header halves stay zero
    hfs.before.catalogHeader.treeDepth = 2;
    hfs.before.catalogHeader.nodeSize = 512;
    // substr(0, 14) ends inside the node size, so "51" is the start of 512; the two catalog header
    // fields follow five volume header fields.
    EXPECT_EQ(formatDisplayRecord(hfs).substr(0, 14), "0|0|0|0|0|2|51");
    RebuildDisplayRec big{};
    big.after.volumeHeader.totalBlocks = 3000000000u;
    big.after.catalogHeader.nodeSize = 65535;
    big.after.extentsHeader.freeNodes = 7;
    const std::string text = formatDisplayRecord(big);
    // totalBlocks 3000000000 prints as a signed 32-bit value, 3000000000 - 4294967296 =
    // -1294967296, while node size 65535 prints unchanged. Each half holds 17 fields, so the after
    // node size is field 23 and the extents freeNodes is the last, field 33.
    EXPECT_EQ(text, "0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|-1294967296|0|0|65535|0|0|0|0|0|0|0|0|0|7");
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 33);
}

TEST(ProgressExchange, ConfigureKeepsToOnePrivateFolder)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    ProgressExchange ex;
    const uid_t me = ::getuid();
    // Refused in turn: Out outside In's folder, In and Out as the same path, a name of "..", a
    // folder writable by all, and a folder reached through a symlink.
    EXPECT_NE(ex.configure(dir.file("in"), "/tmp/out", dir.file("d"), me), "");
    EXPECT_NE(ex.configure(dir.file("in"), dir.file("in"), dir.file("d"), me), "");
    EXPECT_NE(ex.configure(dir.file(".."), dir.file("o"), dir.file("d"), me), "");
    fs::create_directory(dir.file("open"));
    ::chmod(dir.file("open").c_str(), 0777);
    EXPECT_NE(ex.configure(dir.file("open/i"), dir.file("open/o"), dir.file("open/d"), me), "");
    fs::create_directory_symlink(dir.path(), dir.file("link"));
    EXPECT_NE(ex.configure(dir.file("link/i"), dir.file("link/o"), dir.file("link/d"), me), "");
    // Stale files of an earlier run are removed at the start.
    put(dir.file("i"), "H");
    put(dir.file("o"), "1|2|3|4|0|0");
    EXPECT_EQ(ex.configure(dir.file("i"), dir.file("o"), dir.file("d"), me), "");
    EXPECT_FALSE(fs::exists(dir.file("i")));
    EXPECT_FALSE(fs::exists(dir.file("o")));
}

TEST(ProgressExchange, DefaultFolderIsTheUsersExchangeDir)
{
    TempDir root;
    // exchangeDir follows the root set here; every check is an EXPECT, so the reset at the end
    // always runs.
    zk::SystemPaths::setRootForTesting(root.path());
    ProgressExchange ex;
    EXPECT_EQ(ex.configureInExchangeDir("VolumeRebuild_disk2_In.progress",
                                        "VolumeRebuild_disk2_Out.progress", "display"),
              "");
    EXPECT_EQ(ex.folder(), zk::SystemPaths::exchangeDir());
    // A name that climbs out of the folder is refused.
    EXPECT_NE(ex.configureInExchangeDir("../x", "o", "d"), "");
    zk::SystemPaths::setRootForTesting("");
}

TEST(ProgressExchange, AnswersAndTiming)
{
    Exchange e;
    ActionRecord rec;
    rec.keepRunning = 1;
    put(e.in, "H");
    // An answer of H keeps running with no error, and both exchange files are gone afterwards.
    e.ex->DoSendReceiveSync(rec);  // next_yield 0: exchanges at once
    EXPECT_EQ(rec.keepRunning, 1);
    EXPECT_EQ(rec.errorCode, 0);
    EXPECT_FALSE(fs::exists(e.in));
    EXPECT_FALSE(fs::exists(e.out));

    // 10 ticks later: no exchange, no file touched.
    e.clock.now += 10;
    put(e.in, "S");
    e.ex->DoSendReceiveSync(rec);
    EXPECT_TRUE(fs::exists(e.in));
    EXPECT_EQ(rec.keepRunning, 1);
    // Unless the step string number forces it.
    rec.secondaryStepStringNumber = -1;
    // An In file of S stops the run: keepRunning 0 and errorCode -1.
    e.ex->DoSendReceiveSync(rec);
    EXPECT_FALSE(fs::exists(e.in));
    EXPECT_EQ(rec.keepRunning, 0);
    EXPECT_EQ(rec.errorCode, -1);

    // keepRunning 0: no exchange with next_yield 0, one with -1.
    rec.secondaryStepStringNumber = 0;
    e.ex->next_yield = 0;
    put(e.in, "H");
    e.ex->DoSendReceiveSync(rec);
    EXPECT_TRUE(fs::exists(e.in));
    e.ex->next_yield = ProgressExchange::kForceExchange;
    e.ex->DoSendReceiveSync(rec);
    EXPECT_FALSE(fs::exists(e.in));
    EXPECT_EQ(rec.keepRunning, 1);
    EXPECT_EQ(rec.errorCode, 0);
    // A completed exchange sets the next one 45 ticks past the current clock.
    EXPECT_EQ(e.ex->next_yield, e.clock.now + 45);

    // Any other letter, or an empty In file, stops.
    for (const char* answer : {"X", ""}) {
        rec.keepRunning = 1;
        e.ex->next_yield = 0;
        put(e.in, answer);
        e.ex->DoSendReceiveSync(rec);
        EXPECT_EQ(rec.keepRunning, 0) << answer;
        EXPECT_EQ(rec.errorCode, -1) << answer;
    }

    // No answer within 300 ticks while not awaiting a decision: stop.
    rec.keepRunning = 1;
    rec.errorCode = 0;
    e.ex->next_yield = 0;
    const int64_t before = e.clock.now;
    // With no In file, the wait runs at least 300 ticks and stays under 320, then stops the run.
    e.ex->DoSendReceiveSync(rec);
    EXPECT_EQ(rec.keepRunning, 0);
    EXPECT_EQ(rec.errorCode, -1);
    EXPECT_GE(e.clock.now - before, 300);
    EXPECT_LT(e.clock.now - before, 320);
}

TEST(ProgressExchange, OutFileHoldsExactlyTheRecord)
{
    // While the tool waits for the answer, the Out file holds the record.
    struct PeekingClock : FakeClock {
        std::string path;
        std::vector<std::string> seen;
        void sleepTicks(int64_t t) override
        {
            seen.push_back(slurp(path));
            FakeClock::sleepTicks(t);
        }
    };
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    PeekingClock clock;
    clock.path = dir.file("out");
    ProgressExchange ex(&clock);
    ASSERT_EQ(ex.configure(dir.file("in"), dir.file("out"), dir.file("display"), ::getuid()), "");
    const struct {
        int32_t step, count, limit;
        uint8_t awaiting;
        int16_t error;
        const char* text;
    } table[] = {
        {11, 4, 20, 0, 0, "1|11|4|20|0|0"},
        {12, 0, 100, 1, 0, "1|12|0|100|1|0"},
        {13, 2147483647, 2147483647, 0, -9007, "1|13|2147483647|2147483647|0|-9007"},
    };
    // The last row shows counts up to INT32_MAX printed in full and a negative error code.
    for (const auto& row : table) {
        ActionRecord rec;
        rec.keepRunning = 1;
        rec.primaryStepNumber = row.step;
        rec.progressCount = row.count;
        rec.progressLimit = row.limit;
        rec.awaitingDecision = row.awaiting;
        rec.errorCode = row.error;
        clock.seen.clear();
        ex.next_yield = ProgressExchange::kForceExchange;
        ex.DoSendReceiveSync(rec);
        ASSERT_FALSE(clock.seen.empty());
        EXPECT_EQ(clock.seen.front(), row.text);
        EXPECT_FALSE(fs::exists(dir.file("out")));  // removed after the wait
    }
}

TEST(ProgressExchange, DecisionWaitIsBounded)
{
    Exchange e;
    ActionRecord rec;
    rec.keepRunning = 0;
    rec.awaitingDecision = 1;
    rec.errorCode = 0;
    // 3600 ticks, called one minute above; the setPeerAlive callback reads alive, which the test
    // flips later.
    e.ex->setDecisionLimit(60 * 60);  // one minute
    bool alive = true;
    e.ex->setPeerAlive([&] { return alive; });
    // Unanswered exchanges while awaiting change nothing...
    for (int i = 0; i < 5; ++i) {
        e.ex->next_yield = ProgressExchange::kForceExchange;
        e.ex->DoSendReceiveSync(rec);
        EXPECT_EQ(rec.awaitingDecision, 1);
        EXPECT_EQ(rec.errorCode, 0);
    }
    // ...until the limit passes: declined as if told "S".
    for (int i = 0; i < 20 && rec.awaitingDecision; ++i) {
        e.ex->next_yield = ProgressExchange::kForceExchange;
        e.ex->DoSendReceiveSync(rec);
    }
    EXPECT_EQ(rec.awaitingDecision, 0);
    EXPECT_EQ(rec.errorCode, -1);
    EXPECT_NE(e.cap.text.find("no decision within the time limit"), std::string::npos);

    // An application that is gone is noticed at the next unanswered exchange.
    ActionRecord again;
    again.awaitingDecision = 1;
    alive = false;
    e.ex->next_yield = ProgressExchange::kForceExchange;
    e.ex->DoSendReceiveSync(again);
    EXPECT_EQ(again.awaitingDecision, 0);
    EXPECT_EQ(again.errorCode, -1);
    EXPECT_NE(e.cap.text.find("the application is gone"), std::string::npos);

    // An answer ends the wait normally.
    ActionRecord approved;
    approved.awaitingDecision = 1;
    alive = true;
    put(e.in, "H");
    e.ex->next_yield = ProgressExchange::kForceExchange;
    e.ex->DoSendReceiveSync(approved);
    EXPECT_EQ(approved.awaitingDecision, 0);
    EXPECT_EQ(approved.keepRunning, 1);
}

TEST(ProgressExchange, LinksAreNeverFollowed)
{
    Exchange e;
    TempDir outside;
    const std::string victim = outside.file("victim");
    put(victim, "precious");
    // Out and display are symlinks to a file outside; writing through them would change victim.
    fs::create_symlink(victim, e.out);
    fs::create_symlink(victim, e.display);
    ActionRecord rec;
    rec.keepRunning = 1;
    e.ex->DoSendReceiveSync(rec);
    RebuildDisplayRec display{};
    e.ex->WriteDisplayRecord(display);
    EXPECT_EQ(slurp(victim), "precious");
    // The display symlink is replaced by a regular file rather than followed.
    EXPECT_FALSE(fs::is_symlink(e.display));
    // An In file that is a link counts as no answer and is left alone.
    put(victim, "H");
    fs::create_symlink(victim, e.in);
    rec.keepRunning = 1;
    rec.errorCode = 0;
    e.ex->next_yield = 0;
    e.ex->DoSendReceiveSync(rec);
    EXPECT_EQ(rec.keepRunning, 0);  // no answer: stop
    EXPECT_EQ(slurp(victim), "H");
    EXPECT_TRUE(fs::is_symlink(e.in));
}

TEST(ProgressExchange, DisplayRecordLivesUntilTheDecision)
{
    Exchange e;
    RebuildDisplayRec display{};
    display.before.volumeHeader.folderCount = 12;
    e.ex->WriteDisplayRecord(display);
    // displayFileExists tracks the file; folderCount is its first field.
    EXPECT_TRUE(e.ex->displayFileExists);
    EXPECT_EQ(slurp(e.display).substr(0, 3), "12|");
    ActionRecord rec;
    rec.awaitingDecision = 1;
    e.ex->next_yield = ProgressExchange::kForceExchange;
    e.ex->DoSendReceiveSync(rec);
    // Awaiting a decision with no answer leaves the display file in place; only the answered
    // exchange removes it.
    EXPECT_TRUE(fs::exists(e.display));
    put(e.in, "H");
    e.ex->next_yield = ProgressExchange::kForceExchange;
    e.ex->DoSendReceiveSync(rec);
    EXPECT_FALSE(fs::exists(e.display));
    EXPECT_FALSE(e.ex->displayFileExists);
}

TEST(ProgressExchange, ReaderNeverSeesHalfARecord)
{
    // The tool publishes records as fast as it can for about a second while a
    // reader looks every millisecond: each read finds no file or one whole record.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    SteadyTickClock clock;
    ProgressExchange ex(&clock);
    ASSERT_EQ(ex.configure(dir.file("in"), dir.file("out"), dir.file("display"), ::getuid()), "");
    // Interval 0 and setAnswerWait(1, 1) keep unanswered exchanges short. Only the tool thread
    // calls ex; the main thread just reads the Out file.
    ex.setInterval(0);
    ex.setAnswerWait(1, 1);
    std::atomic<bool> done{false};
    std::thread tool([&] {
        ActionRecord rec;
        rec.keepRunning = 1;
        rec.primaryStepNumber = 11;
        rec.progressLimit = 1000000000;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
        for (int32_t i = 1; std::chrono::steady_clock::now() < end; ++i) {
            rec.keepRunning = 1;
            // progressCount 1001, 2002, ... gains digits as it grows, so records change length and
            // a torn write could not match as whole.
            rec.progressCount = i * 1001;  // records of changing lengths
            ex.next_yield = ProgressExchange::kForceExchange;
            ex.DoSendReceiveSync(rec);
        }
        done = true;
    });
    // keepRunning may be 0 or 1 and errorCode 0 or -1, since unanswered exchanges stop the run.
    const std::regex whole(R"(^[01]\|11\|[0-9]+\|1000000000\|0\|-?[01]$)");
    int seen = 0, bad = 0;
    while (!done) {
        const std::string text = slurp(dir.file("out"));
        if (!text.empty()) {
            ++seen;
            if (!std::regex_match(text, whole))
                ++bad;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tool.join();
    EXPECT_EQ(bad, 0);
    // More than 10 reads must find a record, which shows the reader did watch publication.
    EXPECT_GT(seen, 10);
}

TEST(ProgressExchange, AReplyWakesTheWaitAtOnce)
{
    // A real clock and a poll of 30 s: the reply, written by rename a moment
    // after the record, must end the wait long before the poll would look
    // again (a tool would otherwise sit out the poll after every record).
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    ProgressExchange ex;
    const std::string in = dir.file("In.progress"), out = dir.file("Out.progress");
    ASSERT_EQ(ex.configure(in, out, dir.file("Out.display"), ::getuid()), "");
    ex.setAnswerWait(3600, 1800);
    ActionRecord rec;
    rec.keepRunning = 1;
    std::thread replier([&] {
        // Waits until the record is published, then writes the reply under another name and
        // renames it onto In, so the reader sees it whole.
        while (!fs::exists(out))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(dir.file(".reply"), "S");
        fs::rename(dir.file(".reply"), in);
    });
    const auto start = std::chrono::steady_clock::now();
    ex.DoSendReceiveSync(rec);
    const auto waited = std::chrono::steady_clock::now() - start;
    replier.join();
    // keepRunning 0 shows the S was read; staying under 15 s shows the reply, not the poll, ended
    // the wait.
    EXPECT_EQ(rec.keepRunning, 0);  // the reply was read
    EXPECT_LT(waited, std::chrono::seconds(15));
}
