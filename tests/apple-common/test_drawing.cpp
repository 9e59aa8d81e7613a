// The kit's drawing utilities on Qt: bitmap contexts, pixel reads, paths,
// rounded rects, borders, gradients, colours, text and TWString conversions.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPainterPath>

#include <vector>

#include "apple-common/apple-common.h"
#include "qt-test/qt_test_support.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {
// A context filled with white, for drawing probes.
std::unique_ptr<TWBitmapContext> WhiteContext(double w, double h, double scale = 1)
{
    std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(w, h, scale);
    context->painter()->fillRect(QRectF(0, 0, w, h), Qt::white);
    return context;
}
} // namespace

TEST(BitmapContext, SizesScalesAndUpwardY)
{
    struct Case {
        double w, h, scale;
        int pixelsWide, pixelsHigh;
    };
    for (const Case &c : std::vector<Case>{{10, 20, 2, 20, 40},
                                           {10, 20, 0, 10, 20},
                                           {10, 20, -1, 10, 20},
                                           {10.7, 20.2, 1, 10, 20},
                                           {3, 3, 1.5, 4, 4}}) {
        std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(c.w, c.h, c.scale);
        ASSERT_TRUE(context) << c.w << "x" << c.h << "@" << c.scale;
        EXPECT_EQ(context->pixelsWide(), c.pixelsWide);
        EXPECT_EQ(context->pixelsHigh(), c.pixelsHigh);
        EXPECT_EQ(context->CreateImage().format(), QImage::Format_ARGB32_Premultiplied);
    }
    // At scale 2, a point-sized square at (9, 19) fills the far corner (top
    // right) of the image, and the origin is the bottom-left pixel.
    std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(10, 20, 2);
    context->painter()->fillRect(QRectF(9, 19, 1, 1), Qt::red);
    context->painter()->fillRect(QRectF(0, 0, 1, 1), Qt::blue);
    const QImage image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_DOUBLE_EQ(image.devicePixelRatio(), 2.0);
    EXPECT_PIXEL(image, 19, 0, QColor(Qt::red), 0);
    EXPECT_PIXEL(image, 18, 1, QColor(Qt::red), 0);
    EXPECT_PIXEL(image, 17, 2, QColor(Qt::transparent), 0);
    EXPECT_PIXEL(image, 0, 39, QColor(Qt::blue), 0);
    // Drawing on after an image was made leaves that image alone.
    context->painter()->fillRect(QRectF(0, 0, 10, 20), Qt::green);
    EXPECT_PIXEL(image, 5, 5, QColor(Qt::transparent), 0);

    // Sizes that truncate to nothing, or are absurd, give no context.
    for (double w : {0.0, 0.4, -5.0, 1e9, (double)NAN})
        EXPECT_FALSE(TWCreateBitmapContext(w, 10, 1)) << w;
}

TEST(BitmapContext, PixelReadsHonourTheStride)
{
    // 3 pixels of RGB888 in rows of 12 bytes (3 bytes of padding per row), and
    // the same in 32-bit over an external buffer with 8 bytes of padding.
    std::vector<uchar> bytes(2 * 20, 0x55);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            uchar *p = &bytes[y * 20 + x * 4];
            p[0] = uchar(40 * x), p[1] = uchar(100 + y), p[2] = 7, p[3] = 255;
        }
    }
    const QImage padded(bytes.data(), 3, 2, 20, QImage::Format_RGBA8888_Premultiplied);
    float r, g, b, a;
    ASSERT_TRUE(TWReadPixelFromCGImage(padded, &r, &g, &b, &a, 2, 1));
    EXPECT_FLOAT_EQ(r, 80 / 255.0f);
    EXPECT_FLOAT_EQ(g, 101 / 255.0f);
    EXPECT_FLOAT_EQ(b, 7 / 255.0f);
    EXPECT_FLOAT_EQ(a, 1.0f);
    EXPECT_FALSE(TWReadPixelFromCGImage(padded, &r, &g, &b, &a, 3, 0)) << "the row's padding is not a pixel";
    EXPECT_FALSE(TWReadPixelFromCGImage(padded, &r, &g, &b, &a, 0, 2));
    EXPECT_FALSE(TWReadPixelFromCGImage(padded, &r, &g, &b, &a, -1, 0));
    EXPECT_FALSE(TWReadPixelFromCGImage(QImage(), &r, &g, &b, &a, 0, 0));

    QImage rgb(3, 2, QImage::Format_RGB888);
    ASSERT_GT(rgb.bytesPerLine(), 9);
    rgb.fill(QColor(10, 20, 30));
    rgb.setPixelColor(2, 1, QColor(200, 150, 100));
    ASSERT_TRUE(TWReadPixelFromCGImage(rgb, &r, &g, &b, &a, 2, 1));
    EXPECT_FLOAT_EQ(r, 200 / 255.0f);
    EXPECT_FLOAT_EQ(b, 100 / 255.0f);
    ASSERT_TRUE(TWReadPixelFromCGImage(rgb, &r, &g, &b, &a, 0, 1));
    EXPECT_FLOAT_EQ(g, 20 / 255.0f);
}

TEST(Paths, ArcToRoundedRectsAndClosing)
{
    // The tangent arc from (0, 0) through the corner (10, 0) toward (10, 10)
    // with radius 4 ends at the tangent point (10, 4).
    QPainterPath arc;
    arc.moveTo(0, 0);
    TWPathAddArcToPoint(arc, 10, 0, 10, 10, 4);
    EXPECT_NEAR(arc.currentPosition().x(), 10, 1e-9);
    EXPECT_NEAR(arc.currentPosition().y(), 4, 1e-9);
    EXPECT_NEAR(arc.pointAtPercent(0.5).x(), 6 - 0.2, 1.0);
    // A straight "corner" is a line to it.
    QPainterPath straight;
    straight.moveTo(0, 0);
    TWPathAddArcToPoint(straight, 5, 0, 10, 0, 4);
    EXPECT_EQ(straight.currentPosition(), QPointF(5, 0));

    const QPainterPath rounded = TWCreateRoundedRectPath(5, QRectF(0, 0, 40, 20));
    EXPECT_TRUE(rounded.contains(QPointF(20, 10)));
    EXPECT_FALSE(rounded.contains(QPointF(0.5, 0.5))) << "corner cut away";
    EXPECT_TRUE(rounded.contains(QPointF(3, 3)));
    const QPainterPath oneCorner =
        TWCreateRoundedRectPathWithCorners(kTWRectCornerMaxXMaxY, 5, QRectF(0, 0, 40, 20));
    EXPECT_TRUE(oneCorner.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(oneCorner.contains(QPointF(0.5, 19.5)));
    EXPECT_TRUE(oneCorner.contains(QPointF(39.5, 0.5)));
    EXPECT_FALSE(oneCorner.contains(QPointF(39.5, 19.5)));

    // An open path is closed; a closed one stays as it is; an empty one is nothing.
    QPainterPath open;
    open.moveTo(0, 0);
    open.lineTo(10, 0);
    open.cubicTo(12, 2, 12, 8, 10, 10);
    const std::optional<QPainterPath> closed = TWBezierPathCGPath(open);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->elementCount(), open.elementCount() + 1);
    EXPECT_EQ(QPointF(closed->elementAt(closed->elementCount() - 1)), QPointF(0, 0));
    QPainterPath square;
    square.addRect(0, 0, 5, 5);
    EXPECT_EQ(TWBezierPathCreateCGPath(square)->elementCount(), square.elementCount());
    EXPECT_FALSE(TWBezierPathCreateCGPath(QPainterPath()));
    EXPECT_FALSE(TWBezierPathCGPath(QPainterPath()));
}

TEST(Paths, RoundedRectFamilyIntoAContext)
{
    std::unique_ptr<TWBitmapContext> context = WhiteContext(40, 30);
    QPainter *p = context->painter();
    p->setBrush(Qt::black);
    fillRoundedRect(p, 8, QRectF(0, 0, 40, 30));
    QImage image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 20, 15, QColor(Qt::black), 0);
    EXPECT_PIXEL(image, 1, 1, QColor(Qt::white), 0);
    EXPECT_PIXEL(image, 38, 28, QColor(Qt::white), 0);

    // Top variants round the minY corners (the bottom of a y-up image).
    context = WhiteContext(40, 30);
    context->painter()->setBrush(Qt::black);
    fillRoundedTopRect(context->painter(), 8, QRectF(0, 0, 40, 30));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 1, 28, QColor(Qt::white), 0);
    EXPECT_PIXEL(image, 1, 1, QColor(Qt::black), 0);
    context = WhiteContext(40, 30);
    context->painter()->setBrush(Qt::black);
    fillRoundedBottomRect(context->painter(), 8, QRectF(0, 0, 40, 30));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 1, 1, QColor(Qt::white), 0);
    EXPECT_PIXEL(image, 1, 28, QColor(Qt::black), 0);

    // The stroked variants leave the inside alone; the top one stays open at maxY.
    context = WhiteContext(40, 30);
    context->painter()->setPen(QPen(Qt::black, 1));
    strokeRoundedTopRect(context->painter(), 8, QRectF(0, 0, 40, 30));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 20, 15, QColor(Qt::white), 0);
    EXPECT_PIXEL(image, 20, 29, QColor(Qt::black), 40) << "the minY edge, half a point in";
    EXPECT_PIXEL(image, 20, 0, QColor(Qt::white), 0) << "no line across maxY";

    // addRoundedRectToPath hands the path (inset by 1) to the caller inside a saved state.
    context = WhiteContext(40, 30);
    p = context->painter();
    const QPainterPath path = addRoundedRectToPath(p, 4, QRectF(0, 0, 40, 30));
    p->setBrush(Qt::red);
    p->setOpacity(0.5);
    p->restore();
    EXPECT_DOUBLE_EQ(p->opacity(), 1.0);
    EXPECT_TRUE(path.contains(QPointF(1.5, 15)));
    EXPECT_FALSE(path.contains(QPointF(0.5, 15)));
    EXPECT_TRUE(addRoundedRectToPath(nullptr, 4, QRectF(0, 0, 40, 30)).isEmpty());
}

TEST(Drawing, BordersAndGradients)
{
    std::unique_ptr<TWBitmapContext> context = WhiteContext(20, 10);
    QPainter *p = context->painter();
    drawBottomBorder(p, Qt::red, 2, QRectF(0, 0, 20, 10));
    drawBorderAroundRect(p, Qt::blue, 1, QRectF(5.5, 3.5, 9, 4));
    QImage image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 10, 9, QColor(Qt::red), 0) << "bottom edge, y-up minY";
    EXPECT_PIXEL(image, 10, 7, QColor(Qt::white), 0);
    EXPECT_PIXEL(image, 5, 4, QColor(Qt::blue), 0);
    EXPECT_PIXEL(image, 10, 5, QColor(Qt::white), 0);
    EXPECT_EQ(p->pen().color(), QColor(Qt::black)) << "state restored";
    drawTopBorder(p, Qt::green, 1, QRectF(0, 0.5, 20, 10));
    EXPECT_EQ(p->pen().color(), QColor(Qt::green)) << "top border leaves its colour set";

    // Vertical gradient: top colour at maxY, bottom colour at minY, over the
    // rect's band only (the whole width of the context).
    context = WhiteContext(20, 40);
    TWDrawVerticalGradient(context->painter(), Qt::black, Qt::blue, QRectF(5, 10, 10, 20));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 10, 10, QColor(Qt::black), 16) << "top of the band";
    EXPECT_PIXEL(image, 10, 29, QColor(Qt::blue), 16) << "bottom of the band";
    EXPECT_PIXEL(image, 1, 20, QColor(0, 0, 128), 12) << "band spans the context";
    EXPECT_PIXEL(image, 10, 5, QColor(Qt::white), 0) << "not extended above";
    EXPECT_PIXEL(image, 10, 35, QColor(Qt::white), 0) << "not extended below";

    // Plain vertical gradient: clipped to the rect; the offset reaches the
    // bottom colour early.
    context = WhiteContext(20, 40);
    DrawPlainVerticalGradientOffset(context->painter(), Qt::black, Qt::red, 0.5, QRectF(5, 0, 10, 40));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 10, 0, QColor(Qt::black), 12);
    EXPECT_PIXEL(image, 10, 25, QColor(Qt::red), 0);
    EXPECT_PIXEL(image, 10, 39, QColor(Qt::red), 0);
    EXPECT_PIXEL(image, 2, 20, QColor(Qt::white), 0) << "clipped";

    context = WhiteContext(40, 10);
    TWDrawHorizontalGradient(context->painter(), Qt::black, Qt::white, QRectF(10, 0, 20, 10));
    DrawPlainHorizontalGradient(context->painter(), Qt::green, QRectF(0, 0, 5, 10));
    image = context->CreateImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_PIXEL(image, 10, 5, QColor(Qt::black), 16);
    EXPECT_PIXEL(image, 20, 5, QColor(128, 128, 128), 12);
    EXPECT_PIXEL(image, 35, 5, QColor(Qt::white), 0);
    EXPECT_PIXEL(image, 2, 5, QColor(Qt::green), 0);
}

TEST(Drawing, ColoursTextAndStrings)
{
    double r, g, b, a;
    CGColorGetRGBA(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.5f), &r, &g, &b, &a);
    EXPECT_NEAR(r, 0.5, 1e-4);
    EXPECT_NEAR(b, 0.5, 1e-4);
    EXPECT_NEAR(a, 0.5, 1e-4);
    double h, s, v;
    CGColorGetHSV(QColor(Qt::blue), &h, &s, &v);
    EXPECT_NEAR(h, 2.0 / 3, 1e-6);
    CGColorGetHSV(QColor(128, 128, 128), &h, &s, &v);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(s, 0);

    EXPECT_EQ(TWColorFromNSString(QStringLiteral("{1,0,0,1}")), QColor(Qt::red));
    EXPECT_EQ(TWColorFromNSString(QStringLiteral("1,0,0,1")), QColor(Qt::red));
    EXPECT_FALSE(TWColorFromNSString(QStringLiteral("{1,0,0}")).isValid());
    EXPECT_EQ(NSStringFromColor(QColor(255, 0, 255, 0)),
              QStringLiteral("{1.000000,0.000000,1.000000,0.000000}"));
    const QColor odd = QColor::fromRgbF(0.2f, 0.4f, 0.6f, 0.8f);
    const QColor back = TWColorFromNSString(NSStringFromColor(odd));
    EXPECT_NEAR(back.redF(), odd.redF(), 1e-4);
    EXPECT_NEAR(back.alphaF(), odd.alphaF(), 1e-4);
    EXPECT_EQ(TWColorWithWhite(0.5f, 1), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1));

    // One line fits in its natural width; a narrow box wraps to more lines; a
    // low box keeps only the lines that fit.
    const QFont font = TWFontWithName(QStringLiteral("HelveticaNeue"), 13);
    EXPECT_EQ(font.family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(TWMenuBarFontOfSize(14).family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(TWFontWithName(QStringLiteral("HelveticaNeue-Bold"), 13).weight(), QFont::Bold);
    const QFontMetricsF metrics(font);
    const QString text = QStringLiteral("Living room speaker");
    const QSizeF one = TWSizeWithFontConstrainedToWidth(text, font, 1000);
    EXPECT_NEAR(one.width(), metrics.horizontalAdvance(text), 1.0);
    EXPECT_NEAR(one.height(), metrics.height(), 1.0);
    const QSizeF wrapped = TWSizeWithFontConstrainedToWidth(text, font, (float)(one.width() / 2 + 5));
    EXPECT_GE(wrapped.height(), 2 * metrics.height() - 1);
    EXPECT_LE(wrapped.width(), one.width() / 2 + 5);
    EXPECT_NEAR(
        TWSizeWithFontConstrainedToSize(text, font, QSizeF(one.width() / 2 + 5, metrics.height() * 1.5))
            .height(),
        metrics.height(), 1.0);
    EXPECT_EQ(TWSizeWithFontConstrainedToHeight(text, font, 100), one);

    // TWString both ways: UTF-8 kept, NULL and non-strings refused.
    TWString *tw = NSStringToTWString(QStringLiteral("Küche – 東京"));
    ASSERT_NE(tw, nullptr);
    EXPECT_STREQ(TWStringCString(tw), "Küche – 東京");
    EXPECT_EQ(stringWithTWString(tw), QStringLiteral("Küche – 東京"));
    TWStringRelease(tw);
    EXPECT_EQ(NSStringToTWString(QString()), nullptr);
    EXPECT_EQ(NSStringToTWString(QStringLiteral("")), nullptr);
    EXPECT_TRUE(stringWithTWString(nullptr).isNull());
    TWNumber *number = TWNumberWithSInt32Value(5);
    EXPECT_TRUE(stringWithTWString(number).isNull());
    TWObjectRelease(number);
}

TEST(Drawing, NamedImages)
{
    const QImage lock = TWImageNamed(QStringLiteral("lock-icon"), QSizeF(13, 16), 2);
    ASSERT_FALSE(lock.isNull());
    EXPECT_EQ(lock.size(), QSize(26, 32));
    EXPECT_DOUBLE_EQ(lock.devicePixelRatio(), 2.0);
    EXPECT_TRUE(TWImageNamed(QStringLiteral("no-such-image"), QSizeF(10, 10), 1).isNull());
    EXPECT_TRUE(TWImageNamed(QStringLiteral("../lock-icon"), QSizeF(10, 10), 1).isNull());
}
