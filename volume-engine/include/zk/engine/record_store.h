// Record stores of a directory rebuild: every catalog or extents record that
// is to go into a rebuilt tree is collected here first.
//
// The catalog store keeps a 12-byte index entry per record in memory and the
// records themselves in a private work file (".CVPro5Temp.data", created
// O_EXCL | O_NOFOLLOW, mode 0600, on a local file system whose free space is
// checked first) or, when no such file can be had, in memory. It never writes
// to the volume being loaded. The extent store is a block of 76-byte records
// in memory. Records are kept as they lie in a node (disk byte order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zk/engine/diag.h"

namespace zk::engine {

constexpr const char* kCatalogWorkFileName = ".CVPro5Temp.data";
constexpr size_t kCatalogKeyArea = 518;
constexpr size_t kCatalogDataArea = 520;

// One catalog record on its way between loaders, store and tree builder:
// the key (key length u16, parent ID u32, name length u16, units) and the
// record data, both in disk order; bytes the node did not hold stay zero.
struct CatalogRecordBuffer {
    uint8_t key[kCatalogKeyArea] = {};
    uint8_t data[kCatalogDataArea] = {};

    uint16_t keyLength() const { return uint16_t(key[0] << 8 | key[1]); }
    uint32_t parentID() const;
    uint16_t nameLength() const { return uint16_t(key[6] << 8 | key[7]); }
    int16_t recordType() const { return int16_t(data[0] << 8 | data[1]); }
    void setKeyLength(uint16_t v);
    void setParentID(uint32_t v);
    // Copies the record at `offset` of a node: the key (at most 518 bytes)
    // and the data 2 + (key length rounded down to even) bytes later (at most
    // 520), never past `limit` (the node's end or its offset table).
    void fromNode(const uint8_t* node, size_t offset, size_t limit);
    // The same for an HFS record: key length u8, reserved, parent ID u32,
    // Pascal name; the data begins at the even offset after the key.
    void fromSmlNode(const uint8_t* node, size_t offset, size_t limit);
};

// Bytes a catalog record's data takes in the store: folder 88, file 248,
// threads 10 + 2 x name length (at most 520), other types 0. HFS: folder 70,
// file 102, threads 46, other types 0.
size_t catalogDataSize(const CatalogRecordBuffer& b, bool hfs = false);

class CatalogRecordStore {
public:
    struct IndexEntry {
        uint32_t keyOffset = 0;
        uint32_t dataOffset = 0;
        uint32_t dataSize = 0;
    };

    // capacity: bytes the records may take (below 4 GiB); leafRecords: the
    // header's count, which sizes the index (+1,000 entries, growing by a
    // further 1,000 each time). workDir: the folder for the work file ("":
    // memory only). sink: diagnostics.
    // hfs: the records are plain HFS ones (1-byte key length).
    void configure(uint64_t capacity, uint32_t leafRecords, std::string workDir,
                   const DiagSink* sink = nullptr, bool hfs = false);

    // Appends one record: 0, or -108 (index or space exhausted, or the work
    // space cannot be had; the record is not counted).
    int addCatalogRecord(const CatalogRecordBuffer& b);

    // Reads record i back: 0, or -108 past the count or on a read failure.
    int read(size_t i, CatalogRecordBuffer& out) const;

    size_t catalogRecordCount() const { return m_count; }
    uint64_t catalogRecordOffset() const { return m_offset; }
    const std::vector<IndexEntry>& index() const { return m_index; }
    bool usesWorkFile() const { return m_fd >= 0; }
    const std::string& workFilePath() const { return m_path; }

    // Closes the store and deletes its work file.
    void close();
    ~CatalogRecordStore() { close(); }
    CatalogRecordStore() = default;
    CatalogRecordStore(const CatalogRecordStore&) = delete;
    CatalogRecordStore& operator=(const CatalogRecordStore&) = delete;

private:
    bool openWorkFile();
    int write(uint64_t at, const uint8_t* bytes, size_t n);

    uint64_t m_capacity = 0;
    bool m_hfs = false;
    uint32_t m_leafRecords = 0;
    uint32_t m_increment = 1000;
    std::string m_workDir;
    const DiagSink* m_sink = nullptr;
    bool m_open = false;
    int m_fd = -1;
    std::string m_path;
    std::vector<uint8_t> m_memory;
    std::vector<IndexEntry> m_index;
    size_t m_count = 0;
    uint64_t m_offset = 0;
};

constexpr size_t kExtentItemSize = 76;

// Extent record store: back-to-back 76-byte items (12-byte extent key, 64
// bytes of eight extents; HFS items hold a 12-byte key area and three
// extents), at most capacity bytes.
class ExtentRecordStore {
public:
    void configure(uint64_t capacity) { m_capacity = capacity; }
    // 0, or -108 when 76 more bytes would pass the capacity.
    int addExtentRecord(const uint8_t* item);
    size_t extentRecordCount() const { return m_items.size() / kExtentItemSize; }
    size_t extentRecordOffset() const { return m_items.size(); }
    const uint8_t* item(size_t i) const { return m_items.data() + i * kExtentItemSize; }
    void dispose() { m_items.clear(); m_items.shrink_to_fit(); }

private:
    uint64_t m_capacity = 0;
    std::vector<uint8_t> m_items;
};

} // namespace zk::engine
