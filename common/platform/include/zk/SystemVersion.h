// The running "system version" that version-dependent behaviour asks for:
// one configured emulated version (default "10.8.5", environment
// ZK_SYSTEM_VERSION), the same for every deliverable; and the numeric
// version-text compare that every version-dependent branch rests on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zk {

class SystemVersion {
public:
    static constexpr const char* kDefault = "10.8.5";

    struct Components {
        long major = 0;
        long minor = 0;
        long patch = 0;
        bool operator==(const Components&) const = default;
    };

    // The configured text: the testing override, else ZK_SYSTEM_VERSION, else kDefault.
    static std::string configured();
    // The configured text read as one to three dot-separated decimal numbers
    // ("10.6" is 10.6.0); nullopt when it is not such a text.
    static std::optional<Components> components();
    // "%ld.%ld.%ld" of the components; nullopt when the configuration is unreadable.
    static std::optional<std::string> current();

    // Replaces the configured version in this process (nullopt: back to the environment).
    static void setForTesting(std::optional<std::string> version);

    // Reads "a.b.c" the way components() does.
    static std::optional<Components> parse(std::string_view text);
};

// Version texts are compared with zk::compareNumerically (ZKCategories.h):
// runs of digits by value, other characters by code, a proper prefix first.

// The text without letters and white space at either end ("Mac OS X 10.7 " -> "10.7").
std::string_view trimLettersAndWhitespace(std::string_view text);

} // namespace zk
