// Feeds damaged volume headers to volume open.
//
// Built two ways: with clang and -fsanitize=fuzzer as a libFuzzer target
// (LLVMFuzzerTestOneInput: the input is a list of patches applied to a seed
// volume), and otherwise as a deterministic mutation driver with its own
// main() that runs for a bounded time:
//
//   volume_open_fuzz [--seconds N] [--seed S] [--iterations N]
//
// Every case opens the damaged image in test mode and in rebuild mode. A
// crash, a sanitizer report or any write to the image is a failure (exit
// status 1); an open that never ends is caught by the test's time limit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "zk/engine/volume_open.h"

using namespace zk::engine;

namespace {

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Seed> makeSeeds()
{
    std::vector<Seed> seeds;
    auto add = [&](const std::string& name, hfsfix::Manifest m) {
        m.sizeBytes = m.sizeBytes ? m.sizeBytes : 1 << 20;
        m.addFolder("/d");
        m.addFile("/d/f.txt", "fuzz");
        m.addFile("/frag.bin", hfsfix::pattern(9, 4096 * 10)).fragments(10);
        seeds.push_back({name, hfsfix::buildImage(m)});
    };
    hfsfix::Manifest plain;
    plain.sizeBytes = 1 << 20;
    add("plain", plain);
    hfsfix::Manifest hfsx = plain;
    hfsx.hfsx = true;
    add("hfsx", hfsx);
    hfsfix::Manifest wrapped = plain;
    wrapped.wrapped = true;
    wrapped.sizeBytes = 2 << 20;
    add("wrapped", wrapped);
    hfsfix::Manifest journaled = plain;
    journaled.journal.enabled = true;
    journaled.journal.sizeBytes = 64 * 1024;
    add("journaled", journaled);
    hfsfix::Manifest small = plain;
    small.blockSize = 512;
    add("512", small);
    hfsfix::Manifest fragmented = plain;
    fragmented.catalogMinNodes = 32;
    fragmented.catalogPlacement.fragments = 10;
    add("catalog in pieces", fragmented);
    return seeds;
}

struct Outcome {
    bool wrote = false;
};

// Opens the image in test mode and in rebuild mode.
Outcome openBoth(const std::vector<uint8_t>& image, const std::string& anyPath)
{
    Outcome outcome;
    for (bool rebuild : {false, true}) {
        EngineState st;
        st.diag = [](std::string_view) {};
        MemoryViewBlockSource* watched = nullptr;
        st.disks.setOpener([&](const std::string&, const FileBlockSource::Options&)
                               -> std::unique_ptr<BlockSource> {
            auto source = std::make_unique<MemoryViewBlockSource>(image.data(), image.size());
            watched = source.get();
            return source;
        });
        st.actionRecord.devicePath = anyPath;
        st.rebuildModeActive = rebuild;
        initializeBuffer(st, false, rebuild);
        validateVolMDBFields(st);
        validateVolHeaderFields(st);
        if (watched && watched->writeAttempts() > 0)
            outcome.wrote = true;
        disposeBuffer(st);
    }
    return outcome;
}

// Places worth damaging: the two header sectors, the first sectors of the
// catalog and extents files, the journal info block and the wrapper MDB.
std::vector<std::pair<uint64_t, uint64_t>> hotRanges(const std::vector<uint8_t>& image)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const uint64_t size = image.size();
    ranges.push_back({1024, 512});
    if (size >= 1024)
        ranges.push_back({size - 1024, 512});
    auto be32 = [&](uint64_t at) -> uint32_t {
        if (at + 4 > size)
            return 0;
        return uint32_t(image[at]) << 24 | uint32_t(image[at + 1]) << 16 |
               uint32_t(image[at + 2]) << 8 | image[at + 3];
    };
    uint64_t volume = 0;
    if (size > 1026 && image[1024] == 'B' && image[1025] == 'D') {
        // Wrapped: find the embedded volume's start.
        const uint64_t alBlkSiz = be32(1024 + 20);
        const uint64_t alBlSt = be32(1024 + 28) >> 16;
        const uint64_t embedStart = be32(1024 + 126) >> 16;
        volume = (alBlSt + embedStart * (alBlkSiz / 512)) * 512;
        ranges.push_back({volume + 1024, 512});
    }
    const uint64_t blockSize = be32(volume + 1024 + 40);
    if (blockSize >= 512 && blockSize <= (1u << 20)) {
        for (uint64_t fork : {192u, 272u}) {
            const uint64_t start = be32(volume + 1024 + fork + 16);
            ranges.push_back({volume + start * blockSize, 512});
        }
        const uint64_t jib = be32(volume + 1024 + 12);
        if (jib)
            ranges.push_back({volume + jib * blockSize, 512});
    }
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& r : ranges)
        if (r.first + r.second <= size)
            kept.push_back(r);
    return kept;
}

[[maybe_unused]] void mutate(std::vector<uint8_t>& image, std::mt19937_64& rng)
{
    const auto ranges = hotRanges(image);
    const int count = 1 + int(rng() % 8);
    static const uint32_t interesting[] = {0,          1,          2,          0x7F,       0x80,
                                           0xFF,       0x100,      0x1FF,      0x200,      0x1000,
                                           0x4244,     0x482B,     0x4858,     0x7FFF,     0x8000,
                                           0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (int i = 0; i < count && !ranges.empty(); ++i) {
        const auto& r = ranges[rng() % ranges.size()];
        const uint64_t at = r.first + (rng() % r.second);
        switch (rng() % 4) {
        case 0:
            image[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            image[at] = static_cast<uint8_t>(rng());
            break;
        default: {
            const uint32_t v = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
            const int width = (rng() % 2) ? 4 : 2;
            const uint64_t aligned = at & ~uint64_t(width - 1);
            for (int b = 0; b < width && aligned + b < image.size(); ++b)
                image[aligned + b] = static_cast<uint8_t>(v >> (8 * (width - 1 - b)));
            break;
        }
        }
    }
    if (rng() % 16 == 0 && image.size() > 4096) {
        // Cut the device short (the alternate header falls off the end).
        image.resize(image.size() - 512 * (1 + rng() % 8));
    }
}

std::string scratchPath()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/zk-volume-open-fuzz-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        path = tmpl;
    }
    return path;
}

} // namespace

#ifdef ZK_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Seed> seeds = makeSeeds();
    if (size < 1)
        return 0;
    std::vector<uint8_t> image = seeds[data[0] % seeds.size()].bytes;
    const auto ranges = hotRanges(image);
    // The rest of the input: patches of {range index, offset in range, byte}.
    for (size_t i = 1; i + 2 < size && !ranges.empty(); i += 3) {
        const auto& r = ranges[data[i] % ranges.size()];
        image[r.first + (data[i + 1] * 2u) % r.second] = data[i + 2];
    }
    const Outcome o = openBoth(image, scratchPath());
    if (o.wrote)
        std::abort();
    return 0;
}

#else

int main(int argc, char** argv)
{
    double seconds = 3;
    uint64_t seed = 20261212;
    long iterations = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (arg == "--iterations")
            iterations = std::atol(argv[i + 1]);
    }
    const std::vector<Seed> seeds = makeSeeds();
    const std::string path = scratchPath();
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long runs = 0;
    int failures = 0;
    // The seeds themselves first: they must open cleanly.
    for (const Seed& s : seeds) {
        if (openBoth(s.bytes, path).wrote) {
            std::fprintf(stderr, "seed %s: the image was written\n", s.name.c_str());
            ++failures;
        }
    }
    while ((iterations < 0 ? std::chrono::steady_clock::now() < end : runs < iterations)) {
        const Seed& s = seeds[rng() % seeds.size()];
        std::vector<uint8_t> image = s.bytes;
        mutate(image, rng);
        const Outcome o = openBoth(image, path);
        ++runs;
        if (o.wrote) {
            std::fprintf(stderr, "run %ld (%s): the image was written\n", runs, s.name.c_str());
            ++failures;
        }
    }
    ::unlink(path.c_str());
    std::printf("volume open fuzz: %ld damaged images, %d failures\n", runs, failures);
    return failures == 0 ? 0 : 1;
}

#endif
