/*
 * Tests the text style presets and the value transformer registry: the job posting size threshold,
 * the absence of shadows on device rows, the label colours chosen by state, the fallback
 * description, and the icon and title transformers.
 */
#include "zk/app/ZKTextAttributes.h"
#include "zk/app/ZKValueTransformer.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace zk::app;

TEST(TextAttributes, JobPostingFontTurnsBoldAndExpandedAboveTenPoints) {
    struct Case {
        double size;
        bool strong;
    } cases[] = {{10.0, false}, {10.5, true}, {9.0, false}, {18.0, true}};
    for (const Case& c : cases) {
        ZKTextStyle s = ZKTextAttributes::settingsForJobPostingFontSize(c.size, false);
        EXPECT_EQ(s.bold, c.strong) << c.size;
        EXPECT_EQ(s.expanded, c.strong) << c.size;
    }
    ZKTextStyle on = ZKTextAttributes::settingsForJobPostingFontSize(14, true);
    EXPECT_EQ(on.color, QColor::fromRgbF(1, 1, 1, 1));
    ZKTextStyle off = ZKTextAttributes::settingsForJobPostingFontSize(14, false);
    EXPECT_EQ(off.color, QColor::fromRgbF(0.1f, 0.1f, 0.2f, 1.0f));
    // Shadow alpha is 0.75 in both branches, while the text and shadow colours swap.
    EXPECT_EQ(off.shadowColor.alphaF(), on.shadowColor.alphaF());
}

TEST(TextAttributes, DeviceRowsHaveNoShadowEvenWhenAskedAndKeepTheirAlignment) {
    // The shadow flag is true here, yet no shadow must result.
    ZKTextStyle s = ZKTextAttributes::settingsForDeviceFontSize(11, Qt::gray, kZKAlignCenter, true);
    EXPECT_FALSE(s.hasShadow);
    // Masks the horizontal bits, because qtAlignment also adds vertical centring.
    EXPECT_EQ(s.qtAlignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    QLabel label("disk");
    applyStyle(&label, s);
    // A shadowless style leaves the label with no graphics effect.
    EXPECT_EQ(label.graphicsEffect(), nullptr);
    EXPECT_EQ(label.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
}

TEST(TextAttributes, StateSelectsDarkOrLightLabelText) {
    ZKTextStyle dark = ZKTextAttributes::settingsForFontSize(10.0, 1, kZKAlignRight);
    ZKTextStyle light = ZKTextAttributes::settingsForFontSize(10.0, 0, kZKAlignLeft);
    EXPECT_TRUE(dark.bold);
    EXPECT_EQ(dark.color, QColor::fromRgbF(0, 0, 0, 0.75f));
    EXPECT_EQ(light.color, QColor::fromRgbF(1, 1, 1, 0.9f));
    // The stored offset, before applyStyle negates its y for Qt.
    EXPECT_EQ(dark.shadowOffset, QPointF(0, -0.5));
}

TEST(ValueTransformers, MissingResultKeyGivesNoDescriptionAvailableInTwelvePointBlack) {
    // Registration replaces entries, so calling it in each test keeps the tests independent of
    // their order.
    ZKRegisterApplicationValueTransformers();
    auto result = ZKValueTransformer::valueTransformerForName("ZKResultTransformer");
    ASSERT_TRUE(result);
    ZKTransformedValue out = result->transformedValue(zk::Value("ZKNoSuchResultKeyAnywhere"));
    EXPECT_EQ(out.text, "No description available.");
    // The fallback text still carries a style.
    ASSERT_TRUE(out.style);
    EXPECT_EQ(out.style->fontSize, 12.0);
    EXPECT_EQ(out.style->color, QColor(Qt::black));
    EXPECT_FALSE(result->allowsReverseTransformation());
}

TEST(ValueTransformers, IconTransformerAnswersWarningForAnything) {
    ZKRegisterApplicationValueTransformers();
    auto icon = ZKValueTransformer::valueTransformerForName("ZKIconForJobNameTransformer");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->transformedValue(zk::Value()).imageName, "warning");
    EXPECT_EQ(icon->transformedValue(zk::Value("Memory Test")).imageName, "warning");
    // The integer 42 is described as "42" through the registered title transformer. An
    // unregistered name gives an empty string.
    EXPECT_EQ(ZKJobTitleTransformer::valueStringWithTransformer("ZKJobTitleTransformer", zk::Value(42)), "42");
    EXPECT_EQ(ZKJobTitleTransformer::valueStringWithTransformer("NoSuchTransformer", zk::Value(42)), "");
}
