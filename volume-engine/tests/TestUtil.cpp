/*
 * Implements the file helpers declared in TestUtil.h: whole-file read and write, in-place
 * big-endian patches at a byte offset, a single big-endian read, and a SHA-256 digest and timed
 * tool run passed through to the shared test kit. The patch functions open the file for both
 * reading and writing, so the file is not truncated and only the named bytes change. patchBE64 is
 * built from two 32-bit patches, high word first.
 */
#include "TestUtil.h"

#include <fstream>

#include "testkit/Oracle.h"

namespace enginetest {

std::vector<uint8_t> readFile(const std::string& path)
{
    // Opening at the end lets tellg give the file size; a file that cannot be opened yields an
    // empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string sha256File(const std::string& path)
{
    // A file that cannot be hashed yields the text "unreadable" rather than an empty digest.
    return testkit::sha256File(path).value_or("unreadable");
}

bool run(const std::vector<std::string>& argv, std::string* output, int seconds)
{
    const zk::ProcessResult result =
        testkit::runTool(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                         std::chrono::seconds(seconds));
    // Standard output comes first in the captured text, then standard error.
    if (output)
        *output = result.out + result.err;
    return result.succeeded();
}

void patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void patchBE16(const std::string& path, uint64_t offset, uint16_t v)
{
    patchFile(path, offset, {uint8_t(v >> 8), uint8_t(v)});
}

void patchBE32(const std::string& path, uint64_t offset, uint32_t v)
{
    patchFile(path, offset, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void patchBE64(const std::string& path, uint64_t offset, uint64_t v)
{
    patchBE32(path, offset, uint32_t(v >> 32));
    patchBE32(path, offset + 4, uint32_t(v));
}

uint32_t readBE32(const std::string& path, uint64_t offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    uint8_t b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    // b starts zeroed, so any bytes past the end of the file read as zero.
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

} // namespace enginetest
