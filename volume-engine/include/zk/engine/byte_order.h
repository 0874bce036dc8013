// Byte order of on-disk records.
//
// HFS, HFS Plus, journal and Apple partition map records are big-endian on
// disk; GUID partition table records are little-endian. Each record is
// converted in place between disk order and host order, selected by a record
// type number (100 to 123). Every conversion takes the length of the record in
// hand and never touches a byte beyond it: a record shorter than its layout
// needs is left as it is and the call answers false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zk/engine/diag.h"

namespace zk::engine {

enum ByteSwapType : int {
    kSwapCopyOnly = 100,
    kSwap16 = 101,
    kSwap32 = 102,
    kSwap64 = 103,
    kSwapPartitionMapEntry = 104,
    kSwapGPTHeader = 105,           // little-endian half only
    kSwapGPTEntry = 106,            // little-endian half only
    kSwapNodeDescriptor = 107,
    kSwapBTHeaderRec = 108,
    kSwapJournalInfoBlock = 109,
    kSwapJournalHeader = 110,
    kSwapMDB = 111,
    kSwapHFSExtentKey = 112,
    kSwapHFSExtentRecord = 113,
    kSwapHFSCatalogKey = 114,
    kSwapHFSCatalogRecordIn = 115,
    kSwapHFSCatalogRecordOut = 116,
    kSwapVolumeHeader = 117,
    kSwapExtentKey = 118,
    kSwapExtentRecord = 119,
    kSwapCatalogKeyIn = 120,
    kSwapCatalogKeyOut = 121,
    kSwapCatalogRecordIn = 122,
    kSwapCatalogRecordOut = 123,
};

// Reverse the bytes of a 2-, 4- or 8-byte field in place (any alignment).
void SetEndian16_Swap(void* field);
void SetEndian32_Swap(void* field);
void SetEndian64_Swap(void* field);

// Big-endian half: converts on a little-endian host, nothing on a big-endian
// one. Answers true when the type (and for catalog records the record kind)
// was known and the record long enough for what its kind asks; false after a
// diagnostic line, with the record unconverted (apart from the type word of a
// catalog record, converted as its direction requires).
bool DoByteSwap(int recordType, void* record, size_t length, const DiagSink* sink = nullptr);

// Copies byteCount bytes (overlap allowed), then converts the copy with
// DoByteSwap over exactly byteCount bytes unless the type is 100.
bool BlockMoveByteSwap(const void* source, void* destination, size_t byteCount, int recordType,
                       const DiagSink* sink = nullptr);

// Little-endian half (GUID partition table): converts on a big-endian host.
bool DoByteSwapIntelPartition(int recordType, void* record, size_t length,
                              const DiagSink* sink = nullptr);
bool BlockMoveByteSwapIntelPartition(const void* source, void* destination, size_t byteCount,
                                     int recordType, const DiagSink* sink = nullptr);

// Reads a record of type T from a disk-order buffer of `available` bytes into
// a host-order copy. False (and out zeroed) when the buffer is too short.
template <class T>
bool recordFromDisk(const void* diskBytes, size_t available, T& out, int recordType,
                    const DiagSink* sink = nullptr)
{
    if (available < sizeof(T)) {
        out = T{};
        return false;
    }
    return BlockMoveByteSwap(diskBytes, &out, sizeof(T), recordType, sink);
}

// Writes a host-order record into a disk-order buffer of `available` bytes.
template <class T>
bool recordToDisk(const T& in, void* diskBytes, size_t available, int recordType,
                  const DiagSink* sink = nullptr)
{
    if (available < sizeof(T))
        return false;
    return BlockMoveByteSwap(&in, diskBytes, sizeof(T), recordType, sink);
}

namespace detail {
// The conversions themselves, independent of the host: reverse the fields of
// a big-endian (resp. little-endian) record. The public functions call these
// on the host where conversion is needed; tests call them to cover the other
// host too.
bool reverseBigEndianRecord(int recordType, uint8_t* record, size_t length,
                            const DiagSink* sink);
bool reverseLittleEndianRecord(int recordType, uint8_t* record, size_t length,
                               const DiagSink* sink);
} // namespace detail

} // namespace zk::engine
