/*
 * Recursive-descent parser for the text property-list format and for string tables, moving a
 * cursor mPos through mText. parseDocument picks the top level, and parseValue dispatches on the
 * first character to dictionaries, arrays, hex data or strings. Those call back into parseValue
 * with a depth counter that bounds nesting. Every step skips white space and comments first. Every
 * failure goes through fail, which returns false so that callers only pass it up.
 */
#include "OpenStepParser.h"

#include "PlistInternal.h"
#include "zk/Utf.h"

namespace zk::plist::detail {

namespace {

bool isUnquotedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Keeps only the first message, so failures reported while unwinding cannot overwrite it. Its line
// number comes from counting the newlines before the cursor.
bool OpenStepParser::fail(const std::string& message) {
    if (mError.empty()) {
        std::size_t line = 1;
        for (std::size_t i = 0; i < mPos && i < mText.size(); ++i)
            if (mText[i] == '\n') ++line;
        mError = message + " (line " + std::to_string(line) + ")";
    }
    return false;
}

// Skips white space, line comments (through the next newline or to the end) and block comments.
// Only an unterminated block comment fails.
bool OpenStepParser::skipSpaceAndComments() {
    while (mPos < mText.size()) {
        const char c = mText[mPos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++mPos;
        } else if (c == '/' && mPos + 1 < mText.size() && mText[mPos + 1] == '/') {
            const auto e = mText.find('\n', mPos);
            mPos = e == std::string_view::npos ? mText.size() : e + 1;
        } else if (c == '/' && mPos + 1 < mText.size() && mText[mPos + 1] == '*') {
            const auto e = mText.find("*/", mPos + 2);
            if (e == std::string_view::npos) return fail("unterminated comment");
            mPos = e + 2;
        } else {
            break;
        }
    }
    return true;
}

bool OpenStepParser::parseDocument(Value& out) {
    // A UTF-8 byte-order mark is skipped so that it is not read as the start of an unquoted
    // string.
    if (mText.size() >= 3 && mText.substr(0, 3) == "\xEF\xBB\xBF") mPos = 3;
    if (!skipSpaceAndComments()) return false;
    // In string-table mode the whole text is a braceless list of entries read to the end, so an
    // empty text gives an empty dictionary.
    if (mStringsFile) {
        zk::Dictionary d;
        if (!parseEntries(0, 0, d)) return false;
        out = Value(std::move(d));
        return true;
    }
    if (atEnd()) return fail("no value");
    const std::size_t start = mPos;
    if (!parseValue(0, out)) return false;
    if (!skipSpaceAndComments()) return false;
    // Only after the first value is read is it known whether a plain string was really a key. The
    // cursor rewinds to it and the text is reread as entries. Outside string-table mode, a
    // following ';' then fails as a missing '='.
    if (!atEnd() && out.isString() && (mText[mPos] == '=' || mText[mPos] == ';')) {
        // A dictionary written without its braces, as in string tables.
        mPos = start;
        zk::Dictionary d;
        if (!parseEntries(0, 0, d)) return false;
        out = Value(std::move(d));
        return true;
    }
    if (!atEnd()) return fail("unexpected text after the value");
    return true;
}

bool OpenStepParser::parseValue(int depth, Value& out) {
    // Each dictionary or array level adds one to depth, so nesting beyond kMaxDepth fails instead
    // of recursing further.
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (!skipSpaceAndComments()) return false;
    if (atEnd()) return fail("value expected, found the end of the text");
    const char c = mText[mPos];
    if (c == '{') {
        ++mPos;
        zk::Dictionary d;
        if (!parseEntries(depth + 1, '}', d)) return false;
        out = Value(std::move(d));
        return true;
    }
    if (c == '(') return parseArray(depth + 1, out);
    if (c == '<') return parseData(out);
    std::string s;
    if (!parseString(s)) return false;
    out = Value(std::move(s));
    return true;
}

bool OpenStepParser::parseString(std::string& out) {
    if (atEnd()) return fail("string expected, found the end of the text");
    const char c = mText[mPos];
    if (c == '"' || c == '\'') return parseQuoted(out);
    const std::size_t start = mPos;
    while (mPos < mText.size() && isUnquotedChar(mText[mPos])) ++mPos;
    if (mPos == start) return fail(std::string("unexpected character '") + c + "'");
    out.assign(mText.substr(start, mPos - start));
    return true;
}

bool OpenStepParser::parseQuoted(std::string& out) {
    const char quote = mText[mPos++];
    std::u16string pendingHigh;  // a \U high surrogate waiting for its low half
    // A high surrogate is held back. Anything other than a following \U low surrogate turns it
    // into U+FFFD, so an unpaired half never reaches the output.
    auto flushHigh = [&] {
        if (!pendingHigh.empty()) utf::appendUtf8(out, 0xFFFD);
        pendingHigh.clear();
    };
    while (mPos < mText.size()) {
        const char c = mText[mPos++];
        if (c == quote) {
            flushHigh();
            return true;
        }
        // Bytes that are not escapes are copied unchanged, so UTF-8 text in the source passes
        // through as it is.
        if (c != '\\') {
            flushHigh();
            out += c;
            continue;
        }
        if (mPos >= mText.size()) break;
        const char e = mText[mPos++];
        if (e == 'U' || e == 'u') {
            char32_t v = 0;
            int n = 0;
            // At most four hex digits are read; a fifth stays in the text as a plain character.
            while (n < 4 && mPos < mText.size() && hexValue(mText[mPos]) >= 0) {
                v = (v << 4) | static_cast<char32_t>(hexValue(mText[mPos++]));
                ++n;
            }
            if (n == 0) return fail("\\U without hex digits");
            if (v >= 0xD800 && v <= 0xDBFF) {
                flushHigh();
                pendingHigh = static_cast<char16_t>(v);
                continue;
            }
            // For example, \UD83D then \UDE00 combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // A low half with no pending high half goes on to appendUtf8, which writes U+FFFD.
            if (v >= 0xDC00 && v <= 0xDFFF && !pendingHigh.empty()) {
                utf::appendUtf8(out, 0x10000 + ((static_cast<char32_t>(pendingHigh[0]) - 0xD800) << 10) + (v - 0xDC00));
                pendingHigh.clear();
                continue;
            }
            flushHigh();
            utf::appendUtf8(out, v);
            continue;
        }
        flushHigh();
        // Octal escapes take up to three digits, are cut to eight bits and are written as a code
        // point. So \101 gives the single byte 65, while \351 gives 233 as two UTF-8 bytes.
        if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int n = 1; n < 3 && mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '7'; ++n)
                v = v * 8 + static_cast<unsigned>(mText[mPos++] - '0');
            utf::appendUtf8(out, v & 0xFF);
            continue;
        }
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += e; break;  // \\, \", \' and any other character stand for themselves
        }
    }
    return fail("unterminated quoted string");
}

// Hex digits pair into bytes even across white space, so <a b> holds the one byte 0xAB. high keeps
// the first digit of a pair, or -1 when none is pending.
bool OpenStepParser::parseData(Value& out) {
    ++mPos;  // '<'
    zk::Data bytes;
    int high = -1;
    while (mPos < mText.size()) {
        const char c = mText[mPos++];
        if (c == '>') {
            if (high >= 0) return fail("odd number of hex digits in data");
            out = Value(std::move(bytes));
            return true;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        const int v = hexValue(c);
        if (v < 0) return fail(std::string("bad character '") + c + "' in data");
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    return fail("unterminated data");
}

// A comma after the last element is accepted, because ')' is checked before each element. Depth
// was already raised by parseValue.
bool OpenStepParser::parseArray(int depth, Value& out) {
    ++mPos;  // '('
    zk::Array items;
    for (;;) {
        if (!skipSpaceAndComments()) return false;
        if (atEnd()) return fail("unterminated array");
        if (mText[mPos] == ')') {
            ++mPos;
            break;
        }
        Value item;
        if (!parseValue(depth, item)) return false;
        items.push_back(std::move(item));
        if (!skipSpaceAndComments()) return false;
        if (atEnd()) return fail("unterminated array");
        if (mText[mPos] == ',') {
            ++mPos;
        } else if (mText[mPos] != ')') {
            return fail("',' or ')' expected in array");
        }
    }
    out = Value(std::move(items));
    return true;
}

// closing is the character that ends the list, or 0 for a braceless top level that runs to the end
// of the text. Every entry, the last included, must end with ';'.
bool OpenStepParser::parseEntries(int depth, char closing, zk::Dictionary& out) {
    for (;;) {
        if (!skipSpaceAndComments()) return false;
        if (atEnd()) {
            if (closing) return fail("unterminated dictionary");
            return true;
        }
        if (closing && mText[mPos] == closing) {
            ++mPos;
            return true;
        }
        std::string key;
        if (!parseString(key)) return false;
        if (!skipSpaceAndComments()) return false;
        // Only in string-table mode may a key stand alone followed by ';', mapping the key to
        // itself.
        if (mStringsFile && !atEnd() && mText[mPos] == ';') {
            ++mPos;
            out.insert_or_assign(key, Value(key));
            continue;
        }
        if (atEnd() || mText[mPos] != '=') return fail("'=' expected after key \"" + key + "\"");
        ++mPos;
        Value value;
        if (!parseValue(depth, value)) return false;
        if (!skipSpaceAndComments()) return false;
        if (atEnd() || mText[mPos] != ';') return fail("';' expected after the value of \"" + key + "\"");
        ++mPos;
        // A repeated key replaces the earlier value, so the last occurrence wins.
        out.insert_or_assign(std::move(key), std::move(value));
    }
}

} // namespace zk::plist::detail
