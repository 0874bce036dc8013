/*
 * Converts on-disk records between disk byte order and host order by reversing the bytes of each
 * multi-byte field in place; records are big-endian except on the partition path, which converts
 * little-endian GPT structures. DoByteSwap and DoByteSwapIntelPartition act only when the host's
 * order differs from the record's, and hand off to the detail functions. The BlockMove variants
 * first copy source to destination and then convert the copy. Fixed layouts are checked against
 * fixedLayoutEnd and converted by reverseFixed through a bounds-checked Record. Catalog keys and
 * records take their layout from a type or length field inside them, so their own functions read
 * that field in host order before converting the rest. Failures return false, most after a message
 * to the sink.
 */
#include "zk/engine/byte_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

namespace zk::engine {

// Reverses a two-byte field in place whatever the host order; the 32- and 64-bit forms below do
// the same over four and eight bytes.
void SetEndian16_Swap(void* field)
{
    auto* p = static_cast<uint8_t*>(field);
    std::swap(p[0], p[1]);
}

void SetEndian32_Swap(void* field)
{
    auto* p = static_cast<uint8_t*>(field);
    std::reverse(p, p + 4);
}

void SetEndian64_Swap(void* field)
{
    auto* p = static_cast<uint8_t*>(field);
    std::reverse(p, p + 8);
}

namespace {

// One field of a fixed layout: its byte offset in the record and its width.
struct Field {
    uint16_t offset;
    uint8_t width;  // bytes: 2, 4 or 8
};

// A record being converted: every field access is checked against the length.
class Record {
public:
    Record(uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(length) {}

    // True when a record ending at byte `end` lies wholly within the buffer; fits(0) is always
    // true.
    bool fits(size_t end) const { return end <= m_length; }

    void reverse(size_t offset, unsigned width)
    {
        if (offset + width > m_length)
            return;  // callers check lengths first; this is the last guard
        std::reverse(m_bytes + offset, m_bytes + offset + width);
    }
    void reverse(std::initializer_list<Field> fields)
    {
        for (const Field& f : fields)
            reverse(f.offset, f.width);
    }
    // Reverses `count` adjacent fields of equal width; for example, offset 80, width 4 and count
    // 10 covers bytes 80 through 119.
    void reverseRun(size_t offset, unsigned width, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            reverse(offset + i * width, width);
    }
    // Value of a field that is in host order on the (little-endian) host the
    // big-endian conversion runs on.
    uint16_t host16(size_t offset) const
    {
        // Returns 0 when the two bytes lie beyond the buffer, so callers that act on the value
        // check the length first.
        if (offset + 2 > m_length)
            return 0;
        return static_cast<uint16_t>(m_bytes[offset] | (m_bytes[offset + 1] << 8));
    }
    // Clears a field only when it lies wholly in the buffer; otherwise it does nothing.
    void zero(size_t offset, unsigned width)
    {
        if (offset + width <= m_length)
            std::memset(m_bytes + offset, 0, width);
    }

private:
    uint8_t* m_bytes;
    size_t m_length;
};

// Converts an 80-byte fork record: one 8-byte field, two 4-byte fields, then 16 four-byte values
// (8 + 4 + 4 + 64 = 80).
void reverseFork(Record& r, size_t at)
{
    r.reverse(at, 8);
    r.reverse(at + 8, 4);
    r.reverse(at + 12, 4);
    r.reverseRun(at + 16, 4, 16);
}

void unknownType(const DiagSink* sink)
{
    emitDiag(sink, "DoByteSwap: recordType = UNKNOWN\n");
}

// Always returns false, so callers can report and fail in one statement.
bool tooShort(const DiagSink* sink, int recordType, size_t length)
{
    emitDiag(sink, formatDiag("DoByteSwap: recordType = %d, length %zu too short\n", recordType,
                              length));
    return false;
}

// Smallest length that holds every converted field of a fixed layout.
size_t fixedLayoutEnd(int recordType)
{
    switch (recordType) {
    case kSwap16: return 2;
    case kSwap32: return 4;
    case kSwap64: return 8;
    case kSwapPartitionMapEntry: return 120;
    case kSwapNodeDescriptor: return 12;
    case kSwapBTHeaderRec: return 42;
    case kSwapJournalInfoBlock: return 52;
    case kSwapJournalHeader: return 40;
    case kSwapMDB: return 162;
    case kSwapHFSExtentKey: return 8;
    case kSwapHFSExtentRecord: return 12;
    case kSwapHFSCatalogKey: return 6;
    case kSwapVolumeHeader: return 512;
    case kSwapExtentKey: return 12;
    case kSwapExtentRecord: return 64;
    // Types with no fixed layout here give 0, which every buffer fits.
    default: return 0;
    }
}

// Converts the fields of each fixed layout. Callers have already checked the length against
// fixedLayoutEnd, and Record still skips any field that lies past the end.
void reverseFixed(Record& r, int recordType)
{
    switch (recordType) {
    case kSwap16: r.reverse(0, 2); break;
    case kSwap32: r.reverse(0, 4); break;
    case kSwap64: r.reverse(0, 8); break;
    case kSwapPartitionMapEntry:
        r.reverse({{0, 2}, {4, 4}, {8, 4}, {12, 4}});
        r.reverseRun(80, 4, 10);
        break;
    case kSwapNodeDescriptor:
        r.reverse({{0, 4}, {4, 4}, {10, 2}});
        break;
    case kSwapBTHeaderRec:
        r.reverse({{0, 2}, {2, 4}, {6, 4}, {10, 4}, {14, 4}, {18, 2}, {20, 2}, {22, 4},
                   {26, 4}, {32, 4}, {38, 4}});
        break;
    case kSwapJournalInfoBlock:
        r.reverse(0, 4);
        r.reverseRun(4, 4, 8);
        r.reverse({{36, 8}, {44, 8}});
        break;
    case kSwapJournalHeader:
        r.reverse({{0, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 4}, {36, 4}});
        break;
    case kSwapMDB:
        r.reverse({{0, 2}, {2, 4}, {6, 4}, {10, 2}, {12, 2}, {14, 2}, {16, 2}, {18, 2},
                   {20, 4}, {24, 4}, {28, 2}, {30, 4}, {34, 2}, {64, 4}, {68, 2}, {70, 4},
                   {74, 4}, {78, 4}, {82, 2}, {84, 4}, {88, 4}, {124, 2}, {126, 2}, {128, 2},
                   {130, 4}});
        r.reverseRun(134, 2, 6);
        r.reverse(146, 4);
        r.reverseRun(150, 2, 6);
        break;
    case kSwapHFSExtentKey:
        r.reverse({{2, 4}, {6, 2}});
        break;
    case kSwapHFSExtentRecord:
        r.reverseRun(0, 2, 6);
        break;
    case kSwapHFSCatalogKey:
        r.reverse(2, 4);
        break;
    case kSwapVolumeHeader:
        r.reverse({{0, 2}, {2, 2}});
        r.reverseRun(4, 4, 17);
        r.reverse(72, 8);
        // Five 80-byte fork records starting at offset 112 end at 112 + 5 × 80 = 512, the end that
        // fixedLayoutEnd requires.
        for (size_t fork = 0; fork < 5; ++fork)
            reverseFork(r, 112 + fork * 80);
        break;
    case kSwapExtentKey:
        r.reverse({{0, 2}, {4, 4}, {8, 4}});
        break;
    case kSwapExtentRecord:
        r.reverseRun(0, 4, 16);
        break;
    default:
        break;
    }
}

// HFS catalog record, in (115) and out (116).
bool reverseHFSCatalogRecord(Record& r, bool in, size_t length, const DiagSink* sink)
{
    if (!r.fits(2))
        return tooShort(sink, in ? kSwapHFSCatalogRecordIn : kSwapHFSCatalogRecordOut, length);
    // On input the type word at offset 0 is converted first, so its kind can be read in host
    // order. On output it is already in host order; it stays that way until the other fields are
    // done and is converted at the end.
    if (in)
        r.reverse(0, 2);
    // The kind is the low four bits of the high byte of the host-order type word; for example, a
    // word of 0x0200 gives 2, a file.
    const unsigned kind = (r.host16(0) >> 8) & 0x0F;
    bool known = true;
    bool complete = true;
    switch (kind) {
    case 1:  // folder
        if (r.fits(70))
            r.reverse({{2, 2}, {4, 2}, {6, 4}, {10, 4}, {14, 4}, {18, 4}});
        else
            complete = false;
        break;
    case 2:  // file
        if (r.fits(102)) {
            r.reverse({{4, 4}, {8, 4}, {12, 2}, {14, 2}, {16, 2}, {20, 4}, {24, 2}, {26, 4},
                       {30, 4}, {34, 2}, {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {72, 2}});
            r.reverseRun(74, 2, 6);
            r.reverseRun(86, 2, 6);
        } else {
            complete = false;
        }
        break;
    case 3:
    case 4:  // threads
        if (r.fits(46))
            r.reverse(10, 4);
        else
            complete = false;
        break;
    default:
        emitDiag(sink, "\n\nDoByteSwap: HFSCatalogRecord_Swap ERROR\n");
        known = false;
        break;
    }
    if (!in)
        r.reverse(0, 2);
    // An unknown kind has already logged its own error and returns false. A known kind whose
    // fields did not fit reports too short, also returning false, with its type word already
    // converted.
    if (known && !complete)
        return tooShort(sink, in ? kSwapHFSCatalogRecordIn : kSwapHFSCatalogRecordOut, length);
    return known;
}

// HFS Plus catalog key, in (120) and out (121). The name length counts UTF-16
// units; more than 255, or more than the record holds, neutralises the key:
// key length and parent ID become 0 and no name unit is touched.
bool reverseCatalogKey(Record& r, bool in, size_t length, const DiagSink* sink)
{
    const int type = in ? kSwapCatalogKeyIn : kSwapCatalogKeyOut;
    if (!r.fits(8))
        return tooShort(sink, type, length);
    if (in)
        r.reverse(6, 2);
    // This is the name length, now in host order; for example, 10 units need the record to hold 8
    // + 10 × 2 = 28 bytes.
    const uint16_t units = r.host16(6);
    if (units > 255 || !r.fits(8 + size_t(units) * 2)) {
        // On output the name length is converted here, so it ends in the target order either way.
        // A length over 255 returns true; a name that merely does not fit reports too short.
        if (!in)
            r.reverse(6, 2);
        r.zero(0, 2);
        r.zero(2, 4);
        if (units <= 255)
            return tooShort(sink, type, length);
        return true;
    }
    // Key length, parent ID and each name unit are converted only once the whole name is known to
    // fit.
    r.reverse({{0, 2}, {2, 4}});
    r.reverseRun(8, 2, units);
    if (!in)
        r.reverse(6, 2);
    return true;
}

// HFS Plus catalog record, in (122) and out (123).
bool reverseCatalogRecord(Record& r, bool in, size_t length, const DiagSink* sink)
{
    const int type = in ? kSwapCatalogRecordIn : kSwapCatalogRecordOut;
    if (!r.fits(2))
        return tooShort(sink, type, length);
    if (in)
        r.reverse(0, 2);
    const uint16_t recordType = r.host16(0);
    const unsigned kind = recordType & 0x0F;
    bool known = true;
    bool complete = true;
    switch (kind) {
    case 1:  // folder
        if (r.fits(88)) {
            r.reverse({{2, 2}, {4, 4}, {8, 4}});
            r.reverseRun(12, 4, 7);
            r.reverse({{42, 2}, {44, 4}, {48, 2}, {50, 2}, {52, 2}, {54, 2}, {56, 2}, {58, 2},
                       {60, 2}, {80, 4}});
        } else {
            complete = false;
        }
        break;
    case 2:  // file
        if (r.fits(248)) {
            r.reverse({{2, 2}, {8, 4}});
            r.reverseRun(12, 4, 7);
            r.reverse({{42, 2}, {44, 4}, {48, 4}, {52, 4}, {56, 2}, {58, 2}, {60, 2}, {80, 4}});
            reverseFork(r, 88);
            reverseFork(r, 168);
        } else {
            complete = false;
        }
        break;
    case 3:
    case 4: {  // threads: reserved, parent ID, name length, name
        if (!r.fits(10)) {
            complete = false;
            break;
        }
        if (in)
            r.reverse(8, 2);
        // Thread records keep the name length at offset 8 and the name from offset 10, so a
        // 10-unit name needs 30 bytes. On failure only the parent ID at offset 4 is zeroed, and a
        // length over 255 still counts as complete.
        const uint16_t units = r.host16(8);
        if (units > 255 || !r.fits(10 + size_t(units) * 2)) {
            if (!in)
                r.reverse(8, 2);
            r.zero(4, 4);
            if (units <= 255)
                complete = false;
            break;
        }
        r.reverse(4, 4);
        r.reverseRun(10, 2, units);
        if (!in)
            r.reverse(8, 2);
        break;
    }
    default:
        emitDiag(sink, formatDiag(in ? "\n\nDoByteSwap: HFSPlusCatalogRecord_In_Swap ERROR "
                                       "recordType: 0x%04X \n"
                                     : "\n\nDoByteSwap: HFSPlusCatalogRecord_Out_Swap ERROR "
                                       "recordType: 0x%04X \n",
                                  unsigned(recordType)));
        known = false;
        break;
    }
    if (!in)
        r.reverse(0, 2);
    if (known && !complete)
        return tooShort(sink, type, length);
    return known;
}

} // namespace

namespace detail {

bool reverseBigEndianRecord(int recordType, uint8_t* record, size_t length, const DiagSink* sink)
{
    // Copy-only needs no conversion and succeeds even without a record.
    if (recordType == kSwapCopyOnly)
        return true;
    // Types outside the range kSwapCopyOnly to kSwapCatalogRecordOut are unknown here, as are the
    // GPT types, which only the little-endian path converts.
    if (recordType < kSwapCopyOnly || recordType > kSwapCatalogRecordOut ||
        recordType == kSwapGPTHeader || recordType == kSwapGPTEntry) {
        unknownType(sink);
        return false;
    }
    // A null record fails without a diagnostic.
    if (!record)
        return false;
    Record r(record, length);
    switch (recordType) {
    case kSwapHFSCatalogRecordIn:
    case kSwapHFSCatalogRecordOut:
        return reverseHFSCatalogRecord(r, recordType == kSwapHFSCatalogRecordIn, length, sink);
    case kSwapCatalogKeyIn:
    case kSwapCatalogKeyOut:
        return reverseCatalogKey(r, recordType == kSwapCatalogKeyIn, length, sink);
    case kSwapCatalogRecordIn:
    case kSwapCatalogRecordOut:
        return reverseCatalogRecord(r, recordType == kSwapCatalogRecordIn, length, sink);
    default:
        break;
    }
    // Every other type is a fixed layout. A type in range with no layout gets end 0, passes this
    // check and is left unchanged, returning true.
    if (!r.fits(fixedLayoutEnd(recordType)))
        return tooShort(sink, recordType, length);
    reverseFixed(r, recordType);
    return true;
}

bool reverseLittleEndianRecord(int recordType, uint8_t* record, size_t length,
                               const DiagSink* sink)
{
    // Only 16-, 32- and 64-bit values and GPT headers and entries are converted here; any other
    // type except copy-only is logged as unknown.
    if (recordType == kSwapCopyOnly)
        return true;
    if (!record)
        return false;
    Record r(record, length);
    switch (recordType) {
    case kSwap16:
    case kSwap32:
    case kSwap64:
        if (!r.fits(fixedLayoutEnd(recordType)))
            return tooShort(sink, recordType, length);
        reverseFixed(r, recordType);
        return true;
    case kSwapGPTHeader:
        if (!r.fits(92))
            return tooShort(sink, recordType, length);
        r.reverse({{8, 4}, {12, 4}, {16, 4}, {24, 8}, {32, 8}, {40, 8}, {48, 8}, {72, 8},
                   {80, 4}, {84, 4}, {88, 4}});
        return true;
    case kSwapGPTEntry:
        if (!r.fits(128))
            return tooShort(sink, recordType, length);
        r.reverse({{32, 8}, {40, 8}, {48, 8}});
        // The 36 two-byte units from offset 56 run to byte 128, the entry length checked above.
        r.reverseRun(56, 2, 36);
        return true;
    default:
        emitDiag(sink, "DoByteSwapIntelPartition: recordType = UNKNOWN\n");
        return false;
    }
}

} // namespace detail

bool DoByteSwap(int recordType, void* record, size_t length, const DiagSink* sink)
{
    // On a big-endian host the record is already in disk order and is left untouched.
    if constexpr (std::endian::native == std::endian::little)
        return detail::reverseBigEndianRecord(recordType, static_cast<uint8_t*>(record), length,
                                              sink);
    else
        return true;
}

bool BlockMoveByteSwap(const void* source, void* destination, size_t byteCount, int recordType,
                       const DiagSink* sink)
{
    // A zero-byte move accepts null pointers; otherwise both pointers are required. memmove allows
    // source and destination to overlap.
    if (byteCount > 0 && (!source || !destination))
        return false;
    if (byteCount > 0)
        std::memmove(destination, source, byteCount);
    if (recordType == kSwapCopyOnly)
        return true;
    // The conversion sees only byteCount bytes, so a short copy fails its length check rather than
    // touching bytes past it.
    return DoByteSwap(recordType, destination, byteCount, sink);
}

bool DoByteSwapIntelPartition(int recordType, void* record, size_t length, const DiagSink* sink)
{
    // This mirrors DoByteSwap: only a big-endian host needs to convert these little-endian
    // structures.
    if constexpr (std::endian::native == std::endian::big)
        return detail::reverseLittleEndianRecord(recordType, static_cast<uint8_t*>(record),
                                                 length, sink);
    else
        return true;
}

bool BlockMoveByteSwapIntelPartition(const void* source, void* destination, size_t byteCount,
                                     int recordType, const DiagSink* sink)
{
    if (byteCount > 0 && (!source || !destination))
        return false;
    if (byteCount > 0)
        std::memmove(destination, source, byteCount);
    if (recordType == kSwapCopyOnly)
        return true;
    // Converts the copy, never the source.
    return DoByteSwapIntelPartition(recordType, destination, byteCount, sink);
}

} // namespace zk::engine
