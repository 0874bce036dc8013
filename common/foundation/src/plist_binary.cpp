// Binary property lists ("bplist00"): a header, the objects, a table of
// object offsets and a 32-byte trailer that gives the sizes of offsets and
// object references, the object count, the top object and the table's place.
#include "PlistInternal.h"

#include "zk/Utf.h"

#include <bit>
#include <cstring>
#include <map>
#include <variant>
#include <vector>

namespace zk::plist::detail {

namespace {

// Length of the "bplist00" magic; objects start right after it, so no valid object offset is below
// 8.
constexpr std::size_t kHeaderSize = 8;
// The trailer always fills the last 32 bytes of the file.
constexpr std::size_t kTrailerSize = 32;

// Big-endian read of n bytes: bytes 01 02 with n = 2 give 0x0102, i.e. 258. Callers make sure the
// n bytes exist.
std::uint64_t readBE(const std::uint8_t* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Formats the low byte as "0x" plus two lowercase hex digits for error messages: 171 gives "0xab".
std::string hex2(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    return std::string{"0x"} + digits[(v >> 4) & 0xF] + digits[v & 0xF];
}

// Decodes a whole file: readTrailer checks the layout and the sizes, then readObject recurses from
// the top object through readArray and readDictionary. Every failure returns false up the chain,
// and only the first message is kept.
class BinaryReader {
public:
    explicit BinaryReader(std::span<const std::uint8_t> b) : mBytes(b) {}

    // The trailer must be read first, because readObject relies on the sizes, the table offset and
    // mOnPath that it sets.
    DecodeResult run() {
        if (!readTrailer()) return failure(Format::Binary, "binary property list: " + mError);
        Value top;
        if (!readObject(mTopObject, 0, top)) return failure(Format::Binary, "binary property list: " + mError);
        return success(Format::Binary, std::move(top));
    }

private:
    // Keeps only the first message, so the innermost cause survives while outer frames fail in
    // turn.
    bool fail(std::string message) {
        if (mError.empty()) mError = std::move(message);
        return false;
    }

    bool readTrailer() {
        const std::size_t size = mBytes.size();
        // Smallest possible file: header, one object byte, one offset-table byte and the trailer,
        // 42 bytes.
        if (size < kHeaderSize + 1 + 1 + kTrailerSize) return fail("file too short");
        if (std::memcmp(mBytes.data(), "bplist00", kHeaderSize) != 0) return fail("unsupported header");
        // Trailer layout: bytes 6 and 7 hold the offset and reference sizes, followed by three
        // 8-byte big-endian fields.
        const std::uint8_t* t = mBytes.data() + size - kTrailerSize;
        mOffsetSize = t[6];
        mRefSize = t[7];
        mNumObjects = readBE(t + 8, 8);
        mTopObject = readBE(t + 16, 8);
        mTableOffset = readBE(t + 24, 8);
        if (mOffsetSize < 1 || mOffsetSize > 8) return fail("bad offset size " + std::to_string(mOffsetSize));
        if (mRefSize < 1 || mRefSize > 8) return fail("bad object reference size " + std::to_string(mRefSize));
        const std::uint64_t trailerStart = size - kTrailerSize;
        // The table must start after the header plus at least one object byte, and must not run
        // into the trailer.
        if (mTableOffset < kHeaderSize + 1 || mTableOffset > trailerStart) return fail("offset table outside the file");
        if (mNumObjects == 0) return fail("no objects");
        // Written as a division so that count times size cannot overflow: 10 bytes of table space
        // with 2-byte offsets allow at most 5 objects.
        if (mNumObjects > (trailerStart - mTableOffset) / mOffsetSize) return fail("object count exceeds the offset table");
        if (mTopObject >= mNumObjects) return fail("top object out of range");
        // Every object gives at least one node; sharing of containers could
        // multiply that, so the total is bounded by the input's size.
        mNodeBudget = 4 * static_cast<std::uint64_t>(size) + 4096;
        // One flag per object; it marks the containers on the current recursion path.
        mOnPath.assign(mNumObjects, false);
        return true;
    }

    // index is below mNumObjects (checked by readObject), and the count check in readTrailer keeps
    // its table entry inside the table. The offset must fall between the header and the table, so
    // the marker byte read from it lies inside the object area.
    bool offsetOf(std::uint64_t index, std::uint64_t& off) {
        off = readBE(mBytes.data() + mTableOffset + index * mOffsetSize, mOffsetSize);
        if (off < kHeaderSize || off >= mTableOffset) return fail("object " + std::to_string(index) + " has an offset outside the object area");
        return true;
    }

    // Reads the element count of a marker whose low nibble is 0xF: an integer object follows.
    bool readCount(std::uint64_t& pos, unsigned low, std::uint64_t& count) {
        // A nibble below 0xF is the count itself; 0xF means an integer object of 1, 2, 4 or 8
        // bytes follows, with size nibble 0 to 3.
        if (low != 0xF) {
            count = low;
            return true;
        }
        if (pos >= mTableOffset) return fail("truncated count");
        const std::uint8_t m = mBytes[pos];
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail("bad count marker " + hex2(m));
        const unsigned n = 1u << (m & 0x0F);
        // Subtraction is safe because pos < mTableOffset was checked just above. Size nibble 2
        // means n = 4 bytes follow.
        if (mTableOffset - pos - 1 < n) return fail("truncated count");
        count = readBE(mBytes.data() + pos + 1, n);
        // Moves pos past the marker and the integer so the caller reads the payload next.
        pos += 1 + n;
        return true;
    }

    // The caller's count check keeps the reference bytes inside the object area; the value read
    // must name an existing object.
    bool readRef(std::uint64_t pos, std::uint64_t& ref) {
        ref = readBE(mBytes.data() + pos, mRefSize);
        if (ref >= mNumObjects) return fail("object reference " + std::to_string(ref) + " out of range");
        return true;
    }

    // Decodes the object at table index index by the high nibble of its marker byte. The checks
    // run in order: range, cycle, budget, then offset.
    bool readObject(std::uint64_t index, int depth, Value& out) {
        if (index >= mNumObjects) return fail("object reference out of range");
        // A container that refers back to one that is still being read.
        if (mOnPath[index]) return fail("cycle in object references at object " + std::to_string(index));
        // Every visit is charged, so a container referenced from many places costs each time it is
        // reached.
        if (mNodeBudget == 0) return fail("object graph expands too far");
        --mNodeBudget;
        std::uint64_t off = 0;
        if (!offsetOf(index, off)) return false;
        const std::uint8_t marker = mBytes[off];
        const unsigned high = marker >> 4;
        const unsigned low = marker & 0x0F;
        std::uint64_t pos = off + 1;
        const std::uint8_t* base = mBytes.data();
        // Tests whether n bytes remain before the table without computing pos + n; pos never
        // exceeds mTableOffset here.
        auto need = [&](std::uint64_t n) { return n <= mTableOffset - pos; };

        switch (high) {
        case 0x0:
            if (low == 0x0) { out = Value(); return true; }
            if (low == 0x8) { out = Value(false); return true; }
            if (low == 0x9) { out = Value(true); return true; }
            return fail("unknown object marker " + hex2(marker));
        case 0x1: {
            // The low nibble is log2 of the width: 0 to 4 give 1, 2, 4, 8 or 16 bytes.
            if (low > 4) return fail("unsupported integer size");
            const unsigned n = 1u << low;
            if (!need(n)) return fail("truncated integer");
            // Widths up to 4 bytes are unsigned; the 8-byte form is read as two's complement, so
            // all 0xFF bytes give -1.
            if (n <= 4) {
                out = Value(static_cast<unsigned long long>(readBE(base + pos, n)));
            } else if (n == 8) {
                out = Value(static_cast<long long>(readBE(base + pos, 8)));
            } else {
                // The 16-byte form is kept only when it fits in 64 bits: a zero high word gives an
                // unsigned value, and an all-ones high word with the low word's top bit set gives
                // a negative one.
                const std::uint64_t hi = readBE(base + pos, 8);
                const std::uint64_t lo = readBE(base + pos + 8, 8);
                if (hi == 0) out = Value(static_cast<unsigned long long>(lo));
                else if (hi == ~std::uint64_t{0} && (lo >> 63)) out = Value(static_cast<long long>(lo));
                else return fail("integer out of range");
            }
            return true;
        }
        case 0x2: {
            if (low == 2) {
                if (!need(4)) return fail("truncated real");
                // The 4-byte float is widened to double.
                out = Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(readBE(base + pos, 4)))));
            } else if (low == 3) {
                if (!need(8)) return fail("truncated real");
                out = Value(std::bit_cast<double>(readBE(base + pos, 8)));
            } else {
                return fail("unsupported real size");
            }
            return true;
        }
        case 0x3:
            if (low != 3) return fail("unknown object marker " + hex2(marker));
            if (!need(8)) return fail("truncated date");
            // The 8 bytes are reinterpreted as a double and stored as the Date's seconds.
            out = Value(Date{std::bit_cast<double>(readBE(base + pos, 8))});
            return true;
        case 0x4: {
            std::uint64_t count = 0;
            if (!readCount(pos, low, count)) return false;
            // count is the number of raw bytes copied into the Data value.
            if (!need(count)) return fail("data runs past the object area");
            out = Value(zk::Data(base + pos, base + pos + count));
            return true;
        }
        case 0x5: {
            std::uint64_t count = 0;
            if (!readCount(pos, low, count)) return false;
            if (!need(count)) return fail("string runs past the object area");
            // Nominally ASCII; bytes above 0x7F are read as Latin-1 so the text stays valid UTF-8.
            std::string s;
            s.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) utf::appendUtf8(s, base[pos + i]);
            out = Value(std::move(s));
            return true;
        }
        case 0x6: {
            std::uint64_t count = 0;
            if (!readCount(pos, low, count)) return false;
            // count is in UTF-16 units of 2 bytes each; the division avoids overflow in count * 2.
            if (count > (mTableOffset - pos) / 2) return fail("string runs past the object area");
            out = Value(utf::utf16BytesToUtf8({base + pos, static_cast<std::size_t>(count * 2)}, true));
            return true;
        }
        case 0x8: {
            // The width is the low nibble plus one; the value is returned as a dictionary whose
            // single key is "CF$UID".
            const unsigned n = low + 1;
            if (!need(n)) return fail("truncated uid");
            Value d = Value::dictionary();
            d["CF$UID"] = Value(static_cast<unsigned long long>(readBE(base + pos, n)));
            out = std::move(d);
            return true;
        }
        case 0xA:
        case 0xC:
        case 0xD: {
            std::uint64_t count = 0;
            if (!readCount(pos, low, count)) return false;
            // Dictionaries hold count key references followed by count value references. With
            // count 3 and a reference size of 1, that is 6 bytes.
            const std::uint64_t refs = high == 0xD ? 2 : 1;
            if (count > (mTableOffset - pos) / mRefSize / refs) return fail("container count exceeds the object area");
            // The depth limit is checked before recursing into any child.
            if (depth >= kMaxDepth) return fail("nesting too deep");
            // The flag is set only while this container's children are read, so an object reached
            // by two separate paths is not a cycle; it is simply decoded twice.
            mOnPath[index] = true;
            bool ok = high == 0xD ? readDictionary(pos, count, depth, out) : readArray(pos, count, depth, out);
            mOnPath[index] = false;
            return ok;
        }
        default:
            return fail("unknown object marker " + hex2(marker));
        }
    }

    // Each reference sits at pos + i * mRefSize; items stay in reference order.
    bool readArray(std::uint64_t pos, std::uint64_t count, int depth, Value& out) {
        zk::Array items;
        items.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t ref = 0;
            if (!readRef(pos + i * mRefSize, ref)) return false;
            Value item;
            if (!readObject(ref, depth + 1, item)) return false;
            items.push_back(std::move(item));
        }
        out = Value(std::move(items));
        return true;
    }

    // Key references come first and value references follow all of them. A later duplicate key
    // overwrites the earlier entry.
    bool readDictionary(std::uint64_t pos, std::uint64_t count, int depth, Value& out) {
        zk::Dictionary items;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t keyRef = 0, valueRef = 0;
            if (!readRef(pos + i * mRefSize, keyRef)) return false;
            if (!readRef(pos + (count + i) * mRefSize, valueRef)) return false;
            Value key, value;
            if (!readObject(keyRef, depth + 1, key)) return false;
            // The key is checked before its value is decoded, so a non-string key fails without
            // reading the value.
            if (!key.isString()) return fail("dictionary key is not a string");
            if (!readObject(valueRef, depth + 1, value)) return false;
            items.insert_or_assign(key.toString(), std::move(value));
        }
        out = Value(std::move(items));
        return true;
    }

    // A non-owning view; the input bytes must outlive the reader.
    std::span<const std::uint8_t> mBytes;
    unsigned mOffsetSize = 0;
    unsigned mRefSize = 0;
    std::uint64_t mNumObjects = 0;
    std::uint64_t mTopObject = 0;
    std::uint64_t mTableOffset = 0;
    std::uint64_t mNodeBudget = 0;
    std::vector<bool> mOnPath;
    std::string mError;
};

// Smallest of 1, 2, 4 or 8 bytes that holds v: 300 needs 2.
unsigned bytesFor(std::uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFFu) return 4;
    return 8;
}

// Writes the low n bytes of v, most significant first.
void appendBE(zk::Data& out, std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Integer marker 0x1 with log2 of the width in the low nibble: a 4-byte value gives countr_zero(4)
// = 2, so 0x12.
void appendIntObject(zk::Data& out, std::uint64_t v) {
    const unsigned n = bytesFor(v);
    out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(n)));
    appendBE(out, v, n);
}

// Counts below 15 fit in the low nibble. Otherwise the nibble is 0xF and an integer object
// follows, which is the form readCount expects: 20 becomes the marker, then 0x10 0x14.
void appendMarker(zk::Data& out, unsigned high, std::uint64_t count) {
    if (count < 15) {
        out.push_back(static_cast<std::uint8_t>((high << 4) | count));
    } else {
        out.push_back(static_cast<std::uint8_t>((high << 4) | 0xF));
        appendIntObject(out, count);
    }
}

// flatten lists every object depth-first in mObjects, with the top one at index 0; run then writes
// the header, each object, the offset table and the trailer. Identical scalar encodings are
// written once through mUnique, while every container gets its own object.
class BinaryWriter {
public:
    zk::Data run(const Value& top) {
        flatten(top);
        const std::uint64_t numObjects = mObjects.size();
        // flatten always adds at least the top object, so numObjects - 1 cannot wrap.
        const unsigned refSize = bytesFor(numObjects - 1);
        zk::Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        offsets.reserve(numObjects);
        for (const auto& obj : mObjects) {
            offsets.push_back(out.size());
            if (auto scalar = std::get_if<zk::Data>(&obj)) {
                out.insert(out.end(), scalar->begin(), scalar->end());
            } else {
                const auto& c = std::get<Container>(obj);
                appendMarker(out, c.isDictionary ? 0xD : 0xA, c.isDictionary ? c.refs.size() / 2 : c.refs.size());
                for (std::uint64_t r : c.refs) appendBE(out, r, refSize);
            }
        }
        const std::uint64_t tableOffset = out.size();
        // Offsets only grow, so the last one is the largest and sets the width.
        const unsigned offsetSize = bytesFor(offsets.empty() ? 0 : offsets.back());
        for (std::uint64_t o : offsets) appendBE(out, o, offsetSize);
        // Six zero bytes, then the two sizes, matching the trailer bytes 6 and 7 that readTrailer
        // reads.
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        appendBE(out, numObjects, 8);
        // The top object is always index 0: a container claims its slot before its children, and a
        // scalar top is the first entry added.
        appendBE(out, 0, 8);
        appendBE(out, tableOffset, 8);
        return out;
    }

private:
    // A container's slot is created empty and its refs are filled in after its children have been
    // flattened.
    struct Container {
        bool isDictionary = false;
        // refs store indexes into mObjects, later written with refSize bytes each.
        std::vector<std::uint64_t> refs;  // arrays: items; dictionaries: keys, then values
    };

    // Deduplicates by the exact encoded bytes, so the same string used as a key and as a value
    // becomes one object.
    std::uint64_t addScalar(zk::Data bytes) {
        auto it = mUnique.find(bytes);
        if (it != mUnique.end()) return it->second;
        const std::uint64_t index = mObjects.size();
        // The map key is copied while bytes is still intact; only then is bytes moved into
        // mObjects.
        mUnique.emplace(bytes, index);
        mObjects.emplace_back(std::move(bytes));
        return index;
    }

    // ASCII text is written as marker 0x5 followed by its bytes. Other text becomes big-endian
    // UTF-16 under marker 0x6, with the count in UTF-16 units.
    static zk::Data encodeString(const std::string& s) {
        zk::Data b;
        if (utf::isAscii(s)) {
            appendMarker(b, 0x5, s.size());
            b.insert(b.end(), s.begin(), s.end());
        } else {
            const std::u16string units = utf::utf8ToUtf16(s);
            appendMarker(b, 0x6, units.size());
            for (char16_t u : units) appendBE(b, u, 2);
        }
        return b;
    }

    std::uint64_t flatten(const Value& v) {
        zk::Data b;
        switch (v.type()) {
        case Value::Type::Null: b.push_back(0x00); break;
        case Value::Type::Bool: b.push_back(v.toBool() ? 0x09 : 0x08); break;
        case Value::Type::Integer: {
            const Integer& i = *v.integer();
            // Unsigned values with the top bit set use the 16-byte form with a zero high word,
            // which readObject turns back into an unsigned value.
            if (i.isUnsigned && (i.bits >> 63)) {
                b.push_back(0x14);
                appendBE(b, 0, 8);
                appendBE(b, i.bits, 8);
            } else if (static_cast<std::int64_t>(i.bits) < 0) {
                b.push_back(0x13);
                appendBE(b, i.bits, 8);
            } else {
                // Non-negative values take the smallest width.
                appendIntObject(b, i.bits);
            }
            break;
        }
        case Value::Type::Real:
            // Reals are always written as 8-byte doubles, so float inputs come back as the same
            // double.
            b.push_back(0x23);
            appendBE(b, std::bit_cast<std::uint64_t>(v.toDouble()), 8);
            break;
        case Value::Type::Date:
            b.push_back(0x33);
            appendBE(b, std::bit_cast<std::uint64_t>(v.date().seconds), 8);
            break;
        case Value::Type::Data:
            appendMarker(b, 0x4, v.data().size());
            b.insert(b.end(), v.data().begin(), v.data().end());
            break;
        case Value::Type::String: b = encodeString(v.toString()); break;
        case Value::Type::Array: {
            // The slot is reserved before the children so the container's index comes first. The
            // element is looked up again afterwards, because recursive calls may reallocate
            // mObjects.
            const std::uint64_t index = mObjects.size();
            mObjects.emplace_back(Container{});
            std::vector<std::uint64_t> refs;
            for (const auto& item : v.asArray())
                if (!item.isNull()) refs.push_back(flatten(item));
            std::get<Container>(mObjects[index]).refs = std::move(refs);
            return index;
        }
        case Value::Type::Dictionary: {
            const std::uint64_t index = mObjects.size();
            mObjects.emplace_back(Container{true, {}});
            std::vector<std::uint64_t> keys, values;
            for (const auto& [k, item] : v.asDictionary()) {
                // A null value skips its key as well, so the key and value lists stay the same
                // length.
                if (item.isNull()) continue;
                keys.push_back(addScalar(encodeString(k)));
                values.push_back(flatten(item));
            }
            // Keys first, then values, which is the layout readDictionary expects.
            keys.insert(keys.end(), values.begin(), values.end());
            std::get<Container>(mObjects[index]).refs = std::move(keys);
            return index;
        }
        }
        return addScalar(std::move(b));
    }

    std::vector<std::variant<zk::Data, Container>> mObjects;
    std::map<zk::Data, std::uint64_t> mUnique;
};

} // namespace

// Each call builds a fresh reader, so no state carries over between decodes.
DecodeResult decodeBinary(std::span<const std::uint8_t> bytes) { return BinaryReader(bytes).run(); }

} // namespace zk::plist::detail

namespace zk::plist {

// Each call uses a fresh writer, so deduplication is limited to one value tree.
zk::Data encodeBinary(const Value& v) { return detail::BinaryWriter().run(v); }

} // namespace zk::plist
