// The volume structures test in process: its step records, a failing step
// that ends the test, plain HFS, and images left byte-identical.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Responder.h"
#include "catwright/structures_test.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"

using namespace zk::engine;

namespace {

struct TestRun {
    int result = 0;
    std::vector<std::string> records;
    int writableOpens = 0;
};

TestRun structuresTest(const std::string& image)
{
    testkit::TempDir dir;
    TestRun out;
    EngineState st;
    st.diag = [](std::string_view) {};
    countWritableOpens(st, out.writableOpens);
    EXPECT_EQ(configureTestExchange(st, dir.path()), "");
    Responder responder(dir.path());
    out.result = catwright::DoVolumeStructuresTest(st, image);
    responder.stop();
    out.records = responder.records();
    return out;
}

// The step of each step-result record (phase -1 is not in the Out record:
// the records with progress equal to the limit after the step's start).
std::vector<int> stepsStarted(const std::vector<std::string>& records)
{
    std::vector<int> steps;
    for (const std::string& r : records) {
        const size_t a = r.find('|'), b = r.find('|', a + 1), c = r.find('|', b + 1);
        if (r.compare(b + 1, c - b - 1, "0") == 0) {
            const int step = std::stoi(r.substr(a + 1, b - a - 1));
            if (step >= 1 && (steps.empty() || steps.back() != step))
                steps.push_back(step);
        }
    }
    return steps;
}

} // namespace

TEST(StructuresTest, HealthyVolumesPassEveryStep)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    m.addFolder("/d");
    m.addFile("/d/f", std::string("x"));
    m.addFile("/big", hfsfix::pattern(2, 70000)).fragments(12);
    hfsfix::build(m, dir.file("plus.img"));
    m.wrapped = true;
    hfsfix::build(m, dir.file("wrapped.img"));
    ASSERT_EQ(testkit::hformatVolume(dir.file("hfs.img"), 4 << 20, "Old", {{"/a/b", {'b'}}}), std::nullopt);
    for (const char* name : {"plus.img", "wrapped.img", "hfs.img"}) {
        const std::string img = dir.file(name);
        const std::string before = testkit::sha256File(img).value();
        const TestRun r = structuresTest(img);
        EXPECT_EQ(r.result, 0) << name;
        EXPECT_EQ(r.writableOpens, 0);
        EXPECT_EQ(stepsStarted(r.records), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << name;
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records.back(), "0|8|1|1|0|0") << name;
        EXPECT_EQ(testkit::sha256File(img).value(), before) << name;
    }
}

TEST(StructuresTest, AFailingStepEndsTheTest)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    m.addFile("/f", hfsfix::pattern(1, 20000));
    const std::string img = dir.file("v.img");
    hfsfix::build(m, img);
    const testkit::Bytes original = testkit::readFile(img);
    ASSERT_TRUE(testkit::damage::apply(img, "bitmap-bit-clear", 3).applied);
    TestRun r = structuresTest(img);
    EXPECT_EQ(r.result, -90);
    EXPECT_EQ(stepsStarted(r.records), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(r.records.back(), "0|4|1|1|0|-90");

    // Damages of the injector: whatever they give, the image is unchanged.
    for (const char* damage : {"catalog:leaf-link", "extents:btree-header-leaf-records",
                               "catalog:record-offset", "vh-signature", "primary-header-zeroed",
                               "catalog:index-node-bytes", "folder-valence"}) {
        testkit::writeFile(img, original);
        if (!testkit::damage::apply(img, damage, 5).applied)
            continue;
        const std::string before = testkit::sha256File(img).value();
        r = structuresTest(img);
        EXPECT_EQ(testkit::sha256File(img).value(), before) << damage;
        EXPECT_EQ(r.writableOpens, 0) << damage;
        EXPECT_EQ(r.records.back().rfind("0|", 0), 0u) << damage;
    }
}

// A volume whose primary header is gone is never passed unchecked: the test
// opens it as a check does (no alternate), fails with the open's code and
// leaves the image as it was.
TEST(StructuresTest, NoPrimaryHeaderFailsUnchecked)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    m.addFile("/f", hfsfix::pattern(1, 20000));
    const std::string img = dir.file("v.img");
    hfsfix::build(m, img);
    ASSERT_TRUE(testkit::damage::apply(img, "primary-header-zeroed", 1).applied);
    const std::string before = testkit::sha256File(img).value();
    const TestRun r = structuresTest(img);
    EXPECT_LT(r.result, 0);
    EXPECT_TRUE(stepsStarted(r.records).empty());
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back(), "0|0|1|1|0|" + std::to_string(r.result));
    EXPECT_EQ(r.writableOpens, 0);
    EXPECT_EQ(testkit::sha256File(img).value(), before);
}
