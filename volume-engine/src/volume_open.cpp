/*
 * Opens a device that holds an HFS, HFS Plus or HFSX volume. It reads the primary and alternate
 * volume headers or master directory blocks, checks them against each other and against the space
 * that holds the volume, and sets the allocation block size and origin that every later sector
 * address depends on. initializeBuffer opens the device, reads the sector two before its end as
 * the alternate copy, and passes control to openPlainPlus for a bare HFS Plus volume or to
 * openWrapper for an HFS master directory block, which may embed an HFS Plus volume. Both paths
 * run validatePlus or hfsPass, whose forks and journal checks come last, and then build the
 * extents and catalog buffers. In rebuild mode most disagreements are repaired in memory, with
 * pending flags telling the later commit what to rewrite; outside a rebuild they return error
 * codes.
 */
#include "zk/engine/volume_open.h"

#include <algorithm>
#include <cstring>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/fork_tables.h"

namespace zk::engine {

namespace {

// The largest HFS Plus allocation block accepted is 1 MiB; validPlusBlockSize also requires a
// power of two of at least 512.
constexpr uint32_t kLargestPlusBlock = 1u << 20;

// HFSX uses the HFS Plus layout, so either signature counts as HFS Plus here.
bool plusSignature(uint16_t sig) { return sig == kHFSPlusSigWord || sig == kHFSXSigWord; }

bool anySignature(uint16_t sig) { return plusSignature(sig) || sig == kHFSSigWord; }

// Quotient a x b / c, clamped to 0 .. 4,294,967,295 (0 when c is 0).
uint32_t clampedQuotient(uint64_t a, uint64_t b, uint64_t c)
{
    if (c == 0)
        return 0;
    // The product is formed in 128 bits so that a sector count times 512 cannot wrap; for example,
    // a = 2,097,152, b = 512 and c = 4096 give 262,144.
    const unsigned __int128 q = (static_cast<unsigned __int128>(a) * b) / c;
    return q > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(q);
}

// Reads one 512-byte sector at an absolute device sector.
int readSector(EngineState& st, uint64_t sector, uint8_t* buffer)
{
    return eReadRawBlock(st, st.volFD, buffer, sector, 1, kStructPlain);
}

// Converts the first 512 bytes of a sector into an HFS Plus header in host order; mdbOf does the
// same for an HFS master directory block.
HFSPlusVolumeHeader headerOf(const uint8_t* sector, const DiagSink* sink)
{
    HFSPlusVolumeHeader h{};
    recordFromDisk(sector, 512, h, kSwapVolumeHeader, sink);
    return h;
}

HFSMasterDirectoryBlock mdbOf(const uint8_t* sector, const DiagSink* sink)
{
    HFSMasterDirectoryBlock m{};
    recordFromDisk(sector, 512, m, kSwapMDB, sink);
    return m;
}

void diag(EngineState& st, const std::string& text)
{
    emitDiag(st.sink(), text);
}

struct ForkSum {
    uint64_t blocks = 0;
    bool hasEmptySlot = false;
};

// Adds the block counts up to the first empty slot; for example, counts 10, 5, 0 give 15 with
// hasEmptySlot set. When all eight slots are used, hasEmptySlot stays false.
ForkSum inlineSum(const HFSPlusForkData& fork)
{
    ForkSum sum;
    for (const HFSPlusExtentDescriptor& d : fork.extents) {
        if (d.blockCount == 0) {
            sum.hasEmptySlot = true;
            break;
        }
        sum.blocks += d.blockCount;
    }
    return sum;
}

// The block count a rebuild keeps when a header's count disagrees with the
// space that holds the volume: the space's own count when one copy says so;
// else a count that fits is kept (a volume smaller than its container stays
// that size); otherwise the largest count the space holds, never more than
// the allocation file has bits for.
uint32_t keptTotalBlocks(const HFSPlusVolumeHeader& p, const HFSPlusVolumeHeader& a, uint32_t T)
{
    // Example: with T = 262,144, if one copy says 262,144, T is kept even when the other copy says
    // 300,000.
    if (p.totalBlocks == T || a.totalBlocks == T)
        return T;
    // A primary count that fits is preferred over the alternate's.
    if (p.totalBlocks > 0 && p.totalBlocks <= T)
        return p.totalBlocks;
    if (a.totalBlocks > 0 && a.totalBlocks <= T)
        return a.totalBlocks;
    // Reached when both counts are zero or too large. For example, T = 50,000 with a 4096-byte
    // allocation file is capped at 32,768 blocks, one per bitmap bit. The cap applies only while
    // the file's logical size is below 2^32 bytes.
    uint64_t limit = T;
    const uint64_t bits = p.allocationFile.logicalSize * 8;
    if (bits > 0 && (p.allocationFile.logicalSize >> 32) == 0)
        limit = std::min(limit, bits);
    return static_cast<uint32_t>(limit);
}

// Rebuild: both headers get one valid signature. An HFSX volume stays HFSX
// (its names compare case-sensitively) with its version.
void repairSignatures(HFSPlusVolumeHeader& p, HFSPlusVolumeHeader& a)
{
    // The primary's signature wins over the alternate's; when neither is valid, the volume becomes
    // HFS Plus.
    uint16_t sig = plusSignature(p.signature) ? p.signature
                   : plusSignature(a.signature) ? a.signature
                                                : kHFSPlusSigWord;
    const uint16_t version = sig == kHFSXSigWord ? kHFSXVersion : kHFSPlusVersion;
    for (HFSPlusVolumeHeader* h : {&p, &a}) {
        // Only a header whose signature changes has its version reset.
        if (h->signature != sig) {
            h->signature = sig;
            h->version = version;
        }
    }
}

// Rebuild: one valid block size for both headers, or 0 when none can be had.
uint32_t repairBlockSize(HFSPlusVolumeHeader& p, HFSPlusVolumeHeader& a, uint64_t spaceBytes)
{
    // The primary's block size is preferred, then the alternate's.
    uint32_t bs = validPlusBlockSize(p.blockSize)   ? p.blockSize
                  : validPlusBlockSize(a.blockSize) ? a.blockSize
                                                    : 0;
    if (bs == 0 && p.totalBlocks != 0) {
        // When neither size is valid, the space's bytes divided by the primary's block count,
        // rounded down to whole sectors, are tried. For example, 1,073,741,824 bytes over 262,144
        // blocks gives 4096, a power of two, so it is accepted.
        const uint32_t guess = clampedQuotient(spaceBytes, 1, p.totalBlocks) & ~511u;
        if (validPlusBlockSize(guess))
            bs = guess;
    }
    // Both headers take the chosen size; when the result is 0, neither header is changed.
    if (bs != 0)
        p.blockSize = a.blockSize = bs;
    return bs;
}

uint64_t littleEndian(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    // Bytes are read from the highest address down, so 0x01 0x02 gives 0x0201.
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// A journal header in either byte order: true when its endian word says
// little-endian and `out` holds it in host order.
bool journalHeaderOf(const uint8_t* sector, JournalHeader& out, const DiagSink*)
{
    // The endian word at byte 4 decides. The remaining fields are at bytes 0, 8, 16, 24, 32, 36
    // and 40, all read little-endian.
    if (littleEndian(sector + 4, 4) != kJournalEndianMagic)
        return false;
    out.magic = static_cast<uint32_t>(littleEndian(sector, 4));
    out.endian = kJournalEndianMagic;
    out.start = littleEndian(sector + 8, 8);
    out.end = littleEndian(sector + 16, 8);
    out.size = littleEndian(sector + 24, 8);
    out.blhdrSize = static_cast<uint32_t>(littleEndian(sector + 32, 4));
    out.checksum = static_cast<uint32_t>(littleEndian(sector + 36, 4));
    out.jhdrSize = static_cast<uint32_t>(littleEndian(sector + 40, 4));
    return true;
}

// The journal: valid, empty, or not. Reads two sectors at most.
int checkJournal(EngineState& st, int result)
{
    HFSPlusVolumeHeader& p = st.volHeader;
    // Journal state from an earlier open is cleared first. An unjournaled volume returns the
    // incoming result untouched.
    st.journal = {};
    if (!(p.attributes & kVolumeJournaledBit))
        return result;
    st.journal.journaled = true;
    // The journal info block must lie inside the volume and must not be block 0.
    bool valid = p.journalInfoBlock != 0 && p.journalInfoBlock < p.totalBlocks;
    const uint64_t B = p.blockSize / 512;
    if (valid) {
        uint8_t sector[512];
        const uint64_t jibSector = uint64_t(p.journalInfoBlock) * B + st.allocationBlockZero;
        if (ReadRawBlock(st.disks, st.volFD, sector, jibSector, 1) != 0) {
            valid = false;
        } else {
            recordFromDisk(sector, sizeof sector, st.journal.info, kSwapJournalInfoBlock,
                           st.sink());
            const JournalInfoBlock& info = st.journal.info;
            // In the volume and not waiting to be initialised: the header counts.
            if ((info.flags & 1) && !(info.flags & 4) && (info.flags >> 3) == 0) {
                // info.offset counts bytes from the volume's start; for example, offset 8192 with
                // 4096-byte blocks is block 2.
                const uint64_t block = info.offset / p.blockSize;
                if (block >= p.totalBlocks ||
                    ReadRawBlock(st.disks, st.volFD, sector, block * B + st.allocationBlockZero,
                                 1) != 0) {
                    valid = false;
                } else {
                    // The journal header is written in the byte order of the
                    // machine that wrote it; its endian word tells which.
                    if (!journalHeaderOf(sector, st.journal.header, st.sink()))
                        recordFromDisk(sector, sizeof sector, st.journal.header,
                                       kSwapJournalHeader, st.sink());
                    const JournalHeader& jh = st.journal.header;
                    if (jh.endian != kJournalEndianMagic) {
                        diag(st, formatDiag("validateHFSPlusVolHeader journalHeader.endian: 0x%04X "
                                            "!= ENDIAN_MAGIC: 0x%04X\n",
                                            jh.endian, kJournalEndianMagic));
                        valid = false;
                    } else {
                        st.journal.start = jh.start;
                        st.journal.end = jh.end;
                        // start equal to end means no transactions are waiting.
                        st.journal.empty = jh.start == jh.end;
                    }
                }
            } else if ((info.flags >> 3) != 0) {
                diag(st, "validateHFSPlusVolHeader (journalInfoBlock.flags >> 3) != 0\n");
                valid = false;
            }
        }
    }
    st.journal.valid = valid;
    if (!valid) {
        // Outside a rebuild, an invalid journal stops the open.
        if (!st.rebuildModeActive)
            return kJournalInvalid;
        // The rebuilt volume has no journal.
        for (HFSPlusVolumeHeader* h : {&st.volHeader, &st.altVolHeader}) {
            h->attributes &= ~kVolumeJournaledBit;
            h->journalInfoBlock = 0;
        }
        return result;
    }
    if (st.rebuildModeActive) {
        if (!st.journal.empty) {
            // Transactions not yet replayed would be replayed over the rebuilt
            // structures at the next mount: no rebuild until the journal is empty.
            diag(st, formatDiag("validateHFSPlusVolHeader journal not empty: start %llu != end "
                                "%llu\n",
                                static_cast<unsigned long long>(st.journal.start),
                                static_cast<unsigned long long>(st.journal.end)));
            return kJournalNotEmpty;
        }
        // In a rebuild, a valid and empty journal is marked to be reset at commit.
        st.pending.journalReset = true;
    }
    return result;
}

// Steps shared by plain and wrapped volumes once the two headers are read and
// their geometry settled.
int validateForks(EngineState& st, int result)
{
    HFSPlusVolumeHeader& p = st.volHeader;
    HFSPlusVolumeHeader& a = st.altVolHeader;
    const bool rebuild = st.rebuildModeActive;

    if (result == 0) {
        struct Check {
            HFSPlusForkData& fork;
            int code;
            bool onlyWithEmptySlot;
        };
        // The inline extents must account for each fork's totalBlocks. The attributes file is
        // checked only when an empty slot ends its inline extents; the allocation and startup
        // files are always checked.
        for (const Check& c : {Check{p.allocationFile, kAllocationFileBlocks, false},
                               Check{p.attributesFile, kAttributesFileBlocks, true},
                               Check{p.startupFile, kStartupFileBlocks, false}}) {
            const ForkSum sum = inlineSum(c.fork);
            if (c.onlyWithEmptySlot && !sum.hasEmptySlot)
                continue;
            if (sum.blocks != c.fork.totalBlocks) {
                // Outside a rebuild the first mismatch returns that fork's code; in a rebuild,
                // totalBlocks takes the inline sum instead.
                if (!rebuild)
                    return c.code;
                c.fork.totalBlocks = static_cast<uint32_t>(std::min<uint64_t>(sum.blocks,
                                                                              UINT32_MAX));
            }
        }
    }
    if (rebuild) {
        // In a rebuild, the alternate's extent records for all five special files are made equal
        // to the primary's.
        for (auto fork : {&HFSPlusVolumeHeader::allocationFile, &HFSPlusVolumeHeader::extentsFile,
                          &HFSPlusVolumeHeader::catalogFile, &HFSPlusVolumeHeader::attributesFile,
                          &HFSPlusVolumeHeader::startupFile}) {
            if (std::memcmp((p.*fork).extents, (a.*fork).extents, sizeof(HFSPlusExtentRecord)) != 0)
                std::memcpy((a.*fork).extents, (p.*fork).extents, sizeof(HFSPlusExtentRecord));
        }
    }
    if (result == 0 && (p.allocationFile.logicalSize >> 32) == 0) {
        // The allocation bitmap needs one bit per block; for example, 1,000,001 blocks need
        // 125,001 bytes.
        const uint64_t needed = (uint64_t(p.totalBlocks) + 7) / 8;
        if (p.allocationFile.logicalSize < needed) {
            if (!rebuild)
                return kHeadersInconsistent;
            p.allocationFile.logicalSize = needed;
        }
    }
    if (result == 0) {
        for (HFSPlusForkData* fork : {&p.catalogFile, &p.extentsFile}) {
            // In a rebuild, a catalog or extents file with no logical size gets its first extent's
            // block count times the block size.
            if (fork->logicalSize == 0) {
                if (!rebuild)
                    return kHeadersInconsistent;
                fork->logicalSize = uint64_t(fork->extents[0].blockCount) * p.blockSize;
            }
        }
    }
    // The journal is checked only after every other check has passed.
    if (result == 0)
        result = checkJournal(st, result);
    return result;
}

int validatePlus(EngineState& st, bool ownPlaces)
{
    HFSPlusVolumeHeader& p = st.volHeader;
    HFSPlusVolumeHeader& a = st.altVolHeader;
    const bool rebuild = st.rebuildModeActive;
    // N is the device size in 512-byte sectors.
    const uint64_t N = st.driveBlkSize;
    int result = 0;

    // An HFS signature in the primary MDB means the HFS Plus volume is embedded in an HFS wrapper.
    if (st.volMDB.drSigWord == kHFSSigWord) {
        HFSMasterDirectoryBlock& mdb = st.volMDB;
        // With ownPlaces, the primary's volume name is copied into the alternate MDB.
        if (ownPlaces && std::memcmp(mdb.drVN, st.altVolMDB.drVN, sizeof mdb.drVN) != 0)
            std::memcpy(st.altVolMDB.drVN, mdb.drVN, sizeof mdb.drVN);
        const HFSExtentDescriptor E = mdb.drEmbedExtent;
        if (mdb.drEmbedSigWord != kHFSPlusSigWord || E.blockCount == 0 ||
            !validHFSBlockSize(mdb.drAlBlkSiz))
            return kHeadersInconsistent;
        // The wrapper's geometry is kept in the wrkHFS fields, which getDefaultPlusParameters
        // reads when it is given a block size.
        getDefaultParameters(st);
        st.wrkHFS_AlBlkSiz = st.wrkAlBlkSiz;
        st.wrkHFS_AlBlSt = st.wrkAlBlSt;
        st.wrkHFS_NmAlBlks = st.wrkNmAlBlks;
        const uint64_t k = mdb.drAlBlkSiz / 512;
        const uint64_t embedBytes = uint64_t(E.blockCount) * mdb.drAlBlkSiz;
        uint8_t sector[512];
        auto readHeaders = [&]() -> int {
            // Example: drAlBlSt 6, 4096-byte wrapper blocks (k = 8) and an embedded extent at
            // block 10 for 100 blocks. The volume then spans sectors 86 to 885, with the primary
            // header at 88 and the alternate at 884.
            const uint64_t end = mdb.drAlBlSt + k * (uint64_t(E.startBlock) + E.blockCount);
            if (end < 2 || end > N)
                return kHeadersInconsistent;
            st.dataOffsetVolHeaderAlt = end - 2;
            // With usePrimary set, the alternate header is not read and keeps its current value.
            if (!st.usePrimary) {
                if (const int r = readSector(st, st.dataOffsetVolHeaderAlt, sector))
                    return r;
                a = headerOf(sector, st.sink());
            }
            st.dataOffsetVolHeader = mdb.drAlBlSt + k * E.startBlock + 2;
            if (const int r = readSector(st, st.dataOffsetVolHeader, sector))
                return r;
            p = headerOf(sector, st.sink());
            return 0;
        };
        // A header is accepted when its signature and block size are valid, it matches b whenever
        // b is nonzero, and its totalBlocks equals what the extent holds; for example, 409,600
        // bytes at 4096 per block must say 100.
        auto accepted = [&](const HFSPlusVolumeHeader& h, uint32_t b) {
            return plusSignature(h.signature) && validPlusBlockSize(h.blockSize) &&
                   (b == 0 || h.blockSize == b) &&
                   h.totalBlocks == clampedQuotient(embedBytes, 1, h.blockSize);
        };
        if (const int r = readHeaders())
            return r;
        if (!accepted(p, 0)) {
            // Block sizes from 512 to 512 KiB are tried. Only a size whose default layout
            // reproduces the wrapper's start, block size and count leads to the headers being read
            // again and tested against it.
            for (uint32_t b = 512; b <= 524288; b *= 2) {
                getDefaultPlusParameters(st, b);
                if (st.wrkAlBlSt == mdb.drAlBlSt && st.wrkAlBlkSiz == mdb.drAlBlkSiz &&
                    st.wrkNmAlBlks == mdb.drNmAlBlks) {
                    if (const int r = readHeaders())
                        return r;
                    if (accepted(p, b)) {
                        // In a rebuild, an alternate that fails the same test is replaced by the
                        // primary.
                        if (rebuild && !accepted(a, b))
                            a = p;
                        break;
                    }
                }
            }
        }
        // A primary header that is no header at all (zeroed, overwritten)
        // is taken whole from a sound alternate.
        if (rebuild && ownPlaces && !plusSignature(p.signature) && accepted(a, 0))
            p = a;
        // T is the block count the embedded extent holds at the primary's block size; it is 0 when
        // that size is invalid.
        const uint32_t T = validPlusBlockSize(p.blockSize)
                               ? clampedQuotient(embedBytes, 1, p.blockSize)
                               : 0;
        // Both headers must pass and share one block size.
        if (!(accepted(p, 0) && accepted(a, 0) && a.blockSize == p.blockSize)) {
            diag(st, formatDiag("validateHFSPlusVolHeader embedded volume headers disagree: "
                                "totalBlocks %u / %u, blockSize %u / %u, embedded blocks %u\n",
                                p.totalBlocks, a.totalBlocks, p.blockSize, a.blockSize, T));
            result = kHeadersInconsistent;
        }
        if (rebuild && result == kHeadersInconsistent) {
            result = 0;
            // The wrapper's own geometry changes only where it is unusable.
            if (mdb.drNmAlBlks == 0 && N > mdb.drAlBlSt + 2u)
                mdb.drNmAlBlks = static_cast<uint16_t>(std::min<uint32_t>(
                    clampedQuotient(N - (mdb.drAlBlSt + 2u), 512, mdb.drAlBlkSiz), 0xFFFF));
            repairSignatures(p, a);
            const uint32_t bs = repairBlockSize(p, a, embedBytes);
            if (bs == 0)
                return kHeadersInconsistent;
            const uint32_t T2 = clampedQuotient(embedBytes, 1, bs);
            // The kept count may stay below what the extent holds; the diagnostic records that
            // case.
            const uint32_t kept = keptTotalBlocks(p, a, T2);
            if (kept != T2)
                diag(st, formatDiag("validateHFSPlusVolHeader totalBlocks %u kept below the %u "
                                    "blocks the embedded extent holds\n",
                                    kept, T2));
            p.totalBlocks = a.totalBlocks = kept;
            // Marks both wrapper MDBs to be rewritten at commit.
            st.pending.wrapperMDBs = true;
        }
        if (validPlusBlockSize(p.blockSize)) {
            // allocationBlockSize is in sectors, and allocationBlockZero is the sector of the
            // embedded volume's block 0.
            st.allocationBlockSize = p.blockSize / 512;
            st.allocationBlockZero = mdb.drAlBlSt + k * E.startBlock;
        }
        return validateForks(st, result);
    }

    // Plain HFS Plus: the volume fills the device.
    const bool pValid = plusSignature(p.signature) && validPlusBlockSize(p.blockSize);
    const bool aValid = plusSignature(a.signature) && validPlusBlockSize(a.blockSize);
    // Example: 2,097,152 sectors at 4096 bytes per block give T = 262,144, and both headers must
    // say exactly that.
    const uint32_t T = pValid ? clampedQuotient(N, 512, p.blockSize) : 0;
    if (!(pValid && aValid && p.blockSize == a.blockSize && p.totalBlocks == T &&
          a.totalBlocks == T)) {
        diag(st, formatDiag("validateHFSPlusVolHeader headers disagree with the device: "
                            "totalBlocks %u / %u, blockSize %u / %u, device blocks %u\n",
                            p.totalBlocks, a.totalBlocks, p.blockSize, a.blockSize, T));
        result = kHeadersInconsistent;
    }
    if (rebuild && result == kHeadersInconsistent) {
        result = 0;
        repairSignatures(p, a);
        // The device's whole size in bytes is the space used to guess a block size.
        const uint32_t bs = repairBlockSize(p, a, N * 512);
        if (bs == 0)
            return kHeadersInconsistent;
        const uint32_t T2 = clampedQuotient(N, 512, bs);
        const uint32_t kept = keptTotalBlocks(p, a, T2);
        if (kept != T2)
            diag(st, formatDiag("validateHFSPlusVolHeader totalBlocks %u kept below the %u "
                                "blocks the device holds\n",
                                kept, T2));
        p.totalBlocks = a.totalBlocks = kept;
    }
    if (validPlusBlockSize(p.blockSize)) {
        st.allocationBlockSize = p.blockSize / 512;
        // A plain volume's block 0 starts at device sector 0.
        st.allocationBlockZero = 0;
    }
    return validateForks(st, result);
}

// Runs f with the two MDB copies exchanged (the alternate in the primary's place).
template <class F>
int withMDBsExchanged(EngineState& st, F f)
{
    // The swap lets a validator check the alternate MDB through the primary field. The second swap
    // restores both copies whatever f returns.
    std::swap(st.volMDB, st.altVolMDB);
    const int result = f();
    std::swap(st.volMDB, st.altVolMDB);
    return result;
}

int validateMDB(EngineState& st, bool ownPlaces)
{
    if (ownPlaces && std::memcmp(st.volMDB.drVN, st.altVolMDB.drVN, sizeof st.volMDB.drVN) != 0)
        std::memcpy(st.altVolMDB.drVN, st.volMDB.drVN, sizeof st.volMDB.drVN);
    // drAlBlSt must fall inside the device.
    if (!validHFSBlockSize(st.volMDB.drAlBlkSiz) || st.volMDB.drAlBlSt >= st.driveBlkSize)
        return kHeadersInconsistent;
    getDefaultParameters(st);
    return 0;
}

int hfsPass(EngineState& st, bool ownPlaces, bool retry)
{
    if (!validHFSBlockSize(st.volMDB.drAlBlkSiz))
        return kHeadersInconsistent;
    // The geometry is set from the MDB before validation, since the buffer builders address
    // sectors through it.
    st.allocationBlockSize = st.volMDB.drAlBlkSiz / 512;
    st.allocationBlockZero = st.volMDB.drAlBlSt;
    int result = validateMDB(st, ownPlaces);
    if (result == 0)
        result = initExtSmlDataBuffer(st, retry);
    if (result == 0)
        result = initCatSmlDataBuffer(st, retry);
    return result;
}

int openPlainPlus(EngineState& st)
{
    const bool rebuild = st.rebuildModeActive;
    st.gVolumeStructure = static_cast<int16_t>(kHFSPlusSigWord);
    st.volMDB = {};
    st.altVolMDB = {};
    // MDBs zeroed but carrying the HFS Plus signature keep validatePlus off its wrapper path.
    st.volMDB.drSigWord = st.altVolMDB.drSigWord = kHFSPlusSigWord;
    // The alternate header is the sector that initializeBuffer saved from two sectors before the
    // device's end; the primary is read from sector 2.
    st.altVolHeader = headerOf(st.saveBlock, st.sink());
    uint8_t sector[512];
    if (const int r = readSector(st, 2, sector))
        return r;
    st.volHeader = headerOf(sector, st.sink());
    st.dataOffsetVolHeader = 2;
    st.dataOffsetVolHeaderAlt = st.driveBlkSize - 2;

    // Runs at most two rounds, and the second round uses the alternate header as the primary.
    for (int retry = 0; retry < 2; ++retry) {
        if (!plusSignature(st.volHeader.signature)) {
            if (!rebuild)
                return kHeadersInconsistent;
            st.volHeader = st.altVolHeader;
            int r = validatePlus(st, true);
            if (r == 0)
                r = initExtLrgDataBuffer(st);
            if (r == 0)
                r = initCatLrgDataBuffer(st);
            // Any failure other than a non-empty journal becomes kRebuildCannotOpen, and no second
            // round is made.
            return r == 0 || r == kJournalNotEmpty ? r : kRebuildCannotOpen;
        }
        int r = validatePlus(st, true);
        if (r == kJournalNotEmpty)
            return r;
        // In a rebuild the tree buffers are built even after a validation failure, but the
        // validation code stays the result.
        if (r == 0 || rebuild) {
            int t = initExtLrgDataBuffer(st);
            if (t == 0)
                t = initCatLrgDataBuffer(st);
            if (r == 0)
                r = t;
        }
        if (r == 0 || !rebuild || r == kJournalNotEmpty)
            return r;
        if (retry == 1)
            return kRebuildCannotOpen;
        st.volHeader = st.altVolHeader;
    }
    return kRebuildCannotOpen;
}

int openWrapper(EngineState& st, bool keepVolumeKind)
{
    const bool rebuild = st.rebuildModeActive;
    uint8_t sector[512];
    if (const int r = readSector(st, 2, sector))
        return r;
    // The alternate MDB is already in altVolMDB; the primary is read from sector 2.
    st.volMDB = mdbOf(sector, st.sink());
    // A damaged primary MDB gives way to the alternate; the commit writes
    // both copies again.
    if (st.volMDB.drSigWord != kHFSSigWord) {
        if (!rebuild)
            return kHeadersInconsistent;
        st.volMDB = st.altVolMDB;
        st.pending.wrapperMDBs = true;
    }
    // An alternate MDB that embeds HFS Plus wins when the primary does not, or when the primary's
    // embedded extent is empty. locateHFSPlus then searches for the embedded header.
    if (st.altVolMDB.drEmbedSigWord == kHFSPlusSigWord &&
        (st.volMDB.drEmbedSigWord != kHFSPlusSigWord || st.volMDB.drEmbedExtent.blockCount == 0)) {
        if (!rebuild)
            return kHeadersInconsistent;
        st.volMDB = st.altVolMDB;
        st.pending.wrapperMDBs = true;
        locateHFSPlus(st);
    }

    bool settled = false;
    int retry = 0;
    // At most four rounds. Each retry puts the alternate copy in the primary's place, and each
    // stage retries only once.
    for (int round = 0; round < 4; ++round) {
        // Unless the caller fixed the volume kind, it follows the embedded signature of the
        // current primary MDB.
        if (!keepVolumeKind)
            st.gVolumeStructure = static_cast<int16_t>(
                st.volMDB.drEmbedSigWord == kHFSPlusSigWord ? kHFSPlusSigWord : kHFSSigWord);
        int r = 0;
        if (st.gVolumeStructure == static_cast<int16_t>(kHFSSigWord)) {
            // The alternate MDB is checked first in the primary's place, without the name copy.
            // The primary is checked next only when the alternate passed, or in a rebuild.
            r = withMDBsExchanged(st, [&] { return hfsPass(st, false, retry != 0); });
            if (r == 0 || rebuild)
                r = hfsPass(st, true, retry != 0);
            if (r == 0 || !rebuild)
                return r;
            if (retry)
                return kHFSRetryFailed;
            st.volMDB = st.altVolMDB;
            retry = 1;
            continue;
        }
        // settled keeps the headers from being validated again when a later round retries only the
        // buffers.
        if (!settled) {
            r = withMDBsExchanged(st, [&] { return validatePlus(st, false); });
            if ((r == 0 || rebuild) && r != kJournalNotEmpty)
                r = validatePlus(st, true);
            if (r == kJournalNotEmpty)
                return r;
            if (r == 0 || !rebuild || retry) {
                if (r != 0)
                    return rebuild ? kRebuildCannotOpen : r;
                if (retry && rebuild)
                    st.pending.wrapperMDBs = true;  // written at commit, not now
                settled = true;
                retry = 0;
            } else {
                st.volMDB = st.altVolMDB;
                retry = 1;
                continue;
            }
        }
        const HFSMasterDirectoryBlock& mdb = st.volMDB;
        if (!validPlusBlockSize(st.volHeader.blockSize) || !validHFSBlockSize(mdb.drAlBlkSiz))
            return rebuild ? kRebuildCannotOpen : kHeadersInconsistent;
        st.allocationBlockSize = st.volHeader.blockSize / 512;
        // Example: drAlBlSt 6, 4096-byte wrapper blocks and embedded start block 10 put the
        // volume's block 0 at sector 86.
        st.allocationBlockZero =
            mdb.drAlBlSt + uint64_t(mdb.drAlBlkSiz / 512) * mdb.drEmbedExtent.startBlock;
        r = initExtLrgDataBuffer(st);
        if (r == 0)
            r = initCatLrgDataBuffer(st);
        // On a buffer failure in a rebuild, one retry uses the alternate header; a second failure
        // gives kRebuildCannotOpen.
        if (r == 0 || !rebuild)
            return r;
        if (retry)
            return kRebuildCannotOpen;
        st.volHeader = st.altVolHeader;
        retry = 1;
    }
    return rebuild ? kRebuildCannotOpen : kHeadersInconsistent;
}

} // namespace

// Accepts a power of two from 512 to 1 MiB: 4096 passes and 3072 fails.
bool validPlusBlockSize(uint32_t blockSize)
{
    return blockSize >= 512 && blockSize <= kLargestPlusBlock && (blockSize & (blockSize - 1)) == 0;
}

bool validHFSBlockSize(uint32_t blockSize)
{
    // HFS needs only whole sectors, so 3072 passes here.
    return blockSize != 0 && blockSize % 512 == 0;
}

// The public entry points check headers in their own places, so the volume name is copied to the
// alternate.
int validateHFSPlusVolHeader(EngineState& st)
{
    return validatePlus(st, true);
}

int validateHFSMDB(EngineState& st)
{
    return validateMDB(st, true);
}

void getDefaultParameters(EngineState& st)
{
    st.wrkAlBlkSiz = st.volMDB.drAlBlkSiz;
    st.wrkAlBlSt = st.volMDB.drAlBlSt;
    st.wrkNmAlBlks = st.volMDB.drNmAlBlks;
}

// Derives working geometry from the device size N. With b given, b is the block size and the
// target allocation size comes from wrkHFS_AlBlkSiz; otherwise both are chosen from N.
void getDefaultPlusParameters(EngineState& st, uint32_t b)
{
    const uint64_t N = st.driveBlkSize;
    uint64_t s;
    if (b != 0) {
        st.wrkBlockSize = b;
        s = st.wrkHFS_AlBlkSiz;
    } else {
        // The starting size depends on N and is then doubled while it is below N and 2^30; for
        // example, N = 1,000,000 starts at 1024 and ends at 1,048,576.
        uint64_t bs = N <= 513999 ? 512 : N <= 1025999 ? 1024 : N <= 2049999 ? 2048 : 4096;
        while (bs < N && bs < (1u << 30))
            bs *= 2;
        st.wrkBlockSize = static_cast<uint32_t>(bs);
        // s grows by 512 for every 65,536 sectors.
        s = (N / 65536) * 512 + 512;
    }
    const uint64_t wb = st.wrkBlockSize ? st.wrkBlockSize : 512;
    // Rounded up to a multiple of the block size and moved off multiples of 65,536; with wb 4096
    // and s 4096, the result stays 4096.
    uint64_t alBlkSiz = (s + wb - 1) / wb * wb;
    if (alBlkSiz % 65536 == 0)
        alBlkSiz += wb;
    st.wrkAlBlkSiz = static_cast<uint32_t>(std::min<uint64_t>(alBlkSiz, UINT32_MAX));
    // k, the alignment of the first allocation block in sectors, is capped at 8.
    const uint64_t k = wb > 4096 ? 8 : wb / 512;
    const uint64_t perBlock = std::max<uint64_t>(st.wrkAlBlkSiz / 512, 1);
    // Example: with N 1,000,000, perBlock 8 and k 8, (125,000 + 4095) / 4096 + 3 = 34, which
    // aligns up to 40 and leaves (1,000,000 - 42) / 8 = 124,994 blocks.
    uint64_t alBlSt = (N / perBlock + 4095) / 4096 + 3;
    alBlSt = (alBlSt + k - 1) / k * k;
    st.wrkAlBlSt = static_cast<uint32_t>(std::min<uint64_t>(alBlSt, UINT32_MAX));
    // A device too small for the start plus two trailing sectors gets 0 blocks.
    st.wrkNmAlBlks = N > alBlSt + 2 ? static_cast<uint32_t>(std::min<uint64_t>(
                                          (N - alBlSt - 2) / perBlock, UINT32_MAX))
                                    : 0;
}

int locateHFSPlus(EngineState& st)
{
    getDefaultParameters(st);
    st.wrkHFS_AlBlkSiz = st.wrkAlBlkSiz;
    st.wrkHFS_AlBlSt = st.wrkAlBlSt;
    st.wrkHFS_NmAlBlks = st.wrkNmAlBlks;
    uint8_t sector[512];
    // For each block size, up to 101 sectors spaced one allocation block apart from wrkAlBlSt + 2
    // are read until the device ends. Read errors are skipped, and the first HFS Plus or HFSX
    // signature found sets dataOffsetVolHeader.
    for (uint32_t b = 512; b <= 524288; b *= 2) {
        getDefaultPlusParameters(st, b);
        const uint64_t perBlock = std::max<uint64_t>(st.wrkAlBlkSiz / 512, 1);
        for (uint64_t k = 0; k <= 100; ++k) {
            const uint64_t at = k * perBlock + st.wrkAlBlSt + 2;
            if (at + 1 > st.driveBlkSize)
                break;
            if (readSector(st, at, sector) != 0)
                continue;
            if (plusSignature(headerOf(sector, st.sink()).signature)) {
                st.dataOffsetVolHeader = at;
                return 0;
            }
        }
    }
    // No position held a header, and dataOffsetVolHeader is unchanged.
    return kHeadersInconsistent;
}

int validateVolMDBFields(EngineState& st)
{
    st.actionRecord.secondaryStepStringNumber = 1;
    const bool plus = st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
    struct FileCheck {
        TreeFile& file;
        int code;
    };
    // For the extents and catalog files, the first working extent row must map at least one block.
    // When its last slot is empty, the row must also cover the file's full size.
    for (const FileCheck& c : {FileCheck{st.extents, kFieldExtentsBlocks},
                               FileCheck{st.catalog, kFieldCatalogBlocks}}) {
        uint64_t sum = 0;
        bool lastEmpty;
        if (plus) {
            for (const HFSPlusExtentDescriptor& d : c.file.working[0].large)
                sum += d.blockCount;
            lastEmpty = c.file.working[0].large[7].blockCount == 0;
        } else {
            for (int i = 0; i < 3; ++i)
                sum += c.file.working[0].small[i].blockCount;
            lastEmpty = c.file.working[0].small[2].blockCount == 0;
        }
        uint64_t expected;
        if (plus) {
            expected = &c.file == &st.extents ? st.volHeader.extentsFile.totalBlocks
                                              : st.volHeader.catalogFile.totalBlocks;
        } else {
            const uint32_t size =
                &c.file == &st.extents ? st.volMDB.drXTFlSize : st.volMDB.drCTFlSize;
            // HFS sizes are in bytes; for example, 1,048,576 with 4096-byte blocks expects 256
            // blocks. A zero block size expects 0.
            expected = st.volMDB.drAlBlkSiz ? size / st.volMDB.drAlBlkSiz : 0;
        }
        if (sum == 0 || (lastEmpty && sum != expected))
            return c.code;
    }
    return 0;
}

int validateVolHeaderFields(EngineState& st)
{
    st.actionRecord.secondaryStepStringNumber = 1;
    int result = 0;
    // Both checks always run; when both fail, the free-block code is returned.
    if (st.volHeader.createDate != st.altVolHeader.createDate)
        result = kFieldCreateDates;
    if (st.volHeader.totalBlocks < st.volHeader.freeBlocks ||
        st.altVolHeader.totalBlocks < st.altVolHeader.freeBlocks)
        result = kFieldFreeBlocks;
    // The working block size is set whatever the result.
    st.wrkAlBlkSiz = st.volHeader.blockSize;
    return result;
}

namespace {

// Reads the first sector of a B-tree file and checks for a header node.
int headerNodeAt(EngineState& st, uint64_t sector)
{
    // Only the first 512 bytes are read, which holds the 14-byte descriptor.
    uint8_t buffer[512];
    if (const int r = eReadRawBlock(st, st.volFD, buffer, sector, 1, kStructPlain))
        return r;
    BTNodeDescriptor desc{};
    recordFromDisk(buffer, sizeof buffer, desc, kSwapNodeDescriptor, st.sink());
    return desc.kind == kBTHeaderNode ? 0 : kBTreeHeaderNodeMissing;
}

} // namespace

int checkLrgHeadersExist(EngineState& st)
{
    const HFSMasterDirectoryBlock& mdb = st.volMDB;
    // An embedded volume's sectors are offset by the wrapper's position of its block 0; a plain
    // volume starts at 0.
    const uint64_t wrapperStart =
        mdb.drSigWord == kHFSSigWord
            ? mdb.drAlBlSt + uint64_t(mdb.drAlBlkSiz / 512) * mdb.drEmbedExtent.startBlock
            : 0;
    const uint64_t perBlock = st.volHeader.blockSize / 512;
    for (const HFSPlusForkData* fork : {&st.volHeader.extentsFile, &st.volHeader.catalogFile}) {
        // The extents file is checked first, then the catalog, and the first failure is returned.
        if (const int r = headerNodeAt(st, wrapperStart + fork->extents[0].startBlock * perBlock))
            return r;
    }
    return 0;
}

int checkSmlHeadersExist(EngineState& st)
{
    const HFSMasterDirectoryBlock& mdb = st.volMDB;
    const uint64_t perBlock = mdb.drAlBlkSiz / 512;
    for (const HFSExtentDescriptor* rec : {mdb.drXTExtRec, mdb.drCTExtRec}) {
        // For HFS, the first descriptor of each file's extent record in the MDB gives the header
        // node's block.
        if (const int r = headerNodeAt(st, mdb.drAlBlSt + rec[0].startBlock * perBlock))
            return r;
    }
    return 0;
}

int initializeBuffer(EngineState& st, bool keepVolumeKind, bool openForWriting)
{
    const std::string& path = st.actionRecord.devicePath;
    const std::string mountPoint = GetVolumeMountOnPoint(st.disks.mountInfoPath(), path);
    // freezeVolume marks a volume mounted at the root directory.
    st.freezeVolume = mountPoint == "/";

    // resetVolume also clears the volume kind, so a kind preset by the caller is saved here and
    // restored when keepVolumeKind is set.
    const int16_t presetKind = st.gVolumeStructure;
    if (st.volFD > 0)
        CloseDisk(st.disks, st.volFD);
    st.resetVolume();
    if (keepVolumeKind)
        st.gVolumeStructure = presetKind;
    FlushAll(st.disks);

    // A mounted volume belongs to its file system: it is opened read-only.
    int fd = -1;
    // The device is opened read-write only for an unmounted, non-root volume opened for writing; a
    // failed read-write open falls back to read-only.
    if (!st.freezeVolume && openForWriting && mountPoint.empty())
        fd = OpenRawDiskFile(st.disks, path, kOpenReadWrite);
    if (fd <= 0)
        fd = OpenRawDiskFile(st.disks, path, kOpenReadOnly);
    if (fd <= 0)
        return kDeviceDoesNotOpen;
    st.volFD = fd;

    uint32_t nativeBlock = 0;
    // driveBlkSize is then used as a count of 512-byte sectors.
    if (const int error = GetDriveSize(st.disks, fd, st.driveBlkSize, nativeBlock)) {
        (void)error;
        return kRawSystemError;
    }
    // Devices of fewer than 4 sectors are refused before the sector at N - 2 is read.
    if (st.driveBlkSize < 4)
        return kDeviceTooSmall;
    st.dataOffsetHFSAlt = st.driveBlkSize - 2;

    // The alternate sector is also kept raw in saveBlock, where openPlainPlus decodes it as an HFS
    // Plus header.
    if (const int r = doReadRawBlock(st, fd, st.saveBlock, st.dataOffsetHFSAlt, 1))
        return r;
    st.altVolMDB = mdbOf(st.saveBlock, st.sink());
    // When the alternate place has no signature, sector 2 is tried; if it has one, it fills both
    // saveBlock and the alternate MDB.
    if (!anySignature(st.altVolMDB.drSigWord)) {
        uint8_t sector[512];
        if (const int r = doReadRawBlock(st, fd, sector, 2, 1))
            return r;
        const HFSMasterDirectoryBlock primary = mdbOf(sector, st.sink());
        if (!anySignature(primary.drSigWord))
            return st.rebuildModeActive ? kRebuildCannotOpen : kNoSignature;
        std::memcpy(st.saveBlock, sector, sizeof sector);
        st.altVolMDB = primary;
    }

    // The signature chooses the path: HFS Plus or HFSX goes to openPlainPlus, and HFS goes to
    // openWrapper.
    if (plusSignature(st.altVolMDB.drSigWord))
        return openPlainPlus(st);
    if (st.altVolMDB.drSigWord == kHFSSigWord)
        return openWrapper(st, keepVolumeKind);
    return kNoSignature;
}

int disposeBuffer(EngineState& st)
{
    int result = 0;
    // Only an open device is flushed and closed; the tree buffers are released either way, and the
    // close result is returned.
    if (st.volFD > 0) {
        FlushAll(st.disks);
        result = CloseDisk(st.disks, st.volFD);
        st.volFD = -1;
    }
    disposeCatDataBuffer(st);
    disposeExtDataBuffer(st);
    return result;
}

} // namespace zk::engine
