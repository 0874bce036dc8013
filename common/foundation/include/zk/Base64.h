// Base64 with the RFC 4648 alphabet and "=" padding.
#pragma once

#include "zk/Value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zk {

// Plain encoder: no line breaks; empty input gives an empty text.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Decoder; white space is skipped. Answers nothing for a character outside
// the alphabet, misplaced padding or a dangling final character.
std::optional<zk::Data> decodeBase64(std::string_view text);

// The data category of the application (ZKDataCategory_Base64):
// toBase64 answers nothing (nil) for data without bytes;
// lengthAsBase64 is (length / 3) * 4 with integer division, the capacity the
// encoder reserves (short of the padded length when length % 3 != 0);
// fromBase64 is not offered and always answers nothing.
std::optional<std::string> toBase64(const zk::Data& data);
std::size_t lengthAsBase64(const zk::Data& data);
std::optional<zk::Data> fromBase64();

// The same three under the data category's name.
namespace ZKDataCategory_Base64 {
using zk::fromBase64;
using zk::lengthAsBase64;
using zk::toBase64;
} // namespace ZKDataCategory_Base64

} // namespace zk
