/*
 * Parses HFS+ catalog leaf records from big-endian bytes into typed records, and turns them back
 * into key and record-data byte pairs for writing. createWithPointer reads the key length and the
 * record type that follows the padded key. It then picks the folder, file or thread subclass,
 * checks the fixed size and keeps exactly that many bytes in mRecordData, from which the getters
 * read fields at fixed offsets. The file-record fork accessors work with the extents-overflow tree
 * in containsVolumeBlock to decide whether a volume block belongs to a file.
 */
#include "zk/ZKHFSCatalogTree.h"
#include "zk/ZKHFSExtentsTree.h"

#include "../rawvolume/byte_fields.h"
#include "zk/SystemUtilities.h"
#include "zk/engine/key_order.h"

#include <cstdio>

namespace zk {

namespace {

// Minimum data sizes per record type; a thread record grows by two bytes per name unit beyond its
// 10 fixed bytes.
constexpr std::size_t kFolderRecordBytes = 88;
constexpr std::size_t kFileRecordBytes = 248;
constexpr std::size_t kThreadFixedBytes = 10;
// Fork data blocks inside a file record. Extents start 16 bytes into each block as eight 8-byte
// descriptors, so the resource fork's extents span bytes 184 to 248, which is exactly
// kFileRecordBytes.
constexpr std::size_t kDataForkOffset = 88;
constexpr std::size_t kResourceForkOffset = 168;
constexpr std::size_t kForkExtentsOffset = 16;

// Reads length big-endian UTF-16 code units; the caller must already have checked that 2 * length
// bytes are available at p.
std::u16string readName(const std::uint8_t* p, std::size_t length)
{
    std::u16string name(length, u'\0');
    for (std::size_t i = 0; i < length; ++i)
        name[i] = static_cast<char16_t>(bytes::be16(p + 2 * i));
    return name;
}

} // namespace

// More than 255 units gives nullopt, because HFSUniStr255 holds no more; otherwise the units are
// copied into one and converted to text.
std::optional<std::string> ZKHFSCatalogNameText(const std::u16string& units)
{
    if (units.size() > 255)
        return std::nullopt;
    HFSUniStr255 name{};
    name.length = static_cast<std::uint16_t>(units.size());
    std::copy(units.begin(), units.end(), name.unicode);
    return ZKFoundationHFSUniStrToNSString(&name);
}

namespace {

void putBE16(Data& d, std::uint16_t v)
{
    d.push_back(static_cast<std::uint8_t>(v >> 8));
    d.push_back(static_cast<std::uint8_t>(v));
}

void putBE32(Data& d, std::uint32_t v)
{
    putBE16(d, static_cast<std::uint16_t>(v >> 16));
    putBE16(d, static_cast<std::uint16_t>(v));
}

void putName(Data& d, const std::u16string& name)
{
    putBE16(d, static_cast<std::uint16_t>(name.size()));
    for (std::uint16_t u : name)
        putBE16(d, u);
}

std::string format(const char* fmt, auto... args)
{
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

} // namespace

// A null pointer counts as an empty string whatever length is passed with it, so a null side
// always compares as empty.
int FastUnicodeCompare(const std::uint16_t* a, std::size_t aLength, const std::uint16_t* b, std::size_t bLength)
{
    const char16_t* none = u"";
    return engine::compareUnicode(a ? reinterpret_cast<const char16_t*>(a) : none, a ? aLength : 0,
                                  b ? reinterpret_cast<const char16_t*>(b) : none, b ? bLength : 0, false);
}

// Checks the eight descriptors of one extent record and skips empty ones. Blocks above 32 bits can
// never match, and testing block - startBlock < blockCount avoids computing startBlock +
// blockCount. Example: start 100 and count 5 match blocks 100 through 104.
bool ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(const ZKExtentDescriptor* record, std::uint64_t block)
{
    if (!record || block > 0xFFFFFFFFull)
        return false;
    for (int i = 0; i < 8; ++i) {
        const auto& e = record[i];
        if (e.blockCount != 0 && block >= e.startBlock && block - e.startBlock < e.blockCount)
            return true;
    }
    return false;
}

// ---- Base record --------------------------------------------------------------------

bool ZKHFSCatalogRecord::parseKey(std::span<const std::uint8_t> record)
{
    return engine::readLrgCatalogKey(record.data(), record.size(), mKeyParentID, mKeyName, &mKeyLength);
}

std::shared_ptr<ZKHFSCatalogRecord> ZKHFSCatalogRecord::createWithPointer(std::span<const std::uint8_t> record)
{
    if (record.size() < 8)
        return nullptr;
    std::uint16_t keyLength = bytes::be16(record.data());
    // Data starts after the 2-byte key length field, plus a pad byte when the key length is odd:
    // key length 17 gives 17 + 1 + 2 = 20.
    std::size_t dataStart = static_cast<std::size_t>(keyLength) + (keyLength % 2) + 2;
    if (dataStart + 2 > record.size())
        return nullptr;
    auto type = static_cast<std::int16_t>(bytes::be16(record.data() + dataStart));
    std::shared_ptr<ZKHFSCatalogRecord> r;
    std::size_t need = 0;
    switch (type) {
    case kZKHFSPlusFolderRecord: r = std::make_shared<ZKHFSPlusFolderRecord>(); need = kFolderRecordBytes; break;
    case kZKHFSPlusFileRecord: r = std::make_shared<ZKHFSPlusFileRecord>(); need = kFileRecordBytes; break;
    case kZKHFSPlusFolderThreadRecord: r = std::make_shared<ZKHFSPlusFolderRecordThreadRecord>(); need = kThreadFixedBytes; break;
    case kZKHFSPlusFileThreadRecord: r = std::make_shared<ZKHFSPlusFileRecordThreadRecord>(); need = kThreadFixedBytes; break;
    default: return nullptr;
    }
    // The key must parse and the type's fixed portion must fit before any field is read from it.
    if (!r->parseKey(record) || dataStart + need > record.size())
        return nullptr;
    r->mRecType = type;
    const std::uint8_t* data = record.data() + dataStart;
    // Thread records hold the parent ID at data offset 4 and the name length at offset 8, with the
    // name after the 10 fixed bytes. The length is capped at 255 and the whole name must fit in
    // the record.
    if (auto thread = std::dynamic_pointer_cast<ZKHFSPlusThreadRecord>(r)) {
        std::size_t length = bytes::be16(data + 8);
        if (length > 255 || dataStart + kThreadFixedBytes + 2 * length > record.size())
            return nullptr;
        need += 2 * length;
        thread->mThreadParentID = bytes::be32(data + 4);
        thread->mThreadName = readName(data + kThreadFixedBytes, length);
    }
    // Copies exactly the fixed size, plus the name for threads, so later fixed-offset reads stay
    // inside mRecordData.
    r->mRecordData.assign(data, data + need);
    return r;
}

std::optional<std::string> ZKHFSCatalogRecord::getNodeName() const
{
    return ZKHFSCatalogNameText(mKeyName);
}

// Unknown types map to 0, which matches no kind mask.
std::uint32_t ZKHFSCatalogRecord::zkRecordType() const
{
    switch (mRecType) {
    case kZKHFSPlusFileRecord: return kZKRecordKindFile;
    case kZKHFSPlusFolderRecord: return kZKRecordKindFolder;
    case kZKHFSPlusFileThreadRecord: return kZKRecordKindFileThread;
    case kZKHFSPlusFolderThreadRecord: return kZKRecordKindFolderThread;
    default: return 0;
    }
}

// ---- Folder and file records ------------------------------------------------------------

std::optional<Data> ZKHFSPlusDataRecord::getPrivateWriteReadyRecordData() const
{
    if (mRecordData.empty())
        return std::nullopt;
    return mRecordData;
}

// Rebuilds the key from the stored length, parent ID and name, then cuts or zero-pads it to
// keyLength + pad + 2, the same span createWithPointer skipped. RecordData is that key followed by
// the record bytes.
std::optional<Value> ZKHFSPlusDataRecord::getWriteReadyRecordDict() const
{
    auto record = getPrivateWriteReadyRecordData();
    if (!record)
        return std::nullopt;
    Data key;
    putBE16(key, mKeyLength);
    putBE32(key, mKeyParentID);
    putName(key, mKeyName);
    key.resize(static_cast<std::size_t>(mKeyLength) + (mKeyLength % 2) + 2, 0);
    Data all = key;
    all.insert(all.end(), record->begin(), record->end());
    Value dict = Value::dictionary();
    dict["RecordKey"] = key;
    dict["RecordData"] = all;
    return dict;
}

// Builds the thread record that points back to this item. Its key length is 6 (a 4-byte parent ID
// plus a 2-byte empty name length) and it uses this record's file ID as the parent. The data holds
// the type, a zero, this record's parent ID and its name. Only thread types 3 and 4 are accepted.
std::optional<Value> ZKHFSPlusDataRecord::getWriteReadyThreadRecordDict() const
{
    int type = getThreadRecType();
    if (type != 3 && type != 4)
        return std::nullopt;
    Data key;
    putBE16(key, 6);
    putBE32(key, getFileID());
    putBE16(key, 0);
    Data all = key;
    putBE16(all, static_cast<std::uint16_t>(type));
    putBE16(all, 0);
    putBE32(all, mKeyParentID);
    putName(all, mKeyName);
    Value dict = Value::dictionary();
    dict["RecordKey"] = key;
    dict["RecordData"] = all;
    return dict;
}

// Orders by ascending file ID; when other is not a folder or file record, this record sorts before
// it.
int ZKHFSPlusDataRecord::basicRecordFileIDSort(const ZKHFSCatalogRecord* other) const
{
    if (!dynamic_cast<const ZKHFSPlusDataRecord*>(other))
        return 1;
    return getFileID() < other->getFileID() ? -1 : 1;
}

int ZKHFSPlusDataRecord::compareByKey(const ZKHFSCatalogRecord* other) const
{
    if (!dynamic_cast<const ZKHFSPlusDataRecord*>(other))
        return 1;
    // The catalog's own key order: parent ID, then the case-folding name compare.
    return engine::compareLrgCatRecs({mKeyParentID, mKeyName}, {other->keyParentID(), other->keyName()}, false);
}

// The file ID sits at offset 8 of the record data; createWithPointer guarantees at least 88 bytes.
std::uint32_t ZKHFSPlusFolderRecord::getFileID() const
{
    return bytes::be32(mRecordData.data() + 8);
}

std::string ZKHFSPlusFolderRecord::description() const
{
    return format("FldrRec \t %8u, PID %-5u", getFileID(), mKeyParentID);
}

std::uint32_t ZKHFSPlusFileRecord::getFileID() const
{
    return bytes::be32(mRecordData.data() + 8);
}

std::string ZKHFSPlusFileRecord::description() const
{
    return format("FileRec \t %8u, PID %-5u", getFileID(), mKeyParentID);
}

// forkType 0 selects the data fork and any other value selects the resource fork.
std::uint64_t ZKHFSPlusFileRecord::logicalSize(std::uint8_t forkType) const
{
    return bytes::be64(mRecordData.data() + (forkType == 0 ? kDataForkOffset : kResourceForkOffset));
}

std::uint32_t ZKHFSPlusFileRecord::totalBlocks(std::uint8_t forkType) const
{
    return bytes::be32(mRecordData.data() + (forkType == 0 ? kDataForkOffset : kResourceForkOffset) + 12);
}

void ZKHFSPlusFileRecord::extents(std::uint8_t forkType, ZKExtentDescriptor out[8]) const
{
    const std::uint8_t* p =
        mRecordData.data() + (forkType == 0 ? kDataForkOffset : kResourceForkOffset) + kForkExtentsOffset;
    for (int i = 0; i < 8; ++i)
        out[i] = {bytes::be32(p + 8 * i), bytes::be32(p + 8 * i + 4)};
}

// Tests both forks, 0 and 0xFF, which the accessors treat as the resource fork. For each fork it
// checks first the eight extents held in the record, then any overflow extents filed under this
// file ID and fork.
bool ZKHFSPlusFileRecord::containsVolumeBlock(std::uint64_t block, const ZKHFSExtentsTree* overflow) const
{
    for (std::uint8_t fork : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
        ZKExtentDescriptor record[8];
        extents(fork, record);
        if (ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(record, block))
            return true;
        if (overflow) {
            for (const auto& e : overflow->extentsForCNID(getFileID(), fork)) {
                if (e.blockCount() != 0 && block >= e.startBlock() && block - e.startBlock() < e.blockCount())
                    return true;
            }
        }
    }
    return false;
}

// ---- Thread records ------------------------------------------------------------------

std::optional<std::string> ZKHFSPlusThreadRecord::getNodeName() const
{
    return ZKHFSCatalogNameText(mThreadName);
}

// Prints the key's parent ID and then the thread's own parent ID.
std::string ZKHFSPlusThreadRecord::description() const
{
    return format("%sThrd\t %8u, PID %-5u", mRecType == kZKHFSPlusFolderThreadRecord ? "Fldr" : "File",
                  mKeyParentID, mThreadParentID);
}

} // namespace zk
