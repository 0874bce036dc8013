// XML property lists, read with libxml2 (no network, no entity expansion,
// no DTD loading) and written directly.
#include "PlistInternal.h"

#include "zk/Base64.h"
#include "zk/Utf.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>

namespace zk::plist {

namespace detail {

namespace {

// False for nodes that have no name.
bool nameIs(const xmlNode* n, const char* name) {
    return n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Strips only space, tab, CR and LF; all-whitespace input gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Walks a libxml2 tree and chooses the reading by element name; the first failure message is kept
// in error.
class XMLReader {
public:
    bool readValue(const xmlNode* node, int depth, Value& out) {
        // The top value is depth 0, and each nested element adds one.
        if (depth > kMaxDepth) return fail("nesting too deep");
        const std::string name = reinterpret_cast<const char*>(node->name);
        if (name == "dict") return readDictionary(node, depth, out);
        if (name == "array") return readArray(node, depth, out);
        // For true and false the element's content is never looked at.
        if (name == "true" || name == "false") {
            out = Value(name == "true");
            return true;
        }
        std::string text;
        if (!textOf(node, text)) return false;
        // String content is kept untrimmed; only integer, real and date text is trimmed.
        if (name == "string") {
            out = Value(std::move(text));
            return true;
        }
        if (name == "integer") return readInteger(trim(text), out);
        if (name == "real") return readReal(trim(text), out);
        if (name == "date") {
            Date d;
            if (!parseISODate(trim(text), d)) return fail("bad date \"" + std::string(trim(text)) + "\"");
            out = Value(d);
            return true;
        }
        if (name == "data") {
            auto bytes = decodeBase64(text);
            if (!bytes) return fail("bad Base64 in <data>");
            out = Value(std::move(*bytes));
            return true;
        }
        return fail("unknown element <" + name + ">");
    }

    std::string error;

private:
    bool fail(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }

    // The character content of a leaf element; child elements are refused.
    bool textOf(const xmlNode* node, std::string& out) {
        // Joins text and CDATA children in order; comments and processing instructions are
        // skipped.
        for (const xmlNode* c = node->children; c; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                if (c->content) out += reinterpret_cast<const char*>(c->content);
            } else if (c->type == XML_ELEMENT_NODE) {
                return fail("unexpected element <" + std::string(reinterpret_cast<const char*>(c->name)) + "> inside <" +
                            reinterpret_cast<const char*>(node->name) + ">");
            } else if (c->type == XML_ENTITY_REF_NODE) {
                return fail("entity references are not allowed");
            }
        }
        return true;
    }

    // Text between elements, such as indentation, and comments are skipped; each child element is
    // one item.
    bool readArray(const xmlNode* node, int depth, Value& out) {
        zk::Array items;
        for (const xmlNode* c = node->children; c; c = c->next) {
            if (c->type == XML_ENTITY_REF_NODE) return fail("entity references are not allowed");
            if (c->type != XML_ELEMENT_NODE) continue;
            Value item;
            if (!readValue(c, depth + 1, item)) return false;
            items.push_back(std::move(item));
        }
        out = Value(std::move(items));
        return true;
    }

    // Elements must alternate key and value. A key node is held until its value arrives and its
    // text is read only then. A later duplicate key overwrites the earlier one.
    bool readDictionary(const xmlNode* node, int depth, Value& out) {
        zk::Dictionary items;
        const xmlNode* key = nullptr;
        for (const xmlNode* c = node->children; c; c = c->next) {
            if (c->type == XML_ENTITY_REF_NODE) return fail("entity references are not allowed");
            if (c->type != XML_ELEMENT_NODE) continue;
            if (!key) {
                if (!nameIs(c, "key")) return fail("<dict> holds <" + std::string(reinterpret_cast<const char*>(c->name)) + "> where a <key> belongs");
                key = c;
                continue;
            }
            // Two keys in a row.
            if (nameIs(c, "key")) return fail("<key> without a value");
            std::string k;
            if (!textOf(key, k)) return false;
            Value item;
            if (!readValue(c, depth + 1, item)) return false;
            items.insert_or_assign(std::move(k), std::move(item));
            key = nullptr;
        }
        // A key left over at the end has no value.
        if (key) return fail("<key> without a value");
        out = Value(std::move(items));
        return true;
    }

    // Accepts an optional sign and an optional 0x prefix, so "-0x10" gives -16. A bare "0x" has
    // only 2 characters, is read as decimal and fails. Positive values up to 2^64 - 1 are stored
    // unsigned.
    bool readInteger(std::string_view t, Value& out) {
        bool negative = false;
        std::string_view digits = t;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return fail("bad integer \"" + std::string(t) + "\"");
        if (negative) {
            // The bound lets a magnitude of exactly 2^63 through; 0 - magnitude then wraps to the
            // smallest long long.
            if (magnitude > (std::uint64_t{1} << 63)) return fail("integer out of range \"" + std::string(t) + "\"");
            out = Value(static_cast<long long>(0 - magnitude));
        } else {
            out = Value(static_cast<unsigned long long>(magnitude));
        }
        return true;
    }

    bool readReal(std::string_view t, Value& out) {
        std::string_view s = t;
        // A leading '+' is removed first because std::from_chars does not accept it.
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        double d = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // The text must be consumed completely; an out-of-range result still counts as success.
        if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
            return fail("bad real \"" + std::string(t) + "\"");
        out = Value(d);
        return true;
    }
};

// Runs xmlInitParser once per process, even when the first parses start on several threads.
void initLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Text for element content: valid UTF-8, markup characters escaped, and the
// control characters XML 1.0 cannot carry replaced by U+FFFD.
void appendEscaped(std::string& out, const std::string& raw) {
    // Invalid UTF-8 is re-encoded through UTF-16 first, as in the text writer.
    const std::string fixed = utf::isValidUtf8(raw) ? raw : utf::utf16ToUtf8(utf::utf8ToUtf16(raw));
    for (char c : fixed) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Written as a character reference so that XML line-end normalisation does not turn it
        // into a newline on reading.
        case '\r': out += "&#13;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') out += "\xEF\xBF\xBD";
            else out += c;
        }
    }
}

void writeValue(std::string& out, const Value& v, int indent) {
    const std::string pad(static_cast<std::size_t>(indent), '\t');
    switch (v.type()) {
    // Null produces no output, so a null array item simply disappears.
    case Value::Type::Null: return;
    case Value::Type::Bool: out += pad + (v.toBool() ? "<true/>\n" : "<false/>\n"); return;
    case Value::Type::Integer: out += pad + "<integer>" + v.toString() + "</integer>\n"; return;
    case Value::Type::Real: {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.toDouble());
        out += pad + "<real>" + std::string(buf, r.ptr) + "</real>\n";
        return;
    }
    case Value::Type::Date: out += pad + "<date>" + formatISODate(v.date()) + "</date>\n"; return;
    case Value::Type::String:
        out += pad + "<string>";
        appendEscaped(out, v.toString());
        out += "</string>\n";
        return;
    case Value::Type::Data: {
        const std::string text = encodeBase64(v.data());
        out += pad + "<data>\n";
        // The Base64 text is split into lines of 68 characters, each at the element's indent.
        for (std::size_t i = 0; i < text.size(); i += 68) out += pad + text.substr(i, 68) + "\n";
        out += pad + "</data>\n";
        return;
    }
    case Value::Type::Array: {
        if (v.asArray().empty()) { out += pad + "<array/>\n"; return; }
        out += pad + "<array>\n";
        for (const auto& item : v.asArray()) writeValue(out, item, indent + 1);
        out += pad + "</array>\n";
        return;
    }
    case Value::Type::Dictionary: {
        bool any = false;
        for (const auto& [k, item] : v.asDictionary()) {
            if (item.isNull()) continue;
            // The opening tag is written at the first non-null entry, so a dictionary with only
            // nulls becomes <dict/>.
            if (!any) out += pad + "<dict>\n";
            any = true;
            out += pad + "\t<key>";
            appendEscaped(out, k);
            out += "</key>\n";
            writeValue(out, item, indent + 1);
        }
        out += any ? pad + "</dict>\n" : pad + "<dict/>\n";
        return;
    }
    }
}

} // namespace

// Parses the bytes in memory with libxml2 and rejects entity declarations. It then reads either
// the single element inside <plist> or, when the root is not plist, the root itself.
DecodeResult decodeXML(std::span<const std::uint8_t> bytes) {
    const auto fail = [](const std::string& m) { return failure(Format::XML, "XML property list: " + m); };
    // xmlCtxtReadMemory takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("document too large");
    initLibxml();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return fail("out of memory");
    // NOCDATA merges CDATA into text nodes, and NONET blocks network access. NOERROR and NOWARNING
    // silence libxml2's own reporting; the error is read from the context instead.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                      nullptr, nullptr, options);
    if (!doc) {
        // The message and line are copied out before the context is freed; trailing newlines and
        // spaces are trimmed.
        std::string message = ctxt->lastError.message ? ctxt->lastError.message : "not well-formed";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        const int line = ctxt->lastError.line;
        xmlFreeParserCtxt(ctxt);
        return fail(message + (line > 0 ? " (line " + std::to_string(line) + ")" : ""));
    }
    // From here on, DocGuard frees the document on every return.
    xmlFreeParserCtxt(ctxt);
    struct DocGuard {
        xmlDocPtr d;
        ~DocGuard() { xmlFreeDoc(d); }
    } guard{doc};

    // Entity declarations could expand text without bound; property lists never need them.
    if (doc->intSubset)
        for (const xmlNode* c = doc->intSubset->children; c; c = c->next)
            if (c->type == XML_ENTITY_DECL) return fail("entity declarations are not allowed");

    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) return fail("no root element");
    const xmlNode* valueNode = root;
    // Any root other than plist is read as the value itself.
    if (nameIs(root, "plist")) {
        valueNode = nullptr;
        for (const xmlNode* c = root->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (valueNode) return fail("<plist> holds more than one value");
            valueNode = c;
        }
        if (!valueNode) return fail("<plist> holds no value");
    }
    XMLReader reader;
    Value v;
    if (!reader.readValue(valueNode, 0, v)) return fail(reader.error);
    return success(Format::XML, std::move(v));
}

} // namespace detail

// Wraps the value in an XML declaration and a version 1.0 plist element.
std::string encodeXML(const Value& v) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    detail::writeValue(out, v, 0);
    out += "</plist>\n";
    return out;
}

} // namespace zk::plist
