// The one property-list codec of the system: XML, binary ("bplist00") and
// the old-style text format. Decoding never throws and never loops on
// hostile input: every failure comes back as an error text.
#pragma once

#include "zk/Value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zk::plist {

enum class Format { XML, Binary, OpenStep };

struct DecodeResult {
    std::optional<Value> value;  // set on success
    Format format = Format::XML; // the format that was read
    std::string error;           // set on failure
    explicit operator bool() const { return value.has_value(); }
};

// Detects the format from the first bytes and decodes.
DecodeResult decode(std::span<const std::uint8_t> bytes);
DecodeResult decode(const std::string& text);

// Encoders. XML and binary carry every kind of Value; the old-style text
// format has no booleans, numbers or dates of its own and writes them as
// strings. Null values are not representable in any format and are left
// out of dictionaries and arrays.
std::string encodeXML(const Value& v);
zk::Data encodeBinary(const Value& v);
std::string encodeOpenStep(const Value& v);

// File helpers: read answers a failure for missing or malformed files;
// write goes through a temporary file in the same folder and a rename.
DecodeResult readFile(const std::string& path);
bool writeFile(const std::string& path, const Value& v, Format format = Format::XML,
               std::string* error = nullptr);

} // namespace zk::plist
