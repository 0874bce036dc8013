// Safe element access, class filters and small string helpers over
// zk::Value, grouped by the kind of receiver they extend. None of them keeps
// state; none throws for a missing element, an index past the end or a key
// that is not there: they answer nothing (nullptr / nullopt), NO, or leave
// the receiver as it was. A receiver of the wrong kind counts as empty.
#pragma once

#include "zk/Value.h"
#include "zk/ZKObject.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

// The "classes" a value can be asked to be an instance of. Number covers
// booleans, integers and reals; Object covers every value that is not null.
enum class ValueClass { Object, String, Number, Data, Date, Array, Dictionary };

bool isKindOf(const Value& v, ValueClass cls);

// Numeric string comparison: runs of digits compare by value ("9" < "10",
// "007" == "7"), other characters by code point, a proper prefix first;
// answers -1, 0 or 1.
int compareNumerically(std::string_view a, std::string_view b);

namespace ZKArrayCategory {
// The element at the index; nullptr when the index is not below the count.
const Value* safeObjectAtIndex(const Value& array, std::size_t index);
// The element at count / 2 (rounded down); nullptr for an empty array.
const Value* getMiddleObject(const Value& array);
// The elements of the class, in order; nothing (not an empty array) when none is.
std::optional<Value> objectsFromArrayOfType(const Value& array, ValueClass cls);
// A copy of the array when every element is of the class; nothing as soon as
// one is not. An empty array gives an empty array.
std::optional<Value> copyArrayContainingType(const Value& array, ValueClass cls);
// Elements 0..index when the count is greater than index + 1; else the whole array.
Value safeGetObjectsUpToIndex(const Value& array, std::size_t index);
} // namespace ZKArrayCategory

namespace ZKMutableArrayCategory {
using ZKArrayCategory::safeObjectAtIndex;
// Removes the element when the index is below the count.
void safeRemoveObjectAtIndex(Value& array, std::size_t index);
// Appends the object unless it is null.
void safeAddObject(Value& array, const Value& object);
// Removes every element equal to the object unless it is null.
void safeRemoveObject(Value& array, const Value& object);
// The elements in [location, location + length), the length cut at the end
// of the array; removed from the array as well when removeAlso. A location
// at the count gives an empty array; a location beyond it gives nothing.
std::optional<Value> safeReturnObjectsInRange(Value& array, std::size_t location, std::size_t length,
                                              bool removeAlso = false);
std::optional<Value> safeReturnAndRemoveObjectsInRange(Value& array, std::size_t location, std::size_t length);
} // namespace ZKMutableArrayCategory

namespace ZKDictionaryCategory {
// The value for the key when it is of the class; nullptr otherwise or when missing.
const Value* objectForKey(const Value& dictionary, std::string_view key, ValueClass cls);
// The keys sorted with zkCompareNumerically, from the first up to and
// including the given key; nothing when the key is not among them.
std::optional<Value> allKeysLessThanKey(const Value& dictionary, std::string_view key);
} // namespace ZKDictionaryCategory

namespace ZKMutableDictionaryCategory {
using ZKDictionaryCategory::allKeysLessThanKey;
using ZKDictionaryCategory::objectForKey;
// Removes every key whose value equals the object.
void removeObject(Value& dictionary, const Value& object);
} // namespace ZKMutableDictionaryCategory

namespace ZKObjectCategory {
// The value when it is of the class, else nullptr.
const Value* dynamicCast(const Value& v, ValueClass cls);
// The object as a T when it is one, else nullptr.
template <class T>
T* dynamicCast(ZKObject* object) {
    return dynamic_cast<T*>(object);
}
// Calls the receiver's method of that selector when it returns exactly one
// byte, and answers it; NO without calling anything for an unknown selector,
// a method of another result size or another argument count, a null
// receiver, and NO when the method throws a std::exception (other thrown
// objects pass through).
bool performSelectorReturningBOOL(ZKObject* receiver, std::string_view selector);
bool performSelectorReturningBOOL(ZKObject* receiver, std::string_view selector, const Value& object);
} // namespace ZKObjectCategory

namespace ZKStringCategory {
// The text without white space at either end.
std::string stringByTrimmingWhitespace(std::string_view text);
// The text without the suffix when it ends with it; otherwise the text unchanged.
std::string stringByRemovingSuffix(std::string_view text, std::string_view suffix);
// The text with every occurrence of target replaced (an empty target replaces nothing).
std::string stringByReplacingString(std::string_view text, std::string_view target, std::string_view replacement);
// compareNumerically of the text and the other value when it is a string;
// 1 (the text orders after it) when it is not.
int zkCompareNumerically(std::string_view text, const Value& other);
} // namespace ZKStringCategory

} // namespace zk
