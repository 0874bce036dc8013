// Feeds damaged B-tree nodes to the node readers: catalog listings, leaf
// walks, searches, the bitmap rebuild's marking walks and the name probe, on
// HFS Plus volumes and on plain HFS volumes (hformat and hcopy).
//
// Built as a libFuzzer target with clang (LLVMFuzzerTestOneInput: the input
// is a list of patches applied to a seed volume's catalog and extents nodes)
// and otherwise as a deterministic mutation driver with its own main() that
// runs for a bounded time:
//
//   node_readers_fuzz [--seconds N] [--seed S] [--iterations N]
//
// A crash, a sanitizer report or any write to the image is a failure (exit
// status 1); a case that never ends is caught by the test's time limit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"
#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/block_source.h"
#include "zk/engine/key_order.h"
#include "zk/engine/name_probe.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_search.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;

namespace {

std::vector<std::vector<uint8_t>> makeSeeds()
{
    std::vector<std::vector<uint8_t>> seeds;
    auto add = [&](hfsfix::Manifest m) {
        // Each of the three HFS Plus seeds gets the same 2 MiB contents: two files split into 30
        // fragments each, sixty one-byte files under /d and a 9000-byte attribute on /d. Only
        // block size, node size and the hfsx flag differ, so the readers meet the same records in
        // different node layouts.
        m.sizeBytes = 2 << 20;
        m.extentsNodeSize = 512;
        m.addFile("/frag.bin", hfsfix::pattern(9, 4096 * 30)).fragments(30);
        m.addFile("/frag2.bin", hfsfix::pattern(8, 4096 * 30)).fragments(30);
        for (int i = 0; i < 60; ++i)
            m.addFile("/d/file " + std::to_string(i), "x");
        m.xattr("/d", "com.example.big", hfsfix::pattern(1, 9000), true);
        seeds.push_back(hfsfix::buildImage(m));
    };
    hfsfix::Manifest plain;
    plain.blockSize = 4096;
    add(plain);
    hfsfix::Manifest hfsx;
    hfsx.hfsx = true;
    add(hfsx);
    hfsfix::Manifest small;
    small.blockSize = 512;
    small.catalogNodeSize = 4096;
    add(small);
    // Plain HFS: an index over several catalog leaves and a file long enough
    // for three extents.
    testkit::TempDir dir;
    const std::string path = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 40; ++i)
        files["/Folder/file " + std::to_string(i)] = {uint8_t(i)};
    files["/Folder/big"] = std::vector<uint8_t>(70000, 'b');
    // A zero result counts as success here. The image is then read back from the scratch file; if
    // hformat fails, only the three HFS Plus seeds exist, so `data[0] % seeds.size()` picks among
    // three instead of four.
    if (!testkit::hformatVolume(path, 2u << 20, "Fuzz", files, false)) {
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            std::vector<uint8_t> bytes(2u << 20);
            // A short read shrinks the seed to the bytes actually read, so later bounds checks use
            // the true image size.
            bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
            std::fclose(f);
            seeds.push_back(std::move(bytes));
        }
    } else {
        std::printf("no plain HFS volume (hformat missing): HFS Plus only\n");
    }
    return seeds;
}

uint16_t be16(const std::vector<uint8_t>& image, uint64_t at)
{
    // Big-endian read. A read past the end yields 0, so a signature check on a truncated image
    // simply fails to match.
    return at + 2 <= image.size() ? uint16_t(image[at] << 8 | image[at + 1]) : 0;
}

// A plain HFS volume: an MDB that embeds no HFS Plus volume.
bool plainHfs(const std::vector<uint8_t>& image)
{
    // Checks the signature at byte 1024 and the embedded signature 124 bytes further on. A wrapper
    // whose embedded signature matches is treated as HFS Plus, not plain HFS.
    return be16(image, 1024) == 0x4244 && be16(image, 1024 + 124) != 0x482B;
}

uint32_t be32(const std::vector<uint8_t>& image, uint64_t at)
{
    if (at + 4 > image.size())
        return 0;
    return uint32_t(image[at]) << 24 | uint32_t(image[at + 1]) << 16 |
           uint32_t(image[at + 2]) << 8 | image[at + 3];
}

// The first extents of the extents, catalog and attributes files.
std::vector<std::pair<uint64_t, uint64_t>> treeRanges(const std::vector<uint8_t>& image)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (plainHfs(image)) {
        // Reads the MDB's allocation block size (offset 20) and its first allocation block in
        // 512-byte sectors (offset 28). The first extent of each tree sits at offsets 134 and 150.
        // For example, a first block of 10, a block size of 1024 and start block 3 give 10*512 +
        // 3*1024 = 8192.
        const uint64_t blockSize = be32(image, 1024 + 20), first = uint64_t(be16(image, 1024 + 28)) * 512;
        for (uint64_t rec : {134u, 150u}) {
            const uint64_t start = first + uint64_t(be16(image, 1024 + rec)) * blockSize;
            const uint64_t length = uint64_t(be16(image, 1024 + rec + 2)) * blockSize;
            // A zero-length or out-of-image extent is dropped, so damaged headers can leave fewer
            // than two ranges, or none.
            if (length != 0 && start + length <= image.size())
                ranges.push_back({start, length});
        }
        return ranges;
    }
    // The HFS Plus block size sits at offset 40 of the header. The 512 to 1 MiB bound keeps a
    // damaged value from producing huge products; outside that bound no ranges are returned, and
    // mutate then leaves the image alone.
    const uint64_t blockSize = be32(image, 1024 + 40);
    if (blockSize < 512 || blockSize > (1u << 20))
        return ranges;
    for (uint64_t fork : {192u, 272u, 352u}) {
        // Fork data at offsets 192, 272 and 352 each holds its first extent's start block at +16
        // and block count at +20. For example, start 5 and count 2 at 4096 bytes per block give
        // the range {20480, 8192}.
        const uint64_t start = uint64_t(be32(image, 1024 + fork + 16)) * blockSize;
        const uint64_t length = uint64_t(be32(image, 1024 + fork + 20)) * blockSize;
        if (length != 0 && start + length <= image.size())
            ranges.push_back({start, length});
    }
    return ranges;
}

struct Outcome {
    bool wrote = false;
};

Outcome exercise(const std::vector<uint8_t>& image)
{
    Outcome outcome;
    MemoryViewBlockSource* watched = nullptr;
    auto opener = [&](const std::string&, const FileBlockSource::Options&)
        -> std::unique_ptr<BlockSource> {
        auto source = std::make_unique<MemoryViewBlockSource>(image.data(), image.size());
        watched = source.get();
        return source;
    };
    {
        EngineState st;
        st.diag = [](std::string_view) {};
        st.disks.setOpener(opener);
        st.actionRecord.devicePath = "/fuzz/volume";
        // Opened only on a zero result. The readers below run only on a volume that opened, so a
        // header damaged enough to refuse the open exercises nothing but the name probe.
        const bool opened = initializeBuffer(st, false, false) == 0;
        if (opened && plainHfs(image)) {
            std::vector<CatalogEntry> entries;
            listSmlCatalog(st, entries);
            // Feeds the listing's own keys back into the search, capped at 40 entries to bound the
            // time each case takes.
            for (size_t i = 0; i < entries.size() && i < 40; ++i) {
                uint32_t node = entries[i].node;
                std::vector<uint8_t> record;
                searchSmlCatalog(st, entries[i].parentID, entries[i].macName, &record, node);
                // IDs below 16 are reserved for the volume's own files, so only user files are
                // looked up in the extents tree.
                if (entries[i].cnid >= 16) {
                    uint32_t blocks = 1000;
                    searchSmlExtents(st, 0, entries[i].cnid, 0, nullptr, blocks, true);
                }
            }
            for (bool catalog : {true, false})
                walkSmlLeaves(st, catalog, [](uint32_t, const std::vector<uint8_t>&,
                                              const std::vector<NodeRecord>&) { return 0; });
            VolumeBitmap bitmap;
            // One bit per allocation block, rounded up. For example, 1001 blocks need (1001+7)/8 =
            // 126 bytes.
            bitmap.bits.assign((size_t(st.volMDB.drNmAlBlks) + 7) / 8, 0);
            setVolBitsSmlCatalog(st, bitmap);
            setVolBitsSmlExtents(st, bitmap);
            ExtentRow row{};
            for (uint16_t j = 0; j < 4; ++j)
                getSmlExtentRecord(st, 0, 4, j, row);
        } else if (opened) {
            std::vector<CatalogEntry> entries;
            listLrgCatalog(st, entries);
            for (size_t i = 0; i < entries.size() && i < 40; ++i) {
                uint32_t node = entries[i].node;
                std::vector<uint8_t> record;
                searchLrgCatalog(st, entries[i].parentID, entries[i].name, &record, node);
                if (entries[i].cnid >= 16) {
                    uint32_t blocks = 1000;
                    searchLrgExtents(st, 0, entries[i].cnid, 0, nullptr, blocks, true);
                }
            }
            walkLrgLeaves(st, false, [](uint32_t, const std::vector<uint8_t>&,
                                        const std::vector<NodeRecord>&) { return 0; });
            VolumeBitmap bitmap;
            // Called with write false, so the rebuild only builds the bitmap. Any write counted
            // afterwards comes from somewhere else.
            rebuildLrgVolBitmap(st, bitmap, false);
            ExtentRow row{};
            for (uint16_t j = 0; j < 4; ++j)
                getLrgExtentRecord(st, 0, 4, j, row);
        }
        disposeBuffer(st);
    }
    // The view refuses every write and counts it. Any attempt, in either session, marks the case
    // as failed.
    if (watched && watched->writeAttempts() > 0)
        outcome.wrote = true;
    {
        // A second, fresh session for the name probe, with no device path set in the action
        // record.
        EngineState st;
        st.diag = [](std::string_view) {};
        st.disks.setOpener(opener);
        std::string name;
        int scheme = 0, kind = 0;
        getVolumeNameHFSPlus(st, "/fuzz/volume", name, &scheme, &kind, "/fuzz/volume");
    }
    if (watched && watched->writeAttempts() > 0)
        outcome.wrote = true;
    return outcome;
}

// Node buffers of any content straight into the record parser.
void parseRaw(const uint8_t* data, size_t size)
{
    // The node is always 512 bytes. Longer input is cut; shorter input leaves a zero tail (100
    // bytes of input leave bytes 100 to 511 at zero).
    std::vector<uint8_t> node(512, 0);
    std::copy(data, data + std::min<size_t>(size, 512), node.begin());
    BTNodeDescriptor desc{};
    std::vector<NodeRecord> records;
    parseNode(node, desc, records);
    for (const NodeRecord& r : records) {
        uint32_t parent = 0;
        std::u16string name;
        // Each record the parser accepts is read as a catalog key and for its data offset under
        // both flag values, so bad offsets and lengths reach all three readers.
        readLrgCatalogKey(node.data() + r.offset, r.length, parent, name);
        recordDataOffset(node.data() + r.offset, r.length, true);
        recordDataOffset(node.data() + r.offset, r.length, false);
    }
}

[[maybe_unused]] void mutate(std::vector<uint8_t>& image, std::mt19937_64& rng)
{
    const auto ranges = treeRanges(image);
    if (ranges.empty())
        return;
    static const uint32_t interesting[] = {0, 1, 2, 0xE, 0xFF, 0x100, 0x1FF, 0x200, 0xFFFF,
                                           0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // One to twelve edits per image.
    const int count = 1 + int(rng() % 12);
    for (int i = 0; i < count; ++i) {
        const auto& r = ranges[rng() % ranges.size()];
        // Mostly node descriptors, offset tables and keys: the first and last
        // bytes of 512-byte pieces.
        uint64_t at = r.first + (rng() % r.second);
        if (rng() % 2)
            at = (at & ~uint64_t(511)) + ((rng() % 2) ? rng() % 24 : 512 - 1 - rng() % 24);
        if (at >= image.size())
            continue;
        switch (rng() % 3) {
        case 0:
            image[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            image[at] = static_cast<uint8_t>(rng());
            break;
        default: {
            const uint32_t v = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
            // Writes a 16-bit big-endian value at an even offset, keeping only the low 16 bits.
            // For example, 0x100 writes 01 00 and 0x80000000 writes 00 00.
            const uint64_t aligned = at & ~uint64_t(1);
            for (int b = 0; b < 2 && aligned + b < image.size(); ++b)
                image[aligned + b] = static_cast<uint8_t>(v >> (8 * (1 - b)));
            break;
        }
        }
    }
}

} // namespace

#ifdef ZK_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Seeds are built once, on the first call, and then reused by every input.
    static const auto seeds = makeSeeds();
    if (size < 1)
        return 0;
    // The whole input is also parsed as a raw node, before the first byte chooses a seed.
    parseRaw(data, size);
    std::vector<uint8_t> image = seeds[data[0] % seeds.size()];
    const auto ranges = treeRanges(image);
    // The rest of the input is taken in patches of 4 bytes: range index, 16-bit offset (taken
    // modulo the range length) and new byte. For example, 01 02 03 7F writes 0x7F at offset 0x0203
    // % length of range 1. A trailing remainder shorter than 4 bytes is ignored.
    for (size_t i = 1; i + 3 < size && !ranges.empty(); i += 4) {
        const auto& r = ranges[data[i] % ranges.size()];
        image[r.first + (uint64_t(data[i + 1]) << 8 | data[i + 2]) % r.second] = data[i + 3];
    }
    // Aborting turns a write into a crash that libFuzzer records as a finding.
    if (exercise(image).wrote)
        std::abort();
    return 0;
}

#else

int main(int argc, char** argv)
{
    double seconds = 3;
    uint64_t seed = 20261212;
    long iterations = -1;
    // Flags are read in pairs. A flag without a value, or an unknown flag, is skipped. A negative
    // iteration count means the run is bounded by time instead.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (arg == "--iterations")
            iterations = std::atol(argv[i + 1]);
    }
    const auto seeds = makeSeeds();
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long runs = 0;
    int failures = 0;
    // The unmodified seeds run first, so a write on an undamaged image shows up before any
    // mutation.
    for (const auto& s : seeds) {
        if (exercise(s).wrote) {
            std::fprintf(stderr, "seed: the image was written\n");
            ++failures;
        }
    }
    while (iterations < 0 ? std::chrono::steady_clock::now() < end : runs < iterations) {
        // A fresh random 512-byte node each run, independent of the mutated image.
        std::vector<uint8_t> raw(512);
        for (auto& b : raw)
            b = static_cast<uint8_t>(rng());
        parseRaw(raw.data(), raw.size());
        std::vector<uint8_t> image = seeds[rng() % seeds.size()];
        mutate(image, rng);
        const Outcome o = exercise(image);
        ++runs;
        if (o.wrote) {
            std::fprintf(stderr, "run %ld: the image was written\n", runs);
            ++failures;
        }
    }
    std::printf("node readers fuzz: %ld damaged images, %d failures\n", runs, failures);
    // Exits with 1 on any write, counting the seed runs as well as the damaged images.
    return failures == 0 ? 0 : 1;
}

#endif
