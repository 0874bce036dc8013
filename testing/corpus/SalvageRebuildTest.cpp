// catwright-fn's rebuild (any code but 0 and 9: salvage on) over the corpus
// cases it takes part in: the broken catalog leaf chains that the
// application's rebuild refuses end here with a volume that fsck.hfsplus and
// the structures test find clean and with every file reading back unchanged.
#include "CorpusTest.h"

using namespace corpus;

class SalvageRebuild : public testing::TestWithParam<Case> {};

TEST_P(SalvageRebuild, RepairsAndKeepsEveryFile)
{
    const Case& c = GetParam();
    auto p = prepare(c);
    ASSERT_TRUE(p);
    expectRebuildVerdict(c, *p, CATWRIGHT_FN_EXE, {"2"}, c.salvage);
}

INSTANTIATE_TEST_SUITE_P(Corpus, SalvageRebuild, testing::ValuesIn(casesRunBy(&Case::salvage)), caseName);
