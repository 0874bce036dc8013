/*
 * Tests the Base64 helpers against the RFC 4648 strings, against all 256 byte values, and against
 * malformed text. toBase64 and encodeBase64 both produce text and decodeBase64 reverses it. Empty
 * input splits them: the optional-returning forms give nothing, while encodeBase64 gives an empty
 * string.
 */
#include "zk/Base64.h"

#include <gtest/gtest.h>

namespace {
// Copies the characters of a literal into bytes so that text vectors can be compared with decoded
// Data.
zk::Data bytesOf(std::string_view s) { return zk::Data(s.begin(), s.end()); }
} // namespace

TEST(Base64, RfcVectors) {
    // RFC 4648 section 10; the empty input is the category's nil.
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(zk::toBase64(bytesOf(in)), std::optional<std::string>(out)) << in;
        EXPECT_EQ(zk::encodeBase64(bytesOf(in)), out);
        EXPECT_EQ(zk::decodeBase64(out), bytesOf(in)) << out;
    }
    EXPECT_EQ(zk::toBase64({}), std::nullopt);
    EXPECT_EQ(zk::encodeBase64(zk::Data{}), "");
    EXPECT_EQ(zk::fromBase64(), std::nullopt);
}

TEST(Base64, AllByteValuesAndReservedLength) {
    zk::Data all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    const auto text = zk::toBase64(all);
    ASSERT_TRUE(text);
    // 256 bytes make 86 groups of three (the last one short), and each group becomes four
    // characters: 86 * 4 = 344.
    EXPECT_EQ(text->size(), 344u);
    EXPECT_EQ(zk::decodeBase64(*text), all);
    // (length / 3) * 4: short of the padded length unless the length is a multiple of three.
    EXPECT_EQ(zk::lengthAsBase64(bytesOf("foobar")), 8u);
    // Five bytes give 5 / 3 = 1 whole group and so 4, though the padded text "Zm9vYmE=" has 8
    // characters.
    EXPECT_EQ(zk::lengthAsBase64(bytesOf("fooba")), 4u);
    EXPECT_EQ(zk::lengthAsBase64(bytesOf("f")), 0u);
}

TEST(Base64, DecoderRefusesMalformedText) {
    for (const char* bad : {"Z", "Zg=", "Zg==Zg==x", "Z===", "Zm9v!", "=Zg", "Zm9vY"}) {
        EXPECT_EQ(zk::decodeBase64(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(zk::decodeBase64(" Zm9v\n YmFy\t"), bytesOf("foobar"));
    EXPECT_EQ(zk::decodeBase64("Zm8"), bytesOf("fo"));  // unpadded tail is accepted
}
