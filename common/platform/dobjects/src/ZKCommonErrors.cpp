/*
 * Keeps a registry of error descriptions by domain and code, and per-thread contexts that map a
 * class or method to the domains to try. Posting checks the registry, builds a userInfo dictionary
 * and sends it as a distributed notification; nothing is logged at that point. The shared instance
 * observes that notification on the main thread, and errorPosted looks the error up again, formats
 * one line and hands it to a test sink or to syslog. mKnownErrors and mContexts are shared under
 * mLock, and the sink under its own lock.
 */
#include "zk/ZKCommonErrors.h"

#include "zk/dobjects/DistributedNotificationCenter.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace zk {

namespace {

// Guards gSink separately from the registry lock, since log runs outside mLock.
std::mutex gSinkLock;
std::function<void(const std::string&)> gSink;

// The first pass uses a copy because vsnprintf consumes the va_list. A 600-character result
// overflows the 512-byte buffer, so 601 bytes are allocated, args is formatted again and the
// terminator is trimmed.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string fileInfo(std::string_view cls, std::string_view method, int line) {
    std::string out = "[";
    out += cls.empty() ? std::string_view("-") : cls;
    out += ' ';
    out += method.empty() ? std::string_view("-") : method;
    out += "], line ";
    out += std::to_string(line);
    return out;
}

// The date as the log shows it: "2026-12-12 11:15:00 +0000".
std::string timeText(const Value& time) {
    // Values that are not dates pass through as text, and fractional seconds are dropped by the
    // cast.
    if (!time.isDate()) return time.toString();
    const double unix = time.date().toUnix();
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buffer;
}

Value now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Real-time clock, with nanoseconds kept as fractional seconds.
    return Value(Date::fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9));
}

} // namespace

ZKCommonErrors::ZKCommonErrors() = default;

ZKCommonErrors& ZKCommonErrors::sharedErrors() {
    // Built once, thread-safely, by a function-local static. The registry is never deleted, so the
    // pointer captured by the observer stays valid, and errorPosted runs on the main thread.
    static ZKCommonErrors* shared = [] {
        auto* registry = new ZKCommonErrors();
        dobjects::DistributedNotificationCenter::defaultCenter().addObserver(
            kZKCommonErrorsErrorPostedNotification,
            [registry](const dobjects::Notification& n) { registry->errorPosted(n.userInfo); }, {},
            dobjects::Delivery::onMainThread());
        return registry;
    }();
    return *shared;
}

void ZKCommonErrors::registerErrorInDomain(const std::string& domain, int code, const Value& userInfo) {
    // A registration needs a string description. Codes are keyed by their decimal text, the same
    // form postInDomain puts in userInfo and errorPosted looks up.
    if (domain.empty() || !userInfo.isDictionary() || !userInfo[kNSLocalizedDescriptionKey].isString()) return;
    std::lock_guard g(mLock);
    auto& codes = mKnownErrors[domain];
    const std::string key = std::to_string(code);
    if (codes.count(key)) return;  // the first registration stays
    codes[key] = ZKError{domain, code, userInfo};
}

void ZKCommonErrors::registerErrorInDomain(const std::string& domain, int code, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    std::string description = vformat(format, args);
    va_end(args);
    // Goes through the dictionary overload, so its checks (an empty domain, for instance) apply
    // here too.
    registerErrorInDomain(domain, code, Value::dictionary({{kNSLocalizedDescriptionKey, description}}));
}

bool ZKCommonErrors::postErrorInDomain(const std::string& domain, int code, std::string_view fromClass,
                                       std::string_view andMethod, int atLine) {
    return postInDomain(domain, code, fromClass, andMethod, atLine, nullptr);
}

bool ZKCommonErrors::postErrorInDomain(const std::string& domain, int code, std::string_view fromClass,
                                       std::string_view andMethod, int atLine, const char* format, ...) {
    // A null format posts without a new description, so the registered one is logged.
    if (!format) return postInDomain(domain, code, fromClass, andMethod, atLine, nullptr);
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return postInDomain(domain, code, fromClass, andMethod, atLine, &text);
}

int ZKCommonErrors::postErrorInContextWithCode(int code, std::string_view inClass, std::string_view andMethod,
                                               int atLine) {
    return postInContext(code, inClass, andMethod, atLine, nullptr);
}

int ZKCommonErrors::postErrorInContextWithCode(int code, std::string_view inClass, std::string_view andMethod,
                                               int atLine, const char* format, ...) {
    if (!format) return postInContext(code, inClass, andMethod, atLine, nullptr);
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return postInContext(code, inClass, andMethod, atLine, &text);
}

bool ZKCommonErrors::postOneOffErrorFromClass(std::string_view fromClass, std::string_view andMethod, int atLine,
                                              const char* format, ...) {
    if (!format) return false;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    // Not checked against the registry. errorPosted recognises a one-off post by its missing
    // domain and code keys.
    post(Value::dictionary({{kZKErrorFileInfoKey, fileInfo(fromClass, andMethod, atLine)},
                            {kZKErrorTimeKey, now()},
                            {kZKErrorNewDescriptionKey, text}}));
    return true;
}

void ZKCommonErrors::setDomainContextForMethod(std::string_view method, std::string_view inClass,
                                               const std::string& toDomain) {
    // Domains are tried in the order added here; a repeat is ignored. The key includes the calling
    // thread, so contexts set on one thread never affect posts from another.
    if (toDomain.empty()) return;
    std::lock_guard g(mLock);
    auto& domains = mContexts[contextKey(inClass, method)];
    for (const auto& d : domains)
        if (d == toDomain) return;
    domains.push_back(toDomain);
}

void ZKCommonErrors::setDomainContextForClass(std::string_view inClass, const std::string& toDomain) {
    // An empty method stands for a whole class.
    setDomainContextForMethod({}, inClass, toDomain);
}

// Empty class and method stand for every post from this thread.
void ZKCommonErrors::setDomainContextToDomain(const std::string& domain) { setDomainContextForMethod({}, {}, domain); }

bool ZKCommonErrors::errorExistsWithCode(int code, const std::string& inDomain) const {
    std::lock_guard g(mLock);
    auto it = mKnownErrors.find(inDomain);
    // The code is compared by its decimal text, as stored by registerErrorInDomain.
    return it != mKnownErrors.end() && it->second.count(std::to_string(code)) != 0;
}

std::string ZKCommonErrors::contextKey(std::string_view inClass, std::string_view method) {
    char hash[32];
    // Example: class "Foo" and method "bar" give "Foo_bar_0x…" followed by the hex hash of the
    // current thread's id.
    std::snprintf(hash, sizeof hash, "0x%zx", std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::string key(inClass);
    key += '_';
    key += method;
    key += '_';
    key += hash;
    return key;
}

bool ZKCommonErrors::postInDomain(const std::string& domain, int code, std::string_view fromClass,
                                  std::string_view method, int line, const std::string* text) {
    // true means the notification was posted, not that it was logged.
    if (!errorExistsWithCode(code, domain)) return false;
    Value info = Value::dictionary({{kZKErrorDomainKey, domain},
                                    {kZKErrorCodeKey, std::to_string(code)},
                                    {kZKErrorTimeKey, now()},
                                    {kZKErrorFileInfoKey, fileInfo(fromClass, method, line)}});
    if (text) info[kZKErrorNewDescriptionKey] = *text;
    post(std::move(info));
    return true;
}

int ZKCommonErrors::postInContext(int code, std::string_view inClass, std::string_view method, int line,
                                  const std::string* text) {
    // Tries the method level, then the class level (empty method), then the thread level (both
    // empty). It returns 0 as soon as one domain posts; otherwise it returns what the last level
    // gave: 3 if it had domains and none posted, 2 if it had none.
    int result = 2;
    std::string_view k = inClass;
    std::string_view m = method;
    for (;;) {
        std::vector<std::string> domains;
        {
            std::lock_guard g(mLock);
            auto it = mContexts.find(contextKey(k, m));
            // Domains are copied out so mLock is not held while postInDomain takes it again.
            if (it != mContexts.end()) domains = it->second;
        }
        if (!domains.empty()) {
            for (const auto& domain : domains) {
                // The real class and method are passed, not the shortened lookup key, so the log
                // shows where the error came from.
                if (postInDomain(domain, code, inClass, method, line, text)) return 0;
                result = 3;
            }
        } else {
            result = 2;
        }
        if (!m.empty())
            m = {};
        else if (!k.empty())
            k = {};
        else
            break;
    }
    return result;
}

void ZKCommonErrors::post(Value userInfo) {
    dobjects::DistributedNotificationCenter::defaultCenter().postNotification(kZKCommonErrorsErrorPostedNotification,
                                                                              {}, userInfo);
}

void ZKCommonErrors::errorPosted(const Value& userInfo) {
    if (!userInfo.isDictionary()) return;
    // A domain post needs all four keys. An unknown domain or code is dropped silently, and the
    // entry is copied under the lock so logging runs without it.
    const bool domainPost = userInfo.contains(kZKErrorDomainKey) && userInfo.contains(kZKErrorCodeKey) &&
                            userInfo.contains(kZKErrorFileInfoKey) && userInfo.contains(kZKErrorTimeKey);
    if (domainPost) {
        ZKError known;
        {
            std::lock_guard g(mLock);
            auto d = mKnownErrors.find(userInfo[kZKErrorDomainKey].toString());
            if (d == mKnownErrors.end()) return;
            auto e = d->second.find(userInfo[kZKErrorCodeKey].toString());
            if (e == d->second.end()) return;
            known = e->second;
        }
        const std::string text = userInfo.contains(kZKErrorNewDescriptionKey)
                                     ? userInfo[kZKErrorNewDescriptionKey].toString()
                                     : known.localizedDescription();
        log("[" + timeText(userInfo[kZKErrorTimeKey]) + "] ERROR at " + userInfo[kZKErrorFileInfoKey].toString() +
            ": \"" + text + "\" (" + std::to_string(known.code) + ")");
        return;
    }
    if (userInfo.contains(kZKErrorTimeKey) && userInfo.contains(kZKErrorFileInfoKey) &&
        userInfo.contains(kZKErrorNewDescriptionKey)) {
        log("[" + timeText(userInfo[kZKErrorTimeKey]) + "] ONE-OFF ERROR at " +
            userInfo[kZKErrorFileInfoKey].toString() + ": \"" + userInfo[kZKErrorNewDescriptionKey].toString() + "\"");
    }
}

// An empty function restores logging to syslog.
void ZKCommonErrors::setLogSinkForTesting(std::function<void(const std::string&)> sink) {
    std::lock_guard g(gSinkLock);
    gSink = std::move(sink);
}

void ZKCommonErrors::resetForTesting() {
    // Clears contexts of every thread, not only the caller's.
    std::lock_guard g(mLock);
    mKnownErrors.clear();
    mContexts.clear();
}

void ZKCommonErrors::log(const std::string& line) {
    // The sink is copied under the lock and called outside it, so a sink may replace itself
    // without deadlock and stays alive if replaced meanwhile.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard g(gSinkLock);
        sink = gSink;
    }
    if (sink)
        sink(line);
    else
        ::syslog(LOG_ERR, "%s", line.c_str());
}

} // namespace zk
