// Node and record access against independent readers: the catalog listing
// equals what sleuthkit's fls reports, every leaf is in the key order, the
// fork extent tables of the catalog and extents files equal istat's run
// lists, and plain HFS catalogs list what hfsutils' hls lists.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/HfsUnicode.h"
#include "hfsfix/Manifest.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;

namespace {

// Opens the image at path with both initializeBuffer flags false. code keeps the result and diag
// collects the engine's lines. The destructor disposes of the state whether or not the open
// succeeded.
struct Open {
    EngineState st;
    int code = 0;
    std::string diag;
    explicit Open(const std::string& path)
    {
        st.diag = [this](std::string_view line) { diag.append(line); };
        st.actionRecord.devicePath = path;
        code = initializeBuffer(st, false, false);
    }
    ~Open() { disposeBuffer(st); }
};

// "/path" -> CNID of every folder and file record, paths rebuilt from the
// parent IDs (the root folder is "/").
std::map<std::string, uint32_t> pathsOf(const std::vector<CatalogEntry>& entries, bool hfs)
{
    std::map<uint32_t, std::pair<uint32_t, std::string>> byId;
    for (const CatalogEntry& e : entries) {
        if (e.recordType == 1 || e.recordType == 2)
            byId[e.cnid] = {e.parentID, hfs ? e.macName : hfsfix::utf16ToUtf8(e.name)};
    }
    std::map<std::string, uint32_t> paths;
    for (const auto& [id, entry] : byId) {
        // CNID 2 is skipped as an entry and ends every upward walk.
        if (id == 2)
            continue;
        std::string path;
        uint32_t at = id;
        for (int depth = 0; at != 2 && depth < 100; ++depth) {
            auto it = byId.find(at);
            // A parent missing from the listing empties the whole result, so the comparison fails
            // instead of matching on a partial map; the cap of 100 steps stops a parent loop.
            if (it == byId.end())
                return {};
            path = "/" + it->second.second + path;
            at = it->second.first;
        }
        paths[path] = id;
    }
    return paths;
}

void expectLeavesInKeyOrder(const std::vector<CatalogEntry>& entries, bool caseSensitive)
{
    // The order must be strictly less, so two equal keys fail just as a reversed pair does.
    for (size_t i = 1; i < entries.size(); ++i) {
        const int order = compareLrgCatRecs({entries[i - 1].parentID, entries[i - 1].name},
                                            {entries[i].parentID, entries[i].name}, caseSensitive);
        EXPECT_LT(order, 0) << "records " << i - 1 << " and " << i << ": "
                            << hfsfix::utf16ToUtf8(entries[i - 1].name) << " / "
                            << hfsfix::utf16ToUtf8(entries[i].name);
    }
}

// The listing equals fls's user entries.
void expectListingMatchesFls(const std::string& image, bool caseSensitive)
{
    Open open(image);
    ASSERT_EQ(open.code, 0) << image << "\n" << open.diag;
    // The case sensitivity the engine reads from the catalog must match the variant the image was
    // built as.
    EXPECT_EQ(catalogIsCaseSensitive(open.st), caseSensitive);
    std::vector<CatalogEntry> entries;
    ASSERT_EQ(listLrgCatalog(open.st, entries), 0);
    // The leaf walk must find exactly as many records as the catalog header counts.
    EXPECT_EQ(entries.size(), open.st.catalog.header.leafRecords);
    expectLeavesInKeyOrder(entries, caseSensitive);

    const auto listed = testkit::fls(image);
    ASSERT_TRUE(listed);
    auto expected = testkit::userEntries(*listed);
    auto mine = pathsOf(entries, false);
    // The metadata folders of hard links are not listed by fls.
    for (auto it = mine.begin(); it != mine.end();) {
        const bool hidden = it->first.find("HFS+ Private") != std::string::npos;
        it = hidden ? mine.erase(it) : std::next(it);
    }
    EXPECT_EQ(mine, expected);
}

// Runs of "Starting address: S, length: L" lines, adjacent runs joined.
std::vector<std::pair<uint64_t, uint64_t>> istatRuns(const std::string& image, uint32_t inode)
{
    const auto r = testkit::runTool("istat", {"-r", image, std::to_string(inode)});
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    const std::regex line(R"(Starting address: (\d+), length: (\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
        const uint64_t start = std::stoull((*it)[1]), length = std::stoull((*it)[2]);
        // Example: runs (100, 4) then (104, 6) become (100, 10). tableRuns joins the same way, so
        // both sides compare equal however their extents are split.
        if (!runs.empty() && runs.back().first + runs.back().second == start)
            runs.back().second += length;
        else
            runs.push_back({start, length});
    }
    return runs;
}

// Reads rows in order and stops at the first zero-length extent, which ends the fork's extents;
// adjacent extents merge into one run.
std::vector<std::pair<uint64_t, uint64_t>> tableRuns(const ExtentTable& table)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (size_t j = 0; j < table.size(); ++j) {
        for (const HFSPlusExtentDescriptor& d : table[j].large) {
            if (d.blockCount == 0)
                return runs;
            if (!runs.empty() && runs.back().first + runs.back().second == d.startBlock)
                runs.back().second += d.blockCount;
            else
                runs.push_back({d.startBlock, d.blockCount});
        }
    }
    return runs;
}

hfsfix::Manifest namesManifest(bool hfsx)
{
    hfsfix::Manifest m;
    // hfsx builds the case-sensitive variant. Only then are names added that differ from others
    // only by case, since a case-insensitive catalog could not hold both.
    m.hfsx = hfsx;
    m.sizeBytes = 16u << 20;
    m.addFolder("/Docs");
    for (const char* name : {"Caf\xC3\xA9", "cafe", "\xC3\x85ngstr\xC3\xB6m", "Zebra", "apple",
                             "\xCE\xA9mega", "\xE6\x97\xA5\xE6\x9C\xAC", "a b", "A-1", "a_1"})
        m.addFile(std::string("/Docs/") + name, std::string(name));
    if (hfsx) {
        m.addFile("/Docs/readme", std::string("lower"));
        m.addFile("/Docs/README", std::string("upper"));
        m.addFile("/Docs/Caf\xC3\x89", std::string("upper accent"));
    }
    for (int i = 0; i < 300; ++i)   // enough records for an index level
        m.addFile("/Many/file" + std::to_string(i), std::string("x"));
    return m;
}

} // namespace

TEST(NodeRecords, ParseNodeRejectsDamagedOffsetTables)
{
    // A 512-byte leaf node (kind byte 0xFF, height 1) with two records. The offset table grows
    // down from the end, with slot i at byte 512 - 2(i + 1), and slot 2 marks free space, so
    // records run 14 to 40 and 40 to 60.
    std::vector<uint8_t> node(512, 0);
    node[8] = 0xFF;   // leaf
    node[9] = 1;
    node[11] = 2;     // two records
    auto setSlot = [&](int i, uint16_t v) {
        node[512 - 2 * (i + 1)] = uint8_t(v >> 8);
        node[512 - 2 * (i + 1) + 1] = uint8_t(v);
    };
    setSlot(0, 14);
    setSlot(1, 40);
    setSlot(2, 60);
    BTNodeDescriptor desc{};
    std::vector<NodeRecord> records;
    ASSERT_EQ(parseNode(node, desc, records), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].offset, 40);
    EXPECT_EQ(records[1].length, 20);
    // The damage cases: slot 0 = 10 starts inside the 14-byte descriptor, slot 1 = 14 gives an
    // empty record, slot 1 = 509 passes slot 2, slot 2 = 30 falls below slot 1, and slot 2 = 600
    // lies past the node.
    for (auto [slot, value] : std::vector<std::pair<int, uint16_t>>{
             {0, 10}, {1, 14}, {1, 509}, {2, 30}, {2, 600}}) {
        auto damaged = node;
        // After this swap, node is the copy to damage and damaged holds the intact node, so the
        // second swap restores it for the next case.
        std::swap(node, damaged);
        setSlot(slot, value);
        EXPECT_EQ(parseNode(node, desc, records), kBadRecordOffsets) << slot << "=" << value;
        std::swap(node, damaged);
    }
    // 250 records need 251 slots, 502 bytes, reaching down to byte 10.
    node[11] = 250;   // the offset table would cover the records
    EXPECT_EQ(parseNode(node, desc, records), kBadRecordOffsets);
}

TEST(NodeRecords, CatalogListingEqualsSleuthkitOnFixtures)
{
    TempDir dir;
    // Both variants are built from the same names, and the expected case sensitivity equals hfsx.
    for (bool hfsx : {false, true}) {
        const std::string image = dir.file(hfsx ? "x.img" : "p.img");
        hfsfix::build(namesManifest(hfsx), image);
        SCOPED_TRACE(hfsx ? "HFSX" : "HFS Plus");
        expectListingMatchesFls(image, hfsx);
    }
}

TEST(NodeRecords, CatalogListingEqualsSleuthkitOnOtherWriters)
{
    TempDir dir;
    const std::string empty = dir.file("mkfs.img");
    // mkfsHfsplus returns false on success; first an empty volume, then a case-sensitive one.
    ASSERT_FALSE(testkit::mkfsHfsplus(empty));
    expectListingMatchesFls(empty, false);
    const std::string sensitive = dir.file("mkfs-s.img");
    testkit::MkfsOptions options;
    options.caseSensitive = true;
    ASSERT_FALSE(testkit::mkfsHfsplus(sensitive, options));
    expectListingMatchesFls(sensitive, true);

    std::map<std::string, std::vector<uint8_t>> files;
    files["/top.txt"] = {'t'};
    files["/Folder/Inner/deep.bin"] = std::vector<uint8_t>(9000, 7);
    files["/Folder/b"] = {'b'};
    files["/Folder/B2"] = {'c'};
    std::string error;
    const auto xv = testkit::xorrisoHfsplus(dir.file("x.iso"), dir.file("x.hfs"), files, &error);
    ASSERT_TRUE(xv) << error;
    // xorriso's partition is larger than the volume it holds; the volume
    // alone (its alternate header in its own last sectors) opens cleanly.
    auto bytes = readFile(xv->volume);
    // In the HFS Plus volume header at byte 1024, the block size sits at offset 40 and the total
    // block count at 44, both big-endian. Their product is the volume's length, and the check
    // before the resize keeps it from growing the file.
    const uint32_t blockSize = readBE32(xv->volume, 1024 + 40);
    const uint32_t totalBlocks = readBE32(xv->volume, 1024 + 44);
    ASSERT_LE(uint64_t(blockSize) * totalBlocks, bytes.size());
    bytes.resize(size_t(blockSize) * totalBlocks);
    const std::string trimmed = dir.file("x-volume.hfs");
    writeFile(trimmed, bytes);
    expectListingMatchesFls(trimmed, false);
}

TEST(NodeRecords, ForkExtentTablesEqualIstatRunLists)
{
    TempDir dir;
    hfsfix::Manifest m;
    m.sizeBytes = 32u << 20;
    m.catalogPlacement.fragments = 12;   // more than 8 extents: overflow records
    m.catalogMinNodes = 64;
    m.extentsPlacement.fragments = 3;
    m.addFile("/big", hfsfix::pattern(7, 600000)).fragments(30);
    m.addFile("/small.txt", std::string("hello"));
    const std::string image = dir.file("frag.img");
    hfsfix::build(m, image);
    Open open(image);
    ASSERT_EQ(open.code, 0);
    // CNID 3 is the extents overflow file and 4 the catalog; both the working table and the backup
    // must give istat's runs.
    for (uint32_t id : {3u, 4u}) {
        const auto expected = istatRuns(image, id);
        ASSERT_FALSE(expected.empty()) << id;
        EXPECT_EQ(tableRuns(id == 3 ? open.st.extents.working : open.st.catalog.working), expected)
            << "file " << id;
        EXPECT_EQ(tableRuns(id == 3 ? open.st.extents.backupLarge : open.st.catalog.backupLarge),
                  expected);
    }
    // The overflow records come back one by one, and the list ends.
    ExtentRow row{};
    // Index 0 gives the catalog's extents from the volume header and index 1 the first overflow
    // row. Index 2 returns 1 because twelve fragments fill the eight header slots and one overflow
    // record.
    ASSERT_EQ(getLrgExtentRecord(open.st, 0, 4, 0, row), 0);
    EXPECT_EQ(row.large[0].startBlock, open.st.volHeader.catalogFile.extents[0].startBlock);
    ASSERT_EQ(getLrgExtentRecord(open.st, 0, 4, 1, row), 0);
    EXPECT_EQ(row.large[0].startBlock, open.st.catalog.working[1].large[0].startBlock);
    EXPECT_EQ(getLrgExtentRecord(open.st, 0, 4, 2, row), 1);
}

TEST(NodeRecords, NodesReadByNumberAndWrittenBack)
{
    TempDir dir;
    hfsfix::Manifest m = namesManifest(false);
    m.catalogNodeSize = 8192;   // nodes of two allocation blocks
    const std::string image = dir.file("n.img");
    hfsfix::build(m, image);
    // The hash taken here must match at the end: the read-only open, and the write that is put
    // back, must leave the image as it was.
    const std::string before = sha256File(image);
    {
        Open open(image);
        ASSERT_EQ(open.code, 0);
        std::vector<uint8_t> node;
        ASSERT_EQ(readLrgCatalogNodeRec(open.st, 0, false, node), 0);
        EXPECT_EQ(node.size(), 8192u);
        // Byte 8 is the node kind; 1 is the header node.
        EXPECT_EQ(node[8], 1);   // header node
        const uint32_t root = open.st.catalog.header.rootNode;
        ASSERT_EQ(readLrgCatalogNodeRec(open.st, root, false, node), 0);
        // totalNodes is one past the last node number, so this read is refused.
        EXPECT_EQ(readLrgCatalogNodeRec(open.st, open.st.catalog.header.totalNodes, false, node),
                  kBeyondFile);
        // A loaded node map with the node's bit clear: -800, the node read all the same.
        open.st.catalog.nodeMap.assign(open.st.catalog.header.totalNodes / 8 + 1, 0xFF);
        // Bits run from the high bit of each byte; for root 13, this clears bit 0x04 of byte 1.
        open.st.catalog.nodeMap[root / 8] &= uint8_t(~(0x80 >> (root % 8)));
        EXPECT_EQ(readLrgCatalogNodeRec(open.st, root, true, node), kNodeNotInUse);
        // Byte 9 of the root node is its height, which equals the tree depth.
        EXPECT_EQ(node[9], open.st.catalog.header.treeDepth);
    }
    {
        EngineState st;
        st.diag = [](std::string_view) {};
        st.actionRecord.devicePath = image;
        // Opened with the last flag set; the node write through this state must succeed.
        ASSERT_EQ(initializeBuffer(st, false, true), 0);
        std::vector<uint8_t> node;
        ASSERT_EQ(readLrgCatalogNodeRec(st, 1, false, node), 0);
        const std::vector<uint8_t> saved = node;
        // Flipping byte 100 makes the write visible on read-back. Writing saved afterwards
        // restores the node, which the final hash check requires.
        node[100] ^= 0xFF;
        ASSERT_EQ(writeLrgCatalogNodeRec(st, 1, node), 0);
        std::vector<uint8_t> again;
        ASSERT_EQ(readLrgCatalogNodeRec(st, 1, false, again), 0);
        EXPECT_EQ(again, node);
        ASSERT_EQ(writeLrgCatalogNodeRec(st, 1, saved), 0);
        disposeBuffer(st);
    }
    EXPECT_EQ(sha256File(image), before);
}

TEST(NodeRecords, LeafChainLoopsAndStrangersEndTheWalk)
{
    TempDir dir;
    const std::string image = dir.file("loop.img");
    hfsfix::build(namesManifest(false), image);
    Open open(image);
    ASSERT_EQ(open.code, 0);
    // Point the catalog's first leaf at the header node: not a leaf.
    open.st.catalog.header.firstLeafNode = 0;
    std::vector<CatalogEntry> entries;
    EXPECT_EQ(listLrgCatalog(open.st, entries), 0);   // no first leaf: nothing
    open.st.catalog.header.firstLeafNode = open.st.catalog.header.rootNode;
    EXPECT_EQ(listLrgCatalog(open.st, entries), kNotALeaf);   // the root is an index node
    // A first-leaf number beyond the tree's nodes is reported as kChainLoop.
    open.st.catalog.header.firstLeafNode = open.st.catalog.header.totalNodes + 5;
    EXPECT_EQ(listLrgCatalog(open.st, entries), kChainLoop);
}

TEST(NodeRecords, PlainHfsCatalogListsWhatHlsLists)
{
    TempDir dir;
    const std::string image = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    files["/a.txt"] = {'a'};
    files["/Zebra"] = {'z'};
    files["/apple"] = {'p'};
    files["/Folder/b.bin"] = std::vector<uint8_t>(70000, 'b');
    files["/Folder/Sub/c"] = {'c'};
    // hformatVolume builds an 8 MiB plain HFS volume named Plain from files and returns false on
    // success.
    ASSERT_FALSE(testkit::hformatVolume(image, 8u << 20, "Plain", files, false));
    Open open(image);
    ASSERT_EQ(open.code, 0);
    std::vector<CatalogEntry> entries;
    ASSERT_EQ(listSmlCatalog(open.st, entries), 0);
    EXPECT_EQ(entries.size(), open.st.catalog.header.leafRecords);
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(compareSmlCatRecs({entries[i - 1].parentID, entries[i - 1].macName},
                                    {entries[i].parentID, entries[i].macName}),
                  0)
            << entries[i - 1].macName << " / " << entries[i].macName;

    // hls, folder by folder.
    testkit::HfsUtils hfs;
    ASSERT_TRUE(hfs.mount(image));
    std::set<std::string> expected;
    // A depth-first walk over a stack of folders. "" stands for the root, passed to hls as ":",
    // and with -F a trailing ':' marks a folder whose path is pushed. Example: root entry
    // "Folder:" becomes ":Folder", whose file shows as ":Folder:b.bin".
    std::vector<std::string> folders = {""};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        const auto listed = hfs.run("hls", {"-1aF", folder.empty() ? ":" : folder});
        ASSERT_EQ(listed.exitCode, 0) << folder << listed.err;
        std::istringstream lines(listed.out);
        for (std::string shown; std::getline(lines, shown);) {
            const bool isFolder = !shown.empty() && shown.back() == ':';
            if (isFolder)
                shown.pop_back();
            const std::string path = folder + ":" + shown;
            expected.insert(path);
            if (isFolder)
                folders.push_back(path);
        }
    }
    std::set<std::string> mine;
    for (const auto& [path, id] : pathsOf(entries, true)) {
        // Each '/' turns to ':', so "/Folder/b.bin" reads ":Folder:b.bin" like the hls paths.
        std::string colon = path;
        for (char& c : colon)
            c = c == '/' ? ':' : c;
        mine.insert(colon);
    }
    EXPECT_EQ(mine, expected);
}

TEST(NodeRecords, MacRomanOrderIsTheOrderHfsutilsKeeps)
{
    // One file for every Mac Roman byte: hfsutils merges the names its order
    // calls equal and keeps the rest in its catalog order; fsck.hfsplus
    // accepts that order.
    TempDir dir;
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<uint8_t> ranks;
    // Bytes 1 to 255 without ':' and '/' give 253 names; ranks collects their distinct order
    // values.
    for (int b = 1; b < 256; ++b) {
        if (b == ':' || b == '/')
            continue;
        files[std::string("/x") + char(b)] = {uint8_t(b)};
        ranks.insert(macRomanOrder(uint8_t(b)));
    }
    const std::string image = dir.file("roman.img");
    ASSERT_FALSE(testkit::hformatVolume(image, 4u << 20, "Roman", files, false));
    const auto fsck = testkit::fsckCheck(image);
    EXPECT_EQ(fsck.text.find("out of order"), std::string::npos) << fsck.text;
    Open open(image);
    ASSERT_EQ(open.code, 0);
    std::vector<CatalogEntry> entries;
    ASSERT_EQ(listSmlCatalog(open.st, entries), 0);
    size_t names = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Only records under the root with a nonempty name count, which leaves out the root's own
        // record and thread records keyed by an empty name; there must be one per distinct rank.
        if (entries[i].parentID == 2 && !entries[i].macName.empty())
            ++names;
        if (i > 0) {
            EXPECT_LT(compareSmlCatRecs({entries[i - 1].parentID, entries[i - 1].macName},
                                        {entries[i].parentID, entries[i].macName}),
                      0)
                << i;
        }
    }
    EXPECT_EQ(names, ranks.size());
}
