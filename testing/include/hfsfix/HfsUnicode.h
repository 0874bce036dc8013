// Names the HFS Plus way: UTF-8 in, canonically decomposed UTF-16 out, and
// the two catalog key orders (case-folding for HFS Plus, binary for HFSX).
#pragma once

#include <string>
#include <string_view>

namespace hfsfix {

// Decomposes a UTF-8 name into the UTF-16 form HFS Plus stores: canonical
// decomposition, except for the ranges the format leaves composed
// (U+2000-U+2FFF, U+F900-U+FAFF, U+2F800-U+2FAFF). Throws std::invalid_argument
// on malformed UTF-8.
std::u16string hfsDecompose(std::string_view utf8);

// The case-folded value of one UTF-16 unit in the HFS Plus catalog order;
// 0 means the unit is ignored by the comparison.
char16_t hfsFoldUnit(char16_t unit);

// Catalog name orders; negative, zero or positive like strcmp.
int hfsCaseFoldCompare(std::u16string_view a, std::u16string_view b);
int hfsBinaryCompare(std::u16string_view a, std::u16string_view b);

// UTF-16 back to UTF-8 (for listings and messages).
std::string utf16ToUtf8(std::u16string_view s);

} // namespace hfsfix
