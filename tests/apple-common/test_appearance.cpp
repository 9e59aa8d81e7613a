// TWStatusAppearance without a session bus: light, its tables, the setting
// that overrides the system, and image recolouring.
#include <gtest/gtest.h>

#include "apple-common/TWStatusAppearance.h"
#include "qt-test/qt_test_support.h"

TEST(Appearance, LightWithoutABusAndTheOverride)
{
    TWStatusAppearance appearance;
    EXPECT_FALSE(appearance.isDarkThemeActive());
    EXPECT_TRUE(appearance.hasClassNSEffectView());
    EXPECT_FALSE(appearance.forcedLightTheme());
    TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride::Dark);
    EXPECT_TRUE(TWStatusAppearance::isSystemUIDark());
    int changes = 0;
    QObject::connect(&appearance, &TWStatusAppearance::TWStatusAppearanceDidChangeNotification,
                     [&] { ++changes; });
    appearance.systemInterfaceUIThemeChangedNotification();
    appearance.systemInterfaceUIThemeChangedNotification();
    EXPECT_TRUE(appearance.isDarkThemeActive());
    EXPECT_EQ(changes, 1) << "one notification per change";
    TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride::Light);
    appearance.systemInterfaceUIThemeChangedNotification();
    EXPECT_FALSE(appearance.isDarkThemeActive());
    EXPECT_EQ(changes, 2);
    TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride::None);
    EXPECT_FALSE(TWStatusAppearance::isSystemUIDark());
}

TEST(Appearance, TablesOfBothThemes)
{
    TWStatusAppearance appearance;
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        appearance.setIsDark(dark);
        EXPECT_EQ(appearance.cellCheckImageNameIsHighlighted(false),
                  dark ? QStringLiteral("Status-Check-White") : QStringLiteral("Status-Check"));
        EXPECT_EQ(appearance.cellCheckImageNameIsHighlighted(true), QStringLiteral("Status-Check-White"));
        EXPECT_EQ(appearance.cellTextColorIsHighlighted(false), appearance.mainTextColor());
        // On the highlight bar: the highlighted text, readable on the bar's fill.
        EXPECT_GE(TWStatusAppearance::contrastRatio(appearance.cellTextColorIsHighlighted(true),
                                                    appearance.menuHighlightColor()),
                  4.5);
        EXPECT_EQ(appearance.mainTextColor().rgb(), dark ? qRgb(255, 255, 255) : qRgb(64, 64, 64));
        EXPECT_EQ(appearance.trayBackgroundFillColor().rgb(),
                  dark ? qRgb(135, 135, 135) : qRgb(255, 255, 255));
        EXPECT_EQ(TWStatusAppearance::buttonDropDownColor(dark, true).rgb(),
                  dark ? qRgb(92, 103, 122) : qRgb(0, 0, 0));
        for (bool noBottom : {false, true}) {
            const TWDrawingAttributes standard =
                TWStatusAppearance::buttonDrawingAttributes(dark, false, noBottom);
            const TWDrawingAttributes inverted =
                TWStatusAppearance::buttonDrawingAttributes(dark, true, noBottom);
            EXPECT_EQ(standard.size(), 8);
            EXPECT_EQ(inverted.size(), 8);
            EXPECT_EQ(standard.value(QLatin1String(kTWButtonRadiusKey)).toDouble(), 6.0);
            EXPECT_EQ(inverted.value(QLatin1String(kTWButtonRadiusKey)).toDouble(), 3.0);
        }
        const QColor bottom = TWStatusAppearance::buttonDrawingAttributes(dark, false, true)
                                  .value(QLatin1String(kTWButtonBottomHighlightKey))
                                  .value<QColor>();
        EXPECT_EQ(bottom.alpha(), dark ? 255 : 0) << "no bottom highlight in the light set";
    }
    // The shared instance's theme picks the set.
    EXPECT_EQ(TWStatusAppearance::standardButtonDrawingAttributes(),
              TWStatusAppearance::buttonDrawingAttributes(TWStatusAppearance::sharedAppearance()->isDark(),
                                                          false, false));
}

TEST(Appearance, Recolouring)
{
    // One row of pixels: opaque black, grey 127 and 126, white at alpha 0.5,
    // black at alpha 0.5, a colour, transparent.
    QImage image(7, 1, QImage::Format_ARGB32);
    const QRgb source[7] = {qRgba(0, 0, 0, 255),       qRgba(127, 127, 127, 255), qRgba(126, 126, 126, 255),
                            qRgba(255, 255, 255, 128), qRgba(0, 0, 0, 128),       qRgba(200, 30, 90, 255),
                            qRgba(0, 0, 0, 0)};
    for (int x = 0; x < 7; ++x)
        image.setPixel(x, 0, source[x]);
    image.setDevicePixelRatio(2);

    const QImage inverted =
        TWStatusAppearance::NSImageInvertColors(image).convertToFormat(QImage::Format_ARGB32);
    EXPECT_DOUBLE_EQ(inverted.devicePixelRatio(), 2.0);
    const QColor expectedInverted[7] = {QColor(255, 255, 255, 255), QColor(0, 0, 0, 255),
                                        QColor(255, 255, 255, 255), QColor(0, 0, 0, 128),
                                        QColor(255, 255, 255, 128), QColor(0, 255, 255, 255),
                                        QColor(0, 0, 0, 0)};
    for (int x = 0; x < 6; ++x)
        EXPECT_PIXEL(inverted, x, 0, expectedInverted[x], 1);
    EXPECT_EQ(qttest::Pixel(inverted, 6, 0).alpha(), 0);

    // The replacement keeps red, green and blue in their places (no exchange).
    const QImage replaced = TWStatusAppearance::NSImageColorReplace(image, 10, 20, 256 + 30)
                                .convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(replaced, 0, 0, QColor(10, 20, 30, 255), 0);
    EXPECT_PIXEL(replaced, 4, 0, QColor(10, 20, 30, 128), 1);

    // Darkening stops at 0 instead of wrapping round.
    const QImage darker =
        TWStatusAppearance::NSImageDarkenColors(image, 100).convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(darker, 5, 0, QColor(100, 0, 0, 255), 0);
    EXPECT_PIXEL(darker, 0, 0, QColor(0, 0, 0, 255), 0);
    EXPECT_PIXEL(darker, 1, 0, QColor(27, 27, 27, 255), 0);

    EXPECT_TRUE(TWStatusAppearance::NSImageInvertColors(QImage()).isNull());
}

// The highlight bar's fill for a system highlight and highlighted-text
// colour: kept when the text already reads on it, otherwise moved away from
// the text (same hue) until it reaches 4.5:1.
TEST(Appearance, HighlightFillCarriesTheHighlightedText)
{
    const struct {
        QColor highlight, text;
        bool kept;
    } cases[] = {
        {QColor(48, 140, 198), Qt::white, false},   // the default blue under white: 3.6:1
        {QColor(0, 84, 170), Qt::white, true},      // already dark enough
        {QColor(255, 240, 120), Qt::black, true},   // pale yellow under black
        {QColor(120, 170, 255), Qt::black, true},   // light blue under black: 9:1
        {QColor(90, 90, 90), QColor(30, 30, 30), false},    // dark grey under near-black
        {QColor(250, 250, 250), Qt::white, false},  // the worst case: white on white
    };
    for (const auto &c : cases) {
        const QColor fill = TWStatusAppearance::highlightColorFor(c.highlight, c.text);
        SCOPED_TRACE(qttest::Describe(c.highlight) + " under " + qttest::Describe(c.text));
        EXPECT_GE(TWStatusAppearance::contrastRatio(c.text, fill), 4.5) << qttest::Describe(fill);
        EXPECT_EQ(fill == c.highlight, c.kept) << qttest::Describe(fill);
        if (c.highlight.hsvSaturation() > 60) {
            EXPECT_NEAR(fill.hsvHue(), c.highlight.hsvHue(), 6);
        }
    }
    EXPECT_NEAR(TWStatusAppearance::contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(TWStatusAppearance::contrastRatio(QColor(118, 118, 118), Qt::white), 4.54, 0.01);
}
