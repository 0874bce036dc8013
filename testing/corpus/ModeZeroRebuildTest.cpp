// Catwright IMAGE 0 (the application's rebuild: leaf chains, no salvage)
// answered "H" over the whole corpus: a usable leaf chain ends repaired, a
// broken catalog leaf chain ends with the walk's code and the image
// byte-identical.
#include "CorpusTest.h"

using namespace corpus;

class ModeZeroRebuild : public testing::TestWithParam<Case> {};

TEST_P(ModeZeroRebuild, RepairsOrRefusesUntouched)
{
    const Case& c = GetParam();
    auto p = prepare(c);
    ASSERT_TRUE(p);
    expectRebuildVerdict(c, *p, CATWRIGHT_EXE, {"0"}, c.modeZero);
}

INSTANTIATE_TEST_SUITE_P(Corpus, ModeZeroRebuild, testing::ValuesIn(casesRunBy(&Case::modeZero)), caseName);
