/*
 * Injects one named kind of damage into an HFS Plus or HFSX volume held as an image in memory,
 * optionally inside an HFS wrapper, so that tests can check how the damage is reported. apply
 * splits an optional "tree:" prefix off the name, finds the damage in a static table, seeds Rng
 * from the seed and the full name, and calls locate to find the volume header before running the
 * damage function on a Ctx. Damage functions reach their targets through Volume, which maps fork
 * positions to image offsets, and Tree, which opens a B-tree file and finds its nodes. Writes go
 * through Ctx::write32/write16 or push their offsets by hand, and each run ends in done or fail,
 * which set applied and detail. The file-path overload reads the image, applies the damage, and
 * writes the image back only when the damage was applied.
 */
#include "testkit/Damage.h"

#include "Bytes.h"
#include "testkit/Oracle.h"

#include <algorithm>
#include <functional>
#include <map>

namespace testkit::damage {

using namespace hfsfix::bytes;

namespace {

// Deterministic numbers from (seed, damage name).
class Rng {
public:
    // The seed is xored into a fixed constant, then each byte of the name is xored in and
    // multiplied, so the same seed gives different streams for different damage names, and the
    // same name and seed always give the same stream.
    Rng(std::uint32_t seed, const std::string& name)
    {
        mState = 0x243F6A8885A308D3ull ^ seed;
        for (unsigned char c : name)
            mState = (mState ^ c) * 0x100000001B3ull;
    }
    // Adds a fixed increment to the state on each call, then scrambles a copy with xor-shifts and
    // multiplies; the state itself only ever advances by the increment.
    std::uint64_t next()
    {
        std::uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Returns a value in [0, n), for example 0, 1 or 2 for n == 3. It returns 0 for n == 0, so
    // callers can pass the size of an empty list without dividing by zero.
    std::uint32_t below(std::uint32_t n) { return n ? std::uint32_t(next() % n) : 0; }

private:
    std::uint64_t mState;
};

// One extent: the first allocation block and the number of blocks, both relative to the HFS Plus
// volume.
struct Run { std::uint32_t start, count; };

// Only the up to eight extents held in the volume header's fork record; extents beyond those are
// never read.
struct Fork {
    std::uint64_t logicalSize = 0;
    std::vector<Run> extents;
};

// The parts of a volume the damages aim at, all as image offsets.
struct Volume {
    // Not owned; set by locate to the caller's image, which must outlive the Ctx.
    std::vector<std::uint8_t>* img = nullptr;
    std::uint64_t wrapper = 0;   // offset of the HFS wrapper's start (when wrapped)
    bool wrapped = false;
    std::uint64_t base = 0;      // offset of the HFS Plus volume
    std::uint64_t size = 0;      // its bytes
    // Allocation block size in bytes, checked by locate to be a power of two from 512 to 65536.
    std::uint32_t bs = 0;
    std::uint32_t totalBlocks = 0;
    // The primary volume header lies 1024 bytes into the HFS Plus volume; locate has already
    // checked that 512 bytes from there fit in the image.
    std::uint8_t* vh() { return img->data() + base + 1024; }

    // Reads the fork record at vhOffset in the volume header: the 64-bit logical size at 0, then
    // 32-bit (start, count) pairs from byte 16. Reading stops at the first zero count. For
    // example, vhOffset 272 yields the catalog fork.
    Fork fork(std::size_t vhOffset)
    {
        Fork f;
        const std::uint8_t* p = vh() + vhOffset;
        f.logicalSize = get64(p);
        for (int i = 0; i < 8; ++i) {
            Run r{get32(p + 16 + 8 * i), get32(p + 20 + 8 * i)};
            if (r.count == 0) break;
            f.extents.push_back(r);
        }
        return f;
    }
    // Image offset of len bytes at pos of a fork; 0 when they are not inside one extent of the volume.
    std::uint64_t at(const Fork& f, std::uint64_t pos, std::uint64_t len)
    {
        // Walks the extents while keeping count of the fork position, and answers only when the
        // whole range fits in a single extent, so a range that spans two extents yields 0.
        // Example: with bs 4096 and extents {100,2},{300,1}, pos 9000 len 100 skips the first
        // extent (8192 bytes) and gives base + 300*4096 + 808.
        std::uint64_t forkPos = 0;
        for (const Run& r : f.extents) {
            std::uint64_t bytes = std::uint64_t(r.count) * bs;
            if (pos >= forkPos && pos + len <= forkPos + bytes) {
                std::uint64_t off = base + std::uint64_t(r.start) * bs + (pos - forkPos);
                // Also rejects extents that run past totalBlocks, and ranges that run past the
                // image.
                if (std::uint64_t(r.start) + r.count > totalBlocks || off + len > img->size())
                    return 0;
                return off;
            }
            forkPos += bytes;
        }
        return 0;
    }
};

// Reads the header at offset+1024. A 0x4244 signature is taken as an HFS wrapper and accepted only
// if its embedded signature at +124 is 0x482B. Otherwise the signature must be 0x482B or 0x4858.
// On failure why says which check failed.
bool locate(std::vector<std::uint8_t>& img, std::uint64_t offset, Volume& v, std::string& why)
{
    v.img = &img;
    if (offset + 1536 > img.size()) { why = "image too small"; return false; }
    const std::uint8_t* h = img.data() + offset + 1024;
    std::uint16_t sig = get16(h);
    v.base = offset;
    v.size = img.size() - offset;
    if (sig == 0x4244) {
        if (get16(h + 124) != 0x482B) { why = "plain HFS volume"; return false; }
        std::uint64_t alBlkSiz = get32(h + 20);
        v.wrapped = true;
        v.wrapper = offset;
        // The embedded volume starts at the wrapper offset plus the 512-byte-unit count at +28
        // plus the embedded extent's start times the wrapper's block size. Example: 3, start 10
        // and size 4096 give offset + 1536 + 40960.
        v.base = offset + std::uint64_t(get16(h + 28)) * 512 + std::uint64_t(get16(h + 126)) * alBlkSiz;
        v.size = std::uint64_t(get16(h + 128)) * alBlkSiz;
        if (v.base + 1536 > img.size()) { why = "embedded volume outside the image"; return false; }
    } else if (sig != 0x482B && sig != 0x4858) {
        why = "no HFS Plus signature";
        return false;
    }
    v.bs = get32(v.vh() + 40);
    v.totalBlocks = get32(v.vh() + 44);
    if (v.bs < 512 || v.bs > 65536 || (v.bs & (v.bs - 1))) { why = "bad block size"; return false; }
    if (v.base + std::uint64_t(v.totalBlocks) * v.bs > img.size()) { why = "volume larger than the image"; return false; }
    // In both the plain and the wrapped case, size ends up as the header's totalBlocks * bs, which
    // later places the alternate header.
    v.size = std::uint64_t(v.totalBlocks) * v.bs;
    return true;
}

// One of the catalog, extents or attributes B-trees, read through the first extents of its fork.
// header is the image offset of node 0.
struct Tree {
    Volume* v = nullptr;
    Fork fork;
    std::uint32_t nodeSize = 0, totalNodes = 0;
    std::uint64_t header = 0; // image offset of the header node

    // Returns null for n past totalNodes and for a node that does not lie wholly inside one
    // extent.
    std::uint8_t* node(std::uint32_t n)
    {
        if (n >= totalNodes) return nullptr;
        std::uint64_t off = v->at(fork, std::uint64_t(n) * nodeSize, nodeSize);
        return off ? v->img->data() + off : nullptr;
    }
    std::uint64_t offsetOf(const std::uint8_t* p) const { return std::uint64_t(p - v->img->data()); }
    // The header record follows the 14-byte node descriptor.
    std::uint8_t* hdr() { return v->img->data() + header + 14; }

    // Reads the allocation map whose start is given by the offset slot at nodeSize-6 of the header
    // node. Bit n is byte n/8 with the most significant bit first; for example, node 10 is byte 1,
    // mask 0x20. Nodes past the end of this map count as unused.
    bool inUse(std::uint32_t n)
    {
        std::uint8_t* h = v->img->data() + header;
        std::uint32_t mapOff = get16(h + nodeSize - 6);
        if (mapOff >= nodeSize || n / 8 >= nodeSize - mapOff) return false;
        return h[mapOff + n / 8] & (0x80 >> (n % 8));
    }
    // Nodes of one kind (0xFF leaf, 0 index) in node order.
    std::vector<std::uint32_t> nodesOfKind(std::uint8_t kind)
    {
        std::vector<std::uint32_t> out;
        // Starts at 1 to skip the header node. Nodes must be in use, readable, have the kind byte
        // at +8 and have a nonzero record count at +10.
        for (std::uint32_t n = 1; n < totalNodes; ++n) {
            std::uint8_t* p = inUse(n) ? node(n) : nullptr;
            if (p && p[8] == kind && get16(p + 10) > 0) out.push_back(n);
        }
        return out;
    }
};

bool openTree(Volume& v, const std::string& which, Tree& t, std::string& why)
{
    // Volume header fork offsets: 192 for extents, 352 for attributes, and 272 for anything else,
    // which is the catalog.
    std::size_t vhOff = which == "extents" ? 192 : which == "attributes" ? 352 : 272;
    t.v = &v;
    t.fork = v.fork(vhOff);
    // The first 512 bytes are enough to read the node size at +32 and the total node count at +36.
    // The full nodeSize is checked after it is known.
    std::uint64_t first = v.at(t.fork, 0, 512);
    if (!first) { why = which + " file has no readable header node"; return false; }
    t.header = first;
    t.nodeSize = get16(v.img->data() + first + 32);
    t.totalNodes = get32(v.img->data() + first + 36);
    if (t.nodeSize < 512 || (t.nodeSize & (t.nodeSize - 1)) || !v.at(t.fork, 0, t.nodeSize)) {
        why = "bad node size";
        return false;
    }
    // Limits totalNodes to what the logical size holds. For example, 40960 bytes with 4096-byte
    // nodes allows at most 10 nodes.
    t.totalNodes = std::min<std::uint32_t>(t.totalNodes, std::uint32_t(t.fork.logicalSize / t.nodeSize));
    return true;
}

// Records of a node as (offset, length) from its offset slots.
std::vector<std::pair<std::uint32_t, std::uint32_t>> records(const std::uint8_t* n, std::uint32_t nodeSize)
{
    // Offset slots grow backwards from the node's end: slot i is at nodeSize-2(i+1), and slot
    // count holds the start of free space. A record's length is the next slot minus its own. Any
    // slot below 14, any decreasing pair, or any slot reaching into the slot area yields an empty
    // list, which callers skip.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::uint32_t count = get16(n + 10);
    if (2 * (count + 1) + 14 > nodeSize) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t a = get16(n + nodeSize - 2 * (i + 1)), b = get16(n + nodeSize - 2 * (i + 2));
        if (a < 14 || b < a || b > nodeSize - 2 * (count + 1)) return {};
        out.push_back({a, b - a});
    }
    return out;
}

// Clears everything after the descriptor, packs the records one after another from offset 14, and
// writes each slot plus the final free-space slot. Keys are not sorted or checked, and the caller
// must make sure the records fit.
void rewriteRecords(std::uint8_t* n, std::uint32_t nodeSize, const std::vector<std::vector<std::uint8_t>>& recs)
{
    std::fill(n + 14, n + nodeSize, 0);
    put16(n + 10, std::uint32_t(recs.size()));
    std::uint32_t off = 14;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        std::copy(recs[i].begin(), recs[i].end(), n + off);
        put16(n + nodeSize - 2 * (i + 1), off);
        off += std::uint32_t(recs[i].size());
    }
    put16(n + nodeSize - 2 * (recs.size() + 1), off);
}

// State of one damage run. tree is chosen by the name's prefix and used by the B-tree damages.
struct Ctx {
    Volume v;
    Rng rng;
    Result r;
    std::string tree = "catalog";

    // Each write is logged in r.offsets so the result lists the bytes that changed. Damages that
    // write directly push their offsets themselves.
    void write32(std::uint8_t* p, std::uint32_t val)
    {
        put32(p, val);
        r.offsets.push_back(std::uint64_t(p - v.img->data()));
    }
    void write16(std::uint8_t* p, std::uint32_t val)
    {
        put16(p, val);
        r.offsets.push_back(std::uint64_t(p - v.img->data()));
    }
    // Both fail and done return the value the damage function returns, so a function can end with
    // return c.fail(...) or return c.done(...).
    bool fail(const std::string& why)
    {
        r.applied = false;
        r.detail = why;
        return false;
    }
    bool done(const std::string& what)
    {
        r.applied = true;
        r.detail = what;
        return true;
    }
    // A value from candidates that differs from the current one.
    std::uint32_t differentFrom(std::uint32_t current, std::function<std::uint32_t()> make)
    {
        // Up to 64 draws. The xor fallback always differs from current, so every caller writes a
        // changed value.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t x = make();
            if (x != current) return x;
        }
        return current ^ 0x5A5A5A5A;
    }
};

using Fn = std::function<bool(Ctx&)>;

bool vhField(Ctx& c, std::size_t off, const std::string& what, std::function<std::uint32_t(Ctx&, std::uint32_t)> f)
{
    // A big-endian 32-bit field of the primary header; f receives the old value to build the new
    // one from.
    std::uint8_t* p = c.v.vh() + off;
    std::uint32_t old = get32(p);
    std::uint32_t val = c.differentFrom(old, [&] { return f(c, old); });
    c.write32(p, val);
    return c.done(what + " " + std::to_string(old) + " -> " + std::to_string(val));
}

bool treeOpen(Ctx& c, Tree& t)
{
    std::string why;
    if (!openTree(c.v, c.tree, t, why)) return c.fail(why);
    return true;
}

bool headerField(Ctx& c, std::size_t off, bool sixteen, const std::string& what,
                 std::function<std::uint32_t(Ctx&, Tree&, std::uint32_t)> f)
{
    Tree t;
    if (!treeOpen(c, t)) return false;
    // off is relative to the header record, so 0 is treeDepth (16-bit) and 6 is leafRecords.
    std::uint8_t* p = t.hdr() + off;
    std::uint32_t old = sixteen ? get16(p) : get32(p);
    std::uint32_t val = c.differentFrom(old, [&] { return f(c, t, old); });
    if (sixteen) c.write16(p, val & 0xFFFF); else c.write32(p, val);
    return c.done(c.tree + " " + what + " " + std::to_string(old) + " -> " + std::to_string(val));
}

bool nodeBytes(Ctx& c, std::uint8_t kind)
{
    Tree t;
    if (!treeOpen(c, t)) return false;
    auto nodes = t.nodesOfKind(kind);
    if (nodes.empty()) return c.fail(c.tree + " tree has no " + (kind ? "leaf" : "index") + " nodes");
    std::uint32_t n = nodes[c.rng.below(std::uint32_t(nodes.size()))];
    std::uint8_t* p = t.node(n);
    // The last offset slot gives the start of free space. If it is implausible, half the node is
    // used instead.
    std::uint32_t freeOff = get16(p + t.nodeSize - 2 * (get16(p + 10) + 1));
    if (freeOff <= 14 || freeOff > t.nodeSize) freeOff = t.nodeSize / 2;
    std::uint32_t len = 4 + c.rng.below(13);
    // len is 4..16 bytes, and start lies in [14, freeOff-len), which keeps the run mostly within
    // the records. Example: freeOff 200 and len 10 give start 14..189.
    std::uint32_t start = 14 + c.rng.below(std::max<std::uint32_t>(1, freeOff - 14 - len));
    bool changed = false;
    // Stops at the node's end. Each byte is forced to differ from the old one; if no byte lands
    // inside the node, the damage fails. Only the run's first offset is recorded.
    for (std::uint32_t i = 0; i < len && start + i < t.nodeSize; ++i) {
        std::uint8_t b = std::uint8_t(c.rng.next());
        if (b == p[start + i]) b ^= 0xFF;
        p[start + i] = b;
        changed = true;
    }
    if (!changed) return c.fail("nothing to change");
    c.r.offsets.push_back(t.offsetOf(p) + start);
    return c.done(c.tree + " node " + std::to_string(n) + ": " + std::to_string(len) + " bytes at " + std::to_string(start));
}

bool leafLink(Ctx& c, bool forward)
{
    Tree t;
    if (!treeOpen(c, t)) return false;
    auto leaves = t.nodesOfKind(0xFF);
    if (leaves.empty()) return c.fail(c.tree + " tree has no leaves");
    std::uint32_t n = leaves[c.rng.below(std::uint32_t(leaves.size()))];
    // The forward link is at descriptor byte 0 and the backward link at byte 4.
    std::uint8_t* p = t.node(n) + (forward ? 0 : 4);
    std::uint32_t old = get32(p);
    std::uint32_t val = c.differentFrom(old, [&]() -> std::uint32_t {
        switch (c.rng.below(3)) {
        case 0: return n;                                             // a loop
        case 1: return t.totalNodes + c.rng.below(1000);              // beyond the tree
        default: return leaves[c.rng.below(std::uint32_t(leaves.size()))]; // another leaf
        }
    });
    c.write32(p, val);
    return c.done(c.tree + " leaf " + std::to_string(n) + (forward ? " fLink " : " bLink ") + std::to_string(old) +
                  " -> " + std::to_string(val));
}

bool recordOffset(Ctx& c)
{
    Tree t;
    if (!treeOpen(c, t)) return false;
    auto leaves = t.nodesOfKind(0xFF);
    if (leaves.empty()) return c.fail(c.tree + " tree has no leaves");
    std::uint32_t n = leaves[c.rng.below(std::uint32_t(leaves.size()))];
    std::uint8_t* p = t.node(n);
    std::uint32_t count = get16(p + 10);
    // count is nonzero because nodesOfKind keeps only nodes that have records.
    std::uint32_t k = c.rng.below(count);
    std::uint8_t* slot = p + t.nodeSize - 2 * (k + 1);
    std::uint32_t old = get16(slot);
    std::uint32_t freeOff = get16(p + t.nodeSize - 2 * (count + 1));
    std::uint32_t val = c.differentFrom(old, [&]() -> std::uint32_t {
        // Either one past the old offset, which makes an even offset odd, or an even distance of
        // 2..128 past the free-space start, capped at 0xFFFF. Example: free space at 300 gives
        // 302..428.
        return c.rng.below(2) ? old + 1 : std::min<std::uint32_t>(0xFFFF, freeOff + 2 + 2 * c.rng.below(64));
    });
    c.write16(slot, val);
    return c.done(c.tree + " leaf " + std::to_string(n) + " record " + std::to_string(k) + " offset " +
                  std::to_string(old) + " -> " + std::to_string(val));
}

bool duplicateOrMissing(Ctx& c, bool duplicate)
{
    Tree t;
    if (!treeOpen(c, t)) return false;
    std::vector<std::uint32_t> fit;
    for (std::uint32_t n : t.nodesOfKind(0xFF)) {
        std::uint8_t* p = t.node(n);
        auto recs = records(p, t.nodeSize);
        if (recs.empty()) continue;
        // Removing a record needs at least two, so the leaf keeps one record.
        if (!duplicate && recs.size() >= 2) fit.push_back(n);
        if (duplicate) {
            // Space used is the descriptor, count+1 slots and all the record bytes. A copy of the
            // largest record plus one more slot must still fit. Example: nodeSize 512 with records
            // of 40, 50 and 60 bytes uses 172 bytes, and 172+60+2 = 234 fits.
            std::uint32_t used = 14 + 2 * std::uint32_t(recs.size() + 1);
            std::uint32_t biggest = 0;
            for (auto& r : recs) { used += r.second; biggest = std::max(biggest, r.second); }
            if (used + biggest + 2 <= t.nodeSize) fit.push_back(n);
        }
    }
    if (fit.empty()) return c.fail(c.tree + " tree has no leaf that fits the damage");
    std::uint32_t n = fit[c.rng.below(std::uint32_t(fit.size()))];
    std::uint8_t* p = t.node(n);
    auto recs = records(p, t.nodeSize);
    std::vector<std::vector<std::uint8_t>> bytes;
    for (auto& r : recs) bytes.emplace_back(p + r.first, p + r.first + r.second);
    std::uint32_t k = c.rng.below(std::uint32_t(bytes.size()));
    // The copy goes right after the original, giving two equal keys side by side.
    if (duplicate) bytes.insert(bytes.begin() + k + 1, bytes[k]);
    else bytes.erase(bytes.begin() + k);
    rewriteRecords(p, t.nodeSize, bytes);
    c.r.offsets.push_back(t.offsetOf(p));
    // The header's record count follows, so the damage is the record itself.
    std::uint8_t* leafRecords = t.hdr() + 6;
    // Adding uint32(-1) subtracts one modulo 2^32.
    c.write32(leafRecords, get32(leafRecords) + (duplicate ? 1 : std::uint32_t(-1)));
    return c.done(c.tree + " leaf " + std::to_string(n) + (duplicate ? ": duplicated record " : ": removed record ") +
                  std::to_string(k));
}

// A field of a folder record in the catalog's leaves (offset from the record body).
bool folderField(Ctx& c, std::uint32_t off, const std::string& what)
{
    // Always the catalog, whatever prefix the name had.
    c.tree = "catalog";
    Tree t;
    if (!treeOpen(c, t)) return false;
    std::vector<std::uint64_t> fields;
    for (std::uint32_t n : t.nodesOfKind(0xFF)) {
        std::uint8_t* p = t.node(n);
        for (auto& [at, len] : records(p, t.nodeSize)) {
            if (len < 2) continue;
            // The body follows the 16-bit key length and the key. Type 1 with at least 88 body
            // bytes is taken as a folder record.
            std::uint32_t body = at + 2 + get16(p + at);
            if (body + 88 > at + len || get16(p + body) != 1) continue;
            fields.push_back(t.offsetOf(p) + body + off);
        }
    }
    if (fields.empty()) return c.fail("no folder records");
    std::uint64_t field = fields[c.rng.below(std::uint32_t(fields.size()))];
    std::uint8_t* p = c.v.img->data() + field;
    std::uint32_t old = get32(p);
    // Adds 1..4, so the value always changes.
    c.write32(p, old + 1 + c.rng.below(4));
    return c.done("folder record " + what + " " + std::to_string(old) + " -> " + std::to_string(get32(p)));
}

bool bitmapBit(Ctx& c, bool set)
{
    // The allocation bitmap is the fork at 112.
    Fork f = c.v.fork(112);
    std::vector<std::uint32_t> candidates;
    // Samples every stride-th block from a random phase. Example: 10000 blocks give stride 3,
    // phase 0..2 and about 3334 samples. Any unreadable bitmap byte fails the whole damage.
    std::uint32_t stride = 1 + c.v.totalBlocks / 4096; // bound the work on big volumes
    for (std::uint32_t b = c.rng.below(stride); b < c.v.totalBlocks; b += stride) {
        std::uint64_t off = c.v.at(f, b / 8, 1);
        if (!off) return c.fail("allocation file unreadable");
        bool isSet = (*c.v.img)[off] & (0x80 >> (b % 8));
        if (isSet != set) candidates.push_back(b);
    }
    if (candidates.empty()) return c.fail("no block to change");
    std::uint32_t b = candidates[c.rng.below(std::uint32_t(candidates.size()))];
    std::uint64_t off = c.v.at(f, b / 8, 1);
    (*c.v.img)[off] ^= std::uint8_t(0x80 >> (b % 8));
    c.r.offsets.push_back(off);
    return c.done(std::string("bitmap bit of block ") + std::to_string(b) + (set ? " set" : " cleared"));
}

// The journal info block and journal header of a journaled volume.
bool journal(Ctx& c, std::uint8_t*& jib, std::uint8_t*& jhdr)
{
    // Bit 0x2000 of the attributes at +4 marks the volume as journaled; the journal info block
    // number is at +12.
    if (!(get32(c.v.vh() + 4) & 0x2000)) return c.fail("volume is not journaled");
    std::uint64_t jibBlock = get32(c.v.vh() + 12);
    std::uint64_t jibOff = c.v.base + jibBlock * c.v.bs;
    if (jibBlock == 0 || jibBlock >= c.v.totalBlocks || jibOff + 512 > c.v.img->size()) return c.fail("no journal info block");
    jib = c.v.img->data() + jibOff;
    // The journal's 64-bit offset at +36 of the info block is relative to the volume. The jOff <
    // base check catches an addition that wrapped.
    std::uint64_t jOff = c.v.base + get64(jib + 36);
    if (jOff + 512 > c.v.img->size() || jOff < c.v.base) return c.fail("journal outside the volume");
    jhdr = c.v.img->data() + jOff;
    return true;
}

bool journalField(Ctx& c, std::size_t off, const std::string& what, std::function<std::uint32_t(Ctx&, std::uint32_t)> f)
{
    std::uint8_t *jib = nullptr, *jhdr = nullptr;
    if (!journal(c, jib, jhdr)) return false;
    std::uint8_t* p = jhdr + off;
    // Journal header fields are read and written little-endian here, unlike the volume structures.
    std::uint32_t old = getLE32(p);
    std::uint32_t val = c.differentFrom(old, [&] { return f(c, old); });
    putLE32(p, val);
    c.r.offsets.push_back(std::uint64_t(p - c.v.img->data()));
    return c.done("journal " + what + " " + std::to_string(old) + " -> " + std::to_string(val));
}

const std::map<std::string, std::pair<DamageInfo, Fn>>& table()
{
    // Built once, on the first call. Names are the map keys, so catalogue lists the damages in
    // name order, and a repeated name would replace the earlier entry.
    static const std::map<std::string, std::pair<DamageInfo, Fn>> t = [] {
        std::map<std::string, std::pair<DamageInfo, Fn>> m;
        auto add = [&](const std::string& name, const std::string& desc, bool complains, Fn fn) {
            m[name] = {DamageInfo{name, desc, complains}, std::move(fn)};
        };
        add("vh-signature", "primary volume header signature replaced", true, [](Ctx& c) {
            return vhField(c, 0, "signature word", [](Ctx& c, std::uint32_t old) {
                // The signature is the high half of the first word. The three signatures locate
                // accepts are avoided, and the low half is kept.
                std::uint32_t s = c.rng.below(0x10000);
                if (s == 0x482B || s == 0x4858 || s == 0x4244) s ^= 0x0101;
                return (s << 16) | (old & 0xFFFF);
            });
        });
        add("vh-block-size", "block size not a power of two", true, [](Ctx& c) {
            // 512*k plus 1..511 is never a multiple of 512, so never a power of two; for example
            // 1025.
            return vhField(c, 40, "blockSize", [](Ctx& c, std::uint32_t) { return 512 * (1 + c.rng.below(16)) + 1 + c.rng.below(511); });
        });
        add("vh-total-blocks", "totalBlocks smaller than the volume", true, [](Ctx& c) {
            // old minus 1..8; a header with fewer than eight blocks can wrap to a large value.
            return vhField(c, 44, "totalBlocks", [](Ctx& c, std::uint32_t old) { return old - 1 - c.rng.below(8); });
        });
        add("vh-free-blocks", "more free blocks than blocks", true, [](Ctx& c) {
            return vhField(c, 48, "freeBlocks", [](Ctx& c, std::uint32_t) { return c.v.totalBlocks + 1 + c.rng.below(100); });
        });
        add("vh-file-count", "file count off", true, [](Ctx& c) {
            return vhField(c, 32, "fileCount", [](Ctx& c, std::uint32_t old) { return old + 1 + c.rng.below(5); });
        });
        add("vh-folder-count", "folder count off", true, [](Ctx& c) {
            return vhField(c, 36, "folderCount", [](Ctx& c, std::uint32_t old) { return old + 1 + c.rng.below(5); });
        });
        add("vh-next-catalog-id", "nextCatalogID below the IDs in use", true, [](Ctx& c) {
            return vhField(c, 64, "nextCatalogID", [](Ctx& c, std::uint32_t) { return 1 + c.rng.below(15); });
        });
        add("vh-create-date", "primary createDate differs from the alternate", true, [](Ctx& c) {
            return vhField(c, 16, "createDate", [](Ctx& c, std::uint32_t old) { return old ^ (1 + c.rng.below(0xFFFF)); });
        });
        add("vh-catalog-size", "catalog logicalSize zero", false, [](Ctx& c) {
            // Both halves of the catalog fork's 64-bit logicalSize.
            c.write32(c.v.vh() + 272, 0);
            c.write32(c.v.vh() + 276, 0);
            return c.done("catalog logicalSize -> 0");
        });
        add("primary-header-zeroed", "primary volume header sector zeroed", true, [](Ctx& c) {
            std::uint8_t* p = c.v.vh();
            std::fill(p, p + 512, std::uint8_t(0));
            c.r.offsets.push_back(c.v.base + 1024);
            return c.done("primary header zeroed");
        });
        add("alternate-header-zeroed", "alternate volume header sector zeroed", true, [](Ctx& c) {
            // The alternate header lies 1024 bytes before the end of the volume, whose size locate
            // set.
            std::uint64_t off = c.v.base + c.v.size - 1024;
            std::fill(c.v.img->begin() + std::ptrdiff_t(off), c.v.img->begin() + std::ptrdiff_t(off + 512), std::uint8_t(0));
            c.r.offsets.push_back(off);
            return c.done("alternate header zeroed");
        });
        // Fork block counts that disagree with their extents.
        auto forkBlocks = [](Ctx& c, std::size_t forkOff, const std::string& what) {
            // totalBlocks is at +12 of a fork record. It is raised by 1..8 or lowered by one, and
            // an old value of 0 or 1 is raised by 2 instead.
            return vhField(c, forkOff + 12, what + " totalBlocks", [](Ctx& c, std::uint32_t old) {
                return c.rng.below(2) ? old + 1 + c.rng.below(8) : (old > 1 ? old - 1 : old + 2);
            });
        };
        add("vh-allocation-blocks", "allocation file block count disagrees with its extents", true,
            [=](Ctx& c) { return forkBlocks(c, 112, "allocation file"); });
        add("vh-extents-blocks", "extents file block count disagrees with its extents", true,
            [=](Ctx& c) { return forkBlocks(c, 192, "extents file"); });
        add("vh-catalog-blocks", "catalog file block count disagrees with its extents", true,
            [=](Ctx& c) { return forkBlocks(c, 272, "catalog file"); });
        add("vh-attributes-blocks", "attributes file block count disagrees with its extents", false,
            [=](Ctx& c) { return forkBlocks(c, 352, "attributes file"); });
        add("vh-startup-blocks", "startup file block count without extents", false, [](Ctx& c) {
            return vhField(c, 432 + 12, "startup file totalBlocks", [](Ctx& c, std::uint32_t old) { return old + 1 + c.rng.below(8); });
        });
        add("alternate-signature", "alternate volume header signature cleared", true, [](Ctx& c) {
            c.write16(c.v.img->data() + c.v.base + c.v.size - 1024, 0);
            return c.done("alternate signature cleared");
        });
        add("both-signatures", "primary and alternate volume header signatures cleared", true, [](Ctx& c) {
            c.write16(c.v.vh(), 0);
            c.write16(c.v.img->data() + c.v.base + c.v.size - 1024, 0);
            return c.done("both signatures cleared");
        });
        add("vh-journal-info-block", "journaled flag set with no journal info block", false, [](Ctx& c) {
            // Sets the journaled bit, keeping the other attribute bits, and zeroes the journal
            // info block number.
            c.write32(c.v.vh() + 4, get32(c.v.vh() + 4) | 0x2000);
            c.write32(c.v.vh() + 12, 0);
            return c.done("journaled, journalInfoBlock 0");
        });
        add("btree-header-kind", "B-tree header node no longer marked as one", true, [](Ctx& c) {
            Tree t;
            if (!treeOpen(c, t)) return false;
            // The kind byte of the header node's descriptor; any other byte value is allowed.
            std::uint8_t* kind = c.v.img->data() + t.header + 8;
            std::uint8_t old = *kind;
            std::uint8_t val = std::uint8_t(c.differentFrom(old, [&] { return std::uint32_t(c.rng.below(256)); }));
            *kind = val;
            c.r.offsets.push_back(t.header + 8);
            return c.done(c.tree + " header node kind " + std::to_string(old) + " -> " + std::to_string(val));
        });
        add("wrapper-embed-extent", "primary wrapper MDB's embedded extent without blocks", true, [](Ctx& c) {
            if (!c.v.wrapped) return c.fail("volume is not wrapped");
            // The wrapper's header is at +1024, and +128 is the field named in the message.
            c.write16(c.v.img->data() + c.v.wrapper + 1024 + 128, 0);
            return c.done("drEmbedExtent.blockCount cleared");
        });
        add("wrapper-volume-name", "primary and alternate wrapper MDBs carry different names", false, [](Ctx& c) {
            if (!c.v.wrapped) return c.fail("volume is not wrapped");
            std::uint8_t* name = c.v.img->data() + c.v.wrapper + 1024 + 36;
            // A length byte followed by the characters, limited to 27. Character at (1..len) is
            // replaced by another upper-case letter 1..25 places on, so an upper-case letter never
            // maps to itself.
            std::uint32_t len = std::min<std::uint32_t>(name[0], 27);
            if (len == 0) return c.fail("wrapper has no name");
            std::uint32_t at = 1 + c.rng.below(len);
            name[at] = std::uint8_t('A' + (name[at] - 'A' + 1 + c.rng.below(25)) % 26);
            c.r.offsets.push_back(std::uint64_t(name + at - c.v.img->data()));
            return c.done("wrapper name letter " + std::to_string(at) + " changed");
        });
        add("folder-valence", "a folder record's valence off", true, [](Ctx& c) { return folderField(c, 4, "valence"); });
        add("folder-count", "a folder record's folder count off (HFSX)", true, [](Ctx& c) {
            // HFSX is recognised here by the 0x4858 signature.
            if (get16(c.v.vh()) != 0x4858) return c.fail("folder counts are kept on HFSX only");
            return folderField(c, 84, "folderCount");
        });
        add("btree-header-leaf-records", "B-tree header leafRecords off", true, [](Ctx& c) {
            return headerField(c, 6, false, "leafRecords", [](Ctx& c, Tree&, std::uint32_t old) { return old + 1 + c.rng.below(5); });
        });
        add("btree-header-free-nodes", "B-tree header freeNodes off", true, [](Ctx& c) {
            // old minus 1..old gives 0..old-1; for example, 5 becomes 0..4. An old value of 0
            // becomes 1..4.
            return headerField(c, 26, false, "freeNodes", [](Ctx& c, Tree&, std::uint32_t old) { return old ? old - 1 - c.rng.below(old) : 1 + c.rng.below(4); });
        });
        add("btree-header-root-node", "B-tree header rootNode elsewhere", true, [](Ctx& c) {
            return headerField(c, 2, false, "rootNode", [](Ctx& c, Tree& t, std::uint32_t) {
                // Either at or past totalNodes, or a node from 1 to totalNodes-1.
                return c.rng.below(2) ? t.totalNodes + c.rng.below(100) : 1 + c.rng.below(std::max<std::uint32_t>(1, t.totalNodes - 1));
            });
        });
        add("btree-header-depth", "B-tree header treeDepth off", true, [](Ctx& c) {
            return headerField(c, 0, true, "treeDepth", [](Ctx& c, Tree&, std::uint32_t old) { return old + 1 + c.rng.below(3); });
        });
        add("btree-header-first-leaf", "B-tree header firstLeafNode elsewhere", true, [](Ctx& c) {
            // 0..totalNodes+9, so the value may or may not name a real node.
            return headerField(c, 10, false, "firstLeafNode", [](Ctx& c, Tree& t, std::uint32_t) { return c.rng.below(t.totalNodes + 10); });
        });
        add("index-node-bytes", "random bytes in an index node's records", true, [](Ctx& c) { return nodeBytes(c, 0x00); });
        add("leaf-node-bytes", "random bytes in a leaf node's records", true, [](Ctx& c) { return nodeBytes(c, 0xFF); });
        add("leaf-link", "a leaf's forward link: a loop, beyond the tree or to another leaf", true, [](Ctx& c) { return leafLink(c, true); });
        add("leaf-blink", "a leaf's backward link wrong", true, [](Ctx& c) { return leafLink(c, false); });
        add("record-offset", "a record offset slot odd or past the free space", true, recordOffset);
        add("duplicate-record", "a leaf record stored twice", true, [](Ctx& c) { return duplicateOrMissing(c, true); });
        add("missing-record", "a leaf record removed", true, [](Ctx& c) { return duplicateOrMissing(c, false); });
        add("bitmap-bit-clear", "a used block marked free", true, [](Ctx& c) { return bitmapBit(c, false); });
        add("bitmap-bit-set", "a free block marked used", true, [](Ctx& c) { return bitmapBit(c, true); });
        add("journal-magic", "journal header magic wrong", false, [](Ctx& c) {
            // Flips exactly one bit.
            return journalField(c, 0, "magic", [](Ctx& c, std::uint32_t old) { return old ^ (1u << c.rng.below(32)); });
        });
        add("journal-endian", "journal header endian marker wrong", false, [](Ctx& c) {
            return journalField(c, 4, "endian", [](Ctx& c, std::uint32_t old) { return old ^ (1u << c.rng.below(32)); });
        });
        add("journal-start", "journal start beyond the journal (not empty)", true, [](Ctx& c) {
            // Multiples of 512 from 0x7FFF0000 upward.
            return journalField(c, 8, "start", [](Ctx& c, std::uint32_t) { return 0x7FFF0000u + 512 * c.rng.below(64); });
        });
        add("jib-flags", "journal info block flags wrong", false, [](Ctx& c) {
            std::uint8_t *jib = nullptr, *jhdr = nullptr;
            if (!journal(c, jib, jhdr)) return false;
            std::uint32_t old = get32(jib);
            // 0, 2, 6, 10 or 14.
            std::uint32_t val = c.differentFrom(old, [&] { return std::uint32_t(c.rng.below(2) ? 0 : 2 + 4 * c.rng.below(4)); });
            c.write32(jib, val);
            return c.done("journal info flags " + std::to_string(old) + " -> " + std::to_string(val));
        });
        add("wrapper-embed-signature", "wrapper MDB without the embedded signature", true, [](Ctx& c) {
            if (!c.v.wrapped) return c.fail("volume is not wrapped");
            // +124 of the wrapper's header is the embedded signature word that locate checks.
            c.write16(c.v.img->data() + c.v.wrapper + 1024 + 124, 0);
            return c.done("drEmbedSigWord cleared");
        });
        return m;
    }();
    return t;
}

} // namespace

const std::vector<DamageInfo>& catalogue()
{
    // Built once from table(), in name order.
    static const std::vector<DamageInfo> list = [] {
        std::vector<DamageInfo> out;
        for (auto& [name, entry] : table()) out.push_back(entry.first);
        return out;
    }();
    return list;
}

Result apply(std::vector<std::uint8_t>& image, const std::string& name, std::uint32_t seed, std::uint64_t volumeOffset)
{
    // A name such as "extents:leaf-link" selects the tree before the colon. Without a colon the
    // catalog is used.
    std::string base = name, tree = "catalog";
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
        tree = name.substr(0, colon);
        base = name.substr(colon + 1);
        if (tree != "catalog" && tree != "extents" && tree != "attributes")
            return {false, "unknown tree " + tree, {}};
    }
    auto it = table().find(base);
    if (it == table().end())
        return {false, "unknown damage " + name, {}};
    // The Rng gets the full name including the prefix, so "catalog:x" and "extents:x" draw
    // different values with the same seed.
    Ctx c{Volume{}, Rng(seed, name), Result{}, tree};
    std::string why;
    if (!locate(image, volumeOffset, c.v, why))
        return {false, why, {}};
    // The bool the damage function returns is ignored; c.r already carries applied, detail and
    // offsets.
    it->second.second(c);
    return c.r;
}

Result apply(const std::string& imagePath, const std::string& name, std::uint32_t seed, std::uint64_t volumeOffset)
{
    std::vector<std::uint8_t> image;
    try {
        // Read errors are returned as a not-applied result; errors from writeFile are not caught.
        image = readFile(imagePath);
    } catch (const std::exception& e) {
        return {false, e.what(), {}};
    }
    Result r = apply(image, name, seed, volumeOffset);
    if (r.applied)
        writeFile(imagePath, image);
    return r;
}

} // namespace testkit::damage
