/*
 * Implements the accessors and conversions of Value, whose content lives in the variant mV. That
 * content may be a boolean, an integer kept as raw bits with an unsigned flag, a double, a string,
 * data, a date, or a boxed array or dictionary. Const accessors never change the value, and on a
 * type mismatch they return a shared static empty, a default date or the shared null value. The
 * non-const data, asArray, asDictionary and operator[] instead replace a value of another type
 * with an empty one of the requested type. The to* conversions map between scalar types and return
 * the caller's fallback where no mapping exists.
 */
#include "zk/Value.h"

#include <cinttypes>
#include <cstdio>
#include <ostream>

namespace zk {

const Value& Value::null() {
    // A function-local static shared by every lookup that misses, so the references handed out
    // stay valid for the life of the program.
    static const Value n;
    return n;
}

bool Value::toBool(bool fallback) const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(mV);
    case Type::Integer: return std::get<Integer>(mV).bits != 0;
    case Type::Real: return std::get<double>(mV) != 0;
    case Type::String: {
        const auto& s = std::get<std::string>(mV);
        // Only these exact spellings are recognised; Yes or on give the fallback.
        if (s == "YES" || s == "yes" || s == "true" || s == "TRUE" || s == "1") return true;
        if (s == "NO" || s == "no" || s == "false" || s == "FALSE" || s == "0") return false;
        return fallback;
    }
    default: return fallback;
    }
}

std::int64_t Value::toInt(std::int64_t fallback) const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(mV) ? 1 : 0;
    // An unsigned integer above INT64_MAX wraps to a negative result: all-ones bits give -1.
    case Type::Integer: return static_cast<std::int64_t>(std::get<Integer>(mV).bits);
    case Type::Real: {
        double d = std::get<double>(mV);
        // d != d holds only for NaN. The bounds at plus and minus 2^63 keep the cast in range, and
        // other values truncate toward zero, so 2.9 gives 2.
        if (d != d) return fallback;
        if (d >= 9.2233720368547758e18) return INT64_MAX;
        if (d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    case Type::String: {
        const auto& s = std::get<std::string>(mV);
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, 10);
        // strtoll skips leading spaces and stops at the first non-digit, so 12px yields 12; only a
        // string with no leading number gets the fallback.
        return (end && end != s.c_str()) ? v : fallback;
    }
    default: return fallback;
    }
}

std::uint64_t Value::toUInt64(std::uint64_t fallback) const {
    if (type() == Type::Integer) return std::get<Integer>(mV).bits;
    if (type() == Type::String) {
        const auto& s = std::get<std::string>(mV);
        char* end = nullptr;
        unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        return (end && end != s.c_str()) ? v : fallback;
    }
    if (type() == Type::Real) {
        double d = std::get<double>(mV);
        // Negative values and NaN both fail this test and return the fallback.
        if (!(d >= 0)) return fallback;
        if (d >= 1.8446744073709552e19) return UINT64_MAX;
        return static_cast<std::uint64_t>(d);
    }
    if (type() == Type::Bool) return std::get<bool>(mV) ? 1 : 0;
    return fallback;
}

double Value::toDouble(double fallback) const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(mV) ? 1.0 : 0.0;
    case Type::Integer: {
        const auto& i = std::get<Integer>(mV);
        // isUnsigned decides how the raw bits are read: all-ones bits give about 1.8e19 when
        // unsigned and -1.0 when signed.
        return i.isUnsigned ? static_cast<double>(i.bits) : static_cast<double>(static_cast<std::int64_t>(i.bits));
    }
    case Type::Real: return std::get<double>(mV);
    case Type::String: {
        const auto& s = std::get<std::string>(mV);
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        return (end && end != s.c_str()) ? v : fallback;
    }
    default: return fallback;
    }
}

std::string Value::toString(const std::string& fallback) const {
    switch (type()) {
    case Type::String: return std::get<std::string>(mV);
    case Type::Integer: {
        const auto& i = std::get<Integer>(mV);
        return i.isUnsigned ? std::to_string(i.bits) : std::to_string(static_cast<std::int64_t>(i.bits));
    }
    case Type::Real: {
        char buf[64];
        // Seventeen significant digits are enough to read the same double back.
        std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(mV));
        return buf;
    }
    case Type::Bool: return std::get<bool>(mV) ? "1" : "0";
    // Null, data, dates, arrays and dictionaries have no string form here.
    default: return fallback;
    }
}

const zk::Data& Value::data() const {
    static const zk::Data empty;
    if (auto p = std::get_if<zk::Data>(&mV)) return *p;
    return empty;
}

zk::Data& Value::data() {
    // Any other kind of value is discarded and replaced by empty data before the reference is
    // returned.
    if (!isData()) mV = zk::Data{};
    return std::get<zk::Data>(mV);
}

zk::Date Value::date() const {
    if (auto p = std::get_if<zk::Date>(&mV)) return *p;
    return {};
}

const zk::Array& Value::asArray() const {
    static const zk::Array empty;
    if (auto p = std::get_if<detail::Boxed<zk::Array>>(&mV)) return p->get();
    return empty;
}

zk::Array& Value::asArray() {
    if (!isArray()) mV = detail::Boxed<zk::Array>();
    return std::get<detail::Boxed<zk::Array>>(mV).get();
}

const zk::Dictionary& Value::asDictionary() const {
    static const zk::Dictionary empty;
    if (auto p = std::get_if<detail::Boxed<zk::Dictionary>>(&mV)) return p->get();
    return empty;
}

zk::Dictionary& Value::asDictionary() {
    if (!isDictionary()) mV = detail::Boxed<zk::Dictionary>();
    return std::get<detail::Boxed<zk::Dictionary>>(mV).get();
}

std::size_t Value::size() const {
    switch (type()) {
    case Type::Array: return asArray().size();
    case Type::Dictionary: return asDictionary().size();
    case Type::String: return std::get<std::string>(mV).size();
    case Type::Data: return data().size();
    default: return 0;
    }
}

const Value& Value::operator[](std::string_view key) const {
    const auto& d = asDictionary();
    auto it = d.find(key);
    // A missing key, or a value that is not a dictionary, yields the shared null value.
    return it == d.end() ? null() : it->second;
}

Value& Value::operator[](std::string_view key) {
    auto& d = asDictionary();
    auto it = d.find(key);
    // A missing key gets a null entry, so reading through the non-const operator grows the
    // dictionary. A value that was not a dictionary has already become an empty one.
    if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
    return it->second;
}

bool Value::contains(std::string_view key) const {
    const auto& d = asDictionary();
    return d.find(key) != d.end();
}

bool Value::remove(std::string_view key) {
    // Checked first because the non-const asDictionary would turn a value of another type into an
    // empty dictionary.
    if (!isDictionary()) return false;
    auto& d = asDictionary();
    auto it = d.find(key);
    if (it == d.end()) return false;
    d.erase(it);
    return true;
}

const Value& Value::at(std::size_t index) const {
    const auto& a = asArray();
    // An out-of-range index, or a value that is not an array, yields the shared null value.
    return index < a.size() ? a[index] : null();
}

// Appending to a value that is not an array replaces it with a one-element array.
void Value::append(Value v) { asArray().push_back(std::move(v)); }

std::string Value::debugString() const {
    switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return std::get<bool>(mV) ? "true" : "false";
    case Type::Integer:
    case Type::Real: return toString();
    case Type::String: return "\"" + std::get<std::string>(mV) + "\"";
    case Type::Data: return "<" + std::to_string(data().size()) + " bytes>";
    case Type::Date: {
        char buf[64];
        // Dates print as raw seconds to three decimals, not as calendar text.
        std::snprintf(buf, sizeof buf, "date(%.3f)", date().seconds);
        return buf;
    }
    case Type::Array: {
        std::string s = "(";
        bool first = true;
        for (const auto& v : asArray()) {
            if (!first) s += ", ";
            first = false;
            s += v.debugString();
        }
        return s + ")";
    }
    case Type::Dictionary: {
        std::string s = "{";
        // Every entry, the last one included, is followed by a semicolon and a space.
        for (const auto& [k, v] : asDictionary()) s += k + " = " + v.debugString() + "; ";
        return s + "}";
    }
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.debugString(); }

} // namespace zk
