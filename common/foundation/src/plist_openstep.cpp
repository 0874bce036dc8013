// The old-style text property-list format: reading goes through the shared
// parser; writing quotes strings where needed and carries booleans, numbers
// and dates as strings, the format having no kinds of its own for them.
#include "OpenStepParser.h"
#include "PlistInternal.h"

#include "zk/Utf.h"

#include <charconv>
#include <cstdio>

namespace zk::plist {

namespace detail {

// Parses the whole text with OpenStepParser; on failure the parser's message is prefixed so
// callers can tell which format failed.
DecodeResult decodeOpenStep(std::string_view utf8Text) {
    OpenStepParser parser(utf8Text, false);
    Value v;
    if (!parser.parseDocument(v)) return failure(Format::OpenStep, "text property list: " + parser.error());
    return success(Format::OpenStep, std::move(v));
}

namespace {

// Only non-empty strings made entirely of letters, digits and _ $ + / : . - are left bare.
// "abc.def" stays bare, while "a b" and "" are quoted.
bool needsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (char c : s) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
        if (!plain) return true;
    }
    // "//" or "/*" would read as the start of a comment.
    return s.find("//") != std::string::npos || s.find("/*") != std::string::npos;
}

void writeString(std::string& out, const std::string& raw) {
    if (!needsQuotes(raw)) {
        out += raw;
        return;
    }
    // Invalid UTF-8 is re-encoded through UTF-16 before escaping; valid text is used as it is.
    const std::string s = utf::isValidUtf8(raw) ? raw : utf::utf16ToUtf8(utf::utf8ToUtf16(raw));
    out += '"';
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Other control bytes and DEL are written as three-digit octal escapes: byte 1 becomes
            // \001.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string dateText(const Date& d) {
    // "YYYY-MM-DD HH:MM:SS +0000", built from the ISO form.
    const std::string iso = formatISODate(d);
    // Takes the first 10 characters and the 8 starting at position 11 of the ISO text.
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " +0000";
}

void writeValue(std::string& out, const Value& v, int indent) {
    const std::string pad(static_cast<std::size_t>(indent), '\t');
    switch (v.type()) {
    // Null is written as an empty quoted string, "".
    case Value::Type::Null: writeString(out, ""); return;
    // YES and NO are bare words and read back as strings.
    case Value::Type::Bool: out += v.toBool() ? "YES" : "NO"; return;
    case Value::Type::Integer: writeString(out, v.toString()); return;
    case Value::Type::Real: {
        char buf[64];
        // std::to_chars writes the shortest form that reads back as the same double.
        auto r = std::to_chars(buf, buf + sizeof buf, v.toDouble());
        writeString(out, std::string(buf, r.ptr));
        return;
    }
    case Value::Type::Date: writeString(out, dateText(v.date())); return;
    case Value::Type::String: writeString(out, v.toString()); return;
    case Value::Type::Data: {
        static const char digits[] = "0123456789abcdef";
        out += '<';
        std::size_t i = 0;
        for (std::uint8_t b : v.data()) {
            // A space goes in after every 4 bytes: <01020304 0506>.
            if (i && i % 4 == 0) out += ' ';
            out += digits[b >> 4];
            out += digits[b & 0xF];
            ++i;
        }
        out += '>';
        return;
    }
    case Value::Type::Array: {
        out += "(";
        bool first = true;
        for (const auto& item : v.asArray()) {
            // Nulls are skipped; commas go between items and not after the last one, and an empty
            // array is "()".
            if (item.isNull()) continue;
            out += first ? "\n" : ",\n";
            first = false;
            out += pad + "\t";
            writeValue(out, item, indent + 1);
        }
        out += first ? ")" : "\n" + pad + ")";
        return;
    }
    case Value::Type::Dictionary: {
        out += "{";
        bool any = false;
        for (const auto& [k, item] : v.asDictionary()) {
            if (item.isNull()) continue;
            out += "\n" + pad + "\t";
            any = true;
            writeString(out, k);
            out += " = ";
            writeValue(out, item, indent + 1);
            out += ";";
        }
        // A dictionary with no non-null entries is written as "{}".
        out += any ? "\n" + pad + "}" : "}";
        return;
    }
    }
}

} // namespace

} // namespace detail

// The text always ends with a newline after the top value.
std::string encodeOpenStep(const Value& v) {
    std::string out;
    detail::writeValue(out, v, 0);
    out += "\n";
    return out;
}

} // namespace zk::plist
