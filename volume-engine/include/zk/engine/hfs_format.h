// On-disk records of HFS and HFS Plus volumes, laid out byte for byte as on
// the medium. Copies of these records inside the engine are kept in host
// byte order: a record is copied out of a sector and converted with the
// byte-order module (byte_order.h) before any multi-byte field is read, and
// converted back before it is written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk::engine {

// The signature is the first field of the volume header or master directory block, so one 16-bit
// read tells HFS Plus, HFSX and plain HFS apart.
constexpr uint16_t kHFSPlusSigWord = 0x482B;   // 'H+'
constexpr uint16_t kHFSXSigWord = 0x4858;      // 'HX'
constexpr uint16_t kHFSSigWord = 0x4244;       // 'BD'
constexpr uint16_t kHFSPlusVersion = 4;
constexpr uint16_t kHFSXVersion = 5;
constexpr uint32_t kSectorSize = 512;

// Volume header attribute bits.
constexpr uint32_t kVolumeUnmountedBit = 0x0100;
constexpr uint32_t kVolumeJournaledBit = 0x2000;

// Read as a host-order 32-bit value, the journal header's endian field equals this only when the
// journal was written in host byte order.
constexpr uint32_t kJournalEndianMagic = 0x12345678;
constexpr uint32_t kJournalMagic = 0x4A4E4C78;  // 'JNLx'

#pragma pack(push, 1)

// HFS extents use 16-bit fields, so an HFS volume addresses at most 65535 allocation blocks, and a
// fork keeps three extents inline.
struct HFSExtentDescriptor {
    uint16_t startBlock;
    uint16_t blockCount;
};
using HFSExtentRecord = HFSExtentDescriptor[3];

// HFS Plus keeps eight extents inline per fork; any further extents of the fork live in the
// extents overflow B-tree under an HFSPlusExtentKey.
struct HFSPlusExtentDescriptor {
    uint32_t startBlock;
    uint32_t blockCount;
};
using HFSPlusExtentRecord = HFSPlusExtentDescriptor[8];

struct HFSPlusForkData {
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    HFSPlusExtentRecord extents;
};

// Packing to 1 keeps every field at its on-disk offset: drCrDate starts at byte 2, not 4, and the
// whole block is 162 bytes.
struct HFSMasterDirectoryBlock {
    uint16_t drSigWord;
    uint32_t drCrDate;
    uint32_t drLsMod;
    uint16_t drAtrb;
    uint16_t drNmFls;
    uint16_t drVBMSt;
    uint16_t drAllocPtr;
    uint16_t drNmAlBlks;
    uint32_t drAlBlkSiz;
    uint32_t drClpSiz;
    uint16_t drAlBlSt;
    uint32_t drNxtCNID;
    uint16_t drFreeBks;
    uint8_t drVN[28];
    uint32_t drVolBkUp;
    uint16_t drVSeqNum;
    uint32_t drWrCnt;
    uint32_t drXTClpSiz;
    uint32_t drCTClpSiz;
    uint16_t drNmRtDirs;
    uint32_t drFilCnt;
    uint32_t drDirCnt;
    uint8_t drFndrInfo[32];
    uint16_t drEmbedSigWord;
    HFSExtentDescriptor drEmbedExtent;
    uint32_t drXTFlSize;
    HFSExtentRecord drXTExtRec;
    uint32_t drCTFlSize;
    HFSExtentRecord drCTExtRec;
};

struct HFSPlusVolumeHeader {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t nextAllocation;
    uint32_t rsrcClumpSize;
    uint32_t dataClumpSize;
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint64_t encodingsBitmap;
    uint8_t finderInfo[32];
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;
};

// These 14 bytes open every B-tree node; numRecords counts the record offsets stored at the node's
// end.
struct BTNodeDescriptor {
    uint32_t fLink;
    uint32_t bLink;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};

// In node 0 this record follows the descriptor; totalNodes is the bound on any walk through the
// tree.
struct BTHeaderRec {
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};

struct JournalInfoBlock {
    uint32_t flags;
    uint32_t deviceSignature[8];
    uint64_t offset;
    uint64_t size;
    uint32_t reserved[32];
};

// The journal holds no transactions to replay when start equals end.
struct JournalHeader {
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdrSize;
    uint32_t checksum;
    uint32_t jhdrSize;
};

// keyLength counts the bytes after itself, 10 for this key.
struct HFSPlusExtentKey {
    uint16_t keyLength;
    uint8_t forkType;
    uint8_t pad;
    uint32_t fileID;
    uint32_t startBlock;
};

#pragma pack(pop)

// These checks fail the build if packing or field types ever change the on-disk size; 512 is
// exactly one sector.
static_assert(sizeof(HFSMasterDirectoryBlock) == 162);
static_assert(sizeof(HFSPlusVolumeHeader) == 512);
static_assert(sizeof(HFSPlusForkData) == 80);
static_assert(sizeof(BTNodeDescriptor) == 14);
static_assert(sizeof(BTHeaderRec) == 106);
static_assert(sizeof(JournalInfoBlock) == 180);
static_assert(sizeof(JournalHeader) == 44);
static_assert(sizeof(HFSPlusExtentKey) == 12);

// Node kinds of B-tree node descriptors.
constexpr int8_t kBTLeafNode = -1;
// Kind is signed, so a leaf descriptor's byte 0xFF reads as kBTLeafNode.
constexpr int8_t kBTIndexNode = 0;
constexpr int8_t kBTHeaderNode = 1;
constexpr int8_t kBTMapNode = 2;

} // namespace zk::engine
