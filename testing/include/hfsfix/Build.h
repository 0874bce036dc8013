// Writes the image a Manifest describes.
#pragma once

#include "hfsfix/Manifest.h"

#include <map>
#include <string>

namespace hfsfix {

struct BuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct BuildInfo {
    std::uint64_t volumeOffset = 0;     // byte offset of the volume (the wrapper when wrapped) in the image
    std::uint64_t volumeSize = 0;       // bytes of that volume
    std::uint64_t hfsPlusOffset = 0;    // byte offset of the HFS Plus volume header's volume in the image
    std::uint64_t hfsPlusSize = 0;      // bytes of the HFS Plus volume
    std::uint64_t imageSize = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    std::map<std::string, std::uint32_t> cnids; // path -> catalog node ID ("/" is 2)
    std::uint64_t sectorOffset() const { return volumeOffset / 512; }
};

// Builds the image in memory.
Bytes buildImage(const Manifest& m, BuildInfo* info = nullptr);

// Builds the image and writes it to path (created or truncated). Throws
// BuildError or ManifestError.
BuildInfo build(const Manifest& m, const std::string& path);

} // namespace hfsfix
