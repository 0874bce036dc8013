// Seeded damage injector for HFS Plus images: each named damage changes the
// image in one deterministic way per seed, so a repair test can name exactly
// what it breaks. Later issues add damages to the table in Damage.cpp.
//
//   testkit::damage::apply(path, "leaf-link", 7);                // catalog tree
//   testkit::damage::apply(path, "extents:leaf-node-bytes", 3);  // another tree
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testkit::damage {

struct Result {
    bool applied = false;   // false: the damage does not apply to this image (or the image is unreadable)
    std::string detail;     // what was changed, or why nothing was
    std::vector<std::uint64_t> offsets; // image byte offsets that were written
};

struct DamageInfo {
    std::string name;
    std::string description;
    bool fsckComplains;     // fsck.hfsplus -f -n finds it on a sound fixture (this fsck
                            // does not look at the journal or the catalog's logicalSize)
};
inline void PrintTo(const DamageInfo& d, std::ostream* os) { *os << d.name; }

// Every damage this library knows.
const std::vector<DamageInfo>& catalogue();

// Tree damages ("btree-header-...", "index-node-bytes", "leaf-node-bytes",
// "leaf-link", "leaf-blink", "record-offset", "duplicate-record",
// "missing-record") take an optional tree prefix: "catalog:" (default),
// "extents:" or "attributes:".
// volumeOffset: byte offset of the volume (or its HFS wrapper) in the image.
Result apply(std::vector<std::uint8_t>& image, const std::string& name, std::uint32_t seed,
             std::uint64_t volumeOffset = 0);
Result apply(const std::string& imagePath, const std::string& name, std::uint32_t seed,
             std::uint64_t volumeOffset = 0);

} // namespace testkit::damage
