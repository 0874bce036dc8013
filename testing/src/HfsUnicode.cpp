/*
 * Converts UTF-8 names into the decomposed UTF-16 form HFS Plus stores, and compares such names.
 * hfsDecompose decodes the name to code points and splits them into runs at characters in the kept
 * ranges. Each run goes through ICU's canonical decomposition, while kept characters pass through
 * unchanged. hfsCaseFoldCompare orders names unit by unit through hfsFoldUnit and skips units that
 * fold to zero. hfsBinaryCompare orders raw units, and utf16ToUtf8 turns stored names back into
 * UTF-8.
 */
#include "hfsfix/HfsUnicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace hfsfix {

namespace {

// Code points in these three ranges are never decomposed by hfsDecompose; each one ends the run
// before it, so the text around it is normalised separately.
bool keptComposed(char32_t c)
{
    return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
}

// The lead byte sets the length: 0xxxxxxx gives 1 byte, 110xxxxx gives 2, 1110xxxx gives 3 and
// 11110xxx gives 4. A stray continuation byte or a lead of 0xF8 or above gives length 0 and
// throws, and so does a sequence cut short by the end of the string. Example: C3 A9 gives (0x03 <<
// 6) | 0x29 = 0xE9.
std::u32string utf8ToCodePoints(std::string_view s)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > s.size())
            throw std::invalid_argument("malformed UTF-8 in name");
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80)
                throw std::invalid_argument("malformed UTF-8 in name");
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Values above U+10FFFF and surrogate code points are rejected after assembly, so the
        // result holds only scalar values.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw std::invalid_argument("malformed UTF-8 in name");
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Above the BMP a surrogate pair is emitted. For U+1F600, subtracting 0x10000 leaves 0xF600; its
// top ten bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
void appendUtf16(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(char16_t(cp));
    }
}

std::u16string nfd(const std::u16string& run)
{
    // An empty run returns without calling ICU. This case is common, because hfsDecompose flushes
    // the run before every kept character, even when nothing is pending.
    if (run.empty())
        return run;
    UErrorCode status = U_ZERO_ERROR;
    // If the NFD instance cannot be obtained, or normalisation fails, a runtime_error is thrown;
    // the input is never returned unnormalised.
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        throw std::runtime_error("no canonical decomposition data");
    icu::UnicodeString src(run.data(), static_cast<int32_t>(run.size()));
    icu::UnicodeString dst = n->normalize(src, status);
    if (U_FAILURE(status))
        throw std::runtime_error("decomposition failed");
    return std::u16string(dst.getBuffer(), dst.getBuffer() + dst.length());
}

} // namespace

std::u16string hfsDecompose(std::string_view utf8)
{
    // Runs outside the kept ranges are decomposed (and canonically ordered)
    // as a whole; characters inside them pass unchanged.
    std::u16string out, run;
    // Combining marks are reordered only within a run, never across a kept character, because each
    // kept character flushes the pending run before it is appended.
    for (char32_t cp : utf8ToCodePoints(utf8)) {
        if (keptComposed(cp)) {
            out += nfd(run);
            run.clear();
            appendUtf16(out, cp);
        } else {
            appendUtf16(run, cp);
        }
    }
    // Flushes the trailing run; when the name has no kept characters, the whole name is normalised
    // in this single call.
    out += nfd(run);
    return out;
}

char16_t hfsFoldUnit(char16_t u)
{
    // Ignored by the comparison: joiners, direction marks and the byte order mark.
    if ((u >= 0x200C && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) || (u >= 0x206A && u <= 0x206F) || u == 0xFEFF)
        return 0;
    // A real U+0000 folds to 0xFFFF, so it cannot be mistaken for the zero that hfsCaseFoldCompare
    // reads as an ignorable unit or as the end of a name.
    if (u == 0)
        return 0xFFFF;
    if (u >= 'A' && u <= 'Z')
        return char16_t(u + 0x20);
    // Latin-1 capitals from U+00C0 to U+00DE, except U+00D7, move up by 0x20. Every other unit
    // below U+0100, such as U+00DF, is returned unchanged.
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7)
        return char16_t(u + 0x20);
    if (u < 0x100)
        return u;
    switch (u) {
    // Latin letters without a decomposition: stroke, bar and ligature forms.
    case 0x0110: case 0x0126: case 0x0132: case 0x013F: case 0x0141: case 0x014A: case 0x0152: case 0x0166:
        return char16_t(u + 1);
    case 0x0181: return 0x0253;
    case 0x0186: return 0x0254;
    case 0x0189: return 0x0256;
    case 0x018A: return 0x0257;
    case 0x018F: return 0x0259;
    case 0x0190: return 0x025B;
    case 0x0193: return 0x0260;
    case 0x0194: return 0x0263;
    case 0x0196: return 0x0269;
    case 0x0197: return 0x0268;
    case 0x019C: return 0x026F;
    case 0x019D: return 0x0272;
    case 0x019F: return 0x0275;
    case 0x018E: return 0x01DD;
    case 0x01A9: return 0x0283;
    case 0x01AE: return 0x0288;
    case 0x01B1: return 0x028A;
    case 0x01B2: return 0x028B;
    case 0x01B7: return 0x0292;
    case 0x0182: case 0x0184: case 0x0187: case 0x018B: case 0x0191: case 0x0198: case 0x01A2: case 0x01A4:
    case 0x01A7: case 0x01AC: case 0x01B3: case 0x01B5: case 0x01B8: case 0x01BC: case 0x01E4:
        return char16_t(u + 1);
    // The capital and title-case forms of the same digraph both reach the lowercase form: 0x01C4 +
    // 2 and 0x01C5 + 1 both give 0x01C6.
    case 0x01C4: case 0x01C7: case 0x01CA: case 0x01F1:
        return char16_t(u + 2);
    case 0x01C5: case 0x01C8: case 0x01CB: case 0x01F2:
        return char16_t(u + 1);
    default:
        break;
    }
    if (u >= 0x0391 && u <= 0x03A9 && u != 0x03A2)
        return char16_t(u + 0x20); // Greek capitals
    // In this block capitals sit at even units with their small letters just after, so only even
    // units move up by one.
    if (u >= 0x03E2 && u <= 0x03EE && (u % 2) == 0)
        return char16_t(u + 1);
    if (u >= 0x0400 && u <= 0x040F)
        return char16_t(u + 0x50); // Cyrillic capitals with their own letters
    if (u >= 0x0410 && u <= 0x042F)
        return char16_t(u + 0x20);
    // Capital and small letters here alternate at even and odd units, so only the even capital
    // moves to the odd unit that follows it.
    if (((u >= 0x0460 && u <= 0x0480) || (u >= 0x0490 && u <= 0x04BE)) && (u % 2) == 0)
        return char16_t(u + 1);
    if (u == 0x04C3 || u == 0x04C7 || u == 0x04CB)
        return char16_t(u + 1);
    if (u >= 0x0531 && u <= 0x0556)
        return char16_t(u + 0x30); // Armenian
    if (u >= 0x10A0 && u <= 0x10C5)
        return char16_t(u + 0x30); // Georgian
    if (u >= 0x2160 && u <= 0x216F)
        return char16_t(u + 0x10); // Roman numerals
    if (u >= 0x24B6 && u <= 0x24CF)
        return char16_t(u + 0x1A); // circled letters
    if (u >= 0xFF21 && u <= 0xFF3A)
        return char16_t(u + 0x20); // full-width Latin
    return u;
}

// Each side skips units that fold to zero, and ca or cb stays 0 only once that side is used up.
// Example: comparing "A", U+200D, "b" with "ab" skips the joiner and folds A to a; both names then
// end together, giving 0. A name whose extra units are all ignorable compares equal to one without
// them.
int hfsCaseFoldCompare(std::u16string_view a, std::u16string_view b)
{
    std::size_t i = 0, j = 0;
    for (;;) {
        char16_t ca = 0, cb = 0;
        while (i < a.size() && (ca = hfsFoldUnit(a[i++])) == 0) {}
        while (j < b.size() && (cb = hfsFoldUnit(b[j++])) == 0) {}
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0; // both ran out
    }
}

// Raw UTF-16 units are compared with no folding; when one name is a prefix of the other, the
// shorter name sorts first.
int hfsBinaryCompare(std::u16string_view a, std::u16string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string utf16ToUtf8(std::u16string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one is joined into one code point. An unpaired
        // surrogate falls through and is written as a three-byte sequence of its own value.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace hfsfix
