// Helpers of the engine's tests over the shared test kit: byte patches of
// images, hashing, running tools and captured diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/TempDir.h"
#include "zk/engine/diag.h"

namespace enginetest {

using TempDir = testkit::TempDir;

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string sha256File(const std::string& path);

// Runs a command (argument vector) under a time limit; true when it exits 0.
bool run(const std::vector<std::string>& argv, std::string* output = nullptr, int seconds = 60);

// Writes bytes at an offset of a file in place.
void patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
void patchBE16(const std::string& path, uint64_t offset, uint16_t value);
void patchBE32(const std::string& path, uint64_t offset, uint32_t value);
void patchBE64(const std::string& path, uint64_t offset, uint64_t value);
uint32_t readBE32(const std::string& path, uint64_t offset);

// Big-endian fields of an image held in memory.
inline void put16(std::vector<uint8_t>& v, uint64_t at, uint16_t x)
{
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
inline void put32(std::vector<uint8_t>& v, uint64_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (24 - 8 * i));
}
inline uint32_t get32(const std::vector<uint8_t>& v, uint64_t at)
{
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// Collects diagnostic lines.
struct Captured {
    std::string text;
    zk::engine::DiagSink sink()
    {
        return [this](std::string_view line) { text.append(line); };
    }
};

} // namespace enginetest
