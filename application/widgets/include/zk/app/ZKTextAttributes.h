// The few fixed text styles of the main window (labels, toolbar titles,
// placards, device rows): a font size with traits, a colour, an optional
// shadow and an alignment. Plain data, applied to Qt labels by applyStyle.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>

class QLabel;

namespace zk::app {

// Alignments as the callers pass them: 0 left, 1 right, 2 centred.
enum ZKAlignment : int { kZKAlignLeft = 0, kZKAlignRight = 1, kZKAlignCenter = 2 };

struct ZKTextStyle {
    double fontSize = 12.0;
    bool bold = false;
    bool expanded = false;
    QColor color = Qt::black;
    bool hasShadow = false;
    // Offset as the styles give it: y grows upward (a negative y drops the
    // shadow below the text).
    QPointF shadowOffset;
    double shadowBlur = 0.0;
    QColor shadowColor;
    int alignment = kZKAlignLeft;

    QFont font() const;
    Qt::Alignment qtAlignment() const;
};

namespace ZKTextAttributes {

// Version, notice and gauge labels: bold; state non-zero dark text with a
// light shadow, state 0 light text with a dark shadow.
ZKTextStyle settingsForFontSize(double size, int state, int alignment);
ZKTextStyle settingsForDebuggerString(double size, const QColor& color);
ZKTextStyle settingsForGlowingText(double size, const QColor& color, int alignment);
// Toolbar titles.
ZKTextStyle specialSettingsForFontSize(double size, const QColor& color, int alignment);
// Job postings and the dot-strings transformer.
ZKTextStyle settingsForFontSize(double size, const QColor& color, int alignment);
// Job title transformer.
ZKTextStyle titleSettingsForFontSize(double size, const QColor& color, int alignment);
// Job placards: bold expanded above 10 points, plain at 10 and below.
ZKTextStyle settingsForJobPostingFontSize(double size, bool setting);
// Device rows: never a shadow, whatever useShadow says.
ZKTextStyle settingsForDeviceFontSize(double size, const QColor& color, int alignment, bool useShadow);

} // namespace ZKTextAttributes

// Gives the label the style's font, colour, alignment and shadow.
void applyStyle(QLabel* label, const ZKTextStyle& style);

} // namespace zk::app
