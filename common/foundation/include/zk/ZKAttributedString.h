// Attributed text as plain data (no toolkit types): the text and the
// attributes that cover all of it. The GUI layer draws it.
#pragma once

#include <string>
#include <string_view>

namespace zk {

struct ZKColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static ZKColor blueColor() { return {0, 0, 1, 1}; }
    static ZKColor blackColor() { return {0, 0, 0, 1}; }
    bool operator==(const ZKColor&) const = default;
};

enum class ZKTextAlignment { Natural, Left, Center, Right, Justified };

struct ZKAttributedString {
    std::string text;
    std::string link;                                  // empty: no link
    ZKColor foregroundColor = ZKColor::blackColor();
    int underlineStyle = 0;                            // 0 none, 1 single
    ZKTextAlignment alignment = ZKTextAlignment::Natural;
    bool operator==(const ZKAttributedString&) const = default;
};

namespace ZKAttributedStringCategory {
// The whole text as a link to the address: blue, single underline, centred.
ZKAttributedString hyperlinkFromString(std::string_view text, std::string_view url);
} // namespace ZKAttributedStringCategory

} // namespace zk
