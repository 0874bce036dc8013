// Feeds damaged catalog and extents trees to the loaders, the salvage and
// the structure checks, for a bounded time:
//
//   load_check_fuzz [--seconds N] [--seed S] [--iterations N]
//
// Each case damages a few bytes of tree nodes (descriptors, offset tables,
// keys, records) of a fixture volume held in memory, then runs the
// structures test's checks and every loader over a read-only view of it. A
// crash, a sanitizer report, a case that takes longer than two seconds or any
// write to the image is a failure (exit status 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "zk/engine/block_source.h"
#include "zk/engine/tree_checks.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;

namespace {

struct Volume {
    std::string name;
    std::vector<uint8_t> bytes;
    hfsfix::BuildInfo info;
};

Volume makeVolume(const std::string& name, hfsfix::Manifest m)
{
    m.addFolder("/d");
    m.addFolder("/d/e");
    for (int i = 0; i < 60; ++i)
        m.addFile("/d/e/file number " + std::to_string(i), "x");
    m.addFile("/frag.bin", hfsfix::pattern(9, 4096 * 10)).fragments(10);
    Volume v{name, {}, {}};
    v.bytes = hfsfix::buildImage(m, &v.info);
    return v;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Damages bytes of the catalog or extents file's first extent.
void mutate(const Volume& v, std::vector<uint8_t>& image, std::mt19937_64& rng)
{
    const uint8_t* vh = v.bytes.data() + v.info.hfsPlusOffset + 1024;
    const uint32_t blockSize = be32(vh + 40);
    const size_t forkAt = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 192 : 272;  // extents : catalog
    const uint64_t start = v.info.hfsPlusOffset + uint64_t(be32(vh + forkAt + 16)) * blockSize;
    const uint64_t length = uint64_t(be32(vh + forkAt + 20)) * blockSize;
    if (length == 0 || start + length > image.size())
        return;
    const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < edits; ++i) {
        uint64_t at = start + std::uniform_int_distribution<uint64_t>(0, length - 1)(rng);
        // Mostly the places that steer a walk: descriptors and offset tables.
        const int where = std::uniform_int_distribution<int>(0, 3)(rng);
        const uint64_t nodeStart = at - (at - start) % 512;
        if (where == 0)
            at = nodeStart + std::uniform_int_distribution<int>(0, 13)(rng);
        else if (where == 1)
            at = nodeStart + 512 - 1 - std::uniform_int_distribution<int>(0, 31)(rng);
        image[at] = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 0xFF : uint8_t(rng());
    }
}

bool runCase(const Volume& v, const std::vector<uint8_t>& image)
{
    EngineState st;
    st.diag = [](std::string_view) {};
    MemoryViewBlockSource* view = nullptr;
    st.disks.setOpener([&](const std::string&, const FileBlockSource::Options& o) -> std::unique_ptr<BlockSource> {
        auto source = std::make_unique<MemoryViewBlockSource>(image.data() + o.offset, o.length);
        view = source.get();
        return source;
    });
    const std::string path = "/fuzz/" + v.name;
    st.disks.setWindow(path, v.info.volumeOffset, v.info.volumeSize);
    st.actionRecord.devicePath = path;
    if (initializeBuffer(st, false, false) == 0) {
        CatalogLoad ld;
        ld.configureStores(st, "");
        CheckFlags flags;
        loadLrgCatalogFileIDs(st, ld);
        ld.folders.create(std::min<uint32_t>(st.volHeader.folderCount, 10000));
        loadLrgFolderCounts(st, ld, true);
        validateLrgExtentRecs(st, ld, flags, 0, 0, 0);
        validateLrgCatalogRecs(st, ld, flags);
        loadLrgBitmapRecords(st, ld, flags, false);
        loadLrgBitmapRecords(st, ld, flags, true);
        validateRepairLrgCatalogFile(st, flags);
        ld.folders.create(std::min<uint32_t>(st.volHeader.folderCount, 10000));
        loadLrgFolderCountsScavenge(st, ld, false);
        loadLrgCatalogLeafRecords(st, ld);
        ld.catalogStore.close();
        loadLrgCatalogBadLeafRecords(st, ld);
        loadLrgExtentLeafRecords(st, ld, nullptr);
        ld.extentStore.dispose();
        loadLrgExtentBadLeafRecords(st, ld);
    }
    const bool wrote = view && view->writeAttempts() > 0;
    disposeBuffer(st);
    return !wrote;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    uint64_t seed = 1;
    uint64_t iterations = UINT64_MAX;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--iterations")
            iterations = std::strtoull(argv[i + 1], nullptr, 10);
    }
    std::vector<Volume> volumes;
    hfsfix::Manifest plain;
    plain.sizeBytes = 1 << 20;
    volumes.push_back(makeVolume("plain", plain));
    hfsfix::Manifest hfsx = plain;
    hfsx.hfsx = true;
    volumes.push_back(makeVolume("hfsx", hfsx));
    hfsfix::Manifest small = plain;
    small.blockSize = 512;
    volumes.push_back(makeVolume("blocks512", small));

    std::mt19937_64 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    uint64_t cases = 0;
    while (cases < iterations &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        const Volume& v = volumes[cases % volumes.size()];
        std::vector<uint8_t> image = v.bytes;
        mutate(v, image, rng);
        const auto caseStart = std::chrono::steady_clock::now();
        if (!runCase(v, image)) {
            std::fprintf(stderr, "case %llu on %s wrote to the image\n", (unsigned long long)cases, v.name.c_str());
            return 1;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - caseStart).count();
        if (took > 2.0) {
            std::fprintf(stderr, "case %llu on %s took %.1f s\n", (unsigned long long)cases, v.name.c_str(), took);
            return 1;
        }
        ++cases;
    }
    std::printf("%llu cases, no failure\n", (unsigned long long)cases);
    return 0;
}
