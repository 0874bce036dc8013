// Key order of HFS and HFS Plus B-trees: the HFS Plus lower-case table, the
// HFSX binary order, the Mac Roman ordering table of HFS and the HFS Plus
// decomposition of names.
#include "zk/engine/key_order.h"

#include <array>
#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

namespace zk::engine {

namespace {

// The lower-case table as runs: units first..last (every step-th unit) fold
// to target + (unit - first); a target of 0 marks ignorable units. Units not
// listed fold to themselves.
struct FoldRun {
    char16_t first, last;
    uint8_t step;
    char16_t target;
};

// A run with step 2 folds alternate units. For example, {0x013F, 0x0141, 2, 0x0140} sends 0x013F
// to 0x0140 and 0x0141 to 0x0142, while 0x0140 itself is unlisted and folds to itself.
constexpr FoldRun kFoldRuns[] = {
    {0x0000, 0x0000, 1, 0xFFFF},
    {0x0041, 0x005A, 1, 0x0061},
    {0x00C0, 0x00D6, 1, 0x00E0},
    {0x00D8, 0x00DE, 1, 0x00F8},
    {0x0110, 0x0110, 1, 0x0111},
    {0x0126, 0x0126, 1, 0x0127},
    {0x0132, 0x0132, 1, 0x0133},
    {0x013F, 0x0141, 2, 0x0140},
    {0x014A, 0x014A, 1, 0x014B},
    {0x0152, 0x0152, 1, 0x0153},
    {0x0166, 0x0166, 1, 0x0167},
    {0x0181, 0x0181, 1, 0x0253},
    {0x0182, 0x0184, 2, 0x0183},
    {0x0186, 0x0186, 1, 0x0254},
    {0x0187, 0x0187, 1, 0x0188},
    {0x0189, 0x018A, 1, 0x0256},
    {0x018B, 0x018B, 1, 0x018C},
    {0x018E, 0x018E, 1, 0x01DD},
    {0x018F, 0x018F, 1, 0x0259},
    {0x0190, 0x0190, 1, 0x025B},
    {0x0191, 0x0191, 1, 0x0192},
    {0x0193, 0x0193, 1, 0x0260},
    {0x0194, 0x0194, 1, 0x0263},
    {0x0196, 0x0196, 1, 0x0269},
    {0x0197, 0x0197, 1, 0x0268},
    {0x0198, 0x0198, 1, 0x0199},
    {0x019C, 0x019C, 1, 0x026F},
    {0x019D, 0x019D, 1, 0x0272},
    {0x019F, 0x019F, 1, 0x0275},
    {0x01A2, 0x01A4, 2, 0x01A3},
    {0x01A7, 0x01A7, 1, 0x01A8},
    {0x01A9, 0x01A9, 1, 0x0283},
    {0x01AC, 0x01AC, 1, 0x01AD},
    {0x01AE, 0x01AE, 1, 0x0288},
    {0x01B1, 0x01B2, 1, 0x028A},
    {0x01B3, 0x01B5, 2, 0x01B4},
    {0x01B7, 0x01B7, 1, 0x0292},
    {0x01B8, 0x01B8, 1, 0x01B9},
    {0x01BC, 0x01BC, 1, 0x01BD},
    {0x01C4, 0x01C4, 1, 0x01C6},
    {0x01C5, 0x01C5, 1, 0x01C6},
    {0x01C7, 0x01C7, 1, 0x01C9},
    {0x01C8, 0x01C8, 1, 0x01C9},
    {0x01CA, 0x01CA, 1, 0x01CC},
    {0x01CB, 0x01CB, 1, 0x01CC},
    {0x01E4, 0x01E4, 1, 0x01E5},
    {0x01F1, 0x01F1, 1, 0x01F3},
    {0x01F2, 0x01F2, 1, 0x01F3},
    {0x0391, 0x03A1, 1, 0x03B1},
    {0x03A3, 0x03A9, 1, 0x03C3},
    {0x03E2, 0x03EE, 2, 0x03E3},
    {0x0400, 0x040F, 1, 0x0450},
    {0x0410, 0x042F, 1, 0x0430},
    {0x0460, 0x0480, 2, 0x0461},
    {0x0490, 0x04BE, 2, 0x0491},
    {0x04C3, 0x04C3, 1, 0x04C4},
    {0x04C7, 0x04C7, 1, 0x04C8},
    {0x04CB, 0x04CB, 1, 0x04CC},
    {0x0531, 0x0556, 1, 0x0561},
    {0x10A0, 0x10C5, 1, 0x10D0},
    {0x200C, 0x200F, 1, 0x0000},
    {0x202A, 0x202E, 1, 0x0000},
    {0x206A, 0x206F, 1, 0x0000},
    {0x2160, 0x216F, 1, 0x2170},
    {0x24B6, 0x24CF, 1, 0x24D0},
    {0xFEFF, 0xFEFF, 1, 0x0000},
    {0xFF21, 0xFF3A, 1, 0xFF41}
};

// The two-level table built from the runs: 256 pages of 256 units.
class FoldTable {
public:
    // Fills the identity first, then applies every run in order, so a later run overrides an
    // earlier one on a shared unit. Unit 0 is set to 0xFFFF last, so a NUL in a name is never
    // taken as ignorable and sorts after every other unit.
    FoldTable()
    {
        for (unsigned u = 0; u < 0x10000; ++u)
            m_units[u] = static_cast<char16_t>(u);
        for (const FoldRun& run : kFoldRuns) {
            for (unsigned u = run.first; u <= run.last; u += run.step)
                m_units[u] = run.target == 0 ? char16_t(0)
                                             : static_cast<char16_t>(run.target + (u - run.first));
        }
        m_units[0] = 0xFFFF;
    }
    // Any char16_t indexes the 65536-entry table directly, so no range check is needed.
    char16_t fold(char16_t unit) const { return m_units[unit]; }

private:
    std::array<char16_t, 0x10000> m_units{};
};

// Built once, on first use, under the language's thread-safe static initialization; the table
// holds 128 KiB of units.
const FoldTable& foldTable()
{
    static const FoldTable table;
    return table;
}

// Rank of each Mac Roman byte in the HFS name order. Upper- and lower-case
// forms of a letter share a rank; accented letters rank after their base
// letter; bytes above the letters rank in their own order.
constexpr uint8_t kMacRomanOrder[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  15,
     16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,
     32,  33,  34,  39,  40,  41,  42,  43,  46,  47,  48,  49,  50,  51,  52,  53,
     54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,
     70,  71,  81,  82,  84,  85,  90,  91,  92,  93,  98,  99, 100, 101, 102, 104,
    113, 114, 115, 116, 118, 119, 124, 125, 126, 127, 129, 130, 131, 132, 133, 134,
     77,  71,  81,  82,  84,  85,  90,  91,  92,  93,  98,  99, 100, 101, 102, 104,
    113, 114, 115, 116, 118, 119, 124, 125, 126, 127, 129, 135, 136, 137, 138, 139,
     73,  75,  83,  86, 103, 105, 120,  78,  72,  79,  73,  74,  75,  83,  86,  87,
     88,  89,  94,  95,  96,  97, 103, 109, 110, 111, 105, 106, 121, 122, 123, 120,
    140, 141, 142, 143, 144, 145, 146, 117, 147, 148, 149, 150, 151, 152,  76, 107,
    153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163,  80, 112, 164,  76, 107,
    165, 166, 167, 168, 169, 170, 171,  37,  38, 172,  32,  72,  74, 106, 108, 108,
    173, 174,  35,  36,  44,  45, 175, 176, 128, 177, 178, 179, 180, 181, 182, 183,
    184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199,
    200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215
};

int sign(long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

} // namespace

char16_t hfsPlusFoldUnit(char16_t unit)
{
    return foldTable().fold(unit);
}

// In case-sensitive mode, raw units are compared: the first differing unit decides, and when one
// name is a prefix of the other, the shorter comes first. Otherwise both names are folded through
// the table and ignorable units are skipped.
int compareUnicode(const char16_t* a, size_t aLength, const char16_t* b, size_t bLength,
                   bool caseSensitive)
{
    if (caseSensitive) {
        const size_t n = aLength < bLength ? aLength : bLength;
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        }
        return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
    }
    const FoldTable& table = foldTable();
    size_t i = 0, j = 0;
    for (;;) {
        // c1 and c2 stay 0 once a name runs out. A unit that folds to 0 is skipped rather than
        // compared, and unit 0 folds to 0xFFFF, so 0 here always means the end. Names that differ
        // only by ignorable units therefore compare equal.
        char16_t c1 = 0, c2 = 0;
        while (i < aLength && (c1 = table.fold(a[i++])) == 0) {
        }
        while (j < bLength && (c2 = table.fold(b[j++])) == 0) {
        }
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
    }
}

int compareUnicode(std::u16string_view a, std::u16string_view b, bool caseSensitive)
{
    return compareUnicode(a.data(), a.size(), b.data(), b.size(), caseSensitive);
}

// Orders keys by parent ID first, then by name under compareUnicode, then by raw name length.
int compareLrgCatRecs(const HFSPlusCatalogKeyView& a, const HFSPlusCatalogKeyView& b,
                      bool caseSensitive)
{
    if (a.parentID != b.parentID)
        return a.parentID < b.parentID ? -1 : 1;
    // Names equal under the compare can still differ in raw length. For example, "a" and "a"
    // followed by U+200C (an ignorable unit) compare equal, and the length then puts "a" first.
    if (const int r = compareUnicode(a.name, b.name, caseSensitive))
        return r;
    return sign(long(a.name.size()) - long(b.name.size()));
}

// With shortCompare, only the file ID and fork type decide, so a key matches every extent record
// of that fork whatever its start block.
int compareLrgExtRecs(const ExtentKeyView& a, const ExtentKeyView& b, bool shortCompare)
{
    if (a.fileID != b.fileID)
        return a.fileID < b.fileID ? -1 : 1;
    if (a.forkType != b.forkType)
        return a.forkType < b.forkType ? -1 : 1;
    if (shortCompare || a.startBlock == b.startBlock)
        return 0;
    return a.startBlock < b.startBlock ? -1 : 1;
}

// Compares copies whose startBlock is cut to its low 16 bits, so start blocks that differ only
// above bit 15 compare equal: 0x10005 and 0x00005 both compare as 5.
int compareSmlExtRecs(const ExtentKeyView& a, const ExtentKeyView& b, bool shortCompare)
{
    ExtentKeyView x = a, y = b;
    x.startBlock &= 0xFFFF;
    y.startBlock &= 0xFFFF;
    return compareLrgExtRecs(x, y, shortCompare);
}

uint8_t macRomanOrder(uint8_t byte)
{
    return kMacRomanOrder[byte];
}

// Each byte is compared by its rank, so bytes that share a rank compare equal. When all shared
// positions tie, the shorter name sorts first.
int relStringMacRoman(std::string_view a, std::string_view b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = kMacRomanOrder[static_cast<uint8_t>(a[i])];
        const uint8_t y = kMacRomanOrder[static_cast<uint8_t>(b[i])];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return sign(long(a.size()) - long(b.size()));
}

// shortCompare stops after the parent ID, so any two names under the same parent compare equal.
int compareSmlCatRecs(const HFSCatalogKeyView& a, const HFSCatalogKeyView& b, bool shortCompare)
{
    if (a.parentID != b.parentID)
        return a.parentID < b.parentID ? -1 : 1;
    if (shortCompare)
        return 0;
    return relStringMacRoman(a.name, b.name);
}

// Produces the UTF-16 form a name is stored in. NFD is applied only to characters inside the set
// below, and characters outside it pass through unchanged. Returns false, with out empty, on an
// ICU failure, on malformed UTF-8, or when the result exceeds 255 units.
bool hfsPlusDecompose(std::string_view utf8, std::u16string& out)
{
    out.clear();
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
    if (U_FAILURE(error))
        return false;
    // The Unicode 3.2 repertoire less the ranges the format keeps composed.
    static const std::unique_ptr<icu::UnicodeSet> decomposable = [] {
        // The set is made once. If ICU cannot build it, the null pointer is kept and every later
        // call returns false.
        UErrorCode e = U_ZERO_ERROR;
        auto set = std::make_unique<icu::UnicodeSet>(
            icu::UnicodeString(u"[[:age=3.2:]-[\\u2000-\\u2FFF\\uF900-\\uFAFF\\U0002F800-\\U0002FAFF]]"),
            e);
        if (U_FAILURE(e))
            return std::unique_ptr<icu::UnicodeSet>();
        set->freeze();
        return set;
    }();
    if (!decomposable)
        return false;
    // Reject malformed UTF-8 rather than pass replacement characters on.
    int32_t i = 0;
    const auto length = static_cast<int32_t>(utf8.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    // U8_NEXT sets c negative on an ill-formed sequence and always advances i, so the loop ends.
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), length));
    const icu::FilteredNormalizer2 filtered(*nfd, *decomposable);
    icu::UnicodeString result;
    filtered.normalize(source, result, error);
    // 255 units is the same name bound that readLrgCatalogKey enforces.
    if (U_FAILURE(error) || result.length() > 255)
        return false;
    out.assign(reinterpret_cast<const char16_t*>(result.getBuffer()), size_t(result.length()));
    return true;
}

// The key is big-endian: key length (2 bytes, not counting itself), parent ID (4), unit count (2),
// then the units. It is accepted only when the count is at most 255, the key fits in available,
// and the length covers the name. For example, a 3-unit name needs a key length of at least 12 and
// 14 available bytes. The outputs are untouched on failure.
bool readLrgCatalogKey(const uint8_t* key, size_t available, uint32_t& parentID,
                       std::u16string& name, uint16_t* keyLength)
{
    if (available < 8)
        return false;
    const uint16_t length = uint16_t(key[0] << 8 | key[1]);
    const uint16_t units = uint16_t(key[6] << 8 | key[7]);
    if (units > 255 || size_t(length) + 2 > available || length < 6 + 2 * size_t(units))
        return false;
    parentID = uint32_t(key[2]) << 24 | uint32_t(key[3]) << 16 | uint32_t(key[4]) << 8 | key[5];
    name.resize(units);
    for (uint16_t u = 0; u < units; ++u)
        name[u] = char16_t(key[8 + 2 * u] << 8 | key[9 + 2 * u]);
    if (keyLength)
        *keyLength = length;
    return true;
}

} // namespace zk::engine
