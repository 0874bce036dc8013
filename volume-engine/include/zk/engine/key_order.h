// Key order of the catalog and extents B-trees of HFS and HFS Plus.
//
// The order is the volume format's own, never a locale's:
//  - HFS Plus catalog names compare unit by unit after folding each UTF-16
//    unit through the format's lower-case table (ignorable units skipped);
//  - HFSX (case-sensitive) names compare as binary UTF-16;
//  - HFS names compare through the Mac Roman ordering table (case-insensitive,
//    diacritic-sensitive);
//  - names are stored canonically decomposed the HFS Plus way.
// Everything here is pure: no engine run state, so the application's catalog
// objects can use the same comparisons. Keys are in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zk::engine {

// HFS Plus name: unit count and up to 255 UTF-16 units, host order.
struct HFSUniStr255 {
    uint16_t length = 0;
    char16_t unicode[255] = {};

    std::u16string_view view() const
    {
        return {unicode, length <= 255 ? length : size_t(255)};
    }
};

// HFS Plus catalog key (host order): key length, parent ID, name.
struct HFSPlusCatalogKeyView {
    uint32_t parentID = 0;
    std::u16string_view name;
};

// HFS catalog key (host order): parent ID and the Mac Roman name bytes.
struct HFSCatalogKeyView {
    uint32_t parentID = 0;
    std::string_view name;
};

// HFS Plus extent key in host order (fork type 0x00 data, 0xFF resource).
struct ExtentKeyView {
    uint32_t fileID = 0;
    uint8_t forkType = 0;
    uint32_t startBlock = 0;
};

// The folded value of one unit through the format's lower-case table: 0 for
// an ignorable unit, 0xFFFF for unit 0 (so an embedded NUL sorts last).
char16_t hfsPlusFoldUnit(char16_t unit);

// Catalog name compare: -1, 0 or 1. caseSensitive selects the HFSX binary
// order; otherwise units fold and ignorable units are skipped.
int compareUnicode(std::u16string_view a, std::u16string_view b, bool caseSensitive);
int compareUnicode(const char16_t* a, size_t aLength, const char16_t* b, size_t bLength,
                   bool caseSensitive);

// HFS Plus catalog keys: parent ID (unsigned), then the names by
// compareUnicode, then the name lengths (shorter first). On HFSX the binary
// compare already decides every pair of distinct names.
int compareLrgCatRecs(const HFSPlusCatalogKeyView& a, const HFSPlusCatalogKeyView& b,
                      bool caseSensitive);

// HFS Plus and HFS extent keys: file ID, fork type, then start block unless
// shortCompare (all records of one fork then compare equal).
int compareLrgExtRecs(const ExtentKeyView& a, const ExtentKeyView& b, bool shortCompare = false);
int compareSmlExtRecs(const ExtentKeyView& a, const ExtentKeyView& b, bool shortCompare = false);

// Rank of a Mac Roman byte in the HFS name order (equal ranks compare equal:
// letters and their upper-case forms).
uint8_t macRomanOrder(uint8_t byte);
// HFS name compare (case-insensitive, diacritic-sensitive): -1, 0 or 1.
int relStringMacRoman(std::string_view a, std::string_view b);
// HFS catalog keys: parent ID (unsigned), then the names by relStringMacRoman.
int compareSmlCatRecs(const HFSCatalogKeyView& a, const HFSCatalogKeyView& b,
                      bool shortCompare = false);

// A UTF-8 name in the form HFS Plus stores: canonical decomposition (Unicode
// 3.2 repertoire), leaving U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF
// composed. False for malformed UTF-8 or a result over 255 units.
bool hfsPlusDecompose(std::string_view utf8, std::u16string& out);

// Reads an HFS Plus catalog key from disk-order bytes (key length u16,
// parent ID u32, name length u16, units): false when the key is longer than
// `available`, its name over 255 units or its key length too short for the
// name. name receives host-order units.
bool readLrgCatalogKey(const uint8_t* key, size_t available, uint32_t& parentID,
                       std::u16string& name, uint16_t* keyLength = nullptr);

} // namespace zk::engine
