// Reads the few volume-header facts the volume predicates need (signature,
// attribute bits) from a device node or image, through an HFS wrapper when
// there is one. Internal to the platform library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zk::detail {

struct HfsVolumeFacts {
    std::uint16_t signature = 0;  // 0x482B "H+", 0x4858 "HX" or 0x4244 "BD" (plain HFS)
    std::uint32_t attributes = 0; // volume attribute bits
    bool wrapped = false;         // HFS Plus inside an HFS wrapper

    static constexpr std::uint32_t kHardwareLock = 0x0080;
    static constexpr std::uint32_t kJournaled = 0x2000;
    static constexpr std::uint32_t kSoftwareLock = 0x8000;

    bool isPlus() const { return signature == 0x482B || signature == 0x4858; }
};

// nullopt when the node cannot be opened or read, or holds no HFS volume.
std::optional<HfsVolumeFacts> probeHfsVolume(const std::string& nodePath);

} // namespace zk::detail
