// Shared steps of the corpus tests: a damaged volume ready for a run, and
// the verdicts of a rebuild.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "Corpus.h"
#include "ToolRun.h"

namespace corpus {

// A fresh volume of the case's kind with its damage applied.
struct Prepared {
    testkit::TempDir dir{"zk-corpus"};
    Volume volume;
    std::string before;   // sha256 after the damage
};

inline std::unique_ptr<Prepared> prepare(const Case& c)
{
    auto p = std::make_unique<Prepared>();
    p->volume = build(c.kind, p->dir);
    std::string why;
    if (!applyDamage(p->volume, c, &why)) {
        ADD_FAILURE() << c.id() << ": damage not applied: " << why;
        return nullptr;
    }
    p->before = hashOf(p->volume.image);
    return p;
}

// The volume's own structures test (catwright-fn 0) finds nothing.
inline void expectStructuresTestClean(const Volume& v)
{
    Device dev(v);
    ASSERT_TRUE(dev.ok()) << dev.error();
    const ToolOutcome t = runWithExchange(CATWRIGHT_FN_EXE, {"0", dev.path()}, 'H', 'H');
    EXPECT_EQ(t.process.exitCode, 0) << t.process.err;
    EXPECT_EQ(t.process.err, "");
    ASSERT_FALSE(t.records.empty());
    EXPECT_EQ(t.last().back(), 0) << t.records.back();
}

// Runs a rebuild answering "H" throughout and checks the outcome the case
// expects of it.
inline void expectRebuildVerdict(const Case& c, Prepared& p, const std::string& exe,
                                 const std::vector<std::string>& front, Expect expect)
{
    ToolOutcome t;
    {
        Device dev(p.volume);
        ASSERT_TRUE(dev.ok()) << dev.error();
        std::vector<std::string> args = front;
        args.insert(args.begin() + (exe == CATWRIGHT_EXE ? 0 : 1), dev.path());
        t = runWithExchange(exe, args, 'H', 'H');
    }
    ASSERT_FALSE(t.records.empty()) << t.process.err;
    const long code = t.last().back();
    const bool refused = std::find(c.refusedCodes.begin(), c.refusedCodes.end(), code) != c.refusedCodes.end();
    if (expect == Expect::Refused || (expect == Expect::RepairedOrRefused && !t.sawDecision && refused)) {
        EXPECT_EQ(t.process.exitCode, 1) << t.process.err;
        EXPECT_TRUE(refused) << "error code " << code << " (last record " << t.records.back() << ")";
        EXPECT_FALSE(t.sawDecision);
        EXPECT_EQ(hashOf(p.volume.image), p.before) << "a refused rebuild wrote to the volume";
        return;
    }
    EXPECT_EQ(t.process.exitCode, 0) << t.process.err;
    EXPECT_EQ(code, 0) << t.records.back() << "\n" << t.process.err;
    EXPECT_TRUE(t.sawDecision);
    const Verdict v = checkFilesAndFsck(p.volume, c.mayLose);
    EXPECT_TRUE(v.ok) << v.why << t.process.err;
    expectStructuresTestClean(p.volume);
}

inline std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.id(); }

} // namespace corpus
