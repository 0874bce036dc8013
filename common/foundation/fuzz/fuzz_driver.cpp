// Stand-alone driver for LLVMFuzzerTestOneInput targets where libFuzzer is
// not available (g++ builds): runs every seed, then deterministic random
// mutations of them for a bounded number of runs and seconds.
//   fuzz_driver [--runs N] [--seconds S] [--seed X] SEED_FILE_OR_FOLDER...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Supplied by whichever fuzz target is linked into this driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// A xorshift64 generator with shifts 13, 7 and 17. A zero state would stay zero forever, which is
// why main replaces seed 0 with 1.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // below(0) answers 0 instead of dividing by zero; the modulo leaves a slight bias toward small
    // values.
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

// Inputs are capped at 64 KiB.
constexpr std::size_t kMaxInput = 1 << 16;

void mutate(Bytes& b, const std::vector<Bytes>& seeds, Random& rng) {
    static const std::uint8_t interesting[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0xFF, 0xAF, 0xDF, 0x4F, 0x13, '<', '>', '(', ')', '{', '}', '"', '\\', ';', '='};
    // Applies one to four edits, each drawn from nine kinds; cases 0..7 are explicit and draw 8
    // falls to truncation.
    const int rounds = 1 + static_cast<int>(rng.below(4));
    for (int k = 0; k < rounds; ++k) {
        switch (rng.below(9)) {
        case 0:  // flip one bit
            if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1:  // random byte
            if (!b.empty()) b[rng.below(b.size())] = static_cast<std::uint8_t>(rng.next());
            break;
        case 2:  // interesting byte
            if (!b.empty()) b[rng.below(b.size())] = interesting[rng.below(sizeof interesting)];
            break;
        case 3:  // damage the last 40 bytes, where binary lists keep their trailer and table
            if (!b.empty()) {
                // For a 100-byte input, from is 60 and the index falls in 60..99; inputs of 40
                // bytes or less are hit anywhere.
                const std::size_t from = b.size() > 40 ? b.size() - 40 : 0;
                b[from + rng.below(b.size() - from)] = static_cast<std::uint8_t>(rng.next());
            }
            break;
        case 4:  // insert bytes
            if (b.size() < kMaxInput) {
                const std::size_t at = rng.below(b.size() + 1);
                // Inserts one to four copies of a single interesting byte; this is one of the
                // edits that can grow an empty input.
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng.below(4), interesting[rng.below(sizeof interesting)]);
            }
            break;
        case 5:  // erase a range
            if (!b.empty()) {
                const std::size_t at = rng.below(b.size());
                // n is limited to 16 and to the bytes left after at. For size 10 and at 7, n is
                // 1..3, so the erase stays in range.
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 6:  // duplicate a range
            if (!b.empty() && b.size() < kMaxInput) {
                const std::size_t at = rng.below(b.size());
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(64, b.size() - at));
                // The range is copied first because inserting from b into itself would invalidate
                // the source iterators.
                Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), piece.begin(), piece.end());
            }
            break;
        case 7:  // splice in part of another seed
            if (!seeds.empty()) {
                // The other seed may be the one b was copied from; b is its own copy, so seeds
                // never change.
                const Bytes& other = seeds[rng.below(seeds.size())];
                if (!other.empty() && b.size() < kMaxInput) {
                    const std::size_t at = rng.below(other.size());
                    const std::size_t n = 1 + rng.below(other.size() - at);
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), other.begin() + static_cast<std::ptrdiff_t>(at),
                             other.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
            }
            break;
        default:  // truncate
            // Truncation keeps 0..size-1 bytes, so it always removes at least one.
            if (!b.empty()) b.resize(rng.below(b.size()));
            break;
        }
    }
    // The size checks come before growth, so an insertion can pass the cap; this final trim
    // restores it.
    if (b.size() > kMaxInput) b.resize(kMaxInput);
}

} // namespace

int main(int argc, char** argv) {
    long runs = 20000;
    double seconds = 5;
    std::uint64_t seed = 0x5eed5eedULL;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Unknown arguments, and a flag given without a value, are taken as seed paths. --seed
        // uses base 0, so 0x-prefixed hex is accepted.
        if (a == "--runs" && i + 1 < argc) runs = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 0);
        else {
            std::vector<std::filesystem::path> files;
            if (std::filesystem::is_directory(a)) {
                for (const auto& e : std::filesystem::directory_iterator(a))
                    if (e.is_regular_file()) files.push_back(e.path());
                // Sorting the folder listing fixes the seed order, so a given --seed replays the
                // same inputs.
                std::sort(files.begin(), files.end());
            } else {
                files.emplace_back(a);
            }
            for (const auto& f : files) {
                std::ifstream in(f, std::ios::binary);
                if (!in) {
                    // An unreadable seed ends the run with status 2 before any input is tried.
                    std::fprintf(stderr, "cannot read seed %s\n", f.c_str());
                    return 2;
                }
                seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
    }
    // Without seeds, one empty input serves as the base for mutation.
    if (seeds.empty()) seeds.emplace_back();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    Random rng{seed ? seed : 1};
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < runs; ++done) {
        // The clock is read only every 64 runs, starting at run 0, so the time limit can be
        // exceeded by up to 63 runs.
        if ((done & 63) == 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
        Bytes input = seeds[rng.below(seeds.size())];
        mutate(input, seeds, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    // Reaching this line means no run ended the process; a failing target is expected to stop it,
    // as abort does.
    std::printf("%zu seeds, %ld mutated runs, no failure\n", seeds.size(), done);
    return 0;
}
