#include "Corpus.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "testkit/Damage.h"
#include "testkit/OtherWriters.h"
#include "testkit/Verify.h"

namespace corpus {

namespace {

hfsfix::Manifest baseManifest()
{
    hfsfix::Manifest m;
    m.volumeName = "Corpus";
    m.addFolder("/docs/deep/er");
    // Enough records for several catalog leaves.
    for (int i = 0; i < 40; ++i)
        m.addFile("/docs/f" + std::to_string(i), hfsfix::pattern(uint32_t(i + 1), size_t(300 + 97 * i)));
    m.addFile("/big", hfsfix::pattern(50, 90000)).fragments(12);   // overflow extents
    m.addFile("/docs/deep/er/r.bin", hfsfix::pattern(51, 5000)).resourceFork(hfsfix::pattern(52, 7000));
    return m;
}

std::map<std::string, Bytes> otherWriterFiles()
{
    std::map<std::string, Bytes> files;
    files["/a.txt"] = {'x', 'y'};
    files["/Folder/b.bin"] = hfsfix::pattern(60, 50000);
    for (int i = 0; i < 12; ++i)
        files["/Many/f" + std::to_string(i)] = hfsfix::pattern(uint32_t(70 + i), size_t(200 * i + 1));
    return files;
}

uint16_t be16At(const Bytes& b, size_t off) { return uint16_t(b.at(off) << 8 | b.at(off + 1)); }
uint32_t be32At(const Bytes& b, size_t off) { return uint32_t(be16At(b, off)) << 16 | be16At(b, off + 2); }
void put16At(Bytes& b, size_t off, uint16_t v)
{
    b.at(off) = uint8_t(v >> 8);
    b.at(off + 1) = uint8_t(v);
}
void put32At(Bytes& b, size_t off, uint32_t v)
{
    put16At(b, off, uint16_t(v >> 16));
    put16At(b, off + 2, uint16_t(v));
}

// Damages of a plain HFS volume (the injector knows HFS Plus only). The MDB
// lies at byte 1024; its trees start at drAlBlSt sectors plus their first
// extent's start block times the allocation block size.
bool damageHfs(const std::string& image, const std::string& name, std::string* why)
{
    Bytes b = testkit::readFile(image);
    const size_t mdb = 1024;
    if (b.size() < 2048 || be16At(b, mdb) != 0x4244) {
        *why = "no HFS master directory block";
        return false;
    }
    const uint64_t blockBytes = be32At(b, mdb + 20);
    const uint64_t first = uint64_t(be16At(b, mdb + 28)) * 512;
    auto treeStart = [&](size_t extRec) { return first + uint64_t(be16At(b, mdb + extRec)) * blockBytes; };
    if (name == "hfs:mdb-file-count") {
        put32At(b, mdb + 84, be32At(b, mdb + 84) + 7);
    } else if (name == "hfs:mdb-folder-count") {
        put32At(b, mdb + 88, be32At(b, mdb + 88) + 3);
    } else if (name == "hfs:mdb-free-blocks") {
        put16At(b, mdb + 34, uint16_t(be16At(b, mdb + 34) - 5));
    } else if (name == "hfs:extents-header-kind") {
        const uint64_t node = treeStart(134);
        if (b.at(node + 8) != 1) {
            *why = "extents header node not found";
            return false;
        }
        b.at(node + 8) = 0;
    } else if (name == "hfs:catalog-first-leaf-zero") {
        const uint64_t node = treeStart(150);
        if (b.at(node + 8) != 1) {
            *why = "catalog header node not found";
            return false;
        }
        put32At(b, node + 14 + 10, 0);
    } else if (name == "hfs:catalog-leaf-records") {
        const uint64_t node = treeStart(150);
        put32At(b, node + 14 + 6, be32At(b, node + 14 + 6) + 4);
    } else {
        *why = "unknown damage " + name;
        return false;
    }
    testkit::writeFile(image, b);
    return true;
}

constexpr uint32_t kCrossA = 0x1A3, kCrossB = 0x2B5, kCrossBlocks = 4;

// Damages of this corpus beyond the injector's, on the HFS Plus volume.
bool damageCorpus(Volume& v, const std::string& name, std::string* why)
{
    Bytes b = testkit::readFile(v.image);
    const uint64_t base = v.hfsPlusBase();
    const size_t vh = size_t(base) + 1024;
    if (b.size() < vh + 512 || be16At(b, vh) != 0x482B) {
        *why = "no HFS Plus volume header";
        return false;
    }
    const uint64_t blockSize = be32At(b, vh + 40);
    if (name == "corpus:zeroed-bitmap") {
        // Every block of the allocation file's extents in the header.
        for (int i = 0; i < 8; ++i) {
            const uint64_t start = be32At(b, vh + 112 + 16 + 8 * i), count = be32At(b, vh + 112 + 20 + 8 * i);
            const uint64_t from = base + start * blockSize, to = from + count * blockSize;
            if (count == 0 || to > b.size())
                break;
            std::fill(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to), 0);
        }
    } else if (name == "corpus:cross-link") {
        if (v.kind != "crosslink") {
            *why = "needs the crosslink fixture";
            return false;
        }
        // /xb's one extent moves from its own blocks onto the last two of
        // /xa's and two free ones after them.
        const uint8_t old[8] = {0, 0, uint8_t(kCrossB >> 8), uint8_t(kCrossB), 0, 0, 0, kCrossBlocks};
        const uint64_t catStart = be32At(b, vh + 272 + 16), catCount = be32At(b, vh + 272 + 20);
        const size_t from = size_t(base + catStart * blockSize), to = size_t(from + catCount * blockSize);
        auto it = std::search(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to), old, old + 8);
        if (it == b.begin() + std::ptrdiff_t(to)) {
            *why = "extent of /xb not found in the catalog's first extent";
            return false;
        }
        const uint32_t moved = kCrossA + 2;
        put32At(b, size_t(it - b.begin()), moved);
        v.movable = {"/xa", "/xb"};
        const size_t at = size_t(base + uint64_t(moved) * blockSize);
        v.keptSomewhere = {hfsfix::pattern(80, kCrossBlocks * 4096),
                           Bytes(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + kCrossBlocks * 4096))};
    } else {
        *why = "unknown damage " + name;
        return false;
    }
    testkit::writeFile(v.image, b);
    return true;
}

} // namespace

std::vector<std::string> kinds() { return {"plus", "hfsx", "wrapped", "catalog12", "journaled", "xorriso", "hfs"}; }

Volume build(const std::string& kind, const testkit::TempDir& dir, const std::string& name)
{
    Volume v;
    v.kind = kind;
    v.image = dir.file(name);
    if (kind == "xorriso") {
        v.writer = Writer::Xorriso;
        v.files = otherWriterFiles();
        std::string error;
        const auto x = testkit::xorrisoHfsplus(v.image, dir.file(name + ".part"), v.files, &error);
        if (!x)
            throw std::runtime_error("xorriso: " + error);
        // The normalised volume goes back into its partition.
        Bytes all = testkit::readFile(v.image);
        const Bytes part = testkit::readFile(x->volume);
        std::copy(part.begin(), part.end(), all.begin() + std::ptrdiff_t(x->offset));
        testkit::writeFile(v.image, all);
        std::filesystem::remove(x->volume);
        v.offset = x->offset;
        v.size = x->size;
        v.partitioned = true;
        // The Apple map's own entry is the first partition; xorriso's HFS
        // Plus partition is the one whose start mmls gave.
        v.partitionNumber = 0;
        return v;
    }
    if (kind == "hfs") {
        v.writer = Writer::PlainHfs;
        v.files = otherWriterFiles();
        if (const auto e = testkit::hformatVolume(v.image, 4u << 20, "Plain Corpus", v.files))
            throw std::runtime_error("hformat: " + *e);
        v.size = std::filesystem::file_size(v.image);
        return v;
    }
    hfsfix::Manifest m = baseManifest();
    if (kind == "hfsx") {
        m.hfsx = true;
        m.addFile("/docs/Case", std::string("upper"));
        m.addFile("/docs/case", std::string("lower"));
    } else if (kind == "wrapped") {
        m.wrapped = true;
    } else if (kind == "journaled") {
        m.journal.enabled = true;
    } else if (kind == "crosslink") {
        m.addFile("/xa", hfsfix::pattern(80, kCrossBlocks * 4096)).fragmented({{kCrossA, kCrossBlocks}});
        m.addFile("/xb", hfsfix::pattern(81, kCrossBlocks * 4096)).fragmented({{kCrossB, kCrossBlocks}});
    } else if (kind == "catalog12") {
        m.catalogMinNodes = 16;
        m.catalogPlacement.fragments = 12;
    } else if (kind != "plus") {
        throw std::runtime_error("unknown fixture kind " + kind);
    }
    v.info = hfsfix::build(m, v.image);
    v.manifest = m;
    v.offset = v.info->volumeOffset;
    v.size = v.info->volumeSize;
    return v;
}

std::string Case::id() const
{
    std::string s = kind + "_" + (damage.empty() ? std::string("healthy") : damage) + "_" + std::to_string(seed);
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> list = [] {
        std::vector<Case> out;
        auto repaired = [&](const std::string& kind, const std::string& damage, uint32_t seed = 3, int mayLose = 0) {
            Case c;
            c.kind = kind;
            c.damage = damage;
            c.seed = seed;
            c.mayLose = mayLose;
            out.push_back(c);
        };
        // A broken catalog leaf chain: the rebuild without salvage refuses
        // with the walk's code and writes nothing; salvage repairs it.
        auto chainBroken = [&](const std::string& kind, const std::string& damage, std::vector<int> codes,
                               uint32_t seed = 3, int mayLose = 0) {
            Case c;
            c.kind = kind;
            c.damage = damage;
            c.seed = seed;
            c.modeZero = Expect::Refused;
            c.refusedCodes = std::move(codes);
            c.mayLose = mayLose;
            out.push_back(c);
        };
        auto countMismatch = [&](const std::string& kind, const std::string& damage, std::vector<int> codes,
                                 int mayLose = 0) {
            chainBroken(kind, damage, std::move(codes), 3, mayLose);
            out.back().modeZero = Expect::RepairedOrRefused;
        };
        for (const std::string& k : kinds())
            repaired(k, "");
        for (const char* d : {"vh-file-count", "vh-folder-count", "vh-next-catalog-id", "vh-free-blocks",
                              "bitmap-bit-set", "index-node-bytes", "btree-header-root-node",
                              "btree-header-depth", "btree-header-free-nodes", "leaf-blink",
                              "primary-header-zeroed", "alternate-header-zeroed", "vh-create-date",
                              "folder-valence", "extents:btree-header-leaf-records",
                              "extents:duplicate-record", "extents:btree-header-free-nodes"})
            repaired("plus", d);
        // A chain that reaches a node that is no leaf (-2), runs in a loop
        // (seed 4: leaf 3 links back to leaf 1, which would give more records
        // than the header counts: -911).
        chainBroken("plus", "leaf-link", {-911}, 4);
        chainBroken("plus", "btree-header-first-leaf", {-2, -911});
        countMismatch("plus", "record-offset", {-500}, 2);
        // The header's leaf count against an intact chain: more records
        // (-911), fewer (-2).
        countMismatch("plus", "btree-header-leaf-records", {-2, -911});
        countMismatch("plus", "duplicate-record", {-911});
        countMismatch("plus", "missing-record", {-2}, 1);

        // Seed 3 links the last leaf of the catalog and of the extents tree
        // to itself, which ends a chain as a link of 0 does.
        for (const char* kind : {"plus", "wrapped"})
            for (const char* damage : {"leaf-link", "extents:leaf-link"})
                repaired(kind, damage);
        // An extents chain that links back to an earlier leaf is read node
        // by node.
        repaired("plus", "extents:leaf-link", 4);

        // The volume header: a signature or a field the open mends from the
        // alternate header, fork block counts that disagree with their
        // extents, a journaled flag without a journal. With both signatures
        // gone nothing is left to open: the open's own code.
        for (const char* d : {"vh-signature", "alternate-signature", "vh-block-size", "vh-total-blocks",
                              "vh-allocation-blocks", "vh-extents-blocks", "vh-catalog-blocks",
                              "vh-attributes-blocks", "vh-startup-blocks", "vh-journal-info-block"})
            repaired("plus", d);
        chainBroken("plus", "both-signatures", {-888});
        out.back().salvage = Expect::NotRun;
        // A catalog whose header node is no longer one has no leaf chain the
        // rebuild can take, and no record is left: refused as a lack of room
        // (-108); the engine's salvage rebuild refuses with its own -888.
        chainBroken("plus", "btree-header-kind", {-108, -888});
        out.back().salvage = Expect::Refused;
        // An extents tree whose header node is no longer one is read node by
        // node: /big keeps its overflow extents.
        repaired("plus", "extents:btree-header-kind");
        // Random bytes in the key of /big's one overflow record (seed 3):
        // nothing tells whose record it is, and /big ends where its own
        // extents end. Random bytes in /docs/f9's extents (seed 3) put its
        // one extent past the volume: the fork ends there. Neither file may
        // take blocks or bytes of another.
        repaired("plus", "extents:leaf-node-bytes");
        out.back().mayBeCut = {"/big"};
        repaired("plus", "leaf-node-bytes");
        out.back().mayBeCut = {"/docs/f9"};

        for (const char* d : {"wrapper-embed-extent", "wrapper-embed-signature", "wrapper-volume-name"})
            repaired("wrapped", d);

        // A journal that is empty but whose header or info block is damaged
        // is dropped by the rebuild; one that still holds transactions is
        // left to the system's replay.
        for (const char* d : {"journal-magic", "journal-endian", "jib-flags"})
            repaired("journaled", d);
        chainBroken("journaled", "journal-start", {-9128});
        out.back().salvage = Expect::NotRun;

        // What the bad-file-ID pass must not lose: files whose blocks the
        // on-disk bitmap no longer marks, a catalog's own overflow extents,
        // both sides of a cross-link.
        repaired("plus", "corpus:zeroed-bitmap");
        repaired("catalog12", "corpus:zeroed-bitmap");
        repaired("crosslink", "corpus:cross-link");
        // The engine's salvage rebuild refuses a cross-link before anything
        // is written.
        out.back().salvage = Expect::Refused;
        out.back().refusedCodes = {-694};
        repaired("plus", "bitmap-bit-clear");

        for (const char* d : {"vh-folder-count", "folder-count", "bitmap-bit-set"})
            repaired("hfsx", d);
        countMismatch("hfsx", "duplicate-record", {-911});

        for (const char* d : {"vh-file-count", "bitmap-bit-set", "btree-header-free-nodes",
                              "alternate-header-zeroed"})
            repaired("wrapped", d);

        for (const char* d : {"vh-file-count", "index-node-bytes", "btree-header-free-nodes"})
            repaired("catalog12", d);

        for (const char* d : {"vh-file-count", "vh-free-blocks", "bitmap-bit-set", "btree-header-free-nodes"})
            repaired("xorriso", d);

        for (const char* d : {"hfs:mdb-file-count", "hfs:mdb-folder-count", "hfs:mdb-free-blocks",
                              "hfs:extents-header-kind"})
            repaired("hfs", d);

        // The salvage rebuild shares the application rebuild's stages: it
        // runs on every kind's healthy volume, on every damage whose verdict
        // differs between the two, and on a few others of every kind.
        const std::vector<std::pair<std::string, std::string>> alsoSalvage = {
            {"plus", "index-node-bytes"},      {"plus", "bitmap-bit-clear"},
            {"plus", "corpus:zeroed-bitmap"},  {"catalog12", "vh-file-count"},
            {"wrapped", "vh-file-count"},      {"xorriso", "vh-file-count"},
            {"hfs", "hfs:extents-header-kind"}, {"hfsx", "folder-count"},
            {"plus", "extents:btree-header-kind"}, {"plus", "leaf-node-bytes"},
            {"plus", "extents:leaf-node-bytes"}};
        for (Case& c : out) {
            const bool listed = std::find(alsoSalvage.begin(), alsoSalvage.end(),
                                          std::make_pair(c.kind, c.damage)) != alsoSalvage.end();
            if (!c.damage.empty() && c.modeZero == Expect::Repaired && c.salvage == Expect::Repaired && !listed)
                c.salvage = Expect::NotRun;
        }
        return out;
    }();
    return list;
}

std::vector<Case> casesRunBy(Expect Case::*run)
{
    std::vector<Case> out;
    for (const Case& c : cases())
        if (c.*run != Expect::NotRun)
            out.push_back(c);
    return out;
}

bool applyDamage(Volume& v, const Case& c, std::string* why)
{
    v.cutShort = c.mayBeCut;
    if (c.damage.empty())
        return true;
    if (c.damage.rfind("corpus:", 0) == 0)
        return damageCorpus(v, c.damage, why);
    if (c.damage.rfind("hfs:", 0) == 0)
        return damageHfs(v.image, c.damage, why);
    const testkit::damage::Result r = testkit::damage::apply(v.image, c.damage, c.seed, v.offset);
    if (!r.applied)
        *why = r.detail;
    return r.applied;
}

Device::Device(const Volume& v)
{
    if (!v.partitioned) {
        mPath = v.image;
        return;
    }
    testkit::LoopOptions o;
    o.partitions = true;
    mLoop = testkit::LoopDevice::attach(v.image, o, &mError);
    if (!mLoop)
        return;
    // The partition whose start is the volume's offset.
    for (int n = 1; n <= 8; ++n) {
        const std::string part = mLoop->partition(n);
        const std::string sys = "/sys/class/block/" + part.substr(part.rfind('/') + 1) + "/start";
        std::ifstream f(sys);
        uint64_t start = 0;
        if (f >> start && start * 512 == v.offset) {
            mPath = part;
            return;
        }
    }
    mError = "no partition of " + mLoop->path() + " starts at byte " + std::to_string(v.offset);
}

Device::~Device() { detach(); }

void Device::detach()
{
    if (mLoop)
        mLoop->detach();
    mLoop.reset();
}

std::string hashOf(const std::string& path) { return testkit::sha256File(path).value_or("unreadable"); }

namespace {

// Each of the kept byte strings is the data of some file of the volume.
Verdict checkKeptSomewhere(const Volume& v)
{
    Verdict out;
    const auto listing = testkit::fls(v.image, v.offset / 512);
    if (!listing) {
        out.fail("fls gave no listing");
        return out;
    }
    std::vector<bool> found(v.keptSomewhere.size(), false);
    for (const auto& [path, inode] : testkit::userEntries(*listing)) {
        const auto got = testkit::icat(v.image, inode, v.offset / 512);
        for (size_t i = 0; got && i < found.size(); ++i)
            found[i] = found[i] || *got == v.keptSomewhere[i];
    }
    for (size_t i = 0; i < found.size(); ++i)
        if (!found[i])
            out.fail("no file holds kept data #" + std::to_string(i));
    return out;
}

} // namespace

Verdict checkFilesAndFsck(const Volume& v, int mayLose)
{
    Verdict out;
    if (!v.keptSomewhere.empty())
        out = checkKeptSomewhere(v);
    if (v.manifest) {
        testkit::VerifyOptions o = testkit::VerifyOptions::of(*v.info);
        o.exactListing = false;   // a rebuild may add its lost-and-found folder
        hfsfix::Manifest stay = *v.manifest;
        auto listedIn = [](const std::vector<std::string>& paths, const std::string& p) {
            return std::find(paths.begin(), paths.end(), p) != paths.end();
        };
        std::erase_if(stay.entries(), [&](const hfsfix::Entry& e) {
            return listedIn(v.movable, e.path) || listedIn(v.cutShort, e.path);
        });
        const testkit::VerifyReport r = testkit::verifyImage(v.image, stay, o);
        if (!r.fsck.ok)
            out.fail("fsck.hfsplus: " + r.fsck.text);
        if (!r.listed)
            out.fail("fls gave no listing");
        int cutMissing = 0;
        if (!v.cutShort.empty()) {
            const auto listing = testkit::fls(v.image, v.offset / 512);
            const std::map<std::string, std::uint32_t> entries = listing ? testkit::userEntries(*listing)
                                                                         : std::map<std::string, std::uint32_t>{};
            for (const hfsfix::Entry& e : v.manifest->entries()) {
                if (!listedIn(v.cutShort, e.path))
                    continue;
                const auto it = entries.find(e.path);
                if (it == entries.end()) {
                    ++cutMissing;
                    continue;
                }
                const auto got = testkit::icat(v.image, it->second, v.offset / 512);
                if (!got || got->size() > e.data.size() || !std::equal(got->begin(), got->end(), e.data.begin()))
                    out.fail("not a prefix of its data: " + e.path);
            }
        }
        if (!r.differing.empty() || int(r.missing.size()) + cutMissing > mayLose)
            out.fail(r.summary());
        return out;
    }
    const testkit::FsckResult fsck = v.partitioned ? testkit::fsckCheck(v.image, v.offset, v.size)
                                                   : testkit::fsckCheck(v.image);
    if (!fsck.ok)
        out.fail("fsck.hfsplus: " + fsck.text);
    int lost = 0;
    if (v.writer == Writer::PlainHfs) {
        testkit::HfsUtils hfs;
        if (!hfs.mount(v.image)) {
            out.fail("hmount failed");
            return out;
        }
        for (const auto& [path, bytes] : v.files) {
            std::string hfsPath = path;
            std::replace(hfsPath.begin(), hfsPath.end(), '/', ':');
            const auto got = hfs.copyOut(hfsPath);
            if (!got)
                ++lost;
            else if (*got != bytes)
                out.fail("differs: " + path);
        }
        hfs.unmount();
    } else {
        const auto listing = testkit::fls(v.image, v.offset / 512);
        if (!listing) {
            out.fail("fls gave no listing");
            return out;
        }
        const auto entries = testkit::userEntries(*listing);
        for (const auto& [path, bytes] : v.files) {
            const auto it = entries.find(path);
            if (it == entries.end()) {
                ++lost;
                continue;
            }
            const auto got = testkit::icat(v.image, it->second, v.offset / 512);
            if (!got || *got != bytes)
                out.fail("differs: " + path);
        }
    }
    if (lost > mayLose)
        out.fail(std::to_string(lost) + " files missing");
    return out;
}

} // namespace corpus
