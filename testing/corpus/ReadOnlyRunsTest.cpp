// Runs that must not change a byte of the volume, over the whole corpus: a
// rebuild declined at the decision or stopped at once, the header check of
// an odd mode and the structures test of function code 0, each reporting
// what it found with its codes and exit messages. Also the name probe of
// function code 9 on every fixture kind.
#include <fstream>

#include "CorpusTest.h"
#include "testkit/Damage.h"

using namespace corpus;

namespace {

// Damages that fsck.hfsplus -f -n reports on a sound volume: the
// injector's own list, and every damage of this corpus's (plain HFS and
// "corpus:") set.
bool noticedByFsck(const std::string& damage)
{
    if (damage.rfind("hfs:", 0) == 0 || damage.rfind("corpus:", 0) == 0)
        return true;
    const std::string base = damage.substr(damage.find(':') + 1);
    for (const testkit::damage::DamageInfo& d : testkit::damage::catalogue())
        if (d.name == base)
            return d.fsckComplains;
    return false;
}

// What the structures test does not find yet although fsck.hfsplus does: a
// folder's valence or folder count off, a nextCatalogID below the IDs in
// use, a zeroed alternate header or signature of a plain HFS Plus volume,
// the extents or catalog file's block count off, a journal start past the
// journal. A last leaf linked to itself (seed 3 of leaf-link) ends its chain
// for the engine's walks as a link of 0 does; fsck.hfsplus wants the 0.
bool structuresTestMisses(const Case& c)
{
    return c.damage == "folder-valence" || c.damage == "folder-count" || c.damage == "vh-next-catalog-id" ||
           (c.damage == "alternate-header-zeroed" && c.kind == "plus") || c.damage == "alternate-signature" ||
           c.damage == "vh-extents-blocks" || c.damage == "vh-catalog-blocks" || c.damage == "journal-start" ||
           (c.damage == "leaf-link" && c.seed == 3);
}

} // namespace

class ReadOnlyRuns : public testing::TestWithParam<Case> {};

TEST_P(ReadOnlyRuns, LeaveTheImageByteIdenticalAndReportWhatTheyFound)
{
    const Case& c = GetParam();
    auto p = prepare(c);
    ASSERT_TRUE(p);
    const bool healthy = c.damage.empty();
    Device dev(p->volume);
    ASSERT_TRUE(dev.ok()) << dev.error();

    // The rebuild declined at the decision.
    {
        const ToolOutcome t = runWithExchange(CATWRIGHT_EXE, {dev.path(), "0"}, 'H', 'S');
        EXPECT_EQ(hashOf(p->volume.image), p->before) << "declined rebuild";
        ASSERT_FALSE(t.records.empty());
        // Declined: exit 0 and -1 at the end; a rebuild that failed before
        // the decision: exit 1 and its code.
        if (t.sawDecision) {
            EXPECT_EQ(t.process.exitCode, 0) << t.process.err;
            EXPECT_EQ(t.last().back(), -1) << t.records.back();
        } else {
            EXPECT_EQ(t.process.exitCode, 1) << t.process.err;
            EXPECT_LT(t.last().back(), -1) << t.records.back();
        }
        if (healthy) {
            EXPECT_TRUE(t.sawDecision);
        }
    }
    // Stopped at the first record: the volume open still runs, and one that
    // fails (step 1) ends the run with its own code.
    {
        const ToolOutcome t = runWithExchange(CATWRIGHT_EXE, {dev.path(), "0"}, 'S', 'S');
        EXPECT_EQ(hashOf(p->volume.image), p->before) << "stopped rebuild";
        EXPECT_FALSE(t.sawDecision);
        ASSERT_FALSE(t.records.empty());
        const std::vector<long> last = t.last();
        ASSERT_EQ(last.size(), 6u);
        const bool openRefused = c.modeZero == Expect::Refused && last[1] == 1 &&
                                 std::find(c.refusedCodes.begin(), c.refusedCodes.end(), last[5]) !=
                                     c.refusedCodes.end();
        EXPECT_EQ(t.process.exitCode, openRefused ? 1 : 2) << t.process.err;
        if (!openRefused) {
            EXPECT_EQ(last[5], -1) << t.records.back();
        }
    }
    // The header check: its code in the last record, exit 0 only for 0.
    for (const char* mode : {"1"}) {
        const ToolOutcome t = runWithExchange(CATWRIGHT_EXE, {dev.path(), mode}, 'H', 'H');
        EXPECT_EQ(hashOf(p->volume.image), p->before) << "header check";
        ASSERT_FALSE(t.records.empty());
        const std::vector<long> last = t.last();
        ASSERT_EQ(last.size(), 6u);
        EXPECT_EQ(t.records.back(), "0|1|30|30|0|" + std::to_string(last[5]));
        EXPECT_EQ(t.process.exitCode, last[5] == 0 ? 0 : 1) << t.records.back();
        EXPECT_FALSE(t.sawDecision);
        EXPECT_EQ(t.process.out, "");
        if (healthy) {
            EXPECT_EQ(last[5], 0);
        }
    }
    // The structures test: the code of the last record, the same in the
    // exit message.
    {
        const ToolOutcome t = runWithExchange(CATWRIGHT_FN_EXE, {"0", dev.path()}, 'H', 'H');
        EXPECT_EQ(hashOf(p->volume.image), p->before) << "structures test";
        ASSERT_FALSE(t.records.empty());
        const long code = t.last().back();
        if (code == 0) {
            EXPECT_EQ(t.process.exitCode, 0);
            EXPECT_EQ(t.process.err, "");
        } else {
            EXPECT_EQ(t.process.exitCode, 1);
            EXPECT_NE(t.process.err.find(" ===> Corvane Pro 6 Volume Structures Test [" + dev.path() +
                                         "] error: " + std::to_string(code) + "\n"),
                      std::string::npos)
                << t.process.err;
        }
        if (healthy) {
            EXPECT_EQ(code, 0) << t.process.err;
        } else if (noticedByFsck(c.damage) && !structuresTestMisses(c)) {
            EXPECT_NE(code, 0) << c.damage << " passes the structures test";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReadOnlyRuns, testing::ValuesIn(cases()), caseName);

class NameProbe : public testing::TestWithParam<std::string> {};

TEST_P(NameProbe, CodeNineWritesTheVolumeName)
{
    testkit::TempDir dir("zk-corpus");
    const Volume v = build(GetParam(), dir);
    const std::string before = hashOf(v.image);
    const std::string expected = v.writer == Writer::Xorriso    ? "XORRISO"
                                 : v.writer == Writer::PlainHfs ? "Plain Corpus"
                                                                : "Corpus";
    Device dev(v);
    ASSERT_TRUE(dev.ok()) << dev.error();
    const zk::ProcessResult r =
        testkit::runTool(CATWRIGHT_FN_EXE, {"9", dev.path(), dir.file("name")}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::ifstream f(dir.file("name"), std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, expected);
    dev.detach();
    EXPECT_EQ(hashOf(v.image), before);
}

INSTANTIATE_TEST_SUITE_P(Corpus, NameProbe, testing::ValuesIn(kinds()));
