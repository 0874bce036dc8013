// The parts of an image around and inside an HFS Plus volume: the HFS
// wrapper, partition maps and the journal.
#pragma once

#include "hfsfix/Build.h"

namespace hfsfix {

Bytes buildHfsPlusVolume(const Manifest& m, std::uint64_t volBytes, BuildInfo& info);

// An HFS wrapper of wrapperBytes holding the manifest's HFS Plus volume.
Bytes buildWrapped(const Manifest& m, std::uint64_t wrapperBytes, BuildInfo& info);

// Puts the volume into the manifest's partition map (or returns it as is).
Bytes wrapInPartitionMap(const Manifest& m, Bytes volume, BuildInfo& info);

// Writes a little-endian journal header (and, with txData, one transaction
// that writes txBytes at 512-byte sector txSector) at j.
void writeJournal(std::uint8_t* j, std::uint64_t size, const std::uint8_t* txData, std::uint64_t txSector,
                  std::uint32_t txBytes);

// The journal's header and block-list checksum.
std::uint32_t journalChecksum(const std::uint8_t* p, std::size_t len);

} // namespace hfsfix
