// Shared pieces of the loading and check tests: fixture volumes, an engine
// run over an image held in memory (read-only: a write is counted), and the
// (path -> CNID) listing of what a load put into the catalog record store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "zk/engine/catalog_load.h"

namespace loadtest {

struct Fixture {
    std::string name;
    std::string path;
    hfsfix::BuildInfo info;
    std::vector<uint8_t> bytes;
};

// A volume with folders, many files (index nodes in the catalog), a
// fragmented file with overflow records and a resource fork.
hfsfix::Manifest richManifest(int files = 120);
Fixture buildFixture(const enginetest::TempDir& dir, const std::string& name, hfsfix::Manifest m);

// One engine run over `image` (viewed read-only). faultSectors: sectors of
// the volume whose reads fail.
struct EngineRun {
    zk::engine::EngineState st;
    zk::engine::CatalogLoad ld;
    int code = 0;
    std::string diag;
    int writeAttempts() const;
    // rebuildMode: opened as a rebuild opens the volume (still read-only).
    EngineRun(const Fixture& f, const std::vector<uint8_t>& image,
        std::vector<std::pair<uint64_t, uint64_t>> faultSectors = {}, bool rebuildMode = false);
    ~EngineRun();

private:
    std::vector<zk::engine::MemoryViewBlockSource*> m_views;
};

// "/path" -> CNID of the folder and file records in the catalog store.
std::map<std::string, uint32_t> storedPaths(const zk::engine::CatalogRecordStore& store);

// The image byte offset of catalog node n (through the catalog's extents).
uint64_t catalogNodeOffset(const Fixture& f, const zk::engine::EngineState& st, uint32_t node);

// The image offset of the data of file record `cnid` (0: not found).
uint64_t fileRecordOffset(const Fixture& f, EngineRun& run, uint32_t cnid);

} // namespace loadtest
