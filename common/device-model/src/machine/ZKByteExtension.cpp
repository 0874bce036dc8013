#include "ZKByteExtension.h"

#include "zk/SystemVersion.h"

#include <cstdio>
#include <mutex>

namespace zk {

namespace {

std::mutex gLookupLock;
std::function<std::string(const std::string&)> gUnitLookup;

std::string unitText(const std::string& key) {
    std::function<std::string(const std::string&)> lookup;
    {
        std::lock_guard<std::mutex> g(gLookupLock);
        lookup = gUnitLookup;
    }
    // The default table has no entries for the units yet: a key stands for itself.
    return lookup ? lookup(key) : key;
}

} // namespace

void setByteExtensionUnitLookupForTesting(std::function<std::string(const std::string&)> lookup) {
    std::lock_guard<std::mutex> g(gLookupLock);
    gUnitLookup = std::move(lookup);
}

std::string addByteExtension(float count, bool doCheck) {
    static const char* const units[] = {"", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    float step = 1024.0f;
    if (doCheck) {
        auto v = SystemVersion::components();
        if (v && (v->major > 10 || (v->major == 10 && v->minor >= 6))) step = 1000.0f;
    }
    // An infinite count would divide forever: the divisions are bounded (a
    // finite float needs at most 13).
    int divisions = 0;
    while (count >= step && divisions < 64) {
        count /= step;
        ++divisions;
    }
    std::string unit = divisions <= 8 ? unitText(units[divisions]) : std::string("?");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f ", static_cast<double>(count));
    return buf + unit;
}

} // namespace zk
