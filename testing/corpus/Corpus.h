// The damage corpus of the directory tool: fixture volumes of every writer
// (hfsfix, xorriso inside an Apple partition map, hformat's plain HFS), the
// damages applied to them and what each run of the tool must end with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/LoopDevice.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

namespace corpus {

using Bytes = std::vector<std::uint8_t>;

enum class Writer { Hfsfix, Xorriso, PlainHfs };

// A built volume and what must read back from it.
struct Volume {
    std::string kind;
    Writer writer = Writer::Hfsfix;
    std::string image;              // the image file
    std::uint64_t offset = 0;       // byte offset of the volume (the wrapper, the partition)
    std::uint64_t size = 0;         // its bytes
    bool partitioned = false;       // the tool works on a partition of a loop device
    int partitionNumber = 0;
    std::optional<hfsfix::Manifest> manifest;
    std::optional<hfsfix::BuildInfo> info;
    std::map<std::string, Bytes> files; // xorriso and plain HFS: "/path" -> data
    // Files a repair may move (to its lost folder) and bytes that must still
    // be the contents of some file of the volume after it.
    std::vector<std::string> movable;
    std::vector<Bytes> keptSomewhere;
    // Files whose own extents the damage hit: they may read back cut short
    // (a prefix of their data fork), never with other bytes.
    std::vector<std::string> cutShort;
    std::uint64_t hfsPlusBase() const { return info ? info->hfsPlusOffset : offset; }
};

// Fixture kinds: "plus", "hfsx", "wrapped", "catalog12" (a catalog in 12
// extents), "journaled" (an empty journal), "xorriso", "hfs"; build() also
// makes "crosslink" (two files at fixed blocks for the "corpus:cross-link"
// damage).
std::vector<std::string> kinds();
// Builds a fresh volume of the kind in dir (name: the image's file name).
Volume build(const std::string& kind, const testkit::TempDir& dir, const std::string& name = "vol.img");

// What a run must end with.
enum class Expect {
    Repaired,   // fsck.hfsplus OK, the structures test clean, every file reads back
    Refused,    // one of the codes, the image byte-identical
    // Either of the two: a header count that disagrees with an intact leaf
    // chain, which the walk may refuse or the rebuild may mend.
    RepairedOrRefused,
    NotRun,     // not part of this run's corpus (see cases())
};

struct Case {
    std::string kind;
    std::string damage;           // injector name, "hfs:..." for plain HFS, "corpus:..." (Corpus.cpp), "" none
    std::uint32_t seed = 3;
    Expect modeZero = Expect::Repaired;   // Catwright IMAGE 0 (leaf chains, no salvage)
    Expect salvage = Expect::Repaired;    // catwright-fn rebuild (salvage on)
    std::vector<int> refusedCodes;        // for Refused: the acceptable codes
    int mayLose = 0;                      // files the damage itself may take away
    std::vector<std::string> mayBeCut;    // files whose own extents the damage hits (Volume::cutShort)
    std::string id() const;               // "plus_leaf_link_3": a test name
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.id(); }

// The corpus: every fixture kind with the damages that apply to it.
const std::vector<Case>& cases();
// The cases that a run takes part in: casesRunBy(&Case::modeZero).
std::vector<Case> casesRunBy(Expect Case::*run);

// Applies the case's damage to the volume's image; false with the reason.
// The "corpus:" damages note in the volume what a repair must keep.
bool applyDamage(Volume& v, const Case& c, std::string* why);

// The device a tool run is given: the image itself, or a partition of a
// loop device over it (detached when this goes).
class Device {
public:
    explicit Device(const Volume& v);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    const std::string& path() const { return mPath; }
    const std::string& error() const { return mError; }
    bool ok() const { return !mPath.empty(); }
    void detach();

private:
    std::optional<testkit::LoopDevice> mLoop;
    std::string mPath;
    std::string mError;
};

// ---- checks against independent tools ----

struct Verdict {
    bool ok = true;
    std::string why;
    void fail(const std::string& w)
    {
        ok = false;
        why += w + "\n";
    }
};

// fsck.hfsplus -f -n OK and every file of the volume reads back unchanged
// (sleuthkit for HFS Plus, hfsutils for plain HFS); up to mayLose files may
// be missing (never differ), the volume's cutShort files may be cut short.
Verdict checkFilesAndFsck(const Volume& v, int mayLose = 0);

// sha256 of the image.
std::string hashOf(const std::string& path);

} // namespace corpus
