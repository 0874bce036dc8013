// Conversions between UTF-8 and UTF-16. Invalid sequences (stray
// continuation bytes, overlong forms, unpaired surrogates) become U+FFFD,
// so the output is always well-formed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zk::utf {

std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Decodes big- or little-endian UTF-16 bytes (an odd trailing byte becomes U+FFFD).
std::string utf16BytesToUtf8(std::span<const std::uint8_t> bytes, bool bigEndian);

// Appends the UTF-8 form of one code point (U+FFFD for surrogates and values past U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// True when the text is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// True when every byte is below 0x80.
bool isAscii(std::string_view s);

} // namespace zk::utf
