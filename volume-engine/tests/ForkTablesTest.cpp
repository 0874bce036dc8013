// Header resets and extent lists of the catalog and extents files in
// rebuild mode: valid node sizes and key compare types are kept, the node
// size is found on the disk when the header lost it, and an extents tree that
// cannot be read fails the load instead of shortening the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/node_records.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// Byte offsets of the header record's fields in a header node.
constexpr uint64_t kFirstLeaf = 24, kNodeSize = 32, kTotalNodes = 36;

std::string mkfs(const TempDir& dir, const std::string& name, const std::vector<std::string>& options)
{
    const std::string path = dir.file(name);
    { std::ofstream create(path); }
    fs::resize_file(path, 32u << 20);
    std::vector<std::string> argv = {"mkfs.hfsplus"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-v", "Reset", path});
    std::string out;
    EXPECT_TRUE(run(argv, &out)) << out;
    return path;
}

// Byte offset of a fork's first block (catalog: 272, extents: 192 in the header).
uint64_t forkStart(const std::string& image, uint64_t forkAt)
{
    return uint64_t(readBE32(image, 1024 + forkAt + 16)) * readBE32(image, 1024 + 40);
}

struct Opened {
    EngineState st;
    int code = 0;
    Opened(const std::string& path, bool rebuild)
    {
        st.diag = [](std::string_view) {};
        st.actionRecord.devicePath = path;
        st.rebuildModeActive = rebuild;
        code = initializeBuffer(st, false, false);
    }
    ~Opened() { disposeBuffer(st); }
};

} // namespace

TEST(ForkTables, HeaderResetKeepsAValidNodeSizeAndCompareType)
{
    TempDir dir;
    const std::string image = mkfs(dir, "c8k.img", {"-s", "-n", "c=8192,e=4096"});
    const uint64_t catalog = forkStart(image, 272);
    ASSERT_EQ(readBE32(image, catalog + kNodeSize) >> 16, 8192u);
    const uint32_t totalNodes = readBE32(image, catalog + kTotalNodes);
    patchBE32(image, catalog + kTotalNodes, totalNodes + 3);   // the header must be reset
    const std::string before = sha256File(image);
    {
        Opened o(image, true);
        ASSERT_EQ(o.code, 0);
        EXPECT_EQ(o.st.catalog.nodeSize, 8192);
        EXPECT_EQ(o.st.catalog.header.nodeSize, 8192);
        EXPECT_EQ(o.st.catalog.header.totalNodes, totalNodes);
        EXPECT_EQ(o.st.catalog.header.keyCompareType, 0xBC);   // HFSX stays binary
        EXPECT_EQ(o.st.catalog.header.attributes, 6u);          // big and variable index keys
        // The reset header has no first leaf; nodes still read at their size.
        std::vector<uint8_t> node;
        EXPECT_EQ(readLrgCatalogNodeRec(o.st, 0, false, node), 0);
        EXPECT_EQ(node.size(), 8192u);
    }
    EXPECT_EQ(sha256File(image), before);
}

TEST(ForkTables, NodeSizeLostFromTheHeaderIsFoundOnTheDisk)
{
    TempDir dir;
    const std::string image = mkfs(dir, "lost.img", {"-n", "c=8192,e=4096"});
    const uint64_t extents = forkStart(image, 192);
    patchBE16(image, extents + kNodeSize, 0);
    EXPECT_EQ(Opened(image, false).code, kExtentsHeaderBad);
    Opened o(image, true);
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(o.st.extents.nodeSize, 4096);
    EXPECT_EQ(o.st.extents.header.attributes, 2u);
    EXPECT_EQ(o.st.catalog.nodeSize, 8192);
}

TEST(ForkTables, UnreadableExtentsTreeFailsTheCatalogLoad)
{
    TempDir dir;
    hfsfix::Manifest m;
    m.sizeBytes = 32u << 20;
    m.catalogPlacement.fragments = 12;   // the catalog needs overflow records
    m.catalogMinNodes = 64;
    m.addFile("/f", std::string("x"));
    const std::string image = dir.file("frag.img");
    hfsfix::build(m, image);
    {
        Opened o(image, false);
        ASSERT_EQ(o.code, 0);
        ASSERT_NE(o.st.catalog.working[1].large[0].blockCount, 0u);
    }
    const uint64_t extents = forkStart(image, 192);
    const uint32_t total = readBE32(image, extents + kTotalNodes);
    patchBE32(image, extents + kFirstLeaf, total + 7);   // a first leaf beyond the tree
    for (bool rebuild : {false, true}) {
        Opened o(image, rebuild);
        EXPECT_NE(o.code, 0) << (rebuild ? "rebuild" : "test");
    }
}
