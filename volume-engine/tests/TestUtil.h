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

// Collects diagnostic lines.
struct Captured {
    std::string text;
    zk::engine::DiagSink sink()
    {
        return [this](std::string_view line) { text.append(line); };
    }
};

} // namespace enginetest
