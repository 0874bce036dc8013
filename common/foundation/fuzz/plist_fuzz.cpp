// Fuzz target of the property-list decoder: any input must decode or fail
// cleanly; whatever decodes must survive a binary round trip.
#include "zk/PropertyList.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// NaN never equals itself, and null members are left out when writing.
bool hasNaNOrNull(const zk::Value& v) {
    if (v.isNull()) return true;
    if (v.isReal()) return std::isnan(v.toDouble());
    if (v.isDate()) return std::isnan(v.date().seconds);
    for (const auto& item : v.asArray())
        if (hasNaNOrNull(item)) return true;
    for (const auto& [k, item] : v.asDictionary())
        if (hasNaNOrNull(item)) return true;
    return false;
}

const std::uint8_t* gInput = nullptr;
std::size_t gInputSize = 0;

// On failure the input is printed in hex so that the case can be replayed.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property-list fuzz check failed: %s\ninput (%zu bytes):", what, gInputSize);
    for (std::size_t i = 0; i < gInputSize && i < 4096; ++i) std::fprintf(stderr, "%s%02x", i % 32 ? "" : "\n", gInput[i]);
    std::fprintf(stderr, "\n");
    if (const char* path = std::getenv("ZK_FUZZ_FAILURE_FILE")) {
        if (FILE* f = std::fopen(path, "wb")) {
            std::fwrite(gInput, 1, gInputSize, f);
            std::fclose(f);
        }
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gInput = data;
    gInputSize = size;
    auto r = zk::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!r) {
        check(!r.error.empty(), "a failure without an error text");
        return 0;
    }
    const zk::Value& v = *r.value;
    auto again = zk::plist::decode(zk::plist::encodeBinary(v));
    check(static_cast<bool>(again) || v.isNull(), "our binary output does not read back");
    // Binary and XML input yield well-formed text, so the round trip is exact.
    if (again && r.format != zk::plist::Format::OpenStep && !hasNaNOrNull(v))
        check(*again.value == v, "binary round trip changed the value");
    (void)zk::plist::encodeXML(v);
    (void)zk::plist::encodeOpenStep(v);
    return 0;
}
