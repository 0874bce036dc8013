/*
 * Supplies the configured system version: a test override, else ZK_SYSTEM_VERSION, else kDefault.
 * parse accepts one to three dot-separated numbers of 1 to 9 digits each and sets missing parts to
 * 0. current renders them normalized, so "10" becomes "10.0.0" and "007.1" becomes "7.1.0".
 */
#include "zk/SystemVersion.h"

#include <cstdlib>
#include <mutex>

namespace zk {
namespace {

std::mutex gLock;
std::optional<std::string> gOverride;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrSpace(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::string SystemVersion::configured() {
    {
        std::lock_guard g(gLock);
        if (gOverride)
            return *gOverride;
    }
    const char* v = std::getenv("ZK_SYSTEM_VERSION");
    return (v && *v) ? std::string(v) : std::string(kDefault);
}

void SystemVersion::setForTesting(std::optional<std::string> version) {
    std::lock_guard g(gLock);
    gOverride = std::move(version);
}

std::optional<SystemVersion::Components> SystemVersion::parse(std::string_view text) {
    long parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t i = 0;
    while (true) {
        // A leading, trailing or doubled dot, a fourth part or any other character gives nullopt;
        // "1." fails here on the second pass.
        if (count == 3 || i >= text.size() || !isDigit(text[i]))
            return std::nullopt;
        long v = 0;
        int digits = 0;
        while (i < text.size() && isDigit(text[i])) {
            // Nine digits at most keeps v well inside a long.
            if (++digits > 9)
                return std::nullopt;
            v = v * 10 + (text[i] - '0');
            ++i;
        }
        parts[count++] = v;
        if (i == text.size())
            break;
        if (text[i] != '.')
            return std::nullopt;
        ++i;
    }
    return Components{parts[0], parts[1], parts[2]};
}

std::optional<SystemVersion::Components> SystemVersion::components() { return parse(configured()); }

std::optional<std::string> SystemVersion::current() {
    auto c = components();
    if (!c)
        return std::nullopt;
    return std::to_string(c->major) + "." + std::to_string(c->minor) + "." + std::to_string(c->patch);
}

// Strips ASCII letters and whitespace from both ends: "Version 1.2 beta" gives "1.2".
std::string_view trimLettersAndWhitespace(std::string_view text) {
    while (!text.empty() && isLetterOrSpace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isLetterOrSpace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

} // namespace zk
