/*
 * Builds fixture volumes, runs the engine over an image held in memory, and maps the catalog it
 * loaded back to paths and image offsets. richManifest describes a volume, and buildFixture builds
 * it into a temporary image, keeping its build info and bytes. EngineRun serves the engine
 * in-memory views of a byte vector, wrapped to fail reads of chosen sectors when asked.
 * storedPaths rebuilds paths from a record store, while catalogNodeOffset and fileRecordOffset
 * find a catalog node and a file record's data within the image.
 */
#include "LoadFixtures.h"

#include "hfsfix/HfsUnicode.h"
#include "zk/engine/block_source.h"
#include "zk/engine/node_records.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;

namespace loadtest {

hfsfix::Manifest richManifest(int files)
{
    hfsfix::Manifest m;
    m.sizeBytes = 4u << 20;
    m.addFolder("/docs");
    m.addFolder("/docs/deep");
    m.addFolder("/empty");
    for (int i = 0; i < files; ++i)
        m.addFile("/docs/deep/a file with a long name number " + std::to_string(i) + ".txt",
                  "contents " + std::to_string(i));
    m.addFile("/frag.bin", hfsfix::pattern(5, 4096 * 12)).fragments(12);
    m.addFile("/docs/r.bin", hfsfix::pattern(3, 5000)).resourceFork(hfsfix::pattern(4, 3000));
    return m;
}

Fixture buildFixture(const enginetest::TempDir& dir, const std::string& name, hfsfix::Manifest m)
{
    Fixture f;
    f.name = name;
    f.path = dir.file(name + ".img");
    f.info = hfsfix::build(m, f.path);
    f.bytes = enginetest::readFile(f.path);
    return f;
}

EngineRun::EngineRun(const Fixture& f, const std::vector<uint8_t>& image,
         std::vector<std::pair<uint64_t, uint64_t>> faultSectors, bool rebuildMode)
{
    st.diag = [this](std::string_view line) { diag.append(line); };
    // The opener captures image by reference and each view points into image.data(), so the vector
    // must outlive this run and keep its storage. faultSectors is captured by copy, and each
    // (first, last) pair becomes one read-error rule.
    st.disks.setOpener([this, &image, faultSectors](const std::string&, const FileBlockSource::Options& o)
                           -> std::unique_ptr<BlockSource> {
        auto view = std::make_unique<MemoryViewBlockSource>(image.data() + o.offset, o.length);
        // The view is recorded before any fault wrapper takes it, so writeAttempts still reaches
        // it; the returned unique_ptr owns it.
        m_views.push_back(view.get());
        if (faultSectors.empty())
            return view;
        auto faulty = std::make_unique<FaultBlockSource>(std::move(view));
        for (const auto& [first, last] : faultSectors)
            faulty->addRule({FaultBlockSource::Op::Read, first, last, FaultBlockSource::Fault::Error});
        return faulty;
    });
    st.disks.setWindow(f.path, f.info.volumeOffset, f.info.volumeSize);
    st.actionRecord.devicePath = f.path;
    st.rebuildModeActive = rebuildMode;
    code = initializeBuffer(st, false, false);
    ld.configureStores(st, "");
}

int EngineRun::writeAttempts() const
{
    int n = 0;
    for (const MemoryViewBlockSource* v : m_views)
        n += v->writeAttempts();
    return n;
}

EngineRun::~EngineRun() { disposeBuffer(st); }

std::map<std::string, uint32_t> storedPaths(const CatalogRecordStore& store)
{
    std::map<uint32_t, std::pair<uint32_t, std::string>> byId;
    // Records that fail to read, or are not HFS Plus folder (1) or file (2) records, are skipped;
    // a later record with an ID already seen replaces the earlier one.
    for (size_t i = 0; i < store.catalogRecordCount(); ++i) {
        CatalogRecordBuffer b;
        if (store.read(i, b) != 0)
            continue;
        const int type = b.recordType();
        if (type != 1 && type != 2)
            continue;
        std::u16string name;
        // The name starts at key byte 8 as big-endian UTF-16 units, capped at 255 units; the CNID
        // is the big-endian word at data bytes 8 to 11.
        for (size_t u = 0; u < b.nameLength() && u < 255; ++u)
            name.push_back(char16_t(b.key[8 + 2 * u] << 8 | b.key[9 + 2 * u]));
        const uint32_t id = uint32_t(b.data[8]) << 24 | uint32_t(b.data[9]) << 16 |
                            uint32_t(b.data[10]) << 8 | b.data[11];
        byId[id] = {b.parentID(), hfsfix::utf16ToUtf8(name)};
    }
    std::map<std::string, uint32_t> paths;
    for (const auto& [id, entry] : byId) {
        if (id == 2)
            continue;
        std::string path;
        uint32_t at = id;
        // Walks parent links up to the root folder (CNID 2). A missing parent prefixes "?" and
        // stops, and the cap of 100 steps ends a parent loop. Example: file "x" under folder 16
        // "docs", whose parent is 2, gives "/x", then "/docs/x".
        for (int depth = 0; at != 2 && depth < 100; ++depth) {
            auto it = byId.find(at);
            if (it == byId.end()) {
                path = "?" + path;
                break;
            }
            path = "/" + it->second.second + path;
            at = it->second.first;
        }
        paths[path] = id;
    }
    return paths;
}

uint64_t catalogNodeOffset(const Fixture& f, const EngineState& st, uint32_t node)
{
    // Example: node 3 with 8192-byte nodes and 4096-byte blocks is byte 24576, block 6. With
    // extents (100, 4) and (200, 8), 4 blocks pass, then block 6 falls at 200 + 2 = 202, giving
    // hfsPlusOffset + 202 * 4096 + 0.
    const uint64_t byte = uint64_t(node) * st.catalog.nodeSize;
    const uint64_t block = byte / st.volHeader.blockSize;
    uint64_t passed = 0;
    for (size_t row = 0; row < st.catalog.working.size(); ++row) {
        for (const auto& e : st.catalog.working[row].large) {
            // A zero-length extent ends the list; a node past every extent also gives 0.
            if (e.blockCount == 0)
                return 0;
            if (block < passed + e.blockCount)
                return f.info.hfsPlusOffset + (e.startBlock + (block - passed)) * st.volHeader.blockSize +
                       byte % st.volHeader.blockSize;
            passed += e.blockCount;
        }
    }
    return 0;
}

// The image offset of the data of file record `cnid` in the catalog.
uint64_t fileRecordOffset(const Fixture& f, EngineRun& run, uint32_t cnid)
{
    std::vector<CatalogEntry> entries;
    if (listLrgCatalog(run.st, entries) != 0)
        return 0;
    std::vector<uint8_t> node;
    for (const CatalogEntry& e : entries) {
        if (e.recordType != 2 || e.cnid != cnid)
            continue;
        readLrgCatalogNodeRec(run.st, e.node, false, node);
        BTNodeDescriptor desc;
        std::vector<NodeRecord> records;
        parseNode(node, desc, records);
        for (const NodeRecord& r : records) {
            // Every record of the node is scanned, since the listing gives only the node. A match
            // needs a nonzero data offset, the CNID at data bytes 8 to 11 and record type 2 in
            // data byte 1.
            const size_t d = recordDataOffset(node.data() + r.offset, r.length, true);
            if (d && (uint32_t(node[r.offset + d + 8]) << 24 | uint32_t(node[r.offset + d + 9]) << 16 | uint32_t(node[r.offset + d + 10]) << 8 | node[r.offset + d + 11]) == cnid && node[r.offset + d + 1] == 2)
                return catalogNodeOffset(f, run.st, e.node) + r.offset + d;
        }
    }
    return 0;
}


} // namespace loadtest
