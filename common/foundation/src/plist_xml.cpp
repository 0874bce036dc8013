#include "PlistInternal.h"
namespace zk::plist {
namespace detail {
DecodeResult decodeXML(std::span<const std::uint8_t>) { return failure(Format::XML, "XML property list: not available"); }
}
std::string encodeXML(const Value&) { return {}; }
}
