// TWView and TWButton rendered offscreen: caches, borders, segment shapes,
// separators, gradient ends, the pressed overlay, arrows and titles.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>

#include "apple-common/TWButton.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWView.h"
#include "apple-common/button_gallery.h"
#include "qt-test/qt_test_support.h"

using qttest::Render;

namespace {
// Distinct colours for every part of a button, so that each can be probed.
TWDrawingAttributes ProbeAttributes()
{
    return TWDrawingAttributes{
        {QLatin1String(kTWButtonTopColorKey), QColor(255, 0, 0)},
        {QLatin1String(kTWButtonBottomColorKey), QColor(0, 0, 255)},
        {QLatin1String(kTWButtonStrokeKey), QColor(0, 255, 0)},
        {QLatin1String(kTWButtonInnerStrokeKey), QColor(255, 0, 255)},
        {QLatin1String(kTWButtonBottomHighlightKey), QColor(255, 255, 0)},
        {QLatin1String(kTWButtonTopHighlightKey), QColor(0, 255, 255)},
        {QLatin1String(kTWButtonHighlightKey), QColor::fromRgbF(0, 0, 0, 0.5)},
        {QLatin1String(kTWButtonRadiusKey), 6.0},
    };
}

TWButton *ProbeButton(uint64_t position, QWidget *parent = nullptr)
{
    TWButton *button = new TWButton(QRect(0, 0, 80, 24), parent);
    button->setHasBackground(true);
    button->setCachedPosition(position);
    button->setButtonAttributes(ProbeAttributes());
    return button;
}

// A view whose callback counts its calls and fills its rect in one colour
// with a marker square at the y-up origin.
struct CountingView {
    TWView view{QRect(0, 0, 40, 20)};
    int calls = 0;
    QPainter *lastContext = reinterpret_cast<QPainter *>(1);
    CountingView()
    {
        view.set_TWViewCustomDrawCallback([this](QPainter *context, const QRectF &rect) {
            ++calls;
            lastContext = context;
            QPainter *p = context ? context : TWGraphicsContextCurrent();
            p->fillRect(rect, QColor(20, 120, 220));
            p->fillRect(QRectF(0, 0, 4, 4), Qt::red);
        });
    }
};
} // namespace

TEST(View, CachePerScaleKeptOnMoveRedrawnOnResize)
{
    CountingView v;
    QImage image = Render(&v.view, 1);
    EXPECT_EQ(v.calls, 1);
    EXPECT_NE(v.lastContext, nullptr) << "cached drawing goes into a bitmap context";
    EXPECT_PIXEL(image, 1, 18, QColor(Qt::red), 0) << "y-up origin is the bottom-left corner";
    EXPECT_PIXEL(image, 20, 5, QColor(20, 120, 220), 0);
    Render(&v.view, 1);
    v.view.move(30, 40);
    Render(&v.view, 1);
    EXPECT_EQ(v.calls, 1) << "a move keeps the cache";
    EXPECT_EQ(v.view.cachedBackgroundImages().size(), 1);
    image = Render(&v.view, 2);
    EXPECT_EQ(v.calls, 2) << "a second scale renders a second image";
    EXPECT_EQ(v.view.cachedBackgroundImages().size(), 2);
    EXPECT_PIXEL(image, 7, 36, QColor(Qt::red), 0);
    v.view.resize(40, 30);
    Render(&v.view, 1);
    EXPECT_EQ(v.calls, 3) << "a new height renders again";
    v.view.setBorders(kTWViewBorderTop);
    Render(&v.view, 1);
    EXPECT_EQ(v.calls, 4);
    v.view.setBorders(kTWViewBorderTop);
    Render(&v.view, 1);
    EXPECT_EQ(v.calls, 4) << "the same mask changes nothing";
    v.view.clearCache();
    Render(&v.view, 1);
    EXPECT_EQ(v.calls, 5);
}

TEST(View, UncachedDrawsThroughTheCurrentContextAndEmptyViewCopiesTransparency)
{
    CountingView v;
    v.view.setDisableImageCache(true);
    const QImage image = Render(&v.view, 1, Qt::white);
    EXPECT_EQ(v.lastContext, nullptr);
    EXPECT_EQ(TWGraphicsContextCurrent(), nullptr) << "only while the callback runs";
    EXPECT_PIXEL(image, 1, 18, QColor(Qt::red), 0);
    Render(&v.view, 1);
    EXPECT_EQ(v.calls, 2) << "no cache: every repaint draws";
    EXPECT_TRUE(v.view.cachedBackgroundImages().isEmpty());

    // Without a callback the view leaves what lies below it as it was, and a
    // translucent content is drawn over it (never in its place).
    TWView empty(QRect(0, 0, 10, 10));
    EXPECT_PIXEL(Render(&empty, 1, Qt::white), 5, 5, QColor(Qt::white), 0);
    TWView tint(QRect(0, 0, 10, 10));
    tint.set_TWViewCustomDrawCallback(
        [](QPainter *context, const QRectF &rect) { context->fillRect(rect, QColor(0, 0, 0, 26)); });
    for (double ratio : {1.0, 2.0})
        EXPECT_PIXEL(Render(&tint, ratio, QColor(236, 236, 236)), 5, 5, QColor(212, 212, 212), 2) << ratio;
    EXPECT_TRUE(empty.clipsToBounds());
}

TEST(View, DrawingFunctions)
{
    std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(20, 10, 2);
    context->painter()->setPen(QPen(Qt::black, 1));
    drawBorders(context->painter(), 15, Qt::red, QRectF(0, 0, 20, 10));
    QImage image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    // Half a point inside each edge: device pixels 0 and 1 of each side, not 2.
    for (QPoint p : {QPoint(20, 0), QPoint(20, 19), QPoint(0, 10), QPoint(39, 10)})
        EXPECT_PIXEL(image, p.x(), p.y(), QColor(Qt::red), 0);
    EXPECT_PIXEL(image, 20, 2, QColor(Qt::transparent), 0);
    EXPECT_PIXEL(image, 20, 10, QColor(Qt::transparent), 0);
    context = TWCreateBitmapContext(20, 10, 1);
    drawBorders(context->painter(), 0, Qt::red, QRectF(0, 0, 20, 10));
    EXPECT_PIXEL(context->CreateImage().convertToFormat(QImage::Format_ARGB32), 10, 0,
                 QColor(Qt::transparent), 0);

    context = TWCreateBitmapContext(20, 20, 1);
    drawGradientView(context->painter(),
                     TWDrawingAttributes{{QLatin1String(kTWViewTopColorKey), QColor(Qt::black)},
                                         {QLatin1String(kTWViewBottomColorKey), QColor(Qt::white)},
                                         {QLatin1String(kTWViewInnerStrokeColorKey), QColor(Qt::red)},
                                         {QLatin1String(kTWViewOuterStrokeColorKey), QColor(Qt::green)}},
                     QRectF(0, 0, 20, 20));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 10, 4, QColor(45, 45, 45), 16) << "dark at the top";
    EXPECT_PIXEL(image, 10, 15, QColor(200, 200, 200), 16) << "light at the bottom";
    EXPECT_PIXEL(image, 10, 0, QColor(128, 128, 0), 10) << "outer line half over the inner one at the top";

    // A faint tile: screen blend at 0.2 brightens black by a fifth of the tile.
    context = TWCreateBitmapContext(8, 8, 1);
    context->painter()->fillRect(QRectF(0, 0, 8, 8), Qt::black);
    QImage tile(4, 4, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::white);
    drawTiledImage(context->painter(), tile, QRectF(0, 0, 8, 8));
    EXPECT_PIXEL(context->CreateImage().convertToFormat(QImage::Format_ARGB32), 6, 6, QColor(51, 51, 51), 2);
}

TEST(Button, SegmentShapesSeparatorsGradientAndPressedOverlay)
{
    // Ratio 1: gradient ends, outline, bottom highlight.
    std::unique_ptr<TWButton> single(ProbeButton(3));
    QImage image = Render(single.get(), 1);
    EXPECT_PIXEL(image, 40, 3, QColor(230, 0, 25), 12) << "top colour near the top";
    EXPECT_PIXEL(image, 40, 20, QColor(30, 0, 225), 12) << "bottom colour near the bottom";
    EXPECT_PIXEL(image, 40, 1, QColor(0, 255, 0), 0) << "outline along the top";
    EXPECT_PIXEL(image, 40, 22, QColor(0, 255, 0), 0) << "outline along the bottom";
    EXPECT_PIXEL(image, 40, 23, QColor(255, 255, 0), 0) << "bottom highlight just outside";
    EXPECT_PIXEL(image, 0, 0, QColor(Qt::transparent), 0) << "rounded corner";

    // Ratio 2: rounded against square ends, 0.5-point separators outside the
    // square ends (half a device pixel each side of the edge).
    struct Case {
        uint64_t position;
        bool leftRounded, rightRounded, leftSeparator, rightSeparator;
    };
    for (const Case &c : std::vector<Case>{{0, true, false, false, true},
                                           {1, false, false, true, true},
                                           {2, false, true, true, false},
                                           {3, true, true, false, false},
                                           {5, true, true, false, false}}) {
        SCOPED_TRACE("position " + std::to_string(c.position));
        std::unique_ptr<TWButton> button(ProbeButton(c.position));
        const QImage at2 = Render(button.get(), 2);
        ASSERT_EQ(at2.size(), QSize(160, 48));
        qttest::Keep(at2, ("segment-" + std::to_string(c.position)).c_str());
        if (c.leftRounded) {
            EXPECT_LT(qttest::Pixel(at2, 2, 4).alpha(), 8) << "rounded left end";
            EXPECT_PIXEL(at2, 0, 24, QColor(0, 255, 0), 0) << "outline on the rounded end";
        } else {
            EXPECT_GT(qttest::Pixel(at2, 2, 4).red(), 200) << "square left end filled to the corner";
        }
        if (c.rightRounded) {
            EXPECT_LT(qttest::Pixel(at2, 157, 4).alpha(), 8) << "rounded right end";
        } else {
            EXPECT_GT(qttest::Pixel(at2, 157, 4).red(), 200) << "square right end filled to the corner";
        }
        const QColor separator(255, 0, 255, 128);
        if (c.leftSeparator) {
            EXPECT_PIXEL(at2, 0, 24, separator, 12);
        }
        if (c.rightSeparator) {
            EXPECT_PIXEL(at2, 159, 24, separator, 12);
        }
    }
    // Position 5 draws exactly like 3.
    std::unique_ptr<TWButton> five(ProbeButton(5));
    EXPECT_EQ(Render(five.get(), 2), Render(single.get(), 2));

    // Pressed: the overlay (black at 0.5) darkens the inside by half.
    const QColor normal = qttest::Pixel(Render(single.get(), 1), 40, 12);
    single->setDown(true);
    const QColor pressed = qttest::Pixel(Render(single.get(), 1), 40, 12);
    EXPECT_TRUE(qttest::Near(pressed, QColor(normal.red() / 2, 0, normal.blue() / 2), 3))
        << qttest::Describe(normal) << " → " << qttest::Describe(pressed);
}

TEST(Button, CacheKeptOnMoveRedrawnOnResizeUntouchedByPressing)
{
    std::unique_ptr<TWButton> button(ProbeButton(3));
    TWButtonCell *cell = button->cell();
    Render(button.get(), 1);
    ASSERT_EQ(cell->cachedBackgrounds().size(), 1);
    const qint64 normal = cell->cachedBackgrounds().first().cacheKey();
    const qint64 pressed = cell->cachedHighlightedBackgrounds().first().cacheKey();
    button->move(50, 60);
    Render(button.get(), 1);
    EXPECT_EQ(cell->cachedBackgrounds().first().cacheKey(), normal) << "a move keeps the cache";
    button->setDown(true);
    Render(button.get(), 1);
    button->setDown(false);
    Render(button.get(), 1);
    EXPECT_EQ(cell->cachedBackgrounds().first().cacheKey(), normal) << "pressing only switches images";
    EXPECT_EQ(cell->cachedHighlightedBackgrounds().first().cacheKey(), pressed);
    Render(button.get(), 2);
    EXPECT_EQ(cell->cachedBackgrounds().size(), 2) << "one pair per scale";
    // Changes that do not clear the cache draw from it until it is cleared.
    button->setCachedPosition(1);
    Render(button.get(), 1);
    EXPECT_EQ(cell->cachedBackgrounds().value(1.0).cacheKey(), normal);
    button->setFrame(QRect(50, 60, 80, 30));
    EXPECT_TRUE(cell->cachedBackgrounds().isEmpty()) << "a new size clears";
    Render(button.get(), 1);
    EXPECT_NE(cell->cachedBackgrounds().value(1.0).cacheKey(), normal);
    const qint64 resized = cell->cachedBackgrounds().value(1.0).cacheKey();
    button->setButtonAttributes(ProbeAttributes());
    EXPECT_FALSE(cell->cachedBackgrounds().isEmpty()) << "the same attributes keep the cache";
    button->setButtonAttributes(TWStatusAppearance::buttonDrawingAttributes(false, false, false));
    Render(button.get(), 1);
    EXPECT_NE(cell->cachedBackgrounds().value(1.0).cacheKey(), resized);
}

TEST(Button, DropDownArrows)
{
    // Turning the arrow on for a button without an image puts the image below;
    // off again restores none.
    TWButton plain(QRect(0, 0, 60, 24));
    EXPECT_EQ(plain.imagePosition(), kTWImagePositionNone);
    plain.setShowDropDownArrow(true);
    EXPECT_EQ(plain.imagePosition(), kTWImagePositionBelow);
    plain.setShowDropDownArrow(false);
    EXPECT_EQ(plain.imagePosition(), kTWImagePositionNone);

    // Each style on a background: the arrow's pixels sit where the style puts
    // them (an image rect of zero size puts styles 0 and 1 at width - 18).
    struct Case {
        int style;
        QPoint inside;  // a pixel of the figure (y down, ratio 2)
        QPoint outside; // a pixel the figure leaves alone
    };
    const std::vector<Case> cases{
        // Chevron down: arrow rect x 102..108.4, y-up 10..13.4 → device rows 21..28.
        {0, QPoint(210, 26), QPoint(210, 21)},
        // Filled triangle down: x 102..111, y-up 9..15: the wide top edge is filled.
        {1, QPoint(206, 20), QPoint(203, 28)},
        // Filled triangle left: x 6..12, y-up 7.5..16.5 → point at the left.
        {2, QPoint(22, 24), QPoint(14, 16)},
        // Chevron right at x trunc(120 - 20) = 100.
        {3, QPoint(211, 24), QPoint(200, 24)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("style " + std::to_string(c.style));
        TWButton button(QRect(0, 0, 120, 24));
        button.setHasBackground(true);
        button.setButtonAttributes(
            TWDrawingAttributes{{QLatin1String(kTWButtonTopColorKey), QColor(Qt::white)},
                                {QLatin1String(kTWButtonBottomColorKey), QColor(Qt::white)},
                                {QLatin1String(kTWButtonRadiusKey), 3.0}});
        button.setDropDownStyle(c.style);
        button.setDropDownColor(Qt::red);
        button.setDropDownHighlightColor(Qt::blue);
        button.setShowDropDownArrow(true);
        QImage image = Render(&button, 2);
        qttest::Keep(image, ("arrow-" + std::to_string(c.style)).c_str());
        EXPECT_PIXEL(image, c.inside.x(), c.inside.y(), QColor(Qt::red), 60);
        EXPECT_PIXEL(image, c.outside.x(), c.outside.y(), QColor(Qt::white), 0);
        button.setDown(true);
        image = Render(&button, 2);
        EXPECT_PIXEL(image, c.inside.x(), c.inside.y(), QColor(Qt::blue), 60) << "pressed colour";
    }
    // Style 4 draws no arrow.
    std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(20, 20, 1);
    drawDropDownArrow(context->painter(), Qt::red, 4, 2.4, QRectF(), QRectF(0, 0, 20, 20));
    EXPECT_PIXEL(context->CreateImage().convertToFormat(QImage::Format_ARGB32), 10, 10,
                 QColor(Qt::transparent), 0);
}

TEST(Button, TitleRectsAndColours)
{
    TWButton button(QRect(0, 0, 120, 30));
    button.setTitleFont(TWFontWithName(QStringLiteral("HelveticaNeue"), 10));
    const QRectF base = button.cell()->titleRectForBounds(QRectF(0, 0, 120, 30));
    EXPECT_NEAR(base.center().y(), 15, 0.01) << "vertically centred";
    button.setTitleFont(QFont(QStringLiteral("MyriadPro-Regular"), 10));
    EXPECT_NEAR(button.cell()->titleRectForBounds(QRectF(0, 0, 120, 30)).y() -
                    button.cell()->adjustedFrameToVerticallyCenterText(QRectF(0, 0, 120, 30)).y(),
                30, 1e-9);
    button.setTitleFont(TWFontWithName(QStringLiteral("HelveticaNeue"), 10));
    button.setAlignDropDownWithTitle(true);
    button.setArrowInset(QPointF(4, 0));
    button.setTitleXInset(3);
    button.setTitleWidthInset(5);
    const QRectF narrowed = button.cell()->titleRectForBounds(QRectF(0, 0, 120, 30));
    EXPECT_DOUBLE_EQ(narrowed.width(), 120 - (4 + 12) - 5);
    EXPECT_DOUBLE_EQ(narrowed.x(), 3);

    // The title is drawn in the text colour, the pressed colour while pressed
    // and the disabled colour while disabled.
    TWButton titled(QRect(0, 0, 120, 30));
    titled.setTitleFont(TWFontWithName(QStringLiteral("HelveticaNeue-Bold"), 16));
    titled.setTextColor(Qt::black);
    titled.setHighlightTextColor(Qt::red);
    titled.setDisabledTextColor(Qt::gray);
    titled.setTitle(QStringLiteral("MMMM"));
    auto darkest = [&] {
        const QImage image = Render(&titled, 1, Qt::white);
        QColor best(Qt::white);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = qttest::Pixel(image, x, y);
                if (c.lightness() < best.lightness()) best = c;
            }
        return best;
    };
    EXPECT_TRUE(qttest::Near(darkest(), QColor(Qt::black), 10)) << qttest::Describe(darkest());
    titled.setDown(true);
    EXPECT_TRUE(qttest::Near(darkest(), QColor(Qt::red), 10)) << qttest::Describe(darkest());
    titled.setDown(false);
    titled.setEnabled(false);
    EXPECT_TRUE(qttest::Near(darkest(), QColor(Qt::gray), 10)) << qttest::Describe(darkest());
}

TEST(Button, ContinuousReleaseOutsideSendsTheAction)
{
    QWidget window;
    window.resize(200, 100);
    TWButton *button = new TWButton(QRect(10, 10, 80, 24), &window);
    button->setContinuous(true);
    QSignalSpy outside(button, &TWButton::releasedOutside);
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(40, 12));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(150, 60));
    EXPECT_EQ(outside.count(), 1);
    EXPECT_EQ(clicked.count(), 0);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(40, 12));
    EXPECT_EQ(outside.count(), 1) << "inside is an ordinary click";
    EXPECT_EQ(clicked.count(), 1);
    button->setContinuous(false);
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(40, 12));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(150, 60));
    EXPECT_EQ(outside.count(), 1);
}

TEST(Button, SpinAndPulse)
{
    TWButton button(QRect(0, 0, 24, 24));
    button.animateClockwise();
    button.animateFlash();
    QTest::qWait(200);
    EXPECT_LT(button.rotation(), 0) << "clockwise in y-up terms";
    EXPECT_GT(button.rotation(), -6.3);
    EXPECT_GE(button.opacity(), 0.25);
    EXPECT_LE(button.opacity(), 1.0);
    button.stopAnimation();
    EXPECT_EQ(button.rotation(), 0);
    EXPECT_EQ(button.opacity(), 1);
}

TEST(Button, GalleryInBothThemes)
{
    std::unique_ptr<QWidget> window(gallery::MakeGallery());
    for (double ratio : {1.0, 2.0}) {
        const QImage image = Render(window.get(), ratio);
        qttest::Keep(image, ratio == 1 ? "gallery-1x" : "gallery-2x");
        const int s = (int)ratio;
        // Light standard buttons are white inside, dark ones 135 grey.
        EXPECT_PIXEL(image, 16 * s, 22 * s, QColor(255, 255, 255), 2);
        EXPECT_PIXEL(image, 16 * s, 92 * s, QColor(135, 135, 135), 2);
        // Drop-down arrows: the light theme's grey chevron, the dark theme's white one.
        EXPECT_PIXEL(image, 85 * s, 57 * s, QColor(64, 64, 64), 40);
        EXPECT_PIXEL(image, 85 * s, 127 * s, QColor(255, 255, 255), 40);
        // The window shows at the rounded corner of the single button.
        EXPECT_PIXEL(image, 260 * s, 10 * s, QColor(200, 205, 210), 2);
        // Between segments 0 and 1 (x = 90): the separator, not the window.
        EXPECT_NE(qttest::Pixel(image, 90 * s, 22 * s), QColor(200, 205, 210));
    }
}
