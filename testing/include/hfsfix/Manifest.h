// hfsfix: a manifest of an HFS Plus test volume, built in C++ or read from a
// small text file, and turned into a whole image by hfsfix::build().
//
//   hfsfix::Manifest m;
//   m.blockSize = 4096;
//   m.addFolder("/a");
//   m.addFile("/a/f.txt", hfsfix::pattern(1, 10000)).fragmented({{100, 2}, {300, 1}});
//   m.xattr("/a/f.txt", "com.example.big", hfsfix::pattern(2, 20000));
//   m.hfsx = true; m.wrapped = true; m.partitionMap = hfsfix::PartitionMap::GPT;
//   hfsfix::BuildInfo info = hfsfix::build(m, "/tmp/x/vol.img");
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace hfsfix {

using Bytes = std::vector<std::uint8_t>;

// A run of allocation blocks of the volume.
struct Run {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    bool operator==(const Run&) const = default;
};

// Where a fork (or a special file) goes: automatically (one contiguous run,
// first fit), in a number of pieces with free gaps between them, or at the
// given runs (which must cover at least the fork's blocks).
struct Placement {
    std::vector<Run> runs;      // explicit runs, in fork order
    std::uint32_t fragments = 0; // >1: split into this many pieces

    bool automatic() const { return runs.empty() && fragments <= 1; }
};

enum class PartitionMap { None, APM, GPT, MBR };

struct Journal {
    bool enabled = false;
    std::uint32_t sizeBytes = 512 * 1024; // rounded up to whole blocks
    bool nonEmpty = false;               // one transaction between start and end
};

struct Xattr {
    std::string name;
    Bytes data;
    bool fork = false;   // forced into an attribute fork (large ones go there anyway)
    Placement placement; // of the attribute fork
};

struct Entry {
    std::string path; // absolute, '/'-separated, UTF-8
    bool folder = false;
    Bytes data;
    Bytes rsrc;
    Placement dataPlacement;
    Placement rsrcPlacement;
    std::vector<Xattr> xattrs;
    std::uint16_t mode = 0; // permission bits; 0: 0755 for folders, 0644 for files
    bool locked = false;    // the file's locked flag
};

class Manifest;

// Handle returned by addFile/addFolder for chained options.
class EntryRef {
public:
    EntryRef(Manifest& m, std::size_t index) : mManifest(&m), mIndex(index) {}
    EntryRef& fragmented(std::vector<Run> runs);    // data fork at these runs
    EntryRef& fragments(std::uint32_t pieces);      // data fork in n pieces
    EntryRef& resourceFork(Bytes bytes);
    EntryRef& resourceFragmented(std::vector<Run> runs);
    EntryRef& resourceFragments(std::uint32_t pieces);
    EntryRef& xattr(const std::string& name, Bytes bytes, bool fork = false);
    EntryRef& mode(std::uint16_t permissions);
    Entry& entry();

private:
    Manifest* mManifest;
    std::size_t mIndex;
};

class Manifest {
public:
    std::string volumeName = "Fixture";
    std::uint32_t blockSize = 4096;         // 512 .. 65536, power of two
    // Bytes of the HFS Plus volume (of the wrapper when wrapped), rounded down to
    // whole blocks; 0: the smallest of 8 MiB, 16 MiB, 32 MiB ... that holds everything.
    std::uint64_t sizeBytes = 8 * 1024 * 1024;
    bool hfsx = false;                       // case-sensitive, binary order, folder counts
    bool wrapped = false;                    // inside an HFS wrapper
    std::uint32_t catalogNodeSize = 4096;
    std::uint32_t extentsNodeSize = 4096;
    std::uint32_t attributesNodeSize = 8192;
    std::uint32_t catalogMinNodes = 0;       // grow the catalog file to at least this many nodes
    Placement catalogPlacement;              // e.g. fragments = 12 for a fragmented catalog
    Placement extentsPlacement;
    Placement allocationPlacement;           // fragments > 8 give the allocation file overflow records
    Journal journal;
    PartitionMap partitionMap = PartitionMap::None;
    std::uint64_t partitionStartSector = 0;  // 0: the map's usual place
    std::uint32_t date = 3782844800u;        // all dates (seconds since 1904)

    EntryRef addFolder(const std::string& path);
    EntryRef addFile(const std::string& path, Bytes data);
    EntryRef addFile(const std::string& path, const std::string& text);
    void xattr(const std::string& path, const std::string& name, Bytes data, bool fork = false);
    EntryRef at(const std::string& path); // the entry of a path added before

    const std::vector<Entry>& entries() const { return mEntries; }
    std::vector<Entry>& entries() { return mEntries; }

    // Reads the text form (see hfsfix --help); throws ManifestError.
    static Manifest parse(const std::string& text);

private:
    std::size_t indexOf(const std::string& path) const;
    std::vector<Entry> mEntries;
};

struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Deterministic test bytes: the same seed and length give the same bytes.
Bytes pattern(std::uint32_t seed, std::size_t length);

} // namespace hfsfix
