// Reader of the old-style text property-list format, shared by the codec
// and the string tables: quoted and unquoted strings, <hex data>, ( )
// arrays, { } dictionaries, // and /* */ comments.
#pragma once

#include "zk/Value.h"

#include <string>
#include <string_view>

namespace zk::plist::detail {

class OpenStepParser {
public:
    // In strings-file mode the whole text is the body of a dictionary without
    // braces, and an entry "key"; stands for "key" = "key";.
    OpenStepParser(std::string_view text, bool stringsFile) : mText(text), mStringsFile(stringsFile) {}

    bool parseDocument(Value& out);
    const std::string& error() const { return mError; }

private:
    bool fail(const std::string& message);
    bool skipSpaceAndComments();
    bool atEnd() { return mPos >= mText.size(); }
    bool parseValue(int depth, Value& out);
    bool parseString(std::string& out);
    bool parseQuoted(std::string& out);
    bool parseData(Value& out);
    bool parseArray(int depth, Value& out);
    // Reads key = value; entries until the closing character (or the end when it is 0).
    bool parseEntries(int depth, char closing, zk::Dictionary& out);

    std::string_view mText;
    std::size_t mPos = 0;
    bool mStringsFile;
    std::string mError;
};

} // namespace zk::plist::detail
