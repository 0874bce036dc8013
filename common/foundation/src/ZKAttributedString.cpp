/*
 * Builds an attributed string that shows the given text centred, blue and with underlineStyle 1,
 * carrying the URL as its link.
 */
#include "zk/ZKAttributedString.h"

namespace zk::ZKAttributedStringCategory {

ZKAttributedString hyperlinkFromString(std::string_view text, std::string_view url) {
    ZKAttributedString s;
    s.text = std::string(text);
    s.link = std::string(url);
    s.foregroundColor = ZKColor::blueColor();
    s.underlineStyle = 1;
    s.alignment = ZKTextAlignment::Center;
    return s;
}

} // namespace zk::ZKAttributedStringCategory
