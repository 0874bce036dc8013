/*
 * Tests zk::Value value semantics: copies are deep, missing keys and wrong kinds give null or a
 * caller's fallback, and integers above the int64 range keep their unsigned flag.
 */
#include "zk/Value.h"

#include <gtest/gtest.h>

using zk::Value;

TEST(Value, CopiesAreDeep) {
    Value d = Value::dictionary({{"a", Value::array({1, "two", 3.0})}});
    Value copy = d;
    // The append goes through the copy only, so the original array must still hold 3 elements.
    copy["a"].append(true);
    EXPECT_EQ(d["a"].size(), 3u);
    EXPECT_EQ(copy["a"].size(), 4u);
    EXPECT_NE(d, copy);
}

TEST(Value, MissingKeysAndWrongKindsAnswerFallbacks) {
    const Value d = Value::dictionary({{"n", 5}});
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_EQ(d["n"].toInt(), 5);
    EXPECT_EQ(d["missing"].toInt(-1), -1);
    // at(0) on a dictionary answers null, not an error.
    EXPECT_TRUE(d.at(0).isNull());
    EXPECT_EQ(Value("x").toInt(7), 7);
}

TEST(Value, UnsignedIntegersAboveInt64) {
    Value big(static_cast<unsigned long long>(UINT64_MAX));
    ASSERT_TRUE(big.isInteger());
    EXPECT_TRUE(big.integer()->isUnsigned);
    EXPECT_EQ(big.toUInt64(), UINT64_MAX);
    EXPECT_EQ(big.toString(), "18446744073709551615");
    Value neg(-1);
    EXPECT_FALSE(neg.integer()->isUnsigned);
    // UINT64_MAX and -1 share a bit pattern but must compare unequal, because the unsigned flag
    // differs.
    EXPECT_NE(big, neg);
}
