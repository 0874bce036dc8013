// Catalog and extent record stores of a rebuild.
#include "zk/engine/record_store.h"

#include "zk/engine/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zk::engine {

namespace {

// Diagnostic emitted when growing the record index throws bad_alloc.
constexpr const char* kNoMemory =
    "Corvane Pro Volume Structures Repair catalog buffer. Insufficient memory to perform a repair. \n";
// Diagnostic emitted when a record would not fit the capacity or a write fails.
constexpr const char* kNoWorkSpace =
    "Corvane Pro Volume Structures Repair catalog buffer. Insufficient work space to perform a repair. \n";

} // namespace

// The parent ID is the big-endian 32-bit value in key bytes 2..5, after the two length bytes;
// setParentID writes the same layout.
uint32_t CatalogRecordBuffer::parentID() const
{
    return uint32_t(key[2]) << 24 | uint32_t(key[3]) << 16 | uint32_t(key[4]) << 8 | key[5];
}

void CatalogRecordBuffer::setKeyLength(uint16_t v)
{
    key[0] = uint8_t(v >> 8);
    key[1] = uint8_t(v);
}

void CatalogRecordBuffer::setParentID(uint32_t v)
{
    key[2] = uint8_t(v >> 24);
    key[3] = uint8_t(v >> 16);
    key[4] = uint8_t(v >> 8);
    key[5] = uint8_t(v);
}

// Copies one record at offset: a two-byte big-endian key length plus the key, then data from
// offset + 2 + keyLength rounded down to even. Each copy is cut to the buffer sizes and to limit.
// Example: keyLength 6 at offset 14 copies 8 key bytes and data from 22.
void CatalogRecordBuffer::fromNode(const uint8_t* node, size_t offset, size_t limit)
{
    std::memset(key, 0, sizeof key);
    std::memset(data, 0, sizeof data);
    if (offset >= limit)
        return;
    // With only one byte left, just the high key-length byte is kept.
    if (limit - offset < 2) {
        key[0] = node[offset];
        return;
    }
    const size_t keyLength = size_t(node[offset] << 8 | node[offset + 1]);
    std::memcpy(key, node + offset, std::min({limit - offset, keyLength + 2, sizeof key}));
    const size_t dataAt = offset + 2 + (keyLength & ~size_t(1));
    if (dataAt >= limit)
        return;
    std::memcpy(data, node + dataAt, std::min(limit - dataAt, sizeof data));
}

// HFS layout: a one-byte key length that excludes itself, so keyBytes adds 1, and data starts at
// the next even offset. Key length 37 gives keyBytes 38 and data at offset + 38; length 36 gives
// 37, then 38.
void CatalogRecordBuffer::fromSmlNode(const uint8_t* node, size_t offset, size_t limit)
{
    std::memset(key, 0, sizeof key);
    std::memset(data, 0, sizeof data);
    if (offset >= limit)
        return;
    const size_t keyBytes = size_t(node[offset]) + 1;
    std::memcpy(key, node + offset, std::min(limit - offset, keyBytes));
    const size_t dataAt = offset + keyBytes + (keyBytes & 1);
    if (dataAt >= limit)
        return;
    std::memcpy(data, node + dataAt, std::min<size_t>(limit - dataAt, 102));
}

// Length of data stored for a record, chosen by type: data[0] for HFS, recordType() for HFS Plus.
// HFS Plus thread records take 10 bytes plus two per name unit from data bytes 8..9, capped at
// kCatalogDataArea; 5 units give 20. Unknown types store no data.
size_t catalogDataSize(const CatalogRecordBuffer& b, bool hfs)
{
    if (hfs) {
        switch (b.data[0]) {
        case 1:
            return 70;
        case 2:
            return 102;
        case 3:
        case 4:
            return 46;
        default:
            return 0;
        }
    }
    switch (b.recordType()) {
    case 1:
        return 88;
    case 2:
        return 248;
    case 3:
    case 4: {
        const size_t n = size_t(b.data[8] << 8 | b.data[9]);
        return std::min(kCatalogDataArea, 10 + 2 * n);
    }
    default:
        return 0;
    }
}

// Closes any earlier store first. Capacity is capped at UINT32_MAX because index offsets are
// 32-bit.
void CatalogRecordStore::configure(uint64_t capacity, uint32_t leafRecords, std::string workDir,
                                   const DiagSink* sink, bool hfs)
{
    close();
    m_hfs = hfs;
    m_capacity = std::min<uint64_t>(capacity, UINT32_MAX);
    m_leafRecords = leafRecords;
    m_workDir = std::move(workDir);
    m_sink = sink;
}

// With no work directory or a failed create, the store keeps its records in memory.
bool CatalogRecordStore::openWorkFile()
{
    if (m_workDir.empty())
        return false;
    std::string path;
    const int fd = createPrivateWorkFile(m_workDir, kCatalogWorkFileName, m_capacity, false, path);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_path = path;
    return true;
}

// With a work file open, it loops over short pwrite results and retries on EINTR; otherwise it
// copies into memory. Every failure returns -108.
int CatalogRecordStore::write(uint64_t at, const uint8_t* bytes, size_t n)
{
    if (n == 0)
        return 0;
    if (m_fd >= 0) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::pwrite(m_fd, bytes + done, n - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -108;
            done += size_t(w);
        }
        return 0;
    }
    try {
        if (m_memory.size() < at + n) {
            // Memory doubles from 64 KiB, capped at capacity but never below at + n. For example,
            // 64 KiB that must hold 70000 bytes grows to 128 KiB.
            size_t grown = std::max<size_t>(m_memory.size() * 2, 64 * 1024);
            grown = std::max<size_t>(std::min<uint64_t>(grown, m_capacity), at + n);
            m_memory.resize(grown);
        }
    } catch (const std::bad_alloc&) {
        return -108;
    }
    std::memcpy(m_memory.data() + at, bytes, n);
    return 0;
}

// Appends key then data at m_offset and records their offsets in m_index. The first call after
// close resets the position and opens storage.
int CatalogRecordStore::addCatalogRecord(const CatalogRecordBuffer& b)
{
    if (!m_open) {
        m_offset = 0;
        m_count = 0;
    }
    // HFS keys count their own length byte; HFS Plus keys add the two length bytes, capped at
    // kCatalogKeyArea.
    const size_t keySize = m_hfs ? size_t(b.key[0]) + 1
                                 : std::min<size_t>(size_t(b.keyLength()) + 2, kCatalogKeyArea);
    const size_t dataSize = catalogDataSize(b, m_hfs);
    try {
        // The index starts at leafRecords + 1000 entries. Each time it fills, it grows to 1000
        // more beyond leafRecords than before, and always to at least count + 1.
        if (m_index.empty()) {
            m_increment = 1000;
            m_index.resize(size_t(m_leafRecords) + m_increment);
        } else if (m_count >= m_index.size()) {
            m_increment += 1000;
            m_index.resize(std::max<size_t>(size_t(m_leafRecords) + m_increment, m_count + 1));
        }
    } catch (const std::bad_alloc&) {
        emitDiag(m_sink, kNoMemory);
        return -108;
    }
    if (!m_open) {
        m_open = true;
        if (!openWorkFile())
            m_fd = -1;   // the records stay in memory
    }
    // With >=, a record may not end exactly at capacity.
    if (m_offset + keySize + dataSize >= m_capacity || write(m_offset, b.key, keySize) != 0 ||
        write(m_offset + keySize, b.data, dataSize) != 0) {
        emitDiag(m_sink, kNoWorkSpace);
        return -108;
    }
    m_index[m_count] = {static_cast<uint32_t>(m_offset), static_cast<uint32_t>(m_offset + keySize),
                        static_cast<uint32_t>(dataSize)};
    m_offset += keySize + dataSize;
    ++m_count;
    return 0;
}

// Reads record i into a zeroed buffer, taking the key size from the gap between its two offsets.
// An index out of range or a short read returns -108.
int CatalogRecordStore::read(size_t i, CatalogRecordBuffer& out) const
{
    out = CatalogRecordBuffer{};
    if (i >= m_count)
        return -108;
    const IndexEntry& e = m_index[i];
    const size_t keySize = std::min<size_t>(e.dataOffset - e.keyOffset, kCatalogKeyArea);
    const size_t dataSize = std::min<size_t>(e.dataSize, kCatalogDataArea);
    if (m_fd >= 0) {
        if (::pread(m_fd, out.key, keySize, e.keyOffset) != static_cast<ssize_t>(keySize) ||
            (dataSize > 0 &&
             ::pread(m_fd, out.data, dataSize, e.dataOffset) != static_cast<ssize_t>(dataSize)))
            return -108;
        return 0;
    }
    if (size_t(e.dataOffset) + dataSize > m_memory.size())
        return -108;
    std::memcpy(out.key, m_memory.data() + e.keyOffset, keySize);
    std::memcpy(out.data, m_memory.data() + e.dataOffset, dataSize);
    return 0;
}

// The work file is unlinked after closing, and memory and index are released. configure calls
// this, so reconfiguring drops all stored records.
void CatalogRecordStore::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    m_fd = -1;
    m_path.clear();
    m_open = false;
    m_memory.clear();
    m_memory.shrink_to_fit();
    m_index.clear();
    m_index.shrink_to_fit();
    m_count = 0;
    m_offset = 0;
}

// Appends one kExtentItemSize item, refusing with -108 when it would exceed capacity or memory
// fails.
int ExtentRecordStore::addExtentRecord(const uint8_t* item)
{
    if (m_items.size() + kExtentItemSize > m_capacity)
        return -108;
    try {
        m_items.insert(m_items.end(), item, item + kExtentItemSize);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    return 0;
}

} // namespace zk::engine
