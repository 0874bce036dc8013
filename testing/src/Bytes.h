// Big- and little-endian field access on byte buffers, used by the fixture
// builder and the damage injector. Kept apart from the volume engine on
// purpose: the fixtures are an independent writer of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hfsfix::bytes {

inline void put16(std::uint8_t* p, std::uint32_t v) { p[0] = std::uint8_t(v >> 8); p[1] = std::uint8_t(v); }
inline void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24); p[1] = std::uint8_t(v >> 16); p[2] = std::uint8_t(v >> 8); p[3] = std::uint8_t(v);
}
inline void put64(std::uint8_t* p, std::uint64_t v) { put32(p, std::uint32_t(v >> 32)); put32(p + 4, std::uint32_t(v)); }
inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t get64(const std::uint8_t* p) { return (std::uint64_t(get32(p)) << 32) | get32(p + 4); }

inline void putLE16(std::uint8_t* p, std::uint32_t v) { p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); }
inline void putLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void putLE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t getLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t getLE64(const std::uint8_t* p) { return std::uint64_t(getLE32(p)) | (std::uint64_t(getLE32(p + 4)) << 32); }

// Appends big-endian fields to a growing record.
struct Writer {
    std::vector<std::uint8_t> out;
    void u8(std::uint32_t v) { out.push_back(std::uint8_t(v)); }
    void u16(std::uint32_t v) { out.push_back(std::uint8_t(v >> 8)); out.push_back(std::uint8_t(v)); }
    void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); }
    void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); u32(std::uint32_t(v)); }
    void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
    void raw(const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); }
};

} // namespace hfsfix::bytes
