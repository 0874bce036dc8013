/*
 * Checks the in-place endian conversion of on-disk records, each described by an entry table that
 * must accept exactly one byte length. Each test fills a buffer with a known pattern or hand-built
 * big-endian bytes, converts it, and reads fields back in host order with memcpy. The expected
 * values assume a little-endian host. A refused call must return false and leave every byte as it
 * was. The last tests cover single-field flips and the length-prefixed HFSUniStr255 name, both
 * converted in place and turned into UTF-8 text.
 */
#include "zk/EndianFlip.h"
#include "zk/SystemUtilities.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

#include <endian.h>

namespace {

// Fills n bytes with i*7+1 modulo 256 (1, 8, 15, 22, ...), so neighbouring bytes differ and any
// swap changes the buffer; from index 37 the values wrap.
std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    return v;
}

std::uint16_t read16(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

std::uint32_t read32(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

struct Description {
    const char* name;
    const std::int32_t* entries;
    std::uint64_t length;
};

const Description kDescriptions[] = {
    {"CatalogThread", kHFSPlusCatalogThreadStructDef, 520},
    {"CatalogFolder", kHFSPlusCatalogFolderStructDef, 88},
    {"CatalogFile", kHFSPlusCatalogFileStructDef, 248},
    {"CatalogKey", kHFSPlusCatalogKeyStructDef, 518},
    {"GPTSignature", kGPTSignatureStructDef, 2},
    {"GPTEntry", kGUIDPartitionTableEntryStructDef, 128},
    {"GPTHeader", kGUIDPartitionTableHeaderStructDef, 96},
    {"APMEntry", kApplePartitionMapEntryStructDef, 512},
    {"APMScheme", kApplePartitionSchemeStructDef, 512},
    {"BTreeHeader", kBTreeHeaderRecordStructDef, 106},
    {"BTreeNodeDescriptor", kBTreeNodeDescriptorStructDef, 14},
    {"ExtentKey", kHFSPlusExtentKeyStructDef, 12},
    {"ExtentRecord", kHFSPlusExtentRecordStructDef, 64},
    {"ExtentDescriptor", kHFSPlusExtentDescriptorStructDef, 8},
    {"ForkData", kHFSPlusForkDataEndianStructDef, 80},
    {"VolumeHeader", kHFSPlusVolumeHeaderEndianStructDef, 512},
    {"WrapperVolumeHeader", kHFSWrapperVolumeHeaderEndianStructDef, 162},
};

} // namespace

TEST(EndianFlip, EveryDescriptionHasItsLengthAndRefusesAnyOther) {
    for (const Description& d : kDescriptions) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(ZKEndianStructLength(d.entries), d.length);
        // Each wrong length is tried on a buffer one byte longer than the right one, so even
        // length + 1 stays in bounds. All three conversions must refuse it and leave the pattern
        // untouched; for the 2-byte table the tries are 1, 3 and 0.
        for (std::uint64_t wrong : {d.length - 1, d.length + 1, std::uint64_t(0)}) {
            auto bytes = pattern(d.length + 1);
            const auto before = bytes;
            EXPECT_FALSE(ZKEndianFlipBigStructToHost(bytes.data(), wrong, d.entries));
            EXPECT_FALSE(ZKEndianFlipLittleStructToHost(bytes.data(), wrong, d.entries));
            EXPECT_FALSE(ZKEndianFlipHostStructToBig(bytes.data(), wrong, d.entries));
            EXPECT_EQ(bytes, before);
        }
        // Right length: converting there and back restores every byte.
        auto bytes = pattern(d.length);
        const auto before = bytes;
        // Converting big to host and then host to big swaps each multi-byte field twice, so the
        // original pattern comes back whatever the table marks as byte or integer fields.
        EXPECT_TRUE(ZKEndianFlipBigStructToHost(bytes.data(), d.length, d.entries));
        EXPECT_TRUE(ZKEndianFlipHostStructToBig(bytes.data(), d.length, d.entries));
        EXPECT_EQ(bytes, before);
        // Little-endian data on this little-endian host is already in host order.
        EXPECT_TRUE(ZKEndianFlipLittleStructToHost(bytes.data(), d.length, d.entries));
        EXPECT_EQ(bytes, before);
        EXPECT_FALSE(ZKEndianFlipBigStructToHost(nullptr, d.length, d.entries));
    }
}

TEST(EndianFlip, VolumeHeaderSignatureAndFinderInformation) {
    static_assert(std::endian::native == std::endian::little);
    auto header = pattern(512);
    header[0] = 'H';
    header[1] = '+';
    const std::vector<unsigned char> finderInfo(header.begin() + 80, header.begin() + 112);
    // 'H' is 0x48 and '+' is 0x2B, so the signature reads as 0x2B48 on this host before the swap
    // and 0x482B after it.
    EXPECT_EQ(read16(header, 0), 0x2B48);
    ASSERT_TRUE(ZKEndianFlipBigStructToHost(header.data(), 512, kHFSPlusVolumeHeaderEndianStructDef));
    EXPECT_EQ(read16(header, 0), 0x482B);
    EXPECT_EQ(std::vector<unsigned char>(header.begin() + 80, header.begin() + 112), finderInfo);
    // The encodings bitmap (8 bytes at 72) is one 64-bit field.
    auto raw = pattern(512);
    std::uint64_t bitmap;
    std::memcpy(&bitmap, header.data() + 72, 8);
    std::uint64_t original;
    std::memcpy(&original, raw.data() + 72, 8);
    // be64toh of the raw 8 bytes matches the converted field only if all eight were reversed as
    // one unit; two 32-bit swaps would give another value because the pattern bytes all differ.
    EXPECT_EQ(bitmap, be64toh(original));

    auto shortHeader = pattern(512);
    const auto before = shortHeader;
    EXPECT_FALSE(ZKEndianFlipBigStructToHost(shortHeader.data(), 510, kHFSPlusVolumeHeaderEndianStructDef));
    EXPECT_EQ(shortHeader, before);
}

TEST(EndianFlip, ExtentKeyForkTypeByteIsNeverReordered) {
    // The key is big-endian: length 0x000A, the byte 0xFF, a zero byte, then the 32-bit fields 00
    // 00 00 10 and 00 00 01 02, which should read 16 and 0x102 = 258 after conversion.
    std::vector<unsigned char> key = {0x00, 0x0A, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x02};
    ASSERT_TRUE(ZKEndianFlipBigStructToHost(key.data(), 12, kHFSPlusExtentKeyStructDef));
    EXPECT_EQ(read16(key, 0), 10);
    EXPECT_EQ(key[2], 0xFF);
    EXPECT_EQ(key[3], 0x00);
    EXPECT_EQ(read32(key, 4), 16u);
    EXPECT_EQ(read32(key, 8), 0x102u);
}

TEST(EndianFlip, CatalogRecordsConvertTheirOwnerGroupAndMode) {
    using Def = const std::int32_t*;
    for (auto [def, length] : {std::pair<Def, unsigned>{kHFSPlusCatalogFolderStructDef, 88u},
                               std::pair<Def, unsigned>{kHFSPlusCatalogFileStructDef, 248u}}) {
        std::vector<unsigned char> rec(length, 0);
        // BSD information at 32: owner 501, group 20, admin flags 0x11, owner flags 0x22, mode 040755, special 7.
        const unsigned char bsd[16] = {0, 0, 1, 0xF5, 0, 0, 0, 20, 0x11, 0x22, 0x41, 0xED, 0, 0, 0, 7};
        std::memcpy(rec.data() + 32, bsd, 16);
        std::memset(rec.data() + 48, 0xAB, 32); // user and Finder information
        ASSERT_TRUE(ZKEndianFlipBigStructToHost(rec.data(), length, def));
        // The owner bytes 00 00 01 F5 give 0x1F5 = 501, and the mode bytes 41 ED give 0x41ED,
        // which is 040755 in octal.
        EXPECT_EQ(read32(rec, 32), 501u);
        EXPECT_EQ(read32(rec, 36), 20u);
        EXPECT_EQ(rec[40], 0x11);
        EXPECT_EQ(rec[41], 0x22);
        EXPECT_EQ(read16(rec, 42), 040755);
        EXPECT_EQ(read32(rec, 44), 7u);
        // These 32 bytes are all 0xAB, so a swap would leave them looking the same; the check
        // shows the area is not overwritten, not that it escapes reordering.
        for (std::size_t i = 48; i < 80; ++i)
            EXPECT_EQ(rec[i], 0xAB) << i;
    }
}

TEST(EndianFlip, SingleFields) {
    std::uint32_t v = 0x11223344;
    // Size 4 selects the 32-bit converter, here a byte swap, so 0x11223344 becomes 0x44332211. The
    // 16- and 64-bit lambdas are identity placeholders, and sizes 3 and 1 are refused.
    EXPECT_TRUE(ZKEndianFlipper(&v, 4, [](std::uint16_t x) { return x; }, [](std::uint32_t x) { return __builtin_bswap32(x); },
                                [](std::uint64_t x) { return x; }));
    EXPECT_EQ(v, 0x44332211u);
    EXPECT_FALSE(ZKEndianFlipper(&v, 3, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ZKEndianFlipper(&v, 1, nullptr, nullptr, nullptr));
}

TEST(HFSUniStr255, InPlaceConversionAcceptsTheFullLength) {
    for (std::uint16_t length : {0, 1, 254, 255}) {
        zk::HFSUniStr255 name{};
        name.length = htobe16(length);
        for (int i = 0; i < 255; ++i)
            name.unicode[i] = htobe16(static_cast<std::uint16_t>(0x100 + i));
        ASSERT_TRUE(ZKEndianFlipBigHFSUniStr255ToHost(&name)) << length;
        EXPECT_EQ(name.length, length);
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(name.unicode[i], 0x100 + i);
        ASSERT_TRUE(ZKEndianFlipHostHFSUniStr255ToBig(&name));
        // Converting back must restore the big-endian length and all 255 units, including those
        // past length.
        EXPECT_EQ(name.length, htobe16(length));
        for (int i = 0; i < 255; ++i)
            ASSERT_EQ(name.unicode[i], htobe16(static_cast<std::uint16_t>(0x100 + i)));
    }
}

TEST(HFSUniStr255, RefusalLeavesTheRecordUntouched) {
    zk::HFSUniStr255 name{};
    for (int i = 0; i < 255; ++i)
        name.unicode[i] = static_cast<std::uint16_t>(i);
    // 256 stored big-endian is one past the 255-unit array, so the conversion to host must refuse
    // it; memcmp then shows that no byte changed.
    name.length = htobe16(256);
    zk::HFSUniStr255 before = name;
    EXPECT_FALSE(ZKEndianFlipBigHFSUniStr255ToHost(&name));
    EXPECT_EQ(std::memcmp(&name, &before, sizeof name), 0);
    name.length = 300;
    before = name;
    EXPECT_FALSE(ZKEndianFlipHostHFSUniStr255ToBig(&name));
    EXPECT_EQ(std::memcmp(&name, &before, sizeof name), 0);
    EXPECT_FALSE(ZKEndianFlipBigHFSUniStr255ToHost(nullptr));
    EXPECT_FALSE(ZKEndianFlipHostHFSUniStr255ToBig(nullptr));
}

TEST(HFSUniStr255, ToText) {
    // Builds the record in host order, not big-endian, because the text conversion reads
    // host-order units. At most 255 units are copied, while length keeps the full size.
    auto make = [](std::u16string_view s) {
        zk::HFSUniStr255 n{};
        n.length = static_cast<std::uint16_t>(s.size());
        for (std::size_t i = 0; i < s.size() && i < 255; ++i)
            n.unicode[i] = s[i];
        return n;
    };
    auto n = make(u"Caf\u00e9 \U0001F600");
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(&n), "Caf\u00e9 \U0001F600");
    auto priv = make(std::u16string(4, u'\0') + u"HFS+ Private Data");
    // Four leading NUL units followed by this name are dropped from the text, but four NUL units
    // alone come back as four NUL bytes.
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(&priv), "HFS+ Private Data");
    auto shortZeros = make(std::u16string(4, u'\0'));
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(&shortZeros), std::string(4, '\0'));
    auto full = make(std::u16string(255, u'x'));
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(&full), std::string(255, 'x'));
    full.length = 256;
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(&full), std::nullopt);
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(nullptr), std::nullopt);
    auto empty = make(u"");
    EXPECT_EQ(ZKFoundationHFSUniStrToNSString(&empty), "");
}
