// The bad-file-ID pass and the rebuild engines of the application's tool.
#include "catwright/bad_file_ids.h"

#include <algorithm>
#include <map>
#include <memory>

#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/catalog_load.h"
#include "zk/engine/diag.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/hfs_format.h"
#include "zk/engine/node_records.h"
#include "zk/engine/structures_precheck.h"
#include "zk/engine/tree_rebuild.h"

namespace catwright {

using namespace zk::engine;

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

constexpr size_t kExtentRecordBytes = 12 + 64;
constexpr size_t kFileRecordBytes = 248;
constexpr uint16_t kFolderRecord = 1, kFileRecord = 2, kFolderThread = 3, kFileThread = 4;

// Offset of a catalog record's data (0 when the record is too short).
size_t dataOffset(const std::vector<uint8_t>& rec)
{
    if (rec.size() < 8)
        return 0;
    size_t d = 2 + size_t(get16(rec.data()));
    d += d % 2;
    return d + 2 <= rec.size() ? d : 0;
}

bool isFileRecord(const std::vector<uint8_t>& rec)
{
    const size_t d = dataOffset(rec);
    return d && get16(rec.data() + d) == kFileRecord && d + kFileRecordBytes <= rec.size();
}

// Where a descriptor lies: in a catalog record, an overflow record, or the
// volume header (not rewritten).
enum class In : uint8_t { Header, Catalog, Overflow };

struct Claim {
    uint32_t start;
    uint32_t count;
    uint32_t owner;
    In in;
    uint32_t record;
    uint32_t offset;
};

struct Owner {
    uint32_t fileID;
    uint32_t date;
    bool special;
    uint32_t catalogRecord;   // for files
    bool loser = false;
    bool bad = false;
};

const HFSPlusForkData* headerFork(const HFSPlusVolumeHeader& vh, uint32_t id)
{
    switch (id) {
    case 3: return &vh.extentsFile;
    case 4: return &vh.catalogFile;
    case 6: return &vh.allocationFile;
    case 7: return &vh.startupFile;
    case 8: return &vh.attributesFile;
    default: return nullptr;
    }
}

uint64_t inlineBlocks(const HFSPlusForkData& f)
{
    uint64_t n = 0;
    for (const HFSPlusExtentDescriptor& d : f.extents) {
        if (d.blockCount == 0)
            break;
        n += d.blockCount;
    }
    return n;
}

// Higher priority first: special files, then the later date, then the
// higher file ID.
bool outranks(const Owner& a, const Owner& b)
{
    if (a.special != b.special)
        return a.special;
    if (a.date != b.date)
        return a.date > b.date;
    return a.fileID > b.fileID;
}

struct Pass {
    const HFSPlusVolumeHeader& vh;
    const std::vector<uint8_t>& bitmap;
    LeafRecords& catalog;
    LeafRecords& extents;
    BadFileIDReport& report;
    const std::vector<uint8_t>& otherClaims;

    std::vector<Owner> owners;
    std::vector<Claim> claims;
    std::vector<uint8_t> dropExtent;    // per overflow record
    std::vector<uint8_t> dropCatalog;   // per catalog record
    std::vector<uint32_t> copyOwner;    // per copy

    // Overflow records of one fork: [first, last) in the sorted extents.
    std::pair<size_t, size_t> overflowRange(uint32_t fileID, uint8_t forkType) const
    {
        auto keyLess = [](const std::vector<uint8_t>& r, std::pair<uint32_t, uint8_t> k) {
            const uint32_t id = get32(r.data() + 4);
            return id != k.first ? id < k.first : r[2] < k.second;
        };
        auto keyGreater = [](std::pair<uint32_t, uint8_t> k, const std::vector<uint8_t>& r) {
            const uint32_t id = get32(r.data() + 4);
            return id != k.first ? k.first < id : k.second < r[2];
        };
        const auto key = std::make_pair(fileID, forkType);
        const auto lo = std::lower_bound(extents.begin(), extents.end(), key, keyLess);
        const auto hi = std::upper_bound(lo, extents.end(), key, keyGreater);
        return {size_t(lo - extents.begin()), size_t(hi - extents.begin())};
    }

    // Claims of one fork: its inline descriptors (at `base` of a catalog
    // record, or the header's) and then its overflow records in file order.
    // A gap in the file order, overflow records behind an inline list that is
    // not full, and an extent past the volume end the fork there.
    void claimFork(uint32_t owner, uint32_t fileID, uint8_t forkType, In in, uint32_t record,
                   uint32_t base, const HFSPlusExtentDescriptor* headerExtents,
                   bool followOverflow)
    {
        uint64_t fileBlock = 0;
        bool ended = false;
        auto visit = [&](In where, uint32_t rec, uint32_t off, uint32_t start, uint32_t count) {
            if (ended || count == 0) {
                ended = true;
                return false;
            }
            if (uint64_t(start) + count > vh.totalBlocks) {
                ended = true;
                if (where != In::Header) {
                    ++report.forksCut;
                    std::vector<uint8_t>& r = where == In::Catalog ? catalog[rec] : extents[rec];
                    // This descriptor and the ones after it in its record.
                    const uint32_t first = where == In::Catalog ? base + 16 : 12;
                    for (uint32_t o = off; o < first + 64; o += 8)
                        put32(r.data() + o, 0), put32(r.data() + o + 4, 0);
                }
                return false;
            }
            claims.push_back(Claim{start, count, owner, where, rec, off});
            fileBlock += count;
            return true;
        };
        bool full = true;
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t start, count;
            if (in == In::Header) {
                start = headerExtents[i].startBlock;
                count = headerExtents[i].blockCount;
            } else {
                const uint8_t* d = catalog[record].data() + base + 16 + i * 8;
                start = get32(d);
                count = get32(d + 4);
            }
            if (!visit(in, record, base + 16 + i * 8, start, count)) {
                full = false;
                break;
            }
        }
        if (!followOverflow)
            return;
        const auto [lo, hi] = overflowRange(fileID, forkType);
        for (size_t k = lo; k < hi; ++k) {
            const uint8_t* r = extents[k].data();
            if (!full || ended || get32(r + 8) != fileBlock) {
                dropExtent[k] = 1;
                ended = true;
                continue;
            }
            dropExtent[k] = 0;
            for (uint32_t i = 0; i < 8; ++i) {
                const uint8_t* d = r + 12 + i * 8;
                if (!visit(In::Overflow, uint32_t(k), 12 + i * 8, get32(d), get32(d + 4)))
                    break;
            }
        }
    }

    void collect()
    {
        // Overflow records by key, once per key; malformed ones go.
        const size_t before = extents.size();
        extents.erase(std::remove_if(extents.begin(), extents.end(),
                                     [](const std::vector<uint8_t>& r) {
                                         return r.size() < kExtentRecordBytes || get16(r.data()) != 10;
                                     }),
                      extents.end());
        report.overflowDropped += before - extents.size();
        report.overflowDuplicates = sortLrgExtentRecords(extents);
        // Every overflow record is left out unless a fork takes it below.
        dropExtent.assign(extents.size(), 1);

        // File records by ID; the first record of an ID owns its overflow records.
        std::vector<std::pair<uint32_t, uint32_t>> files;   // (file ID, record)
        for (uint32_t i = 0; i < catalog.size(); ++i)
            if (isFileRecord(catalog[i]))
                files.emplace_back(get32(catalog[i].data() + dataOffset(catalog[i]) + 8), i);
        std::stable_sort(files.begin(), files.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        dropCatalog.assign(catalog.size(), 0);
        owners.reserve(files.size() + 8);
        claims.reserve(files.size() + extents.size() * 8 + 64);

        // Special files first (their header forks and overflow records).
        for (uint32_t id : {6u, 3u, 4u, 8u, 7u}) {
            const HFSPlusForkData* f = headerFork(vh, id);
            const uint32_t owner = uint32_t(owners.size());
            owners.push_back(Owner{id, 0, true, 0});
            // Overflow records only where the header's fork goes on past its
            // inline extents.
            const bool continues = f->totalBlocks > inlineBlocks(*f);
            claimFork(owner, id, 0, In::Header, 0, 0, f->extents, continues);
        }
        {
            // The bad-block file lives in the extents tree only.
            const uint32_t owner = uint32_t(owners.size());
            owners.push_back(Owner{5, 0, true, 0});
            const auto [lo, hi] = overflowRange(5, 0);
            for (size_t k = lo; k < hi; ++k) {
                dropExtent[k] = 0;
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint8_t* d = extents[k].data() + 12 + i * 8;
                    if (get32(d + 4) == 0)
                        break;
                    if (uint64_t(get32(d)) + get32(d + 4) > vh.totalBlocks)
                        continue;   // not a block of this volume
                    claims.push_back(Claim{get32(d), get32(d + 4), owner, In::Overflow,
                                           uint32_t(k), 12 + i * 8});
                }
            }
        }
        {
            // Blocks of structures outside both trees (attribute forks).
            const uint32_t owner = uint32_t(owners.size());
            owners.push_back(Owner{0, 0, true, 0});
            const uint64_t bits = std::min<uint64_t>(uint64_t(otherClaims.size()) * 8, vh.totalBlocks);
            uint64_t b = 0;
            while (b < bits) {
                if (b % 8 == 0 && otherClaims[b / 8] == 0) {
                    b += 8;
                    continue;
                }
                if (!(otherClaims[b / 8] & (0x80 >> (b % 8)))) {
                    ++b;
                    continue;
                }
                const uint64_t start = b;
                while (b < bits && (otherClaims[b / 8] & (0x80 >> (b % 8))))
                    ++b;
                claims.push_back(Claim{uint32_t(start), uint32_t(b - start), owner, In::Header, 0, 0});
            }
        }
        for (size_t i = 0; i < files.size(); ++i) {
            const uint32_t rec = files[i].second;
            const uint32_t id = files[i].first;
            const uint8_t* data = catalog[rec].data() + dataOffset(catalog[rec]);
            const uint32_t owner = uint32_t(owners.size());
            owners.push_back(Owner{id, get32(data + 16), false, rec});
            if (id <= 15)
                continue;   // no ordinary file has a reserved ID
            const bool firstOfID = i == 0 || files[i - 1].first != id;
            const uint32_t d0 = uint32_t(dataOffset(catalog[rec]));
            claimFork(owner, id, 0x00, In::Catalog, rec, d0 + 88, nullptr, firstOfID);
            claimFork(owner, id, 0xFF, In::Catalog, rec, d0 + 168, nullptr, firstOfID);
        }
        for (const auto& f : files)
            report.catalogFileIDs.push_back(f.first);
        report.catalogFileIDs.erase(std::unique(report.catalogFileIDs.begin(),
                                                report.catalogFileIDs.end()),
                                    report.catalogFileIDs.end());
    }

    void countFreeInBitmap()
    {
        // What the count costs is bounded (claims of a damaged catalog may
        // overlap without end); it only informs.
        uint64_t budget = uint64_t(bitmap.size()) * 8 * 4 + 1000000;
        std::vector<uint8_t> seen(owners.size(), 0);
        for (const Claim& c : claims) {
            if (owners[c.owner].special || seen[c.owner])
                continue;
            if (c.count > budget)
                break;
            budget -= c.count;
            if (!runAllocated(bitmap, c.start, c.count)) {
                seen[c.owner] = 1;
                ++report.filesWithFreeBlocks;
            }
        }
    }

    // Claims that overlap a claim of higher rank: their owners lose.
    std::vector<size_t> crossLinks()
    {
        std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
            return a.start != b.start ? a.start < b.start : a.count > b.count;
        });
        std::vector<size_t> losing;
        size_t i = 0;
        while (i < claims.size()) {
            size_t j = i;
            uint64_t end = uint64_t(claims[i].start) + claims[i].count;
            while (j + 1 < claims.size() && claims[j + 1].start < end) {
                ++j;
                end = std::max<uint64_t>(end, uint64_t(claims[j].start) + claims[j].count);
            }
            if (j > i) {
                // A cluster of overlapping runs: the higher ranks take their
                // blocks first.
                std::vector<size_t> order;
                for (size_t k = i; k <= j; ++k)
                    order.push_back(k);
                std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                    return outranks(owners[claims[a].owner], owners[claims[b].owner]);
                });
                std::map<uint32_t, uint64_t> taken;   // start -> end
                for (size_t k : order) {
                    const Claim& c = claims[k];
                    const uint64_t cEnd = uint64_t(c.start) + c.count;
                    auto next = taken.upper_bound(c.start);
                    bool overlap = next != taken.end() && next->first < cEnd;
                    if (!overlap && next != taken.begin())
                        overlap = std::prev(next)->second > c.start;
                    if (!overlap || owners[c.owner].special) {
                        // Two special files overlapping is no file's fault to
                        // mend here; the bitmap rebuild reports it.
                        taken.emplace(c.start, cEnd);
                        continue;
                    }
                    losing.push_back(k);
                }
            }
            i = j + 1;
        }
        return losing;
    }

    // Runs free in the claims and in the on-disk bitmap, off the headers.
    std::vector<std::pair<uint64_t, uint64_t>> freeRuns() const
    {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        const uint64_t bs = vh.blockSize ? vh.blockSize : 4096;
        const uint64_t total = vh.totalBlocks;
        const uint64_t low = 1536 / bs + 1;                                  // past the header
        const uint64_t high = total > 1 ? (total * bs - 1024) / bs : 0;       // alternate header's block
        auto bitFree = [&](uint64_t b) {
            const uint64_t byte = b / 8;
            return byte < bitmap.size() && !(bitmap[byte] & (0x80 >> (b % 8)));
        };
        auto addGap = [&](uint64_t from, uint64_t to) {
            from = std::max(from, low);
            to = std::min(to, high);
            uint64_t runStart = 0;
            bool in = false;
            for (uint64_t b = from; b < to; ++b) {
                // Whole bytes at once: in use outside a run, free inside one.
                if (b % 8 == 0 && b + 8 <= to && b / 8 < bitmap.size() &&
                    bitmap[b / 8] == (in ? 0x00 : 0xFF)) {
                    b += 7;
                    continue;
                }
                const bool f = bitFree(b);
                if (f && !in)
                    runStart = b, in = true;
                else if (!f && in)
                    runs.emplace_back(runStart, b - runStart), in = false;
            }
            if (in)
                runs.emplace_back(runStart, to - runStart);
        };
        uint64_t cursor = 0;
        for (const Claim& c : claims) {
            if (c.start > cursor)
                addGap(cursor, c.start);
            cursor = std::max<uint64_t>(cursor, uint64_t(c.start) + c.count);
        }
        if (cursor < total)
            addGap(cursor, total);
        return runs;
    }

    void resolve(const std::vector<size_t>& losing)
    {
        if (losing.empty())
            return;
        std::vector<std::pair<uint64_t, uint64_t>> runs = freeRuns();
        // The longest run from each index on: runs only shrink, so it stays
        // an upper bound and ends a search that cannot succeed.
        std::vector<uint64_t> longestFrom(runs.size() + 1, 0);
        for (size_t i = runs.size(); i-- > 0;)
            longestFrom[i] = std::max(longestFrom[i + 1], runs[i].second);
        size_t firstUsable = 0;
        uint64_t copiedBytes = 0;
        for (size_t k : losing) {
            Claim& c = claims[k];
            Owner& o = owners[c.owner];
            if (o.bad)
                continue;
            bool placed = false;
            while (firstUsable < runs.size() && runs[firstUsable].second == 0)
                ++firstUsable;
            if (copiedBytes + uint64_t(c.count) * vh.blockSize <= kMaxCopyBytes) {
                for (size_t ri = firstUsable; ri < runs.size() && longestFrom[ri] >= c.count; ++ri) {
                    auto& run = runs[ri];
                    if (run.second < c.count)
                        continue;
                    const uint32_t to = uint32_t(run.first);
                    report.copies.push_back(BlockCopy{c.start, to, c.count});
                    copyOwner.push_back(c.owner);
                    copiedBytes += uint64_t(c.count) * vh.blockSize;
                    run.first += c.count;
                    run.second -= c.count;
                    std::vector<uint8_t>& r = c.in == In::Catalog ? catalog[c.record] : extents[c.record];
                    put32(r.data() + c.offset, to);
                    c.start = to;
                    placed = true;
                    break;
                }
            }
            if (placed)
                o.loser = true;
            else
                o.bad = true;   // no room for a copy: the file is left out
        }
    }

    // Moves the losers into the lost folder (made when missing).
    void moveLosers(uint32_t date)
    {
        std::vector<uint32_t> moved;
        for (const Owner& o : owners)
            if (o.loser && !o.bad)
                moved.push_back(o.fileID);
        std::sort(moved.begin(), moved.end());
        moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
        if (moved.empty())
            return;
        const std::string name(kLostFolderName);
        uint32_t lost = 0, maxID = 0;
        for (const auto& rec : catalog) {
            const size_t d = dataOffset(rec);
            if (!d)
                continue;
            const uint16_t type = get16(rec.data() + d);
            if ((type == kFolderRecord || type == kFileRecord) && d + 12 <= rec.size())
                maxID = std::max(maxID, get32(rec.data() + d + 8));
            if (type != kFolderRecord || lost != 0 || get32(rec.data() + 2) != kRootFolderID ||
                get16(rec.data() + 6) != name.size() || 8 + 2 * name.size() > rec.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i)
                same = get16(rec.data() + 8 + 2 * i) == uint8_t(name[i]);
            if (same && d + 12 <= rec.size())
                lost = get32(rec.data() + d + 8);
        }
        if (lost == 0) {
            lost = std::max<uint32_t>(vh.nextCatalogID, maxID + 1);
            std::vector<uint8_t> key(8 + 2 * name.size());
            put16(key.data(), uint16_t(6 + 2 * name.size()));
            put32(key.data() + 2, kRootFolderID);
            put16(key.data() + 6, uint16_t(name.size()));
            for (size_t i = 0; i < name.size(); ++i)
                put16(key.data() + 8 + 2 * i, uint8_t(name[i]));
            std::vector<uint8_t> folder = key;
            folder.resize(key.size() + 88, 0);
            uint8_t* f = folder.data() + key.size();
            put16(f, kFolderRecord);
            put32(f + 8, lost);
            for (int o : {12, 16, 20, 24})
                put32(f + o, date);
            put16(f + 32 + 10, 040755);
            std::vector<uint8_t> thread(8 + 10 + 2 * name.size(), 0);
            put16(thread.data(), 6);
            put32(thread.data() + 2, lost);
            put16(thread.data() + 8, kFolderThread);
            put32(thread.data() + 12, kRootFolderID);
            put16(thread.data() + 16, uint16_t(name.size()));
            std::copy(key.begin() + 8, key.end(), thread.begin() + 18);
            catalog.push_back(std::move(folder));
            catalog.push_back(std::move(thread));
            dropCatalog.resize(catalog.size(), 0);
        }
        report.lostFolderID = lost;
        report.movedFileIDs = moved;
        auto isMoved = [&](uint32_t id) { return std::binary_search(moved.begin(), moved.end(), id); };
        for (const Owner& o : owners)
            if (o.loser && !o.bad && !o.special)
                put32(catalog[o.catalogRecord].data() + 2, lost);
        for (auto& rec : catalog) {
            const size_t d = dataOffset(rec);
            if (d && get16(rec.data() + d) == kFileThread && d + 8 <= rec.size() &&
                get16(rec.data() + 6) == 0 && isMoved(get32(rec.data() + 2)))
                put32(rec.data() + d + 4, lost);
        }
    }

    void leaveOutBad()
    {
        for (const Owner& o : owners)
            if (o.bad && !o.special)
                report.badFileIDs.push_back(o.fileID);
        std::sort(report.badFileIDs.begin(), report.badFileIDs.end());
        report.badFileIDs.erase(std::unique(report.badFileIDs.begin(), report.badFileIDs.end()),
                                report.badFileIDs.end());
        if (!report.badFileIDs.empty()) {
            auto isBad = [&](uint32_t id) {
                return std::binary_search(report.badFileIDs.begin(), report.badFileIDs.end(), id);
            };
            for (size_t i = 0; i < catalog.size(); ++i)
                if (isFileRecord(catalog[i]) &&
                    isBad(get32(catalog[i].data() + dataOffset(catalog[i]) + 8)))
                    dropCatalog[i] = 1;
            for (size_t k = 0; k < extents.size(); ++k)
                if (isBad(get32(extents[k].data() + 4)))
                    dropExtent[k] = 1;
        }
        // Copies made for a file that is left out after all are not needed.
        std::vector<BlockCopy> copies;
        for (size_t i = 0; i < report.copies.size(); ++i)
            if (!owners[copyOwner[i]].bad)
                copies.push_back(report.copies[i]);
        report.copies = std::move(copies);
        size_t w = 0;
        for (size_t i = 0; i < catalog.size(); ++i)
            if (!dropCatalog[i]) {
                if (w != i)
                    catalog[w] = std::move(catalog[i]);
                ++w;
            }
        catalog.resize(w);
        w = 0;
        report.overflowDropped += size_t(std::count(dropExtent.begin(), dropExtent.end(), 1));
        for (size_t k = 0; k < extents.size(); ++k)
            if (!dropExtent[k]) {
                if (w != k)
                    extents[w] = std::move(extents[k]);
                ++w;
            }
        extents.resize(w);
        std::vector<uint32_t> kept;
        std::set_difference(report.catalogFileIDs.begin(), report.catalogFileIDs.end(),
                            report.badFileIDs.begin(), report.badFileIDs.end(),
                            std::back_inserter(kept));
        report.catalogFileIDs = std::move(kept);
    }
};

// After a chain walk answered kChainLoop: true when the chain links back to
// a leaf it has already passed (a loop), false when it leaves the tree.
bool chainLinksBack(EngineState& st, bool catalog)
{
    const uint32_t total = (catalog ? st.catalog : st.extents).header.totalNodes;
    std::vector<uint8_t> passed((size_t(total) + 7) / 8, 0);
    bool back = false;
    walkLrgLeaves(st, catalog, [&](uint32_t n, const std::vector<uint8_t>& node,
                                   const std::vector<NodeRecord>&) {
        if (n < total)
            passed[n / 8] |= uint8_t(0x80 >> (n % 8));
        const uint32_t next = get32(node.data());
        back = next != 0 && next != n && next < total && (passed[next / 8] & (0x80 >> (next % 8)));
        return back ? 1 : 0;
    });
    return back;
}

} // namespace

bool runAllocated(const std::vector<uint8_t>& bitmap, uint32_t start, uint32_t count)
{
    const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, uint64_t(bitmap.size()) * 8);
    for (uint64_t b = start; b < end; ++b) {
        if (b % 8 == 0 && b + 8 <= end) {
            if (bitmap[b / 8] != 0xFF)
                return false;
            b += 7;
            continue;
        }
        if (!(bitmap[b / 8] & (0x80 >> (b % 8))))
            return false;
    }
    return true;
}

void runBadFileIDPass(const HFSPlusVolumeHeader& vh, const std::vector<uint8_t>& onDiskBitmap,
                      LeafRecords& catalog, LeafRecords& extents, uint32_t date,
                      BadFileIDReport& report, const std::vector<uint8_t>& otherClaims)
{
    report = BadFileIDReport{};
    Pass pass{vh, onDiskBitmap, catalog, extents, report, otherClaims, {}, {}, {}, {}, {}};
    pass.collect();
    pass.countFreeInBitmap();
    pass.resolve(pass.crossLinks());
    pass.moveLosers(date);
    pass.leaveOutBad();
}

int addUnchainedExtentRecords(EngineState& st, LeafRecords& extents)
{
    auto ld = std::make_unique<CatalogLoad>();
    ld->configureStores(st, "");
    const int r = loadLrgExtentBadLeafRecords(st, *ld);
    if (r == kUserStopped)
        return r;
    if (r != 0)
        return 0;   // the chain's records are what there is
    for (size_t i = 0; i < ld->extentStore.extentRecordCount(); ++i) {
        const uint8_t* item = ld->extentStore.item(i);
        extents.emplace_back(item, item + kExtentItemSize);
    }
    return 0;
}

int checkCatalogChainComplete(EngineState& st, size_t chainRecords)
{
    const uint32_t counted = st.catalog.header.leafRecords;
    if (chainRecords == counted)
        return 0;
    // The header's count is off, or the chain misses leaves: the leaf nodes
    // read one by one tell.
    auto ld = std::make_unique<CatalogLoad>();
    ld->configureStores(st, "");
    const int r = loadLrgCatalogBadLeafRecords(st, *ld);
    if (r == kUserStopped)
        return r;
    if (r != 0 || ld->catalogStore.catalogRecordCount() > chainRecords)
        return chainRecords > counted ? kCatalogLeafRecordsAbove : kNotALeaf;
    return 0;
}

RebuildEngines toolRebuildEngines(ToolRebuild& rebuild)
{
    const RebuildEngines hfs = smlRebuildEngines();
    const RebuildEngines plus = lrgRebuildEngines();
    auto isPlus = [](const EngineState& st) {
        return st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
    };
    RebuildEngines e;
    e.stageRaise = 1;
    e.keepProgressLimit = true;
    e.rebuildExtents = [=, &rebuild](EngineState& st, bool scavenge) {
        if (!isPlus(st))
            return hfs.rebuildExtents(st, scavenge);
        rebuild.catalogReady = false;
        // The catalog's leaf chain first: an unusable one ends the rebuild.
        // A chain that links back to an earlier leaf would give its records
        // again and again: more records than the header counts. One that
        // leaves the tree asks for a node past the catalog file.
        if (const int r = collectLrgLeafRecords(st, true, rebuild.catalog)) {
            if (r == kChainLoop)
                return chainLinksBack(st, true) ? kCatalogLeafRecordsAbove : kBeyondFile;
            return r;
        }
        if (const int r = checkCatalogChainComplete(st, rebuild.catalog.size()))
            return r;
        trimLrgCatalogRecords(rebuild.catalog);
        LeafRecords extents;
        int r = collectLrgLeafRecords(st, false, extents);
        // A damaged header node leaves the open's own header, which knows
        // no leaves: the nodes are read one by one, as for a broken chain.
        if (r == kNotALeaf || r == kChainLoop ||
            (r == 0 && extents.empty() && lrgTreeHeaderNodeDamaged(st, false)))
            r = loadLrgStoreRecords(st, false, extents);   // the salvage loader
        else if (r == 0 && extents.size() < st.extents.header.leafRecords)
            r = addUnchainedExtentRecords(st, extents);
        if (r != 0)
            return r;
        // The attribute forks' blocks, read from the volume's attributes tree
        // (not rebuilt); a tree that cannot be read adds none here and fails
        // the bitmap rebuild later.
        VolumeBitmap attributes;
        attributes.bits.assign((uint64_t(st.volHeader.totalBlocks) + 7) / 8, 0);
        const bool was = st.usePseudo;
        st.usePseudo = false;
        if (setVolBitsLrgAttributes(st, attributes) != 0)
            attributes.bits.clear();
        st.usePseudo = was;
        runBadFileIDPass(st.volHeader, rebuild.onDiskBitmap, rebuild.catalog, extents,
                         st.volHeader.modifyDate, rebuild.report, attributes.bits);
        const BadFileIDReport& rep = rebuild.report;
        if (rep.filesWithFreeBlocks || !rep.badFileIDs.empty() || !rep.movedFileIDs.empty() ||
            rep.overflowDropped || rep.overflowDuplicates || rep.forksCut)
            emitDiag(st.sink(),
                     formatDiag("Catwright: %zu files kept with blocks free on disk, %zu cross-linked "
                                "files copied into \"%s\", %zu files left out, %zu overflow records "
                                "left out, %zu duplicated, %zu forks cut at the volume's end\n",
                                rep.filesWithFreeBlocks, rep.movedFileIDs.size(),
                                std::string(kLostFolderName).c_str(),
                                rep.badFileIDs.size(), rep.overflowDropped,
                                rep.overflowDuplicates, rep.forksCut));
        rebuild.catalogReady = true;
        return writeLrgExtentsTree(st, std::move(extents));
    };
    e.loadFolderCounts = nullptr;
    e.rebuildCatalog = [=, &rebuild](EngineState& st, bool scavenge, RebuildCounters& counters) {
        if (!isPlus(st))
            return hfs.rebuildCatalog(st, scavenge, counters);
        if (!rebuild.catalogReady)
            return kNotALeaf;
        rebuild.catalogReady = false;
        // A catalog of which no record could be kept is answered as a lack
        // of room (the application then tries no second rebuild).
        const int r = writeLrgCatalogTree(st, std::move(rebuild.catalog), counters);
        return r == kRebuildCannotOpen ? kMemoryFull : r;
    };
    e.rebuildBitmap = [=](EngineState& st) {
        return isPlus(st) ? plus.rebuildBitmap(st) : hfs.rebuildBitmap(st);
    };
    return e;
}

} // namespace catwright
