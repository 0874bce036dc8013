/*
 * Builds ZKTextStyle records (size, weight, stretch, colour, alignment and an optional drop
 * shadow) from named presets in ZKTextAttributes, and applies a style to a QLabel. Each preset
 * fills the base fields through make, and six of the eight also call shadow to fill the shadow
 * fields. font and qtAlignment turn the stored fields into Qt values, which applyStyle then sets
 * on the label. Stored shadow offsets have their y negated on the way to Qt, so the usual stored
 * -0.5 becomes a shadow half a pixel below the text.
 */
#include "zk/app/ZKTextAttributes.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>

namespace zk::app {

// Starts from a default QFont, so the family is the application default. Only the point size,
// boldness and, when expanded is set, a semi-expanded stretch are changed.
QFont ZKTextStyle::font() const {
    QFont f;
    f.setPointSizeF(fontSize);
    f.setBold(bold);
    if (expanded) f.setStretch(QFont::SemiExpanded);
    return f;
}

// Any alignment other than right or centre, including unknown values, falls to left. Vertical
// centring is added in every case.
Qt::Alignment ZKTextStyle::qtAlignment() const {
    switch (alignment) {
    case kZKAlignRight: return Qt::AlignRight | Qt::AlignVCenter;
    case kZKAlignCenter: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

namespace {

// Sets only the base fields. The shadow fields keep ZKTextStyle's defaults unless shadow is called
// afterwards.
ZKTextStyle make(double size, bool bold, bool expanded, const QColor& color, int alignment) {
    ZKTextStyle s;
    s.fontSize = size;
    s.bold = bold;
    s.expanded = expanded;
    s.color = color;
    s.alignment = alignment;
    return s;
}

// The offset is vertical only. dy uses the stored convention that applyStyle negates, so a
// negative dy ends up below the text.
void shadow(ZKTextStyle& s, double dy, double blur, const QColor& color) {
    s.hasShadow = true;
    s.shadowOffset = QPointF(0.0, dy);
    s.shadowBlur = blur;
    s.shadowColor = color;
}

// Components are fractions in 0..1, as QColor::fromRgbF expects.
QColor rgba(double r, double g, double b, double a) { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }

} // namespace

namespace ZKTextAttributes {

// A nonzero state gives dark text (black at 0.75 alpha) with a light shadow. Zero gives
// near-opaque white text with a dark shadow, so the shadow always contrasts with the text.
ZKTextStyle settingsForFontSize(double size, int state, int alignment) {
    ZKTextStyle s = make(size, true, false, state ? rgba(0, 0, 0, 0.75) : rgba(1, 1, 1, 0.9), alignment);
    shadow(s, -0.5, 1.0, state ? rgba(1, 1, 1, 0.75) : rgba(0, 0, 0, 0.75));
    return s;
}

// Expanded but not bold, always left-aligned, and with no shadow.
ZKTextStyle settingsForDebuggerString(double size, const QColor& color) {
    return make(size, false, true, color, kZKAlignLeft);
}

ZKTextStyle settingsForGlowingText(double size, const QColor& color, int alignment) {
    ZKTextStyle s = make(size, true, true, color, alignment);
    shadow(s, -0.5, 1.0, rgba(1, 1, 1, 0.75));
    return s;
}

ZKTextStyle specialSettingsForFontSize(double size, const QColor& color, int alignment) {
    ZKTextStyle s = make(size, true, false, color, alignment);
    shadow(s, -1.0, 1.0, rgba(0, 0, 0, 0.25));
    return s;
}

// Overload with an explicit colour: regular weight and a light shadow whatever the colour.
ZKTextStyle settingsForFontSize(double size, const QColor& color, int alignment) {
    ZKTextStyle s = make(size, false, false, color, alignment);
    shadow(s, -0.5, 1.0, rgba(1, 1, 1, 0.75));
    return s;
}

// Uses the largest shadow of the presets: 3 px offset and 3 px blur.
ZKTextStyle titleSettingsForFontSize(double size, const QColor& color, int alignment) {
    ZKTextStyle s = make(size, true, true, color, alignment);
    shadow(s, -3.0, 3.0, rgba(0, 0, 0, 0.75));
    return s;
}

// The test is strictly greater than 10, so 10.0 stays regular while 10.5 turns bold and expanded.
// setting selects white text with a dark shadow; otherwise dark blue-grey text with a light
// shadow.
ZKTextStyle settingsForJobPostingFontSize(double size, bool setting) {
    bool strong = size > 10.0;
    ZKTextStyle s = make(size, strong, strong, setting ? rgba(1, 1, 1, 1) : rgba(0.1, 0.1, 0.2, 1.0), kZKAlignLeft);
    shadow(s, -1.0, 1.0, setting ? rgba(0, 0, 0, 0.75) : rgba(1, 1, 1, 0.75));
    return s;
}

// The shadow flag is ignored, so device rows never get a shadow.
ZKTextStyle settingsForDeviceFontSize(double size, const QColor& color, int alignment, bool /*useShadow*/) {
    return make(size, false, false, color, alignment);
}

} // namespace ZKTextAttributes

// A null label does nothing. The colour goes into both the WindowText and Text roles, so it
// applies whichever role the label paints with.
void applyStyle(QLabel* label, const ZKTextStyle& style) {
    if (!label) return;
    label->setFont(style.font());
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, style.color);
    pal.setColor(QPalette::Text, style.color);
    label->setPalette(pal);
    label->setAlignment(style.qtAlignment());
    if (style.hasShadow) {
        // An existing drop-shadow effect is reused, so repeated calls do not create new effects.
        // An effect of any other type is replaced by a new drop shadow.
        auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(label->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsDropShadowEffect(label);
            label->setGraphicsEffect(effect);
        }
        // Qt's y grows downward.
        effect->setOffset(style.shadowOffset.x(), -style.shadowOffset.y());
        effect->setBlurRadius(style.shadowBlur);
        effect->setColor(style.shadowColor);
    } else {
        // Removes a shadow left by an earlier style, so restyling a label with a shadowless style
        // takes the shadow off.
        label->setGraphicsEffect(nullptr);
    }
}

} // namespace zk::app
