// zk::Value: the one value type for dictionaries, arrays and property lists
// throughout the system (null, bool, integer, real, string, data, date,
// array, dictionary). Values have plain value semantics: copies are deep.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zk {

class Value;

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of property lists.
struct Date {
    double seconds = 0;
    bool operator==(const Date&) const = default;
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - 978307200.0}; }
    double toUnix() const { return seconds + 978307200.0; }
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// Integers are kept as 64 bits plus a flag that says the bits are an
// unsigned value above INT64_MAX (property lists carry up to 2^64 - 1).
struct Integer {
    std::uint64_t bits = 0;
    bool isUnsigned = false;
    bool operator==(const Integer&) const = default;
};

namespace detail {
// Deep-copying owner of a container, so that Value can hold containers of itself.
template <class T>
class Boxed {
public:
    Boxed() : mPtr(std::make_unique<T>()) {}
    explicit Boxed(T v) : mPtr(std::make_unique<T>(std::move(v))) {}
    Boxed(const Boxed& o) : mPtr(std::make_unique<T>(*o.mPtr)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) { if (this != &o) mPtr = std::make_unique<T>(*o.mPtr); return *this; }
    Boxed& operator=(Boxed&&) noexcept = default;
    T& get() { return *mPtr; }
    const T& get() const { return *mPtr; }
    bool operator==(const Boxed& o) const { return *mPtr == *o.mPtr; }
private:
    std::unique_ptr<T> mPtr;
};
} // namespace detail

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : mV(b) {}
    Value(int i) : mV(Integer{static_cast<std::uint64_t>(static_cast<std::int64_t>(i)), false}) {}
    Value(long i) : mV(Integer{static_cast<std::uint64_t>(static_cast<std::int64_t>(i)), false}) {}
    Value(long long i) : mV(Integer{static_cast<std::uint64_t>(static_cast<std::int64_t>(i)), false}) {}
    Value(unsigned int i) : mV(Integer{i, false}) {}
    Value(unsigned long i) : mV(Integer{i, i > static_cast<unsigned long>(INT64_MAX)}) {}
    Value(unsigned long long i) : mV(Integer{i, i > static_cast<unsigned long long>(INT64_MAX)}) {}
    Value(double d) : mV(d) {}
    Value(const char* s) : mV(std::string(s ? s : "")) {}
    Value(std::string s) : mV(std::move(s)) {}
    Value(std::string_view s) : mV(std::string(s)) {}
    Value(zk::Data d) : mV(std::move(d)) {}
    Value(zk::Date d) : mV(d) {}
    Value(zk::Array a) : mV(detail::Boxed<zk::Array>(std::move(a))) {}
    Value(zk::Dictionary d) : mV(detail::Boxed<zk::Dictionary>(std::move(d))) {}

    static Value array(std::initializer_list<Value> items = {}) { return Value(zk::Array(items)); }
    static Value dictionary() { return Value(zk::Dictionary{}); }
    static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> items) {
        return Value(zk::Dictionary(items));
    }

    Type type() const { return static_cast<Type>(mV.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal() || isBool(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Conversions answer the fallback when the value is of another kind.
    bool toBool(bool fallback = false) const;
    std::int64_t toInt(std::int64_t fallback = 0) const;
    std::uint64_t toUInt64(std::uint64_t fallback = 0) const;
    double toDouble(double fallback = 0) const;
    std::string toString(const std::string& fallback = {}) const;
    const Integer* integer() const { return std::get_if<Integer>(&mV); }

    const zk::Data& data() const;
    zk::Data& data();
    zk::Date date() const;

    // Containers. The const accessors answer an empty container for other kinds;
    // the mutable ones turn a null value into an empty container first.
    const zk::Array& asArray() const;
    zk::Array& asArray();
    const zk::Dictionary& asDictionary() const;
    zk::Dictionary& asDictionary();

    std::size_t size() const;
    // Dictionary lookup; a missing key or a non-dictionary answers a null value.
    const Value& operator[](std::string_view key) const;
    Value& operator[](std::string_view key);
    bool contains(std::string_view key) const;
    bool remove(std::string_view key);
    // Array element; out of range answers a null value.
    const Value& at(std::size_t index) const;
    void append(Value v);

    bool operator==(const Value& o) const { return mV == o.mV; }
    bool operator!=(const Value& o) const { return !(*this == o); }

    // Short human-readable form for logs and test failure messages.
    std::string debugString() const;

    static const Value& null();

private:
    std::variant<std::monostate, bool, Integer, double, std::string, zk::Data, zk::Date,
                 detail::Boxed<zk::Array>, detail::Boxed<zk::Dictionary>>
        mV;
};

std::ostream& operator<<(std::ostream& os, const Value& v);

} // namespace zk
