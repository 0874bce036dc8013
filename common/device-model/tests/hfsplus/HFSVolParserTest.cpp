// The HFS Plus object model and volume parser against sleuthkit on hfsfix
// volumes: catalog records against fls -r -p, fork runs against istat -r,
// the owner of every block against the runs of every file; and damaged
// trees that must give errors, never a hang or a crash.
#include "zk/ZKBTree.h"
#include "zk/ZKHFSCatalogTree.h"
#include "zk/ZKHFSExtentsTree.h"
#include "zk/ZKHFSVolParser.h"
#include "zk/ZKImageRawDevice.h"

#include "hfsfix/Build.h"
#include "hfsfix/HfsUnicode.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

using namespace zk;
using namespace std::chrono_literals;

namespace {

using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Fixture {
    std::string name;
    hfsfix::Manifest manifest;
};

std::vector<Fixture> fixtures()
{
    std::vector<Fixture> out;
    {
        hfsfix::Manifest m;
        m.volumeName = "Parse Me";
        m.catalogPlacement.fragments = 12; // the catalog needs overflow extents
        m.catalogMinNodes = 40;
        m.addFolder("/a/b");
        m.addFile("/a/b/deep.txt", std::string("deep"));
        m.addFile("/big.bin", hfsfix::pattern(1, 200000)).fragments(20);
        m.addFile("/r.bin", hfsfix::pattern(2, 5000)).resourceFork(hfsfix::pattern(3, 60000)).resourceFragments(12);
        m.addFile("/Café.txt", std::string("accent"));
        m.addFile("/empty", std::string());
        out.push_back({"plain", m});
    }
    {
        hfsfix::Manifest m;
        m.volumeName = "Wrapped";
        m.wrapped = true;
        m.blockSize = 1024;
        m.partitionMap = hfsfix::PartitionMap::GPT;
        m.addFolder("/docs");
        m.addFile("/docs/frag.bin", hfsfix::pattern(4, 40000)).fragments(11);
        m.addFile("/docs/small", std::string("x"));
        out.push_back({"wrapped-gpt", m});
    }
    {
        hfsfix::Manifest m;
        m.volumeName = "Case";
        m.hfsx = true;
        m.partitionMap = hfsfix::PartitionMap::APM;
        m.addFile("/A", std::string("upper"));
        m.addFile("/a", hfsfix::pattern(5, 70000)).fragments(9);
        out.push_back({"hfsx-apm", m});
    }
    return out;
}

// istat -r: the runs of each fork (0 data, 0xFF resource). With `required`
// a failing istat fails the test; otherwise it gives no runs.
std::map<std::uint8_t, Runs> istatRuns(const std::string& image, std::uint32_t inode, std::uint64_t sectorOffset,
                                       bool required = true, bool* ran = nullptr)
{
    // The -o offset is counted in 512-byte sectors, and a stuck istat is cut off after 30 s.
    auto r = testkit::runTool("/usr/bin/istat", {"-r", "-o", std::to_string(sectorOffset), image, std::to_string(inode)}, 30s);
    if (required) {
        EXPECT_TRUE(r.succeeded()) << r.err;
    }
    if (ran)
        *ran = r.succeeded();
    std::map<std::uint8_t, Runs> runs;
    std::istringstream in(r.out);
    std::string line;
    // Empty until a Type line names a fork; runs listed under other attribute types are ignored.
    std::optional<std::uint8_t> fork;
    static const std::regex run(R"(Starting address: (\d+), length: (\d+))");
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test.
        if (line.rfind("Type: DATA", 0) == 0 || line.rfind("Type: DFLT", 0) == 0) // DFLT: the special files
            fork = 0;
        else if (line.rfind("Type: RSRC", 0) == 0)
            fork = 0xFF;
        else if (line.rfind("Type:", 0) == 0)
            fork.reset();
        std::smatch m;
        // e.g. "Starting address: 1200, length: 8" appends {1200, 8} to the current fork's runs.
        if (fork && std::regex_search(line, m, run))
            runs[*fork].push_back({static_cast<std::uint32_t>(std::stoul(m[1])), static_cast<std::uint32_t>(std::stoul(m[2]))});
    }
    return runs;
}

// Runs of one fork in disk order: the record's inline extents first, up to the first one with zero
// blocks, then the overflow extents the extents tree holds for (id, fork). A fork in 20 fragments
// gives 8 inline runs and then 12 overflow runs.
Runs ourRuns(const ZKExtentDescriptor inlineExtents[8], const ZKHFSExtentsTree& tree, std::uint32_t id, std::uint8_t fork)
{
    Runs runs;
    for (int i = 0; i < 8 && inlineExtents[i].blockCount != 0; ++i)
        runs.push_back({inlineExtents[i].startBlock, inlineExtents[i].blockCount});
    for (const auto& e : tree.extentsForCNID(id, fork))
        runs.push_back({e.startBlock(), e.blockCount()});
    return runs;
}

// The image as an opened device, as the parser's callers hand it over.
std::shared_ptr<ZKImageRawDevice> openedImage(const std::string& path)
{
    auto device = std::make_shared<ZKImageRawDevice>(path);
    EXPECT_TRUE(device->openWithFlags(0));
    return device;
}

// Keeps the image path and build info beside the parser made from them.
struct Built {
    std::string image;
    hfsfix::BuildInfo info;
    std::unique_ptr<ZKHFSVolParser> parser;
};

Built buildAndParse(const testkit::TempDir& dir, const Fixture& f)
{
    Built b;
    b.image = dir.file(f.name + ".img");
    b.info = hfsfix::build(f.manifest, b.image);
    // sectorOffset is where the partition (or wrapper) starts in the image, the same value later
    // handed to istat -o.
    b.parser = ZKHFSVolParser::createVolParserWithDevice(openedImage(b.image), b.info.sectorOffset());
    return b;
}

} // namespace

// The parameter is an index into fixtures().
class HFSVolParserFixtures : public ::testing::TestWithParam<int> {};

namespace {

// The parser of an image against sleuthkit: catalog records, fork runs, the
// owner of every block, blocks outside the volume. partitionSector is where
// the volume (or its wrapper) starts in the image.
void checkAgainstSleuthkit(const std::string& image, std::uint64_t partitionSector, const std::string& volumeName,
                           std::size_t* ownedBlocks = nullptr)
{
    // A fresh parser is made from the image path, so it is checked apart from the one
    // buildAndParse made.
    auto made = ZKHFSVolParser::createVolParserWithDevice(openedImage(image), partitionSector);
    ASSERT_TRUE(made) << image;
    auto& parser = *made;
    EXPECT_EQ(parser.volumeName(), volumeName);
    // volOffset is in bytes; this is the volume start in 512-byte sectors, the unit of the device
    // block numbers passed to the parser below.
    std::uint64_t sectors = static_cast<std::uint64_t>(parser.volOffset()) / 512;
    auto fls = testkit::fls(image, partitionSector);
    ASSERT_TRUE(fls);
    // User paths mapped to inodes, with paths such as "/a/b/deep.txt".
    auto entries = testkit::userEntries(*fls);

    // Catalog records: (parent ID, name, CNID) of every file and folder.
    std::set<std::tuple<std::uint32_t, std::string, std::uint32_t>> expected, ours;
    for (const auto& [path, inode] : entries) {
        // For "/a/b/deep.txt" the slash is at 4, giving parent "/a/b" and name "deep.txt". For
        // "/big.bin" the parent is empty, so its parent ID is 2, the root folder.
        auto slash = path.rfind('/');
        std::string parent = path.substr(0, slash);
        // at() throws if fls listed an item but not its folder.
        std::uint32_t parentID = parent.empty() ? 2 : entries.at(parent);
        expected.insert({parentID, path.substr(slash + 1), inode});
    }
    auto& catalog = *parser.catalogTree();
    // The leaf walk keeps its position in the tree, so it must be reset first; nextLeafNode gives
    // null after the last leaf.
    catalog.resetLeafIterator();
    std::set<std::uint32_t> threads;
    std::vector<std::shared_ptr<ZKHFSPlusFileRecord>> files;
    while (auto node = catalog.nextLeafNode()) {
        auto leaf = std::dynamic_pointer_cast<ZKHFSCatalogLeafNode>(node);
        ASSERT_TRUE(leaf);
        EXPECT_EQ(leaf->records().size(), leaf->numRecords());
        for (const auto& r : leaf->recordsOfCompoundType(kZKRecordKindFile | kZKRecordKindFolder)) {
            // The root folder (2) is skipped because fls lists only what lies inside it.
            if (r->getFileID() != 2)
                ours.insert({r->getParentID(), r->getNodeName().value_or("?"), r->getFileID()});
        }
        for (const auto& r : leaf->recordsOfCompoundType(kZKRecordKindFileThread | kZKRecordKindFolderThread))
            threads.insert(r->getFileID());
        for (const auto& file : leaf->fileRecords())
            files.push_back(file);
    }
    EXPECT_EQ(ours, expected);
    // One thread per file and folder, plus the root's. Because threads is a set, two threads with
    // one ID would count once.
    EXPECT_EQ(threads.size(), expected.size() + 1); // and the root's

    // Paths, and the record of each ID.
    for (const auto& [path, inode] : entries) {
        // e.g. "Parse Me" + "/a/b/deep.txt".
        EXPECT_EQ(catalog.fullPathForCNID(inode), volumeName + path);
        auto record = catalog.recordForCNID(inode);
        ASSERT_TRUE(record) << path;
        EXPECT_EQ(record->getFileID(), inode);
    }
    EXPECT_EQ(catalog.fullPathForCNID(2), volumeName);
    // A CNID used by no record gives no path.
    EXPECT_FALSE(catalog.fullPathForCNID(999999));

    // Fork runs: the record's eight extents and the overflow extents, as istat lists them.
    auto& extents = *parser.extentsTree();
    std::map<std::uint32_t, std::uint32_t> owner; // volume block -> inode
    for (const auto& file : files) {
        // istat is required here: each file record must be one istat can list.
        auto runs = istatRuns(image, file->getFileID(), partitionSector);
        // Both forks of each file; a fork istat does not list stays an empty run list, which
        // ourRuns must match.
        for (std::uint8_t fork : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
            ZKExtentDescriptor record[8];
            file->extents(fork, record);
            EXPECT_EQ(ourRuns(record, extents, file->getFileID(), fork), runs[fork]) << file->getFileID() << "/" << int(fork);
            // Only user files' runs enter the owner map, so the blocks of the special files stay
            // out of it.
            for (const auto& [start, count] : runs[fork])
                for (std::uint32_t i = 0; i < count; ++i)
                    owner[start + i] = file->getFileID();
        }
    }
    // The catalog file's runs (overflow extents included) as istat lists them.
    {
        // The volume header's catalog fork. CNID 4 is the catalog file's ID, under which its
        // overflow extents are kept.
        const auto& vh = parser.volumeHeader();
        ZKExtentDescriptor record[8];
        for (int i = 0; i < 8; ++i)
            record[i] = {vh.catalogFile.extents[i].startBlock, vh.catalogFile.extents[i].blockCount};
        // (sleuthkit refuses the special files of some mkfs.hfsplus volumes)
        bool ran = false;
        // Not required: if istat fails, the comparison is skipped.
        auto runs = istatRuns(image, 4, partitionSector, false, &ran);
        if (ran) {
            EXPECT_EQ(ourRuns(record, extents, 4, 0), runs[0]);
        }
    }

    // Every block of the volume: files name their owner; blocks in use by no
    // file (the special files) give nothing; free blocks are free.
    const auto& vh = parser.volumeHeader();
    // e.g. 4096-byte blocks give 8 sectors per block; the 1024-byte wrapped fixture gives 2.
    std::uint32_t perBlock = vh.blockSize / 512;
    auto& bitmap = parser.allocationData();
    for (std::uint32_t block = 0; block < vh.totalBlocks; ++block) {
        std::uint64_t device = sectors + static_cast<std::uint64_t>(block) * perBlock;
        // The bitmap is MSB first: block 9 is in byte 1 under mask 0x80 >> 1 = 0x40.
        bool used = (bitmap[block / 8] & (0x80 >> (block % 8))) != 0;
        // The first and the last sector of each block must both report the block's state.
        EXPECT_EQ(parser.isBlockInUse(device), used) << block;
        EXPECT_EQ(parser.isBlockInUse(device + perBlock - 1), used) << block;
        // Asked at the last sector of the block, so a lookup that matches only block starts would
        // fail.
        auto name = parser.fileNameAtBlock(device + perBlock - 1);
        auto it = owner.find(block);
        if (it == owner.end()) {
            // Free blocks and blocks of the special files both give no name.
            EXPECT_FALSE(name) << block << " " << name.value_or("");
        } else {
            // A block istat gives to a file must also be marked in the bitmap.
            EXPECT_TRUE(used) << block;
            EXPECT_EQ(name, catalog.fullPathForCNID(it->second)) << block;
        }
    }
    if (ownedBlocks)
        *ownedBlocks = owner.size();
    // Outside the volume: beyond its end, and (inside a partition or wrapper)
    // one sector before its start.
    std::uint64_t end = sectors + static_cast<std::uint64_t>(vh.totalBlocks) * perBlock;
    // end is the first sector past the last block; nothing there belongs to the volume.
    EXPECT_FALSE(parser.isBlockInUse(end));
    EXPECT_FALSE(parser.fileNameAtBlock(end));
    EXPECT_FALSE(parser.convertDeviceBlockToVolBlock(end));
    // Only a volume that starts after sector 0 has a sector before it to ask about.
    if (sectors > 0) {
        EXPECT_FALSE(parser.convertDeviceBlockToVolBlock(sectors - 1));
        EXPECT_FALSE(parser.isBlockInUse(sectors - 1));
        EXPECT_FALSE(parser.fileNameAtBlock(sectors - 1));
    }
    // The first sector of the second allocation block maps to volume block 1.
    EXPECT_EQ(parser.convertDeviceBlockToVolBlock(sectors + perBlock), 1u);
}

} // namespace

TEST_P(HFSVolParserFixtures, AgreesWithSleuthkit)
{
    Fixture f = fixtures()[static_cast<std::size_t>(GetParam())];
    testkit::TempDir dir;
    Built b = buildAndParse(dir, f);
    ASSERT_TRUE(b.parser) << f.name;
    // For the wrapped fixture volOffset is the embedded volume's start, past the partition start
    // passed to checkAgainstSleuthkit.
    EXPECT_EQ(static_cast<std::uint64_t>(b.parser->volOffset()), b.info.hfsPlusOffset);
    std::size_t owned = 0;
    checkAgainstSleuthkit(b.image, b.info.sectorOffset(), f.manifest.volumeName, &owned);
    // At least one block is owned by a file, so the owner check compared something.
    EXPECT_GT(owned, 0u);
}

// Volumes written by mkfs.hfsplus and xorriso rather than hfsfix, all parsed from sector 0.
TEST(HFSVolParser, VolumesOfOtherWritersAgreeWithSleuthkit)
{
    testkit::TempDir dir;
    struct Case {
        const char* name;
        testkit::MkfsOptions options;
    };
    std::vector<Case> cases(3);
    cases[0] = {"Plain", {}};
    cases[0].options.name = "Plain";
    cases[1] = {"Journaled", {}};
    cases[1].options.name = "Journaled";
    // A 512 KiB journal.
    cases[1].options.journalBytes = 512 * 1024;
    cases[2] = {"Wrapped", {}};
    cases[2].options.name = "Wrapped";
    cases[2].options.wrapper = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir.file(std::string(c.name) + ".img");
        auto error = testkit::mkfsHfsplus(image, c.options);
        // *error is read only when the assertion fails, that is, when there is a message.
        ASSERT_FALSE(error) << *error;
        checkAgainstSleuthkit(image, 0, c.name);
    }
    std::string error;
    auto xorriso = testkit::xorrisoHfsplus(dir.file("x.iso"), dir.file("x.img"),
                                           {{"/docs/a.txt", hfsfix::pattern(3, 9000)}, {"/b.bin", hfsfix::pattern(4, 70000)}},
                                           &error);
    ASSERT_TRUE(xorriso) << error;
    // xorriso picks the volume name itself, so a first parse reads it and the full check compares
    // against it.
    auto probe = ZKHFSVolParser::createVolParserWithDevice(openedImage(dir.file("x.img")), 0);
    ASSERT_TRUE(probe);
    checkAgainstSleuthkit(dir.file("x.img"), 0, probe->volumeName());
}

// gtest allows only letters, digits and underscores in parameter names, so "wrapped-gpt" becomes
// "wrapped_gpt".
INSTANTIATE_TEST_SUITE_P(Volumes, HFSVolParserFixtures, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                             std::string n = fixtures()[static_cast<std::size_t>(info.param)].name;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(HFSVolParser, DamagedVolumesGiveErrorsNotHangs)
{
    Fixture f = fixtures()[0];
    testkit::TempDir dir;
    hfsfix::BuildInfo info;
    // Built once in memory; each damage starts from a copy.
    auto pristine = hfsfix::buildImage(f.manifest, &info);
    int applied = 0;
    for (const auto& d : testkit::damage::catalogue()) {
        // The "extents:" variant runs only for damages whose names mention node, leaf, record or
        // btree; all others run once, with the empty prefix.
        for (std::string prefix : {"", "extents:"}) {
            if (!prefix.empty() && d.name.find("node") == std::string::npos && d.name.find("leaf") == std::string::npos &&
                d.name.find("record") == std::string::npos && d.name.find("btree") == std::string::npos)
                continue;
            for (std::uint32_t seed = 1; seed <= 3; ++seed) {
                auto bytes = pristine;
                // info.volumeOffset tells apply where the volume begins in the image.
                auto result = testkit::damage::apply(bytes, prefix + d.name, seed, info.volumeOffset);
                // A damage that found nothing to change on this image is not counted.
                if (!result.applied)
                    continue;
                ++applied;
                SCOPED_TRACE(prefix + d.name + " seed " + std::to_string(seed));
                testkit::writeFile(dir.file("d.img"), bytes);
                auto parser = ZKHFSVolParser::createVolParserWithDevice(
                    openedImage(dir.file("d.img")), info.sectorOffset());
                // Refusing the image is an accepted outcome; only a parser that was made gets
                // probed.
                if (!parser)
                    continue;
                // Everything answers, whatever it answers.
                (void)parser->volumeName();
                // A fixed sample of device blocks and CNIDs 1 to 39. The answers are not checked,
                // only that each call returns.
                for (std::uint64_t block : {0ull, 200ull, 1000ull, 4000ull, 16000ull})
                    (void)parser->fileNameAtBlock(block), (void)parser->isBlockInUse(block);
                for (std::uint32_t id = 1; id < 40; ++id)
                    (void)parser->catalogTree()->fullPathForCNID(id), (void)parser->catalogTree()->recordForCNID(id);
            }
        }
    }
    // More than 20 damages really applied, so the test cannot pass by skipping them all.
    EXPECT_GT(applied, 20);
}

namespace {

// A small catalog tree made by hand: header node 0, a root index node 1 and
// leaves 2 and 3, with the records given.
struct TreeBuilder {
    // header() and the offsets node() writes depend on this size.
    std::uint16_t nodeSize = 512;
    // Nodes in index order; bytes() joins them, so node i starts at byte i × nodeSize.
    std::vector<Data> nodes;

    // Big-endian stores, the byte order of the on-disk B-tree.
    static void be16(Data& d, std::size_t at, std::uint16_t v)
    {
        d[at] = static_cast<std::uint8_t>(v >> 8);
        d[at + 1] = static_cast<std::uint8_t>(v);
    }
    static void be32(Data& d, std::size_t at, std::uint32_t v)
    {
        be16(d, at, static_cast<std::uint16_t>(v >> 16));
        be16(d, at + 2, static_cast<std::uint16_t>(v));
    }
    // Node descriptor: forward link at 0, back link at 4, kind at 8, height at 9 and record count
    // at 10, with records from byte 14. Record offsets run backwards from the node's end, record i
    // at nodeSize − 2(i+1), and one more offset marks where free space starts. Three records take
    // the last 8 bytes.
    Data node(std::uint32_t fLink, std::uint32_t bLink, std::int8_t kind, std::uint8_t height, const std::vector<Data>& records)
    {
        Data n(nodeSize, 0);
        be32(n, 0, fLink);
        be32(n, 4, bLink);
        n[8] = static_cast<std::uint8_t>(kind);
        n[9] = height;
        be16(n, 10, static_cast<std::uint16_t>(records.size()));
        std::size_t at = 14;
        for (std::size_t i = 0; i < records.size(); ++i) {
            be16(n, nodeSize - 2 * (i + 1), static_cast<std::uint16_t>(at));
            std::copy(records[i].begin(), records[i].end(), n.begin() + static_cast<std::ptrdiff_t>(at));
            at += records[i].size();
        }
        be16(n, nodeSize - 2 * (records.size() + 1), static_cast<std::uint16_t>(at));
        return n;
    }
    static void put16(Data& d, std::uint16_t v)
    {
        d.push_back(static_cast<std::uint8_t>(v >> 8));
        d.push_back(static_cast<std::uint8_t>(v));
    }
    static void put32(Data& d, std::uint32_t v)
    {
        put16(d, static_cast<std::uint16_t>(v >> 16));
        put16(d, static_cast<std::uint16_t>(v));
    }
    static void putName(Data& d, const std::u16string& name)
    {
        put16(d, static_cast<std::uint16_t>(name.size()));
        for (char16_t u : name)
            put16(d, u);
    }
    // Catalog key: a key length that excludes its own two bytes, then parent ID, name length and
    // UTF-16 units. For "F" the length is 6 + 2 = 8.
    static Data key(std::uint32_t parent, const std::u16string& name)
    {
        Data k;
        put16(k, static_cast<std::uint16_t>(6 + 2 * name.size()));
        put32(k, parent);
        putName(k, name);
        return k;
    }
    // Thread record: keyed by its own ID and an empty name. The type is 3 for a folder thread and
    // 4 for a file thread, then two reserved bytes, then the parent ID and name of the item.
    static Data thread(std::uint32_t id, std::uint32_t parent, const std::u16string& name, bool folder)
    {
        Data r = key(id, u"");
        put16(r, folder ? 3 : 4);
        put16(r, 0);
        put32(r, parent);
        putName(r, name);
        return r;
    }
    // Folder record: the key, then an 88-byte body with type 1 at 0 and the folder ID at 8; the
    // rest stays zero.
    static Data folder(std::uint32_t parent, const std::u16string& name, std::uint32_t id)
    {
        Data r = key(parent, name);
        Data body(88, 0);
        be16(body, 0, 1);
        be32(body, 8, id);
        r.insert(r.end(), body.begin(), body.end());
        return r;
    }
    // Index record: the key of the child's first record, followed by the child node number.
    static Data index(std::uint32_t parent, const std::u16string& name, std::uint32_t child)
    {
        Data r = key(parent, name);
        Data p(4, 0);
        be32(p, 0, child);
        r.insert(r.end(), p.begin(), p.end());
        return r;
    }
    // The header record holds depth at 0, root at 2, first leaf at 10, last leaf at 14, node size
    // at 18 and total nodes at 22; the leaf record count stays zero. The map record fills the rest
    // of the node: 512 − 14 − 106 − 128 − 8 = 256 bytes, enough for 2048 nodes.
    Data header(std::uint16_t depth, std::uint32_t root, std::uint32_t first, std::uint32_t last, std::uint32_t total)
    {
        Data rec(106, 0);
        be16(rec, 0, depth);
        be32(rec, 2, root);
        be32(rec, 10, first);
        be32(rec, 14, last);
        be16(rec, 18, nodeSize);
        be16(rec, 20, 516);
        be32(rec, 22, total);
        Data reserved(128, 0), map(nodeSize - 14 - 106 - 128 - 8, 0);
        // 0xF0 marks nodes 0 to 3 in use, MSB first.
        map[0] = 0xF0;
        return node(0, 0, 1, 0, {rec, reserved, map});
    }
    // A new buffer on each call, so a tree made from it does not see later edits to nodes.
    std::shared_ptr<const Data> bytes() const
    {
        auto d = std::make_shared<Data>();
        for (const auto& n : nodes)
            d->insert(d->end(), n.begin(), n.end());
        return d;
    }
};

// Root folder "Vol" (2), folder "F" (57) in it, folder "G" (60) in F.
TreeBuilder smallCatalog()
{
    TreeBuilder t;
    // Depth 2, root at node 1, leaves 2 and 3, four nodes in all.
    t.nodes.push_back(t.header(2, 1, 2, 3, 4));
    // Each index key is the first key of its child: (1, "Vol") for leaf 2 and (57, "") for leaf 3.
    t.nodes.push_back(t.node(0, 0, 0, 2, {TreeBuilder::index(1, u"Vol", 2), TreeBuilder::index(57, u"", 3)}));
    // Leaf 2 links forward to 3, and leaf 3 links back to 2. Within each leaf the records are in
    // key order: parent ID, then name.
    t.nodes.push_back(t.node(3, 0, -1, 1,
                             {TreeBuilder::folder(1, u"Vol", 2), TreeBuilder::thread(2, 1, u"Vol", true),
                              TreeBuilder::folder(2, u"F", 57)}));
    t.nodes.push_back(t.node(0, 2, -1, 1,
                             {TreeBuilder::thread(57, 2, u"F", true), TreeBuilder::folder(57, u"G", 60),
                              TreeBuilder::thread(60, 57, u"G", true)}));
    return t;
}

} // namespace

TEST(HFSCatalogTree, LookupsOnAHandMadeTree)
{
    auto t = smallCatalog();
    auto tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->validTree());
    // The leaf that begins with the thread of 57 answers for 57.
    auto leaf = tree->leafNodeForCNID(57);
    ASSERT_TRUE(leaf);
    // 57's thread key (57, "") is the first key of leaf 3, so the descent lands there.
    EXPECT_EQ(leaf->nodeIndex(), 3u);
    // The path is built by following threads upward: 60 has parent 57 "F", which has parent 2
    // "Vol".
    EXPECT_EQ(tree->fullPathForCNID(60), "Vol/F/G");
    EXPECT_EQ(tree->fullPathForCNID(2), "Vol");
    EXPECT_FALSE(tree->fullPathForCNID(61));
    // The records of the leaf are sorted by parent and name, not by ID.
    auto record = tree->recordForCNID(60);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getFileID(), 60u);
    auto leaf2 = std::dynamic_pointer_cast<ZKHFSCatalogLeafNode>(tree->leafNodeAtIndex(2));
    ASSERT_TRUE(leaf2);
    EXPECT_EQ(leaf2->records().size(), 3u);
    auto index = std::dynamic_pointer_cast<ZKBTreeHFSCatalogIndexNode>(tree->nodeAtIndex(1));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->getChildNodeSet(), (std::set<std::uint32_t>{2, 3}));
    // 1 for a node marked in the header map; -1 for a node past the total of 4.
    EXPECT_EQ(tree->isNodeAtIndexUsed(3), 1);
    EXPECT_EQ(tree->isNodeAtIndexUsed(4), -1);

    // Write-ready data gives back the disk bytes of a record and its thread.
    auto folder = std::dynamic_pointer_cast<ZKHFSPlusFolderRecord>(leaf2->records()[2]);
    ASSERT_TRUE(folder);
    auto dict = folder->getWriteReadyRecordDict();
    ASSERT_TRUE(dict);
    EXPECT_EQ((*dict)["RecordData"].data(), TreeBuilder::folder(2, u"F", 57));
    auto threadDict = folder->getWriteReadyThreadRecordDict();
    ASSERT_TRUE(threadDict);
    EXPECT_EQ((*threadDict)["RecordData"].data(), TreeBuilder::thread(57, 2, u"F", true));
    // 8 bytes: key length 2, parent 4, and name length 2 for the empty name.
    EXPECT_EQ((*threadDict)["RecordKey"].data().size(), 8u);
}

TEST(HFSCatalogTree, LoopsAndBadOffsetsEndCleanly)
{
    // A leaf whose forward link points back to the first leaf.
    auto t = smallCatalog();
    // Leaf 3's forward link is set to 2, making the leaf chain 2 → 3 → 2.
    TreeBuilder::be32(t.nodes[3], 0, 2);
    auto tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    tree->resetLeafIterator();
    int leaves = 0;
    while (tree->nextLeafNode())
        ASSERT_LT(++leaves, 10);
    EXPECT_EQ(leaves, 2);

    // An index record that points at its own node: the descent stops.
    t = smallCatalog();
    // Both index records point at node 1 itself.
    t.nodes[1] = t.node(0, 0, 0, 2, {TreeBuilder::index(1, u"Vol", 1), TreeBuilder::index(57, u"", 1)});
    tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    EXPECT_FALSE(tree->leafNodeForCNID(57));
    EXPECT_FALSE(tree->fullPathForCNID(60));

    // Threads whose parents loop (57 -> 60 -> 57).
    t = smallCatalog();
    // Thread 57 now names 60 as its parent, while 60's thread names 57.
    t.nodes[3] = t.node(0, 2, -1, 1,
                        {TreeBuilder::thread(57, 60, u"F", true), TreeBuilder::folder(57, u"G", 60),
                         TreeBuilder::thread(60, 57, u"G", true)});
    tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    EXPECT_FALSE(tree->fullPathForCNID(60));

    // Record 0 not at byte 14, and offsets out of order: the node is refused.
    t = smallCatalog();
    // Record 0's offset is moved from 14 to 16.
    TreeBuilder::be16(t.nodes[2], t.nodeSize - 2, 16);
    tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    EXPECT_FALSE(tree->nodeAtIndex(2));
    t = smallCatalog();
    // Record 1's offset is set to 600, past the end of the 512-byte node.
    TreeBuilder::be16(t.nodes[2], t.nodeSize - 4, 600);
    tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    EXPECT_FALSE(tree->nodeAtIndex(2));

    // A key length that runs past its record: that record is dropped, the
    // rest of the leaf is kept.
    t = smallCatalog();
    // Leaf 2's first key length becomes 400, past the end of the first record; the other two
    // records still parse.
    TreeBuilder::be16(t.nodes[2], 14, 400);
    tree = ZKHFSCatalogTree::createWithData(t.bytes(), 4096);
    auto leaf = tree->leafNodeAtIndex(2);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(std::dynamic_pointer_cast<ZKHFSCatalogLeafNode>(leaf)->records().size(), 2u);

    // Tree bytes shorter than node size × total nodes: not valid.
    t = smallCatalog();
    auto shortBytes = std::make_shared<Data>(*t.bytes());
    // 2047 bytes instead of 4 × 512 = 2048.
    shortBytes->resize(shortBytes->size() - 1);
    EXPECT_FALSE(ZKHFSCatalogTree::createWithData(shortBytes, 4096)->validTree());
}

TEST(HFSCatalogTree, NodeSizeNotAPowerOfTwoGivesNoHeader)
{
    // Bytes 32 and 33 are the header record's node-size field (14 descriptor bytes + 18); 3000 is
    // not a power of two, and every other byte is zero.
    auto bytes = std::make_shared<Data>(6000, 0);
    (*bytes)[32] = 3000 >> 8;
    (*bytes)[33] = 3000 & 0xFF;
    auto tree = ZKBTree::createWithData(bytes, 4096);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->validTree());
    // These are the answers of a tree with no header; a null buffer makes no tree at all.
    EXPECT_EQ(tree->treeDepth(), -1);
    EXPECT_EQ(tree->nodeSize(), 0);
    EXPECT_EQ(tree->totalNodes(), 0xFFFFFFFFu);
    EXPECT_EQ(tree->kindAtIndex(0), -123);
    EXPECT_FALSE(ZKBTree::createWithData(nullptr, 4096));
}

TEST(HFSCatalogRecords, NameOrderIsTheCatalogs)
{
    const std::uint16_t apple[] = {'A', 'p', 'p', 'l', 'e'};
    const std::uint16_t lower[] = {'a', 'p', 'p', 'l', 'e'};
    const std::uint16_t b[] = {'b'};
    const std::uint16_t withNul[] = {'a', 0};
    const std::uint16_t ab[] = {'a', 'b'};
    // Names are case-folded, so "Apple" and "apple" compare equal, and an empty name sorts first.
    EXPECT_EQ(FastUnicodeCompare(apple, 5, lower, 5), 0);
    EXPECT_EQ(FastUnicodeCompare(nullptr, 0, apple, 5), -1);
    EXPECT_EQ(FastUnicodeCompare(apple, 5, nullptr, 0), 1);
    // "apple" sorts before "b" because the first unit decides.
    EXPECT_EQ(FastUnicodeCompare(lower, 5, b, 1), -1);
    EXPECT_EQ(FastUnicodeCompare(withNul, 2, ab, 2), 1); // NUL sorts after every other unit
    // Each name against the fixture builder's independent compare.
    const std::u16string names[] = {u"", u"a", u"B", u"ab", u"Ab", u"\u00e9", u"e\u0301", u"Z", u"\u0130", u"\u00df"};
    // Every ordered pair, including a name with itself; hfsfix's result is cut down to -1, 0 or 1
    // before comparing.
    for (const auto& x : names)
        for (const auto& y : names) {
            int expected = hfsfix::hfsCaseFoldCompare(x, y);
            expected = expected < 0 ? -1 : (expected > 0 ? 1 : 0);
            EXPECT_EQ(FastUnicodeCompare(reinterpret_cast<const std::uint16_t*>(x.data()), x.size(),
                                         reinterpret_cast<const std::uint16_t*>(y.data()), y.size()),
                      expected);
        }
}

TEST(HFSCatalogRecords, ExtentRecordContains)
{
    // Two extents, blocks 10 to 14 and block 100; the other six are {0, 0}.
    ZKExtentDescriptor record[8] = {{10, 5}, {100, 1}};
    EXPECT_TRUE(ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(record, 14));
    // 15 = 10 + 5 is one past the first extent.
    EXPECT_FALSE(ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(record, 15));
    EXPECT_TRUE(ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(record, 100));
    // The low 32 bits of 0x10000000A are 10, inside the first extent, so false shows the whole
    // 64-bit block number is compared.
    EXPECT_FALSE(ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(record, 0x10000000Aull));
    EXPECT_FALSE(ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(nullptr, 10));
}

TEST(HFSCatalogTree, NodeUsageFromHeaderMapThenMapNodes)
{
    // 512-byte nodes: the header's map record covers nodes 0..2047 (256
    // bytes); node 1 is a map node for the next ones.
    TreeBuilder t;
    // 2050 nodes: 0 to 2047 are covered by the header's map, and 2048 and 2049 only by the map
    // node.
    std::uint32_t total = 2050;
    Data header = t.header(0, 0, 0, 0, total);
    TreeBuilder::be32(header, 0, 1); // the header's forward link: the map node
    // Last map byte, lowest bit: node 255 × 8 + 7 = 2047.
    header[14 + 106 + 128 + 255] = 0x01; // node 2047
    t.nodes.push_back(header);
    Data map(t.nodeSize - 20, 0);
    // Second bit of the first byte: node 2048 + 1.
    map[0] = 0x40; // node 2049 used, 2048 free
    // Node 1 is a map node (kind 2), and its one record is the map.
    t.nodes.push_back(t.node(0, 0, 2, 0, {map}));
    // Zero-filled nodes make the data total × nodeSize long.
    for (std::uint32_t i = 2; i < total; ++i)
        t.nodes.push_back(Data(t.nodeSize, 0));
    auto tree = ZKBTree::createWithData(t.bytes(), 4096);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->isNodeAtIndexUsed(0), 1);
    EXPECT_EQ(tree->isNodeAtIndexUsed(2046), 0);
    EXPECT_EQ(tree->isNodeAtIndexUsed(2047), 1);
    EXPECT_EQ(tree->isNodeAtIndexUsed(2048), 0);
    EXPECT_EQ(tree->isNodeAtIndexUsed(2049), 1);
    // 2050 is past the total number of nodes.
    EXPECT_EQ(tree->isNodeAtIndexUsed(2050), -1);
    auto mapNode = tree->mapNodeAtIndex(1);
    ASSERT_TRUE(mapNode);
    EXPECT_EQ(mapNode->mapData()->size(), t.nodeSize - 20u);
    // A map chain that loops back on itself ends with -2.
    TreeBuilder::be32(t.nodes[1], 0, 1);
    t.nodes[1][14] = 0x40;
    tree = ZKBTree::createWithData(t.bytes(), 4096);
    EXPECT_EQ(tree->isNodeAtIndexUsed(2049), 1);
    t.nodes.resize(8000, Data(t.nodeSize, 0));
    // With 8000 nodes, the header map covers 0 to 2047 and map node 1 covers 492 × 8 = 3936 more,
    // up to 5983. Node 7999 needs a further map node, and the link leads back to node 1.
    TreeBuilder::be32(t.nodes[0], 14 + 22, 8000); // total nodes: past the first map node
    tree = ZKBTree::createWithData(t.bytes(), 4096);
    EXPECT_EQ(tree->isNodeAtIndexUsed(7999), -2);
}

TEST(HFSVolParser, RandomByteDamageNeverHangsOrCrashes)
{
    // Bounded mutation run over the special files' bytes of a fixture: every
    // parse ends, with a parser or without one.
    Fixture f = fixtures()[0];
    hfsfix::BuildInfo info;
    auto pristine = hfsfix::buildImage(f.manifest, &info);
    testkit::TempDir dir;
    // A fixed seed, so each run sees the same mutations.
    std::uint32_t state = 12345;
    // A linear congruential step; the low 8 bits of the state are dropped.
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    // Catalog, extents and allocation files lie in the volume's first 160 blocks.
    std::size_t window = std::min<std::size_t>(pristine.size(), 160 * 4096);
    auto start = std::chrono::steady_clock::now();
    int made = 0;
    // At most 150 rounds, and no new round starts after 6 s.
    for (int round = 0; round < 150 && std::chrono::steady_clock::now() - start < 6s; ++round) {
        auto bytes = pristine;
        // 1 to 64 bytes are overwritten each round.
        int flips = 1 + static_cast<int>(next() % 64);
        for (int i = 0; i < flips; ++i)
            bytes[1024 + next() % (window - 1024)] = static_cast<std::uint8_t>(next());
        testkit::writeFile(dir.file("m.img"), bytes);
        auto parser = ZKHFSVolParser::createVolParserWithDevice(openedImage(dir.file("m.img")), 0);
        if (!parser)
            continue;
        ++made;
        (void)parser->volumeName();
        // 16 device blocks, 0 to 15360 in steps of 1024.
        for (std::uint64_t block = 0; block < 2048 * 8; block += 1024)
            (void)parser->fileNameAtBlock(block);
        for (std::uint32_t id = 1; id < 30; ++id)
            (void)parser->catalogTree()->fullPathForCNID(id);
    }
    // At least one mutated image still parses, so the queries did run.
    EXPECT_GT(made, 0);
}

TEST(HFSVolParser, AnExtentOutsideTheVolumeFailsItsFile)
{
    Fixture f = fixtures()[0]; // its catalog has 12 extents
    hfsfix::BuildInfo info;
    auto pristine = hfsfix::buildImage(f.manifest, &info);
    testkit::TempDir dir;
    // Big-endian read and write of a 32-bit field in the image bytes.
    auto be32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
               static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
    };
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    // totalBlocks sits at byte 44 of the volume header, which starts at byte 1024.
    std::uint32_t total = be32(pristine, 1024 + 44);
    // The catalog's second extent (header byte 272 + 16 + 8) moved past the
    // volume's end; then the allocation file's first extent made too long.
    for (std::size_t field : {std::size_t{1024 + 272 + 16 + 8}, std::size_t{1024 + 112 + 16 + 4}}) {
        auto bytes = pristine;
        // total + 5 gives an extent that starts past the last block, or a block count larger than
        // the volume.
        put32(bytes, field, total + 5);
        testkit::writeFile(dir.file("x.img"), bytes);
        // One bad extent in a special file makes the whole volume refused.
        EXPECT_FALSE(ZKHFSVolParser::createVolParserWithDevice(openedImage(dir.file("x.img")), 0)) << field;
    }
    // The unedited image parses, so the refusals above come from the edits.
    testkit::writeFile(dir.file("ok.img"), pristine);
    EXPECT_TRUE(ZKHFSVolParser::createVolParserWithDevice(openedImage(dir.file("ok.img")), 0));
}
