#include "PlistInternal.h"
namespace zk::plist {
namespace detail {
DecodeResult decodeOpenStep(std::string_view) { return failure(Format::OpenStep, "text property list: not available"); }
}
std::string encodeOpenStep(const Value&) { return {}; }
}
