#include "apple-common/TWDrawing.h"

#include <QFile>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QSvgRenderer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "twfoundation/TWObject.h"
#include "twfoundation/logger/TWLog.h"

std::optional<QColor> TWDrawingAttributesColor(const TWDrawingAttributes &attributes, const char *key)
{
    const auto it = attributes.constFind(QString::fromLatin1(key));
    if (it == attributes.constEnd() || it->typeId() != QMetaType::QColor) return std::nullopt;
    const QColor color = it->value<QColor>();
    if (!color.isValid()) return std::nullopt;
    return color;
}

std::optional<double> TWDrawingAttributesNumber(const TWDrawingAttributes &attributes, const char *key)
{
    const auto it = attributes.constFind(QString::fromLatin1(key));
    if (it == attributes.constEnd()) return std::nullopt;
    bool ok = false;
    const double value = it->toDouble(&ok);
    if (!ok || it->typeId() == QMetaType::QString || it->typeId() == QMetaType::QColor) return std::nullopt;
    return value;
}

// ---- Bitmap contexts ----

TWBitmapContext::~TWBitmapContext()
{
    if (painter_.isActive()) painter_.end();
}

QSizeF TWBitmapContext::size() const
{
    return QSizeF(image_.width() / scale_, image_.height() / scale_);
}

QImage TWBitmapContext::CreateImage() const
{
    QImage copy = image_.copy();
    copy.setDevicePixelRatio(scale_);
    return copy;
}

std::unique_ptr<TWBitmapContext> TWCreateBitmapContext(double width, double height, double scale)
{
    if (!(scale > 0)) scale = 1;
    const double w = width * scale, h = height * scale;
    // Sizes beyond this are refused rather than allocated (256 MB at most).
    constexpr double kMaxPixels = 8192.0 * 8192.0;
    const bool usable = std::isfinite(w) && std::isfinite(h) && w >= 1 && h >= 1 && w <= 32767 &&
                        h <= 32767 && std::trunc(w) * std::trunc(h) <= kMaxPixels;
    std::unique_ptr<TWBitmapContext> context;
    if (usable) {
        context.reset(new TWBitmapContext());
        context->scale_ = scale;
        context->image_ = QImage((int)w, (int)h, QImage::Format_ARGB32_Premultiplied);
        if (context->image_.isNull()) context.reset();
    }
    if (!context) {
        TW_LOGW("TWDRAWING", "Failed to create CGContext w: %f h: %f, %i",
                std::isfinite(w) ? std::trunc(w) : w, std::isfinite(h) ? std::trunc(h) : h, 29);
        return nullptr;
    }
    context->image_.fill(Qt::transparent);
    context->image_.setDevicePixelRatio(scale);
    QPainter &p = context->painter_;
    p.begin(&context->image_);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // Points with y upward: the bottom pixel row is y = 0.
    p.translate(0, context->image_.height() / scale);
    p.scale(1, -1);
    return context;
}

bool TWReadPixelFromCGImage(const QImage &image, float *red, float *green, float *blue, float *alpha,
                            double x, double y)
{
    if (image.isNull()) return false;
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return false;
    if (x >= image.width() || y >= image.height()) return false;
    const QImage rgba = image.format() == QImage::Format_RGBA8888_Premultiplied
                            ? image
                            : image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    return TWGetRGBAFromCGImageRawBuffer(rgba.constBits(), (size_t)rgba.sizeInBytes(), 4,
                                         (size_t)rgba.bytesPerLine(), red, green, blue, x, y, alpha);
}

double TWPainterBackingScale(const QPainter *painter)
{
    if (painter == nullptr || !painter->isActive()) return 1.0;
    const QTransform device = painter->deviceTransform(), world = painter->worldTransform();
    const double worldScale = std::hypot(world.m11(), world.m12());
    const double scale = worldScale > 0 ? std::hypot(device.m11(), device.m12()) / worldScale : 0;
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

void TWDrawImageUpright(QPainter *context, const QRectF &rect, const QImage &image)
{
    if (context == nullptr || image.isNull()) return;
    context->save();
    context->translate(0, rect.top() + rect.bottom());
    context->scale(1, -1);
    context->drawImage(rect, image);
    context->restore();
}

// ---- Paths ----

namespace {
constexpr double kPi = std::numbers::pi;

// Appends the arc as cubic curves of at most a quarter turn each.
void AppendArcCurves(QPainterPath &path, double cx, double cy, double r, double start, double sweep)
{
    const int segments = std::max(1, (int)std::ceil(std::abs(sweep) / (kPi / 2) - 1e-9));
    const double step = sweep / segments;
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double a = start;
    for (int i = 0; i < segments; ++i) {
        const double b = a + step;
        const double x0 = cx + r * std::cos(a), y0 = cy + r * std::sin(a);
        const double x3 = cx + r * std::cos(b), y3 = cy + r * std::sin(b);
        path.cubicTo(x0 - k * r * std::sin(a), y0 + k * r * std::cos(a), x3 + k * r * std::sin(b),
                     y3 - k * r * std::cos(b), x3, y3);
        a = b;
    }
}

void LineOrMoveTo(QPainterPath &path, double x, double y)
{
    if (path.elementCount() == 0)
        path.moveTo(x, y);
    else if (path.currentPosition() != QPointF(x, y))
        path.lineTo(x, y);
}
} // namespace

void TWPathAddArcToPoint(QPainterPath &path, double x1, double y1, double x2, double y2, double radius)
{
    if (path.elementCount() == 0) {
        path.moveTo(x1, y1);
        return;
    }
    const QPointF p0 = path.currentPosition();
    const double ux = p0.x() - x1, uy = p0.y() - y1, vx = x2 - x1, vy = y2 - y1;
    const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    const double cross = ux * vy - uy * vx;
    if (!(radius > 0) || lu == 0 || lv == 0 || std::abs(cross) < 1e-12 * lu * lv) {
        LineOrMoveTo(path, x1, y1);
        return;
    }
    const double cosTheta = std::clamp((ux * vx + uy * vy) / (lu * lv), -1.0, 1.0);
    const double theta = std::acos(cosTheta);
    const double distance = radius / std::tan(theta / 2);
    const double t1x = x1 + ux / lu * distance, t1y = y1 + uy / lu * distance;
    const double t2x = x1 + vx / lv * distance, t2y = y1 + vy / lv * distance;
    double bx = ux / lu + vx / lv, by = uy / lu + vy / lv;
    const double lb = std::hypot(bx, by);
    bx /= lb, by /= lb;
    const double centre = radius / std::sin(theta / 2);
    const double cx = x1 + bx * centre, cy = y1 + by * centre;
    LineOrMoveTo(path, t1x, t1y);
    const double a1 = std::atan2(t1y - cy, t1x - cx), a2 = std::atan2(t2y - cy, t2x - cx);
    double sweep = a2 - a1;
    while (sweep > kPi)
        sweep -= 2 * kPi;
    while (sweep < -kPi)
        sweep += 2 * kPi;
    AppendArcCurves(path, cx, cy, radius, a1, sweep);
}

void TWPathAddArc(QPainterPath &path, double cx, double cy, double radius, double a0, double a1,
                  bool clockwise)
{
    LineOrMoveTo(path, cx + radius * std::cos(a0), cy + radius * std::sin(a0));
    double sweep = a1 - a0;
    if (!clockwise) {
        while (sweep < 0)
            sweep += 2 * kPi;
        if (sweep > 2 * kPi) sweep = std::fmod(sweep, 2 * kPi);
    } else {
        while (sweep > 0)
            sweep -= 2 * kPi;
        if (sweep < -2 * kPi) sweep = -std::fmod(-sweep, 2 * kPi);
    }
    if (sweep == 0 || radius <= 0) return;
    AppendArcCurves(path, cx, cy, radius, a0, sweep);
}

QPainterPath TWCreateRoundedRectPath(double radius, QRectF rect)
{
    return TWCreateRoundedRectPathWithCorners(15, radius, rect);
}

QPainterPath TWCreateRoundedRectPathWithCorners(uint32_t corners, double radius, QRectF rect)
{
    const double r = radius;
    const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
    QPainterPath path;
    if (corners & kTWRectCornerMinXMinY) {
        path.moveTo(minX, minY + r);
        TWPathAddArcToPoint(path, minX, minY, minX + r, minY, r);
    } else {
        path.moveTo(minX, minY);
    }
    if (corners & kTWRectCornerMaxXMinY) {
        path.lineTo(maxX - r, minY);
        TWPathAddArcToPoint(path, maxX, minY, maxX, minY + r, r);
    } else {
        path.lineTo(maxX, minY);
    }
    if (corners & kTWRectCornerMaxXMaxY) {
        path.lineTo(maxX, maxY - r);
        TWPathAddArcToPoint(path, maxX, maxY, maxX - r, maxY, r);
    } else {
        path.lineTo(maxX, maxY);
    }
    if (corners & kTWRectCornerMinXMaxY) {
        path.lineTo(minX + r, maxY);
        TWPathAddArcToPoint(path, minX, maxY, minX, minY + r, r);
    } else {
        path.lineTo(minX, maxY);
    }
    path.closeSubpath();
    return path;
}

std::optional<QPainterPath> TWBezierPathCreateCGPath(const QPainterPath &source)
{
    const int count = source.elementCount();
    if (count < 1) return std::nullopt;
    QPainterPath result;
    result.setFillRule(source.fillRule());
    QPointF subpathStart;
    bool openSegment = false;
    for (int i = 0; i < count; ++i) {
        const QPainterPath::Element e = source.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            result.moveTo(e);
            subpathStart = e;
            openSegment = false;
            break;
        case QPainterPath::LineToElement:
            result.lineTo(e);
            openSegment = QPointF(e) != subpathStart;
            break;
        case QPainterPath::CurveToElement: {
            if (i + 2 >= count) return result;
            const QPainterPath::Element c2 = source.elementAt(i + 1), end = source.elementAt(i + 2);
            result.cubicTo(e, c2, end);
            openSegment = QPointF(end) != subpathStart;
            i += 2;
            break;
        }
        case QPainterPath::CurveToDataElement:
            break;
        }
    }
    // A subpath that ends back at its start is closed already.
    if (openSegment) result.closeSubpath();
    return result;
}

std::optional<QPainterPath> TWBezierPathCGPath(const QPainterPath &path)
{
    return TWBezierPathCreateCGPath(path);
}

// ---- Rounded rects into a context ----

namespace {
QPainterPath RoundedRectArcs(double r, QRectF rect)
{
    const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
    QPainterPath path;
    path.moveTo(minX + r, minY);
    TWPathAddArc(path, maxX - r, minY + r, r, 3 * kPi / 2, 0, false);
    TWPathAddArc(path, maxX - r, maxY - r, r, 0, kPi / 2, false);
    TWPathAddArc(path, minX + r, maxY - r, r, kPi / 2, kPi, false);
    TWPathAddArc(path, minX + r, minY + r, r, kPi, 3 * kPi / 2, false);
    path.closeSubpath();
    return path;
}

QPainterPath RoundedTopArcs(double r, QRectF rect)
{
    const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
    QPainterPath path;
    path.moveTo(minX, maxY);
    TWPathAddArc(path, minX + r, minY + r, r, kPi, 3 * kPi / 2, false);
    TWPathAddArc(path, maxX - r, minY + r, r, 3 * kPi / 2, 0, false);
    path.lineTo(maxX, maxY);
    return path;
}

QPainterPath RoundedBottomArcs(double r, QRectF rect)
{
    const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
    QPainterPath path;
    path.moveTo(maxX, minY);
    TWPathAddArc(path, maxX - r, maxY - r, r, 0, kPi / 2, false);
    TWPathAddArc(path, minX + r, maxY - r, r, kPi / 2, kPi, false);
    path.lineTo(minX, minY);
    return path;
}

QRectF Inset(QRectF rect, double d)
{
    return rect.adjusted(d, d, -d, -d);
}
} // namespace

void fillRoundedRect(QPainter *context, double radius, QRectF rect)
{
    if (context) context->fillPath(RoundedRectArcs(radius, Inset(rect, 0.5)), context->brush());
}

void strokeRoundedRect(QPainter *context, double radius, QRectF rect)
{
    if (context) context->strokePath(RoundedRectArcs(radius, Inset(rect, 0.5)), context->pen());
}

void fillRoundedTopRect(QPainter *context, double radius, QRectF rect)
{
    if (!context) return;
    QPainterPath path = RoundedTopArcs(radius, Inset(rect, 0.5));
    path.closeSubpath();
    context->fillPath(path, context->brush());
}

void strokeRoundedTopRect(QPainter *context, double radius, QRectF rect)
{
    if (context) context->strokePath(RoundedTopArcs(radius, Inset(rect, 0.5)), context->pen());
}

void fillRoundedBottomRect(QPainter *context, double radius, QRectF rect)
{
    if (!context) return;
    QPainterPath path = RoundedBottomArcs(radius, Inset(rect, 0.5));
    path.closeSubpath();
    context->fillPath(path, context->brush());
}

void strokeRoundedBottomRect(QPainter *context, double radius, QRectF rect)
{
    if (context) context->strokePath(RoundedBottomArcs(radius, Inset(rect, 0.5)), context->pen());
}

QPainterPath addRoundedRectToPath(QPainter *context, double radius, QRectF rect)
{
    if (context == nullptr) return QPainterPath();
    context->save();
    return RoundedRectArcs(radius, Inset(rect, 1.0));
}

// ---- Border lines ----

namespace {
QPen LinePen(const QColor &color, double width)
{
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}
} // namespace

void drawTopBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect)
{
    if (!context) return;
    context->setPen(LinePen(color, lineWidth));
    context->drawLine(QPointF(rect.x(), rect.y()), QPointF(rect.width(), rect.y()));
}

void drawRightBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect)
{
    if (!context) return;
    context->setPen(LinePen(color, lineWidth));
    context->drawLine(QPointF(rect.width(), rect.y()), QPointF(rect.width(), rect.height()));
}

void drawLeftBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect)
{
    if (!context) return;
    context->setPen(LinePen(color, lineWidth));
    context->drawLine(QPointF(rect.x(), rect.y()), QPointF(rect.x(), rect.height()));
}

void drawBottomBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect)
{
    if (!context) return;
    context->save();
    context->setPen(LinePen(color, lineWidth));
    context->drawLine(QPointF(rect.left(), rect.top()), QPointF(rect.right(), rect.top()));
    context->restore();
}

void drawBorderAroundRect(QPainter *context, const QColor &color, double lineWidth, QRectF rect)
{
    if (!context) return;
    context->save();
    context->setPen(LinePen(color, lineWidth));
    context->setBrush(Qt::NoBrush);
    context->drawRect(rect);
    context->restore();
}

// ---- Gradients ----

namespace {
// Fills the strip of the context between the lines through start and end that
// stand square to the axis start → end, optionally extended before the start,
// with the linear gradient of the stops.
void FillAxialStrip(QPainter *context, QPointF start, QPointF end, const QGradientStops &stops,
                    bool extendStart)
{
    const double dx = end.x() - start.x(), dy = end.y() - start.y();
    const double length = std::hypot(dx, dy);
    if (!(length > 0)) return;
    const double ux = dx / length, uy = dy / length;
    constexpr double kFar = 1e5;
    const QPointF n(-uy * kFar, ux * kFar);
    const QPointF from = extendStart ? start - QPointF(ux * kFar, uy * kFar) : start;
    QPainterPath strip;
    strip.moveTo(from + n);
    strip.lineTo(end + n);
    strip.lineTo(end - n);
    strip.lineTo(from - n);
    strip.closeSubpath();
    QLinearGradient gradient(start, end);
    gradient.setStops(stops);
    gradient.setSpread(QGradient::PadSpread);
    context->fillPath(strip, QBrush(gradient));
}
} // namespace

void TWDrawVerticalGradient(QPainter *context, const QColor &top, const QColor &bottom, QRectF rect)
{
    if (!context) return;
    context->save();
    FillAxialStrip(context, QPointF(rect.center().x(), rect.bottom()), QPointF(rect.center().x(), rect.top()),
                   {{0.0, top}, {1.0, bottom}}, false);
    context->restore();
}

void TWDrawHorizontalGradient(QPainter *context, const QColor &left, const QColor &right, QRectF rect)
{
    if (!context) return;
    context->save();
    const double y = rect.bottom() * 0.5;
    FillAxialStrip(context, QPointF(rect.left(), y), QPointF(rect.right(), y), {{0.0, left}, {1.0, right}},
                   false);
    context->restore();
}

void DrawPlainVerticalGradientOffset(QPainter *context, const QColor &top, const QColor &bottom,
                                     double offset, QRectF rect)
{
    if (!context) return;
    context->save();
    context->setClipRect(rect, Qt::IntersectClip);
    const double end = std::clamp(1.0 - offset, 0.0, 1.0);
    QGradientStops stops{{0.0, top}, {end, bottom}};
    if (end < 1.0) stops.append({1.0, bottom});
    FillAxialStrip(context, QPointF(0, rect.y() + rect.height()), QPointF(0, rect.y()), stops, true);
    context->restore();
}

void DrawPlainVerticalGradient(QPainter *context, const QColor &top, const QColor &bottom, QRectF rect)
{
    DrawPlainVerticalGradientOffset(context, top, bottom, 0, rect);
}

void DrawPlainHorizontalGradient(QPainter *context, const QColor &color, QRectF rect)
{
    if (!context) return;
    context->save();
    context->setClipRect(rect, Qt::IntersectClip);
    context->fillRect(rect, color);
    context->restore();
}

// ---- Colours ----

void CGColorGetRGBA(const QColor &color, double *red, double *green, double *blue, double *alpha)
{
    TWRGBA rgba;
    if (color.isValid()) {
        const QColor rgb = color.toRgb();
        const double components[4] = {rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF()};
        rgba = TWColorComponentsGetRGBA(components, 4);
    }
    if (red) *red = rgba.red;
    if (green) *green = rgba.green;
    if (blue) *blue = rgba.blue;
    if (alpha) *alpha = rgba.alpha;
}

void CGColorGetHSV(const QColor &color, double *hue, double *saturation, double *value)
{
    TWRGBA rgba;
    CGColorGetRGBA(color, &rgba.red, &rgba.green, &rgba.blue, &rgba.alpha);
    TWRGBAGetHSV(rgba, hue, saturation, value);
}

QString NSStringFromColor(const QColor &color)
{
    TWRGBA rgba;
    CGColorGetRGBA(color, &rgba.red, &rgba.green, &rgba.blue, &rgba.alpha);
    return QString::fromStdString(TWColorTextFromRGBA(rgba));
}

QColor TWColorFromNSString(const QString &text)
{
    const std::optional<TWRGBA> rgba = TWColorTextToRGBA(text.toStdString());
    if (!rgba) return QColor();
    return QColor::fromRgbF((float)rgba->red, (float)rgba->green, (float)rgba->blue, (float)rgba->alpha);
}

QColor TWColorWithRGBA(float red, float green, float blue, float alpha)
{
    return QColor::fromRgbF(red, green, blue, alpha);
}

QColor TWColorWithWhite(float white, float alpha)
{
    return QColor::fromRgbF(white, white, white, alpha);
}

// ---- Text ----

QSizeF TWSizeWithFontConstrainedToSize(const QString &text, const QFont &font, QSizeF size)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    double width = 0, height = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(size.width());
        if (height + line.height() > size.height()) break;
        line.setPosition(QPointF(0, height));
        height += line.height();
        width = std::max(width, line.naturalTextWidth());
    }
    layout.endLayout();
    return QSizeF(width, height);
}

QSizeF TWSizeWithFontConstrainedToWidth(const QString &text, const QFont &font, float width)
{
    return TWSizeWithFontConstrainedToSize(text, font, QSizeF(width, 3.4028234663852886e38));
}

QSizeF TWSizeWithFontConstrainedToHeight(const QString &text, const QFont &font, float height)
{
    return TWSizeWithFontConstrainedToSize(text, font, QSizeF(3.4028234663852886e38, height));
}

QString stringWithTWString(const TWString *string)
{
    if (string == nullptr || TWObjectGetType(string) != kTWObjectTypeString) return QString();
    return QString::fromUtf8(TWStringCString(string), TWStringGetLength(string));
}

TWString *NSStringToTWString(const QString &text)
{
    if (text.isEmpty()) return nullptr;
    const QByteArray utf8 = text.toUtf8();
    return TWStringWithCString(utf8.constData(), (uint32_t)utf8.size());
}

// ---- Fonts and images ----

QFont TWFontWithName(const QString &name, double pointSize)
{
    static const QString kDebianFont = QStringLiteral("DejaVu Sans");
    QFont font;
    const QString bare = QString(name).remove(QLatin1Char(' '));
    if (bare.startsWith(QLatin1String("HelveticaNeue")) ||
        bare.startsWith(QLatin1String(".AppleSystemUIFont")) || bare.startsWith(QLatin1String(".SFNS")) ||
        bare.startsWith(QLatin1String("LucidaGrande"))) {
        font.setFamily(kDebianFont);
        if (bare.endsWith(QLatin1String("-Bold")))
            font.setWeight(QFont::Bold);
        else if (bare.endsWith(QLatin1String("-Medium")))
            font.setWeight(QFont::Medium);
        else if (bare.endsWith(QLatin1String("-Light")))
            font.setWeight(QFont::Light);
    } else {
        font.setFamily(name);
    }
    // A point of the kit's layout is one device-independent pixel: sizes are
    // pixel sizes, so text keeps to frames laid out in points at any dpi.
    if (pointSize > 0) font.setPixelSize(std::max(1, (int)std::lround(pointSize)));
    return font;
}

QFont TWMenuBarFontOfSize(double pointSize)
{
    return TWFontWithName(QStringLiteral(".AppleSystemUIFont"), pointSize > 0 ? pointSize : 14);
}

static void InitKitResources()
{
    Q_INIT_RESOURCE(apple_common);
}

QImage TWImageNamed(const QString &name, QSizeF size, double scale)
{
    static const bool once = (InitKitResources(), true);
    (void)once;
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) return QImage();
    if (!(scale > 0)) scale = 1;
    const QString svg = QStringLiteral(":/images/") + name + QStringLiteral(".svg");
    if (QFile::exists(svg)) {
        QSvgRenderer renderer(svg);
        const QSize pixels((int)std::ceil(size.width() * scale), (int)std::ceil(size.height() * scale));
        if (!renderer.isValid() || pixels.isEmpty()) return QImage();
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
        painter.end();
        image.setDevicePixelRatio(scale);
        return image;
    }
    QImage image(QStringLiteral(":/images/") + name + QStringLiteral(".png"));
    if (image.isNull()) return image;
    const QSize pixels((int)std::ceil(size.width() * scale), (int)std::ceil(size.height() * scale));
    if (!pixels.isEmpty()) image = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(scale);
    return image;
}
