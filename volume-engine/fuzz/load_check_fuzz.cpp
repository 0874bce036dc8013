// Feeds damaged catalog and extents trees to the loaders, the salvage and
// the structure checks.
//
// Built as a libFuzzer target with clang (LLVMFuzzerTestOneInput: the input
// picks a fixture volume and lists patches of its catalog and extents files)
// and otherwise as a deterministic mutation driver with its own main() that
// runs for a bounded time:
//
//   load_check_fuzz [--seconds N] [--seed S] [--iterations N]
//
// Each case damages a few bytes of tree nodes (descriptors, offset tables,
// keys, records) of a fixture volume held in memory, then runs the
// structures test's checks and every loader over a read-only view of it. A
// crash, a sanitizer report or any write to the image is a failure (exit
// status 1); a case that never ends is caught by the test's time limit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"
#include "zk/engine/block_source.h"
#include "zk/engine/tree_checks.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;

namespace {

struct Volume {
    std::string name;
    std::vector<uint8_t> bytes;
    hfsfix::BuildInfo info;
    bool hfs = false;
};

// A catalog record holds only eight extents, so ten fragments push the rest into the extents tree.
// Sixty files in one folder add catalog records as well, giving both trees records to damage.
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
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// A plain HFS volume from hformat and hcopy (none when hfsutils is missing).
bool makeHfsVolume(std::vector<Volume>& volumes)
{
    testkit::TempDir dir;
    const std::string path = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 40; ++i)
        files["/Folder/file " + std::to_string(i)] = {uint8_t(i)};
    files["/Folder/big"] = std::vector<uint8_t>(70000, 'b');
    // A non-zero result from hformatVolume counts as failure, and the volume is left out.
    if (testkit::hformatVolume(path, 2u << 20, "Fuzz", files, false))
        return false;
    Volume v;
    v.name = "hfs";
    v.hfs = true;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // The image is read into a 2 MiB buffer and then trimmed to the bytes actually read. The
    // volume starts at offset 0 and spans the whole image.
    v.bytes.resize(2u << 20);
    const size_t got = std::fread(v.bytes.data(), 1, v.bytes.size(), f);
    std::fclose(f);
    v.bytes.resize(got);
    v.info.volumeOffset = 0;
    v.info.volumeSize = got;
    volumes.push_back(std::move(v));
    return true;
}

// Damages bytes of an HFS volume's catalog or extents file (first extent).
void mutateHfs(const Volume& v, std::vector<uint8_t>& image, std::mt19937_64& rng)
{
    // The HFS master directory block sits 1024 bytes in. It gives the allocation block size, the
    // first allocation block in 512-byte sectors, and the first extent (start, count) of each
    // tree.
    const uint8_t* mdb = v.bytes.data() + 1024;
    const uint64_t blockSize = be32(mdb + 20);
    const uint64_t firstBlock = be16(mdb + 28);
    const size_t rec = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 134 : 150;   // extents : catalog
    // For example, with first block 8, block size 512 and start block 10, the extent starts at
    // 8*512 + 10*512 = 9216.
    const uint64_t start = firstBlock * 512 + uint64_t(be16(mdb + rec)) * blockSize;
    const uint64_t length = uint64_t(be16(mdb + rec + 2)) * blockSize;
    // An empty extent, or one that runs past the image, leaves the image unchanged.
    if (length == 0 || start + length > image.size())
        return;
    const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < edits; ++i) {
        uint64_t at = start + std::uniform_int_distribution<uint64_t>(0, length - 1)(rng);
        // Rounds down to a 512-byte step measured from the extent's start. With start 4096 and at
        // 5000, (5000-4096)%512 = 392, so nodeStart = 4608.
        const uint64_t nodeStart = at - (at - start) % 512;
        const int where = std::uniform_int_distribution<int>(0, 3)(rng);
        // One edit in four lands in the first 14 bytes of the step (the node descriptor) and one
        // in four in its last 32 bytes (where the offset table lies). The rest stay at the random
        // position.
        if (where == 0)
            at = nodeStart + std::uniform_int_distribution<int>(0, 13)(rng);
        else if (where == 1)
            at = nodeStart + 511 - std::uniform_int_distribution<int>(0, 31)(rng);
        // One write in four is 0xFF, the rest a random byte.
        image[at] = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 0xFF : uint8_t(rng());
    }
}

// Damages bytes of the catalog or extents file's first extent.
void mutate(const Volume& v, std::vector<uint8_t>& image, std::mt19937_64& rng)
{
    const uint8_t* vh = v.bytes.data() + v.info.hfsPlusOffset + 1024;
    const uint32_t blockSize = be32(vh + 40);
    const size_t forkAt = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 192 : 272;  // extents : catalog
    // The start block and block count of each fork's first extent lie 16 and 20 bytes into the
    // fork data, which itself sits in the HFS Plus volume header at offset 192 (extents) or 272
    // (catalog).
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

// Counts the cases whose volume opened, for the summary line of main.
uint64_t g_opened = 0;
// A file that stands for each volume's device (its bytes come from memory).
std::string g_deviceDir;

bool runCase(const Volume& v, const std::vector<uint8_t>& image)
{
    EngineState st;
    st.diag = [](std::string_view) {};
    MemoryViewBlockSource* view = nullptr;
    // Every device open is served from the image in memory at the window's offset and length. view
    // keeps the last source opened so that its write attempts can be checked.
    st.disks.setOpener([&](const std::string&, const FileBlockSource::Options& o) -> std::unique_ptr<BlockSource> {
        auto source = std::make_unique<MemoryViewBlockSource>(image.data() + o.offset, o.length);
        view = source.get();
        return source;
    });
    const std::string path = g_deviceDir + "/" + v.name;
    // The window places the volume inside the image, which matters when an HFS Plus volume is
    // embedded at an offset.
    st.disks.setWindow(path, v.info.volumeOffset, v.info.volumeSize);
    st.actionRecord.devicePath = path;
    // Zero means the volume opened; any other result skips all the loaders, and the case still
    // passes unless a write was tried.
    const int opened = initializeBuffer(st, false, false);
    if (opened == 0)
        ++g_opened;
    if (opened == 0 && v.hfs) {
        CatalogLoad ld;
        ld.configureStores(st, "");
        CheckFlags flags;
        loadSmlCatalogFileIDs(st, ld);
        // The folder count comes from the damaged volume, so the table is capped at 10000 entries.
        ld.folders.create(std::min<uint32_t>(st.volMDB.drDirCnt, 10000));
        loadSmlFolderCounts(st, ld, true);
        validateSmlExtentRecs(st, ld, flags, 0, 0, 0);
        validateSmlCatalogRecs(st, ld, flags);
        loadSmlBitmapRecords(st, ld, flags, false);
        loadSmlBitmapRecords(st, ld, flags, true);
        validateRepairSmlCatalogFile(st, flags);
        ld.folders.create(std::min<uint32_t>(st.volMDB.drDirCnt, 10000));
        loadSmlFolderCountsScavenge(st, ld, false);
        loadSmlCatalogLeafRecords(st, ld);
        ld.catalogStore.close();
        loadSmlCatalogBadLeafRecords(st, ld);
        loadSmlExtentLeafRecords(st, ld, nullptr);
        ld.extentStore.dispose();
        loadSmlExtentBadLeafRecords(st, ld);
    } else if (opened == 0) {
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
    // A case fails only if something tried to write through the view. Crashes and sanitizer
    // reports end the process on their own.
    const bool wrote = view && view->writeAttempts() > 0;
    disposeBuffer(st);
    return !wrote;
}

// The fixture volumes, and a file standing for each one's device.
std::vector<Volume> makeVolumes()
{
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
    if (!makeHfsVolume(volumes))
        std::printf("no plain HFS volume (hformat missing): HFS Plus only\n");
    // The folder is static because g_deviceDir must stay valid for the whole run.
    static testkit::TempDir devices;
    g_deviceDir = devices.path();
    // An empty file gives each volume's device path an entry on disk. Its bytes still come from
    // the opener in runCase.
    for (const Volume& v : volumes)
        if (FILE* f = std::fopen((g_deviceDir + "/" + v.name).c_str(), "wb"))
            std::fclose(f);
    return volumes;
}

// The catalog and extents files' first extents of a volume (image offset, length).
[[maybe_unused]] std::vector<std::pair<uint64_t, uint64_t>> treeRanges(const Volume& v)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (v.hfs) {
        const uint8_t* mdb = v.bytes.data() + 1024;
        const uint64_t blockSize = be32(mdb + 20), first = uint64_t(be16(mdb + 28)) * 512;
        for (size_t rec : {134u, 150u})
            ranges.push_back({first + uint64_t(be16(mdb + rec)) * blockSize, uint64_t(be16(mdb + rec + 2)) * blockSize});
    } else {
        const uint8_t* vh = v.bytes.data() + v.info.hfsPlusOffset + 1024;
        const uint64_t blockSize = be32(vh + 40);
        for (size_t fork : {192u, 272u})
            ranges.push_back({v.info.hfsPlusOffset + uint64_t(be32(vh + fork + 16)) * blockSize,
                              uint64_t(be32(vh + fork + 20)) * blockSize});
    }
    // Keeps only the ranges that are non-empty and lie wholly inside the image, so that patch
    // offsets stay in bounds.
    std::vector<std::pair<uint64_t, uint64_t>> sound;
    for (const auto& r : ranges)
        if (r.second != 0 && r.first + r.second <= v.bytes.size())
            sound.push_back(r);
    return sound;
}

} // namespace

#ifdef ZK_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Volume> volumes = makeVolumes();
    if (size < 1)
        return 0;
    // The first byte picks the volume. Each following group of five bytes then patches one byte: a
    // range selector, a 24-bit offset taken modulo the range length, and the new value.
    const Volume& v = volumes[data[0] % volumes.size()];
    std::vector<uint8_t> image = v.bytes;
    const auto ranges = treeRanges(v);
    for (size_t i = 1; i + 4 < size && !ranges.empty(); i += 5) {
        const auto& r = ranges[data[i] % ranges.size()];
        // For example, the group 01 00 10 00 FF on a range of length 8192 gives 0x001000 % 8192 =
        // 4096, so the byte at range start + 4096 becomes 0xFF.
        const uint64_t at = (uint64_t(data[i + 1]) << 16 | uint64_t(data[i + 2]) << 8 | data[i + 3]) % r.second;
        image[r.first + at] = data[i + 4];
    }
    if (!runCase(v, image))
        std::abort();
    return 0;
}

#else

int main(int argc, char** argv)
{
    double seconds = 3;
    uint64_t seed = 1;
    uint64_t iterations = UINT64_MAX;
    // Options are read in pairs, so an unknown option skips its value too, and a lone last word is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--iterations")
            iterations = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const std::vector<Volume> volumes = makeVolumes();
    // A fixed seed makes a run repeatable, and cases take the volumes in turn.
    std::mt19937_64 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    uint64_t cases = 0;
    while (cases < iterations &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        const Volume& v = volumes[cases % volumes.size()];
        std::vector<uint8_t> image = v.bytes;
        if (v.hfs)
            mutateHfs(v, image, rng);
        else
            mutate(v, image, rng);
        if (!runCase(v, image)) {
            std::fprintf(stderr, "case %llu on %s wrote to the image\n", (unsigned long long)cases, v.name.c_str());
            return 1;
        }
        ++cases;
    }
    std::printf("%llu cases (%llu volumes opened), no failure\n", (unsigned long long)cases,
                (unsigned long long)g_opened);
    return 0;
}

#endif
