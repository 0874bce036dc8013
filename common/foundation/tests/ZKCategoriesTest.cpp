/*
 * Tests the category helpers that work over zk::Value arrays, dictionaries, strings and objects,
 * along with ZKSteppedPool, hyperlink attributed strings and Base64. Each helper is checked at its
 * edges: indices at or past the count, the largest size_t, receivers of the wrong kind, empty
 * input, and whether an empty result comes back as an empty value or as nullopt. The local Probe
 * class vends its methods through a ZKMethodTable, so selector dispatch can be checked by counting
 * the calls that really ran.
 */
#include "zk/Base64.h"
#include "zk/ZKAttributedString.h"
#include "zk/ZKCategories.h"
#include "zk/ZKSteppedPool.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using zk::Value;
using zk::ValueClass;
namespace A = zk::ZKArrayCategory;
namespace MA = zk::ZKMutableArrayCategory;
namespace D = zk::ZKDictionaryCategory;
namespace MD = zk::ZKMutableDictionaryCategory;
namespace O = zk::ZKObjectCategory;
namespace S = zk::ZKStringCategory;

namespace {
// A fresh five-element array on every call, so a test that mutates one leaves the next untouched.
Value five() { return Value::array({"a", "b", "c", "d", "e"}); }
} // namespace

TEST(ZKArrayCategory, IndexedAccess) {
    const Value three = Value::array({1, 2, 3});
    // Answers a pointer into the array, or nullptr for an index at or past the count, for the
    // largest size_t, or for a receiver that is not an array.
    ASSERT_NE(A::safeObjectAtIndex(three, 2), nullptr);
    EXPECT_EQ(*A::safeObjectAtIndex(three, 2), Value(3));
    EXPECT_EQ(A::safeObjectAtIndex(three, 3), nullptr);
    EXPECT_EQ(A::safeObjectAtIndex(three, std::numeric_limits<std::size_t>::max()), nullptr);
    EXPECT_EQ(A::safeObjectAtIndex(Value("not an array"), 0), nullptr);
    // The middle is the element at count / 2: index 1 of three gives 2, index 2 of four gives 3,
    // and an empty array gives nullptr.
    EXPECT_EQ(*A::getMiddleObject(three), Value(2));
    EXPECT_EQ(*A::getMiddleObject(Value::array({1, 2, 3, 4})), Value(3));
    EXPECT_EQ(A::getMiddleObject(Value::array()), nullptr);
}

TEST(ZKArrayCategory, FiltersByClass) {
    const Value mixed = Value::array({"x", 1, 2.5, true, zk::Data{1}, "y", Value::array()});
    EXPECT_EQ(A::objectsFromArrayOfType(mixed, ValueClass::String), Value::array({"x", "y"}));
    // Booleans count as Number along with integers and doubles; Data and nested arrays match
    // neither class.
    EXPECT_EQ(A::objectsFromArrayOfType(mixed, ValueClass::Number), Value::array({1, 2.5, true}));
    // No match gives nullopt rather than an empty array, and so does empty input.
    EXPECT_EQ(A::objectsFromArrayOfType(mixed, ValueClass::Date), std::nullopt);  // nil, not empty
    EXPECT_EQ(A::objectsFromArrayOfType(Value::array(), ValueClass::Object), std::nullopt);

    const Value strings = Value::array({"a", "b"});
    // A copy comes back only when every element matches; a single mismatch gives nullopt, while an
    // empty array passes and gives an empty array.
    EXPECT_EQ(A::copyArrayContainingType(strings, ValueClass::String), strings);
    EXPECT_EQ(A::copyArrayContainingType(Value::array({"a", 7, "b"}), ValueClass::String), std::nullopt);
    EXPECT_EQ(A::copyArrayContainingType(Value::array(), ValueClass::String), Value::array());
}

TEST(ZKArrayCategory, ObjectsUpToIndex) {
    // The index is inclusive: index 1 gives two elements, and any index at or past the last one
    // gives the whole array.
    EXPECT_EQ(A::safeGetObjectsUpToIndex(five(), 1), Value::array({"a", "b"}));
    EXPECT_EQ(A::safeGetObjectsUpToIndex(five(), 3), Value::array({"a", "b", "c", "d"}));
    EXPECT_EQ(A::safeGetObjectsUpToIndex(five(), 4), five());
    EXPECT_EQ(A::safeGetObjectsUpToIndex(five(), 9), five());
    // The largest index must not wrap "index + 1" around to 0.
    EXPECT_EQ(A::safeGetObjectsUpToIndex(five(), std::numeric_limits<std::size_t>::max()), five());
    EXPECT_EQ(A::safeGetObjectsUpToIndex(Value::array(), 0), Value::array());
}

TEST(ZKMutableArrayCategory, SafeChanges) {
    Value v = five();
    // Index 5 equals the count, so it is ignored; index 0 then removes "a".
    MA::safeRemoveObjectAtIndex(v, 5);
    MA::safeRemoveObjectAtIndex(v, 0);
    EXPECT_EQ(v, Value::array({"b", "c", "d", "e"}));
    // A null Value is not added, but a duplicate "b" is.
    MA::safeAddObject(v, Value());
    MA::safeAddObject(v, "b");
    EXPECT_EQ(v, Value::array({"b", "c", "d", "e", "b"}));
    // Removes every equal element, so both "b" entries go; removing null changes nothing.
    MA::safeRemoveObject(v, "b");
    MA::safeRemoveObject(v, Value());
    EXPECT_EQ(v, Value::array({"c", "d", "e"}));
    // A receiver of another kind is left alone.
    Value text("text");
    MA::safeAddObject(text, 1);
    MA::safeRemoveObjectAtIndex(text, 0);
    EXPECT_EQ(text, Value("text"));
}

TEST(ZKMutableArrayCategory, RangeTake) {
    // A range start and length, whether to remove, the expected slice (nullopt when the start is
    // past the count), and the array expected afterwards.
    struct Case {
        std::size_t location, length;
        bool remove;
        std::optional<Value> taken;
        Value left;
    };
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // Lengths clamp to the end: start 3, length 10 on five elements takes "d" and "e". A start
    // equal to the count gives an empty slice, and a start past the count gives nullopt.
    const Case cases[] = {
        {3, 10, true, Value::array({"d", "e"}), Value::array({"a", "b", "c"})},
        {1, 2, false, Value::array({"b", "c"}), five()},
        {1, 2, true, Value::array({"b", "c"}), Value::array({"a", "d", "e"})},
        {5, 1, true, Value::array(), five()},             // at the count: empty, nothing removed
        {6, 1, true, std::nullopt, five()},               // beyond the count: nil, nothing changed
        {2, huge, true, Value::array({"c", "d", "e"}), Value::array({"a", "b"})},  // no wrap of location + length
        {huge, 2, true, std::nullopt, five()},
        {0, 0, true, Value::array(), five()},
    };
    for (const auto& c : cases) {
        Value v = five();
        auto taken = MA::safeReturnObjectsInRange(v, c.location, c.length, c.remove);
        EXPECT_EQ(taken, c.taken) << c.location << "," << c.length;
        EXPECT_EQ(v, c.left) << c.location << "," << c.length;
    }
    Value v = five();
    // The "AndRemove" form removes the slice; the three-argument call then only reads, leaving the
    // size at 3.
    EXPECT_EQ(MA::safeReturnAndRemoveObjectsInRange(v, 3, 10), Value::array({"d", "e"}));
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(MA::safeReturnObjectsInRange(v, 0, 1), Value::array({"a"}));
    EXPECT_EQ(v.size(), 3u);
}

TEST(ZKDictionaryCategory, ClassCheckedLookupKeysAndRemoval) {
    Value d = Value::dictionary({{"10", "ten"}, {"9", 9}, {"100", "hundred"}});
    // The lookup also checks the class of the value: "9" holds a number, so asking for a String
    // gives nullptr.
    ASSERT_NE(D::objectForKey(d, "10", ValueClass::String), nullptr);
    EXPECT_EQ(*D::objectForKey(d, "10", ValueClass::String), Value("ten"));
    EXPECT_EQ(D::objectForKey(d, "9", ValueClass::String), nullptr);
    EXPECT_NE(D::objectForKey(d, "9", ValueClass::Number), nullptr);
    EXPECT_EQ(D::objectForKey(d, "missing", ValueClass::Object), nullptr);

    // Keys compare numerically and the given key itself is included: "10" gives 9 and 10, in
    // ascending numeric order; no key at or below "7" gives nullopt.
    EXPECT_EQ(D::allKeysLessThanKey(d, "10"), Value::array({"9", "10"}));
    EXPECT_EQ(D::allKeysLessThanKey(d, "100"), Value::array({"9", "10", "100"}));
    EXPECT_EQ(D::allKeysLessThanKey(d, "7"), std::nullopt);

    d["11"] = "ten";
    // Removes every entry whose value equals "ten", so both "10" and "11" go; a value that is not
    // present leaves the dictionary unchanged.
    MD::removeObject(d, "ten");
    EXPECT_EQ(d, Value::dictionary({{"9", 9}, {"100", "hundred"}}));
    MD::removeObject(d, "absent");
    EXPECT_EQ(d.size(), 2u);
}

namespace {

// Every method except throwsOther bumps the mutable calls counter, so the test can tell whether
// dispatch really invoked a method. fails throws a std::exception, and throwsOther throws an int.
class Probe : public zk::ZKObject {
public:
    bool isReady() const { ++calls; return true; }
    bool accepts(const Value& v) { ++calls; return v.toInt() > 3; }
    int count() const { ++calls; return 1; }
    std::string title() const { ++calls; return "probe"; }
    bool fails() const { ++calls; throw std::runtime_error("refused"); }
    bool throwsOther() const { throw 42; }
    mutable int calls = 0;

    const Method* methodForSelector(std::string_view s) const override {
        // Built once, on the first call. A selector ending in ':' names the one-argument method.
        static const zk::ZKMethodTable table = zk::ZKMethodTable()
                                                   .add("isReady", &Probe::isReady)
                                                   .add("accepts:", &Probe::accepts)
                                                   .add("count", &Probe::count)
                                                   .add("title", &Probe::title)
                                                   .add("fails", &Probe::fails)
                                                   .add("throwsOther", &Probe::throwsOther);
        return table.find(s);
    }
};

} // namespace

TEST(ZKObjectCategory, DynamicCastAndBoolSelectors) {
    const Value s("x");
    // On a match, the cast answers the address of the argument itself.
    EXPECT_EQ(O::dynamicCast(s, ValueClass::String), &s);
    EXPECT_EQ(O::dynamicCast(s, ValueClass::Number), nullptr);
    EXPECT_EQ(O::dynamicCast(Value(), ValueClass::Object), nullptr);

    Probe p;
    EXPECT_EQ(O::dynamicCast<Probe>(&p), &p);
    EXPECT_TRUE(O::performSelectorReturningBOOL(&p, "isReady"));
    EXPECT_TRUE(O::performSelectorReturningBOOL(&p, "accepts:", Value(5)));
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "accepts:", Value(2)));
    EXPECT_EQ(p.calls, 3);
    // Methods returning an integer or an object, unknown selectors, a wrong
    // argument count and a null receiver: NO, without calling anything.
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "count"));
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "title"));
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "noSuchSelector"));
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "accepts:"));
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "isReady", Value(1)));
    EXPECT_FALSE(O::performSelectorReturningBOOL(nullptr, "isReady"));
    // The count is still 3, so none of the rejected cases called anything: a non-bool return, an
    // unknown selector, a wrong argument count and a null receiver.
    EXPECT_EQ(p.calls, 3);
    // A std::exception gives NO; anything else passes through.
    EXPECT_FALSE(O::performSelectorReturningBOOL(&p, "fails"));
    // Only std::exception is turned into NO; the int is rethrown to the caller.
    EXPECT_THROW(O::performSelectorReturningBOOL(&p, "throwsOther"), int);
}

TEST(ZKStringCategory, SuffixReplaceAndNumericOrder) {
    // Only an exact trailing match is removed; an empty suffix leaves the string unchanged.
    EXPECT_EQ(S::stringByRemovingSuffix("2.00", ".00"), "2");
    EXPECT_EQ(S::stringByRemovingSuffix("2.50", ".00"), "2.50");
    EXPECT_EQ(S::stringByRemovingSuffix(".00", ".00"), "");
    EXPECT_EQ(S::stringByRemovingSuffix("abc", ""), "abc");

    EXPECT_EQ(S::stringByReplacingString("a-b--c", "-", "+"), "a+b++c");
    // Matches are replaced left to right without overlap: "aaa" becomes "b" + "a". An empty search
    // string leaves the input unchanged, and multi-byte é is matched whole.
    EXPECT_EQ(S::stringByReplacingString("aaa", "aa", "b"), "ba");
    EXPECT_EQ(S::stringByReplacingString("none here", "x", "y"), "none here");
    EXPECT_EQ(S::stringByReplacingString("abc", "", "y"), "abc");
    EXPECT_EQ(S::stringByReplacingString("ééé", "é", "e"), "eee");

    const struct {
        const char *a, *b;
        int expected;
    } order[] = {
        {"9", "10", -1}, {"10", "9", 1}, {"10", "10", 0}, {"10.6", "10.6.0", -1}, {"10.10", "10.9", 1},
        {"file2", "file10", -1}, {"007", "7", 0}, {"a", "b", -1}, {"", "", 0}, {"", "1", -1},
        {"99999999999999999999999", "100000000000000000000000", -1},
    };
    for (const auto& c : order) EXPECT_EQ(zk::compareNumerically(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // A number argument gives 1 here, while the same digits as a string compare numerically and
    // give -1.
    EXPECT_EQ(S::zkCompareNumerically("9", Value(10)), 1);
    EXPECT_EQ(S::zkCompareNumerically("9", Value("10")), -1);
}

TEST(ZKSteppedPool, RenewsEveryStepAndReleases) {
    auto object = std::make_shared<int>(1);
    std::weak_ptr<int> watch = object;
    {
        // With step 3, an autoreleased object survives two steps; the third step drains the pool,
        // releasing it, and resets the step count to 0.
        zk::ZKSteppedPool pool(3);
        pool.pool().autorelease(std::move(object));
        pool.stepPool();
        pool.stepPool();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(pool.currentStep(), 2u);
        pool.stepPool();  // third step renews the pool
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(pool.currentStep(), 0u);
        EXPECT_EQ(pool.pool().count(), 0u);
    }
    // A step of 1 renews on every call; destruction releases the current pool.
    auto second = std::make_shared<int>(2);
    std::weak_ptr<int> watch2 = second;
    {
        // With step 1, every step drains the pool; an object added after the last step is released
        // when the pool is destroyed.
        zk::ZKSteppedPool pool(1);
        for (int i = 0; i < 3; ++i) {
            pool.pool().autorelease(std::make_shared<int>(i));
            pool.stepPool();
            EXPECT_EQ(pool.pool().count(), 0u);
        }
        pool.pool().autorelease(std::move(second));
        EXPECT_FALSE(watch2.expired());
    }
    EXPECT_TRUE(watch2.expired());
}

TEST(ZKAttributedStringCategory, HyperlinkCoversTheWholeText) {
    // The link must span the whole text, in blue, underlined with style 1 and centered.
    const auto link = zk::ZKAttributedStringCategory::hyperlinkFromString("orvantis", "https://example.org/page");
    EXPECT_EQ(link.text, "orvantis");
    EXPECT_EQ(link.link, "https://example.org/page");
    EXPECT_EQ(link.foregroundColor, zk::ZKColor::blueColor());
    EXPECT_EQ(link.underlineStyle, 1);
    EXPECT_EQ(link.alignment, zk::ZKTextAlignment::Center);
}

TEST(ZKDataCategory_Base64, PaddingByLastGroup) {
    namespace B = zk::ZKDataCategory_Base64;
    // Three bytes encode to four characters with no padding, two bytes get one '=', one byte gets
    // two, and empty data gives nullopt rather than an empty string.
    EXPECT_EQ(B::toBase64(zk::Data{1, 2, 3}), std::optional<std::string>("AQID"));
    EXPECT_EQ(B::toBase64(zk::Data{1, 2}), std::optional<std::string>("AQI="));
    EXPECT_EQ(B::toBase64(zk::Data{1}), std::optional<std::string>("AQ=="));
    EXPECT_EQ(B::toBase64(zk::Data{}), std::nullopt);
    EXPECT_EQ(B::lengthAsBase64(zk::Data{1, 2, 3, 4}), 4u);
    EXPECT_EQ(B::fromBase64(), std::nullopt);
}
