// Checks an image against the manifest it was built from (or that a repair
// should have kept): fsck.hfsplus finds it OK, fls lists exactly the
// manifest's entries, and every fork (and inline attribute) reads back with
// the same bytes through sleuthkit.
#pragma once

#include "hfsfix/Build.h"
#include "testkit/Oracle.h"

#include <string>
#include <vector>

namespace testkit {

struct VerifyOptions {
    std::uint64_t volumeOffset = 0; // byte offset of the volume (or wrapper) in the image
    std::uint64_t volumeSize = 0;   // 0: to the end of the image
    bool fsck = true;
    bool exactListing = true;       // entries beyond the manifest's count as faults
    bool xattrs = true;             // read inline attributes back

    static VerifyOptions of(const hfsfix::BuildInfo& info);
};

struct VerifyReport {
    FsckResult fsck;
    bool fsckRun = false;
    bool listed = false;                  // fls answered
    std::vector<std::string> missing;     // manifest paths not listed
    std::vector<std::string> unexpected;  // listed paths not in the manifest
    std::vector<std::string> differing;   // paths whose data, resource fork or attribute differs or does not read
    std::map<std::string, std::uint32_t> inodes; // listed path (stored form) -> catalog node ID

    bool ok() const
    {
        return (!fsckRun || fsck.ok) && listed && missing.empty() && unexpected.empty() && differing.empty();
    }
    std::string summary() const;
};

// The path as the volume stores it (decomposed), as fls prints it.
std::string storedPath(const std::string& path);

VerifyReport verifyImage(const std::string& image, const hfsfix::Manifest& m, const VerifyOptions& o = {});

} // namespace testkit
