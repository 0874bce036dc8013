// ZKCommonErrors: the process-wide registry of known errors.
//
// Code registers errors by domain and integer code once, then posts them by
// domain and code, or by code alone within the domains declared for the
// current thread, class or method (domain contexts). Every post is sent as
// the broadcast notice "ZKCommonErrors_ErrorPostedNotification" to every
// process of the user that runs a registry; each registry writes the errors it
// knows, and every one-off error, to the system log with the place in the
// code where they arose.
//
// Classes and methods are given by name ("" for none). Formats are printf
// formats; a null format means "no text".
//
// The tables are guarded by one lock, so worker threads may register, set
// contexts and post while the main thread logs what it receives.
#pragma once

#include "zk/Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

// Name of the broadcast notice and the keys of its user information.
inline constexpr const char* kZKCommonErrorsErrorPostedNotification = "ZKCommonErrors_ErrorPostedNotification";
inline constexpr const char* kZKErrorDomainKey = "domain";
inline constexpr const char* kZKErrorCodeKey = "code";
inline constexpr const char* kZKErrorTimeKey = "time";
inline constexpr const char* kZKErrorFileInfoKey = "fileInfo";
inline constexpr const char* kZKErrorNewDescriptionKey = "newDescription";
// Key of the localized description in an error's user information.
inline constexpr const char* kNSLocalizedDescriptionKey = "NSLocalizedDescription";

// A registered error: domain, code and user information that always holds
// a localized description.
struct ZKError {
    std::string domain;
    int code = 0;
    Value userInfo;
    std::string localizedDescription() const { return userInfo[kNSLocalizedDescriptionKey].toString(); }
};

class ZKCommonErrors {
public:
    // The registry, made on first use. Making it registers the registry as
    // observer of the error notice, delivered on the main thread
    // (zk::dobjects::Delivery::onMainThread()).
    static ZKCommonErrors& sharedErrors();

    // Keeps a new error for (domain, code) unless one is registered already.
    // Ignored without a domain, or when the user information has no string
    // under NSLocalizedDescription.
    void registerErrorInDomain(const std::string& domain, int code, const Value& userInfo);
    // Formats the description once, now, and registers it; a null format
    // registers nothing.
    void registerErrorInDomain(const std::string& domain, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // Posts a registered error. False, posting nothing, when (domain, code) is
    // not registered.
    bool postErrorInDomain(const std::string& domain, int code, std::string_view fromClass,
                           std::string_view andMethod, int atLine);
    bool postErrorInDomain(const std::string& domain, int code, std::string_view fromClass,
                           std::string_view andMethod, int atLine, const char* format, ...)
        __attribute__((format(printf, 7, 8)));

    // Posts by code in the domain contexts of the current thread: method of
    // class, then class, then thread alone. 0 posted; 2 the last level tried
    // had no domains; 3 its domains did not know the code.
    int postErrorInContextWithCode(int code, std::string_view inClass, std::string_view andMethod, int atLine);
    int postErrorInContextWithCode(int code, std::string_view inClass, std::string_view andMethod, int atLine,
                                   const char* format, ...) __attribute__((format(printf, 6, 7)));

    // Posts an error of no domain. False without a format.
    bool postOneOffErrorFromClass(std::string_view fromClass, std::string_view andMethod, int atLine,
                                  const char* format, ...) __attribute__((format(printf, 5, 6)));

    // Adds a domain to the context of (method of class), (class) or (thread
    // alone) of the current thread. An empty domain is ignored; a domain is
    // kept once.
    void setDomainContextForMethod(std::string_view method, std::string_view inClass, const std::string& toDomain);
    void setDomainContextForClass(std::string_view inClass, const std::string& toDomain);
    void setDomainContextToDomain(const std::string& domain);

    bool errorExistsWithCode(int code, const std::string& inDomain) const;

    // The observer of the error notice (runs on the main thread): logs known
    // errors of this process's registry and every one-off error.
    void errorPosted(const Value& userInfo);

    // The context key of (class, method) for the current thread:
    // "<class>_<method>_0x<thread hash in hex>".
    static std::string contextKey(std::string_view inClass, std::string_view method);

    // Log lines go to syslog; tests may catch them instead (empty: syslog).
    static void setLogSinkForTesting(std::function<void(const std::string& line)> sink);
    // Forgets every registration and context (tests).
    void resetForTesting();

private:
    ZKCommonErrors();
    bool postInDomain(const std::string& domain, int code, std::string_view fromClass, std::string_view method,
                      int line, const std::string* text);
    int postInContext(int code, std::string_view inClass, std::string_view method, int line,
                      const std::string* text);
    void post(Value userInfo);
    void log(const std::string& line);

    mutable std::mutex mLock;  // guards both tables; never held while posting
    // domain -> (code in decimal -> error)
    std::map<std::string, std::map<std::string, ZKError>> mKnownErrors;
    // context key -> domains, in the order they were added
    std::map<std::string, std::vector<std::string>> mContexts;
};

} // namespace zk
