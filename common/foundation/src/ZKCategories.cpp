/*
 * Helpers over the dynamic Value type: kind tests by ValueClass, a digit-aware string comparison,
 * bounds-checked reads from arrays and dictionaries, in-place edits of them, string trimming and
 * replacement, and a guarded call of a BOOL-returning method on a ZKObject. isKindOf is the shared
 * test behind type filtering, typed dictionary lookup and dynamicCast. compareNumerically orders
 * keys in allKeysLessThanKey and backs zkCompareNumerically. The mutating helpers return quietly
 * when the target is not an array or dictionary, while the read-only ones go straight to asArray
 * or asDictionary.
 */
#include "zk/ZKCategories.h"

#include <cctype>
#include <algorithm>
#include <exception>

namespace zk {

// Object matches any non-null value; each other class maps to the one matching type test on Value.
bool isKindOf(const Value& v, ValueClass cls) {
    switch (cls) {
    case ValueClass::Object: return !v.isNull();
    case ValueClass::String: return v.isString();
    case ValueClass::Number: return v.isNumber();
    case ValueClass::Data: return v.isData();
    case ValueClass::Date: return v.isDate();
    case ValueClass::Array: return v.isArray();
    case ValueClass::Dictionary: return v.isDictionary();
    }
    // Reached only for a ValueClass outside the listed enumerators.
    return false;
}

// Walks both strings together; where both hold an ASCII digit, the whole digit runs are compared
// as numbers, otherwise single bytes are compared, so "file9" sorts before "file10". Returns -1, 0
// or 1. Leading zeros don't count: "a007" against "a7" strips "007" to "7", finds the runs equal,
// reaches both ends and returns 0.
int compareNumerically(std::string_view a, std::string_view b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Compare the runs by value: without leading zeros, the longer is larger.
            std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
            while (ra.size() > 1 && ra[0] == '0') ra.remove_prefix(1);
            while (rb.size() > 1 && rb[0] == '0') rb.remove_prefix(1);
            // With leading zeros gone, a longer run is a larger number: "12" against "9" has
            // length 2 against 1 and returns 1 without comparing digits.
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            // Equal-length digit runs compare lexicographically in the same order as their values.
            if (const int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // Bytes compare as unsigned, so bytes above 0x7F sort after all ASCII.
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // When one string runs out first, the longer one sorts after, e.g. "ab" before "abc".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

namespace ZKArrayCategory {

// Gives null for an index past the end instead of failing.
const Value* safeObjectAtIndex(const Value& array, std::size_t index) {
    const auto& items = array.asArray();
    return index < items.size() ? &items[index] : nullptr;
}

// For 4 items this picks index 2; an empty array gives null, because index 0 is not below size 0.
const Value* getMiddleObject(const Value& array) { return safeObjectAtIndex(array, array.asArray().size() / 2); }

// Keeps the matching items in their order, and gives nullopt rather than an empty array when none
// match or the input is empty.
std::optional<Value> objectsFromArrayOfType(const Value& array, ValueClass cls) {
    zk::Array found;
    for (const auto& item : array.asArray())
        if (isKindOf(item, cls)) found.push_back(item);
    if (found.empty()) return std::nullopt;
    return Value(std::move(found));
}

// All or nothing: the first item of another kind gives nullopt. An empty input gives an empty
// array.
std::optional<Value> copyArrayContainingType(const Value& array, ValueClass cls) {
    const auto& items = array.asArray();
    zk::Array copy;
    copy.reserve(items.size());
    for (const auto& item : items) {
        if (!isKindOf(item, cls)) return std::nullopt;
        copy.push_back(item);
    }
    return Value(std::move(copy));
}

// Returns items 0 through index inclusive. With 5 items, index 2 gives 3 items. An index of 4 or
// more, or an empty array, returns a copy of the whole array.
Value safeGetObjectsUpToIndex(const Value& array, std::size_t index) {
    const auto& items = array.asArray();
    // "count > index + 1", written so that the largest index cannot wrap around.
    if (!items.empty() && index < items.size() - 1)
        return Value(zk::Array(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(index) + 1));
    return array;
}

} // namespace ZKArrayCategory

namespace ZKMutableArrayCategory {

// Ignores a non-array target and an out-of-range index.
void safeRemoveObjectAtIndex(Value& array, std::size_t index) {
    if (!array.isArray()) return;
    auto& items = array.asArray();
    if (index < items.size()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
}

// Null objects are never added.
void safeAddObject(Value& array, const Value& object) {
    if (!array.isArray() || object.isNull()) return;
    array.asArray().push_back(object);
}

void safeRemoveObject(Value& array, const Value& object) {
    if (!array.isArray() || object.isNull()) return;
    auto& items = array.asArray();
    // Removes every element equal to object under Value's ==, not just the first.
    items.erase(std::remove(items.begin(), items.end(), object), items.end());
}

// location equal to count is allowed and yields an empty array; a location past the end gives
// nullopt. With count 5, location 3 and length 10, length becomes 2 and items 3 and 4 are
// returned.
std::optional<Value> safeReturnObjectsInRange(Value& array, std::size_t location, std::size_t length, bool removeAlso) {
    const std::size_t count = array.asArray().size();
    if (location > count) return std::nullopt;
    // Cut the length at the end; no location + length sum that could wrap.
    length = std::min(length, count - location);
    if (length == 0) return Value(zk::Array{});
    auto& items = array.asArray();
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(location);
    const auto last = first + static_cast<std::ptrdiff_t>(length);
    // The copy is taken before erase, which would invalidate first and last.
    Value taken{zk::Array(first, last)};
    if (removeAlso) items.erase(first, last);
    return taken;
}

std::optional<Value> safeReturnAndRemoveObjectsInRange(Value& array, std::size_t location, std::size_t length) {
    return safeReturnObjectsInRange(array, location, length, true);
}

} // namespace ZKMutableArrayCategory

namespace ZKDictionaryCategory {

// Null covers both a missing key and a value of another kind, so callers can't tell the two apart.
const Value* objectForKey(const Value& dictionary, std::string_view key, ValueClass cls) {
    const auto& d = dictionary.asDictionary();
    auto it = d.find(key);
    if (it == d.end() || !isKindOf(it->second, cls)) return nullptr;
    return &it->second;
}

// Sorts every key with compareNumerically and returns the keys up to and including key. Keys "k2",
// "k10", "k1" with key "k2" give ["k1", "k2"]. stable_sort keeps dictionary order for keys that
// compare equal, such as "a1" and "a01". The search matches the exact string, and nullopt means
// the key is absent.
std::optional<Value> allKeysLessThanKey(const Value& dictionary, std::string_view key) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : dictionary.asDictionary()) keys.push_back(k);
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return compareNumerically(a, b) < 0;
    });
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    zk::Array out;
    for (auto k = keys.begin(); k != it + 1; ++k) out.emplace_back(*k);
    return Value(std::move(out));
}

} // namespace ZKDictionaryCategory

namespace ZKMutableDictionaryCategory {

// Erases every entry whose value equals object; keys are not consulted.
void removeObject(Value& dictionary, const Value& object) {
    if (!dictionary.isDictionary()) return;
    std::erase_if(dictionary.asDictionary(), [&](const auto& entry) { return entry.second == object; });
}

} // namespace ZKMutableDictionaryCategory

namespace ZKObjectCategory {

// Returns the same address when the kind matches, so the result is only valid as long as v is.
const Value* dynamicCast(const Value& v, ValueClass cls) { return isKindOf(v, cls) ? &v : nullptr; }

namespace {
// Calls the method only when the receiver is non-null, the method exists, it returns one byte, has
// a byte-returning entry and takes exactly as many arguments as were passed. A nonzero byte means
// true. Any std::exception from the lookup or the call becomes false.
bool call(ZKObject* receiver, std::string_view selector, const Value* argument) {
    if (!receiver) return false;
    try {
        const ZKObject::Method* m = receiver->methodForSelector(selector);
        // Only a one-byte result is a BOOL; nothing else is called.
        if (!m || m->returnSize != 1 || !m->callReturningByte) return false;
        // An argument requires a one-argument method; no argument requires a zero-argument method.
        if (m->argumentCount != (argument ? 1u : 0u)) return false;
        return m->callReturningByte(*receiver, argument) != 0;
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

bool performSelectorReturningBOOL(ZKObject* receiver, std::string_view selector) { return call(receiver, selector, nullptr); }

bool performSelectorReturningBOOL(ZKObject* receiver, std::string_view selector, const Value& object) {
    return call(receiver, selector, &object);
}

} // namespace ZKObjectCategory

namespace ZKStringCategory {

// Whitespace is judged by std::isspace in the current C locale; all-whitespace text becomes empty.
std::string stringByTrimmingWhitespace(std::string_view text) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string stringByRemovingSuffix(std::string_view text, std::string_view suffix) {
    // Removes only one trailing occurrence; an empty suffix leaves the text unchanged.
    if (!suffix.empty() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return std::string(text);
}

// Replaces non-overlapping matches from left to right: "aaa" with target "aa" and replacement "b"
// gives "ba". An empty target returns the text as is, since find would match at the same position
// forever.
std::string stringByReplacingString(std::string_view text, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(target, from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + target.size();
    }
    out.append(text.substr(from));
    return out;
}

int zkCompareNumerically(std::string_view text, const Value& other) {
    // A non-string other puts text after it.
    if (!other.isString()) return 1;
    const std::string s = other.toString();
    return compareNumerically(text, s);
}

} // namespace ZKStringCategory

} // namespace zk
