// The pre-rebuild structures check, reached through its entry point: a
// healthy volume passes, claimed blocks that are free or beyond the bitmap,
// cross-linked forks and broken leaf chains fail, a wrong free count is only
// reported, and the image is never opened for writing nor changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Responder.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"
#include "zk/engine/node_records.h"
#include "zk/engine/structures_precheck.h"

using namespace zk::engine;

namespace {

struct PreCheckRun {
    int result = 0;
    int writableOpens = 0;
    std::string diag;
    FragmentTables tables;
};

PreCheckRun precheck(const std::string& image)
{
    testkit::TempDir dir;
    PreCheckRun out;
    EngineState st;
    st.diag = [&](std::string_view line) { out.diag.append(line); };
    countWritableOpens(st, out.writableOpens);
    EXPECT_EQ(configureTestExchange(st, dir.path()), "");
    st.actionRecord.keepRunning = 1;
    st.actionRecord.devicePath = image;
    Responder responder(dir.path());
    out.result = preCheckStructures(st, &out.tables);
    return out;
}

// Two files at known blocks; "/b" has more than eight extents.
hfsfix::BuildInfo volume(const std::string& path)
{
    hfsfix::Manifest m;
    m.addFile("/a", hfsfix::pattern(1, 2 * 4096)).fragmented({{100, 2}});
    m.addFile("/c", hfsfix::pattern(2, 5 * 4096)).fragmented({{300, 5}});
    m.addFile("/b", hfsfix::pattern(3, 80000)).fragments(12);
    return hfsfix::build(m, path);
}

// Replaces the only occurrence of an extent descriptor {start, count}.
void moveExtent(const std::string& image, uint32_t start, uint32_t count, uint32_t newStart,
                uint32_t newCount)
{
    testkit::Bytes b = testkit::readFile(image);
    const uint8_t from[8] = {uint8_t(start >> 24), uint8_t(start >> 16), uint8_t(start >> 8), uint8_t(start),
                             uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
    const auto at = std::search(b.begin(), b.end(), from, from + 8);
    ASSERT_NE(at, b.end());
    ASSERT_EQ(std::search(at + 1, b.end(), from, from + 8), b.end());
    const uint8_t to[8] = {uint8_t(newStart >> 24), uint8_t(newStart >> 16), uint8_t(newStart >> 8),
                           uint8_t(newStart), uint8_t(newCount >> 24), uint8_t(newCount >> 16),
                           uint8_t(newCount >> 8), uint8_t(newCount)};
    std::copy(to, to + 8, at);
    testkit::writeFile(image, b);
}

} // namespace

TEST(PreCheck, HealthyVolumePassesWithEveryKindOfFragment)
{
    testkit::TempDir dir;
    const std::string img = dir.file("v.img");
    volume(img);
    const std::string before = testkit::sha256File(img).value();
    const PreCheckRun r = precheck(img);
    EXPECT_EQ(r.result, 0) << r.diag;
    EXPECT_EQ(r.diag, "");
    EXPECT_EQ(r.writableOpens, 0);
    int kinds[6] = {};
    for (const FragmentRecord& f : r.tables.fragmentRecords) {
        uint16_t kind;
        std::memcpy(&kind, f.bytes, 2);
        ASSERT_LT(kind, 6);
        ++kinds[kind];
    }
    EXPECT_GE(kinds[kFragmentSpecialFile], 3);
    EXPECT_GE(kinds[kFragmentCatalogFork], 10);
    EXPECT_GE(kinds[kFragmentOverflowRecord], 4);   // /b's extents past the eighth
    EXPECT_EQ(testkit::sha256File(img).value(), before);
}

TEST(PreCheck, FailuresAndReports)
{
    testkit::TempDir dir;
    const std::string pristine = dir.file("p.img");
    const hfsfix::BuildInfo info = volume(pristine);
    const testkit::Bytes original = testkit::readFile(pristine);
    const std::string img = dir.file("v.img");

    // Cross-linked: /a's extent moved into /c's blocks.
    testkit::writeFile(img, original);
    moveExtent(img, 100, 2, 301, 2);
    EXPECT_EQ(precheck(img).result, kClaimedExtentsOverlap);

    // An extent reaching past the end of the bitmap fails.
    testkit::writeFile(img, original);
    moveExtent(img, 100, 2, info.totalBlocks - 1, 2);
    EXPECT_EQ(precheck(img).result, kClaimedBlockFree);

    // A used block marked free in the bitmap.
    testkit::writeFile(img, original);
    ASSERT_TRUE(testkit::damage::apply(img, "bitmap-bit-clear", 3).applied);
    EXPECT_EQ(precheck(img).result, kClaimedBlockFree);

    // A broken leaf chain.
    testkit::writeFile(img, original);
    ASSERT_TRUE(testkit::damage::apply(img, "catalog:leaf-link", 3).applied);
    const int chain = precheck(img).result;
    EXPECT_TRUE(chain == kNotALeaf || chain == kChainLoop || chain == kCatalogLeafRecordsAbove)
        << chain;

    // A leaf record count in the header that the chain does not hold.
    testkit::writeFile(img, original);
    ASSERT_TRUE(testkit::damage::apply(img, "catalog:btree-header-leaf-records", 3).applied);
    const int count = precheck(img).result;
    EXPECT_TRUE(count == kNotALeaf || count == kCatalogLeafRecordsAbove) << count;

    // A free count off by one: reported, not failed.
    testkit::writeFile(img, original);
    testkit::Bytes b = original;
    uint32_t freeBlocks = uint32_t(b[1024 + 48]) << 24 | uint32_t(b[1024 + 49]) << 16 |
                          uint32_t(b[1024 + 50]) << 8 | b[1024 + 51];
    freeBlocks -= 1;
    for (int i = 0; i < 4; ++i)
        b[1024 + 48 + size_t(i)] = uint8_t(freeBlocks >> (24 - 8 * i));
    testkit::writeFile(img, b);
    const PreCheckRun off = precheck(img);
    EXPECT_EQ(off.result, 0);
    EXPECT_NE(off.diag.find("(blockCount totals != volume header values) "), std::string::npos)
        << off.diag;
}

TEST(PreCheck, PlainHFSPassesAfterTheOpen)
{
    testkit::TempDir dir;
    ASSERT_EQ(testkit::hformatVolume(dir.file("hfs.img"), 4 << 20, "Old", {}), std::nullopt);
    const PreCheckRun r = precheck(dir.file("hfs.img"));
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.tables.fragmentRecords.empty());
}
