// Shared pieces of the property-list codec's three formats.
#pragma once

#include "zk/PropertyList.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zk::plist::detail {

// Deepest nesting of arrays and dictionaries any decoder accepts.
inline constexpr int kMaxDepth = 512;

DecodeResult decodeBinary(std::span<const std::uint8_t> bytes);
DecodeResult decodeXML(std::span<const std::uint8_t> bytes);
DecodeResult decodeOpenStep(std::string_view utf8Text);

inline DecodeResult failure(Format f, std::string message) {
    DecodeResult r;
    r.format = f;
    r.error = std::move(message);
    return r;
}

inline DecodeResult success(Format f, Value v) {
    DecodeResult r;
    r.format = f;
    r.value = std::move(v);
    return r;
}

// ISO 8601 "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since 2001-01-01 UTC.
std::string formatISODate(const Date& d);
bool parseISODate(std::string_view text, Date& out);

} // namespace zk::plist::detail
