// The Out records and the before/after display record of an approved
// rebuild are exact: the display record's halves equal what a reader of the
// headers written in Python (btree_headers.py) finds before and after the
// run, and its counts, block size and free blocks what sleuthkit's fsstat
// finds after it; the Out records follow the application's tool numbering.
#include <sstream>

#include "CorpusTest.h"

using namespace corpus;

namespace {

// The 17 header values of one half, read by the Python reader.
std::string pythonHalf(const Volume& v)
{
    const zk::ProcessResult r = testkit::runTool(
        "python3", {BTREE_HEADERS_PY, v.image, std::to_string(v.offset)}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// fsstat's figures of an HFS Plus volume.
struct FsStat {
    long files = -1, folders = -1, blockSize = -1, freeBlocks = -1, totalBlocks = -1;
};

FsStat fsstat(const Volume& v)
{
    FsStat s;
    std::vector<std::string> args;
    if (v.offset)
        args = {"-o", std::to_string(v.offset / 512)};
    args.push_back(v.image);
    const zk::ProcessResult r = testkit::runTool("fsstat", args, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    auto after = [&](const std::string& label, long& into) {
        if (line.rfind(label, 0) == 0)
            into = std::stol(line.substr(label.size()));
    };
    while (std::getline(in, line)) {
        after("Number of files: ", s.files);
        after("Number of folders: ", s.folders);
        after("Allocation Block Size: ", s.blockSize);
        after("Number of Free Blocks: ", s.freeBlocks);
        if (line.rfind("Block Range: 0 - ", 0) == 0)
            s.totalBlocks = std::stol(line.substr(17)) + 1;
    }
    return s;
}

std::string join(const std::vector<long>& values, size_t from, size_t count)
{
    std::string s;
    for (size_t i = from; i < from + count && i < values.size(); ++i)
        s += (s.empty() ? "" : "|") + std::to_string(values[i]);
    return s;
}

// The Out records of a full rebuild of the application's tool: limit 30
// throughout, steps 0 to 4 and progress never going back, the last two
// records the closing ones.
void expectModeZeroRecords(const std::vector<std::string>& records)
{
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records.front(), "1|0|1|30|0|0");
    long step = 0, progress = 0;
    for (const std::string& r : records) {
        const std::vector<long> f = fields(r);
        ASSERT_EQ(f.size(), 6u) << r;
        EXPECT_EQ(f[3], 30) << r;
        EXPECT_GE(f[1], step) << r;
        EXPECT_LE(f[1], 4) << r;
        EXPECT_GE(f[2], progress) << r;
        EXPECT_LE(f[2], 30) << r;
        step = f[1];
        progress = f[2];
    }
    const std::vector<long> penultimate = fields(records[records.size() - 2]);
    EXPECT_EQ(penultimate[0], 1);
    EXPECT_EQ(penultimate[1], 4);
    EXPECT_EQ(penultimate[5], 0);
    EXPECT_EQ(records.back(), "0|4|30|30|0|0");
    // The records that wait for the decision are those of step 3.
    int deciding = 0;
    for (const std::string& r : records)
        if (fields(r)[4] == 1) {
            ++deciding;
            EXPECT_EQ(fields(r)[1], 3) << r;
        }
    EXPECT_GE(deciding, 1);
}

struct RecordCase {
    std::string kind;
    std::string damage;
    bool functionCode = false;   // catwright-fn's rebuild instead of Catwright 0
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.kind << " " << c.damage; }

} // namespace

class RebuildRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(RebuildRecords, DisplayRecordMatchesTheHeadersBeforeAndAfter)
{
    const RecordCase& rc = GetParam();
    Case c;
    c.kind = rc.kind;
    c.damage = rc.damage;
    auto p = prepare(c);
    ASSERT_TRUE(p);
    const Volume& v = p->volume;
    const std::string before = pythonHalf(v);

    ToolOutcome t;
    {
        Device dev(v);
        ASSERT_TRUE(dev.ok()) << dev.error();
        t = rc.functionCode ? runWithExchange(CATWRIGHT_FN_EXE, {"2", dev.path()}, 'H', 'H')
                            : runWithExchange(CATWRIGHT_EXE, {dev.path(), "0"}, 'H', 'H');
    }
    EXPECT_EQ(t.process.exitCode, 0) << t.process.err;
    ASSERT_TRUE(t.sawDecision);
    const std::vector<long> display = fields(t.display);
    ASSERT_EQ(display.size(), 34u) << t.display;
    for (long value : display)
        EXPECT_GE(value, 0) << t.display;

    EXPECT_EQ(join(display, 0, 17), before) << "before half";
    const std::string afterHalf = pythonHalf(v);
    EXPECT_EQ(join(display, 17, 17), afterHalf) << "after half";

    if (v.writer == Writer::PlainHfs) {
        // No volume header on plain HFS: its five values stay zero.
        EXPECT_EQ(join(display, 0, 5), "0|0|0|0|0");
        EXPECT_EQ(join(display, 17, 5), "0|0|0|0|0");
    } else {
        const FsStat s = fsstat(v);
        EXPECT_EQ(display[17], s.folders);
        EXPECT_EQ(display[18], s.files);
        EXPECT_EQ(display[19], s.blockSize);
        EXPECT_EQ(display[20], s.totalBlocks);
        EXPECT_EQ(display[21], s.freeBlocks);
    }
    if (!rc.functionCode)
        expectModeZeroRecords(t.records);
    else
        EXPECT_EQ(t.last().back(), 0);
    const Verdict verdict = checkFilesAndFsck(v);
    EXPECT_TRUE(verdict.ok) << verdict.why;
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, RebuildRecords,
    testing::Values(RecordCase{"plus", ""}, RecordCase{"plus", "vh-file-count"},
                    RecordCase{"plus", "btree-header-free-nodes"}, RecordCase{"plus", "bitmap-bit-set"},
                    RecordCase{"hfsx", "vh-folder-count"}, RecordCase{"wrapped", "vh-free-blocks"},
                    RecordCase{"catalog12", "extents:btree-header-free-nodes"}, RecordCase{"xorriso", "vh-file-count"},
                    RecordCase{"hfs", "hfs:mdb-file-count"}, RecordCase{"plus", "vh-file-count", true},
                    RecordCase{"hfs", "", true}),
    [](const testing::TestParamInfo<RecordCase>& info) {
        Case c;
        c.kind = info.param.kind;
        c.damage = info.param.damage;
        return c.id() + (info.param.functionCode ? "_fn" : "");
    });
