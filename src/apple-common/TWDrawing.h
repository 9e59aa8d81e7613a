// The interface kit's drawing utilities on Qt: bitmap contexts (a QImage in
// ARGB32 premultiplied with its device pixel ratio, painted in points with y
// growing upward), paths with the tangent arc-to, rounded rects, border lines,
// gradients, colour conversions, pixel reads, text measurement, conversions to
// and from the engine's TWString, the kit's fonts and named images.
//
// In a context from TWCreateBitmapContext y grows upward: minY is the bottom
// edge, maxY the top. Functions that fill or stroke "in the current colour"
// use the painter's brush (fills) and pen (strokes), as set by the caller.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "apple-common/geometry/TWColorMath.h"
#include "apple-common/geometry/TWGeometry.h"
#include "twfoundation/TWString.h"

// Keys of general drawing-attribute dictionaries (no drawing function of the
// kit reads them).
inline constexpr char kTWDrawingInsideStrokeKey[] = "TWDrawingInsideStrokeKey";
inline constexpr char kTWDrawingOutsideStrokeKey[] = "TWDrawingOutsideStrokeKey";
inline constexpr char kTWDrawingRadiusKey[] = "TWDrawingRadiusKey";
inline constexpr char kTWDrawingShadowRadiusKey[] = "TWDrawingShadowRadiusKey";
inline constexpr char kTWDrawingFillColorKey[] = "TWDrawingFillColorKey";

// Keys of text-attribute dictionaries (a button's font attributes, a text
// field's placeholder attributes): a QFont, a QColor and a Qt::Alignment.
inline constexpr char kTWFontAttributeName[] = "TWFontAttributeName";
inline constexpr char kTWForegroundColorAttributeName[] = "TWForegroundColorAttributeName";
inline constexpr char kTWAlignmentAttributeName[] = "TWAlignmentAttributeName";

// A drawing-attribute dictionary: string keys to QColor values (colours) or
// numbers (radii, widths, alphas, flags).
using TWDrawingAttributes = QVariantMap;

// The colour under the key, or nothing when the key is absent or holds no colour.
std::optional<QColor> TWDrawingAttributesColor(const TWDrawingAttributes &attributes, const char *key);
// The number under the key, or nothing when absent or not a number.
std::optional<double> TWDrawingAttributesNumber(const TWDrawingAttributes &attributes, const char *key);

// ---- Geometry between the plain types and Qt ----

inline QRectF TWRectToQRectF(TWRect rect)
{
    return QRectF(rect.x, rect.y, rect.width, rect.height);
}
inline TWRect TWRectFromQRectF(const QRectF &rect)
{
    return TWRect{rect.x(), rect.y(), rect.width(), rect.height()};
}

// ---- Bitmap contexts and pixels ----

// A bitmap to draw into: width × scale by height × scale pixels of ARGB32
// premultiplied whose device pixel ratio is the scale. Its painter draws in
// points with y growing upward, antialiased.
class TWBitmapContext {
  public:
    ~TWBitmapContext();
    TWBitmapContext(const TWBitmapContext &) = delete;
    TWBitmapContext &operator=(const TWBitmapContext &) = delete;

    QPainter *painter() { return &painter_; }
    double scale() const { return scale_; }
    int pixelsWide() const { return image_.width(); }
    int pixelsHigh() const { return image_.height(); }
    // The size in points (pixels divided by the scale).
    QSizeF size() const;
    // A copy of the content so far (the context can be drawn on further), with
    // the context's device pixel ratio; row 0 is the visual top.
    QImage CreateImage() const;

  private:
    friend std::unique_ptr<TWBitmapContext> TWCreateBitmapContext(double, double, double);
    TWBitmapContext() = default;
    QImage image_;
    QPainter painter_;
    double scale_ = 1;
};

// NULL (after printing "Failed to create CGContext w: … h: …, 29") when the
// pixel size truncates to zero, is not finite or is too large. A scale of 0 or
// less is taken as 1.
std::unique_ptr<TWBitmapContext> TWCreateBitmapContext(double width, double height, double scale);

// The pixel at (x, y) (pixels, y from the first row) as red, green, blue and
// alpha in 0..1, premultiplied as the image stores them. False when the image
// is null or the position lies outside it.
bool TWReadPixelFromCGImage(const QImage &image, float *red, float *green, float *blue, float *alpha,
                            double x, double y);

// The device pixels per point a painter draws at (the backing scale factor of
// what it paints on, a widget's screen or a rendered image), whatever world
// transform it carries.
double TWPainterBackingScale(const QPainter *painter);

// Draws an image into a rect of a y-up context so that it appears upright.
void TWDrawImageUpright(QPainter *context, const QRectF &rect, const QImage &image);

// ---- Paths ----

// Tangent arc of the radius from the current point through the corner (x1, y1)
// toward (x2, y2): a line to the first tangent point, then the arc. A zero
// radius or a straight corner gives a line to the corner. An empty path
// starts at the corner.
void TWPathAddArcToPoint(QPainterPath &path, double x1, double y1, double x2, double y2, double radius);
// Circular arc about (cx, cy) from angle a0 to a1 (radians, measured in y-up
// terms), counter-clockwise unless clockwise is set; a line joins the current
// point to the arc's start (a move when the path is empty).
void TWPathAddArc(QPainterPath &path, double cx, double cy, double radius, double a0, double a1,
                  bool clockwise);

// A closed rounded rect whose four corners are rounded by tangent arcs.
QPainterPath TWCreateRoundedRectPath(double radius, QRectF rect);
// Corner bits: 8 (minX, minY), 4 (maxX, minY), 2 (maxX, maxY), 1 (minX, maxY);
// unset corners are sharp.
enum : uint32_t {
    kTWRectCornerMinXMaxY = 1,
    kTWRectCornerMaxXMaxY = 2,
    kTWRectCornerMaxXMinY = 4,
    kTWRectCornerMinXMinY = 8,
};
QPainterPath TWCreateRoundedRectPathWithCorners(uint32_t corners, double radius, QRectF rect);

// The path element by element (moves, lines, curves) with its last subpath
// closed when a line or curve was added after the last close; nothing for an
// empty path. Both names behave the same.
std::optional<QPainterPath> TWBezierPathCreateCGPath(const QPainterPath &path);
std::optional<QPainterPath> TWBezierPathCGPath(const QPainterPath &path);

// ---- Rounded rects drawn into a context (rect inset by 0.5; "Top" and
// "Bottom" name flipped views: the Top variants round the minY corners) ----

void fillRoundedRect(QPainter *context, double radius, QRectF rect);
void strokeRoundedRect(QPainter *context, double radius, QRectF rect);
void fillRoundedTopRect(QPainter *context, double radius, QRectF rect);
void strokeRoundedTopRect(QPainter *context, double radius, QRectF rect);
void fillRoundedBottomRect(QPainter *context, double radius, QRectF rect);
void strokeRoundedBottomRect(QPainter *context, double radius, QRectF rect);
// Saves the painter's state and returns the closed rounded-rect path of the
// rect inset by 1.0; the caller fills or strokes it and restores the state. A
// NULL context saves nothing and gives an empty path.
QPainterPath addRoundedRectToPath(QPainter *context, double radius, QRectF rect);

// ---- Border lines ----

// These three set the pen (colour, width) on the context and leave it set; they
// address a rect at the origin (its width and height are end coordinates).
void drawTopBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect);
void drawRightBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect);
void drawLeftBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect);
// These two keep the context's state.
void drawBottomBorder(QPainter *context, const QColor &color, double lineWidth, QRectF rect);
void drawBorderAroundRect(QPainter *context, const QColor &color, double lineWidth, QRectF rect);

// ---- Gradients ----

// From the top colour at maxY to the bottom colour at minY over the rect's
// height band (not extended beyond it; the band spans the whole context, so
// callers clip).
void TWDrawVerticalGradient(QPainter *context, const QColor &top, const QColor &bottom, QRectF rect);
// From the left colour at minX to the right colour at maxX over the rect's
// width band.
void TWDrawHorizontalGradient(QPainter *context, const QColor &left, const QColor &right, QRectF rect);
// Clipped to the rect, top colour at the top edge to bottom colour at the
// bottom edge (the Offset variant reaches the bottom colour at 1 - offset).
void DrawPlainVerticalGradient(QPainter *context, const QColor &top, const QColor &bottom, QRectF rect);
void DrawPlainVerticalGradientOffset(QPainter *context, const QColor &top, const QColor &bottom,
                                     double offset, QRectF rect);
// A solid fill of the rect in the colour.
void DrawPlainHorizontalGradient(QPainter *context, const QColor &color, QRectF rect);

// ---- Colours ----

void CGColorGetRGBA(const QColor &color, double *red, double *green, double *blue, double *alpha);
void CGColorGetHSV(const QColor &color, double *hue, double *saturation, double *value);
QString NSStringFromColor(const QColor &color);
// An invalid QColor unless the text splits into exactly four parts.
QColor TWColorFromNSString(const QString &text);
inline QColor NSColorToCGColor(const QColor &color)
{
    return color;
}
QColor TWColorWithRGBA(float red, float green, float blue, float alpha);
QColor TWColorWithWhite(float white, float alpha);

// ---- Text ----

// The size of the text laid out in the font inside a box of the given size
// (no padding; lines that do not fit in the height are left out).
QSizeF TWSizeWithFontConstrainedToSize(const QString &text, const QFont &font, QSizeF size);
QSizeF TWSizeWithFontConstrainedToWidth(const QString &text, const QFont &font, float width);
QSizeF TWSizeWithFontConstrainedToHeight(const QString &text, const QFont &font, float height);

// A null QString unless the object is a TWString; otherwise its UTF-8 text.
QString stringWithTWString(const TWString *string);
// NULL for a null or empty text; otherwise a new TWString owned by the caller.
TWString *NSStringToTWString(const QString &text);

// ---- Fonts and images ----

// The kit's fonts: the menu-bar font and Helvetica Neue (any weight suffix)
// map to DejaVu Sans; other names are asked for as they are. The size is in
// points of the layout, one device-independent pixel each (a pixel size).
QFont TWFontWithName(const QString &name, double pointSize);
QFont TWMenuBarFontOfSize(double pointSize);

// The named image resource (":/images/<name>.svg", else ".png") drawn at the
// size in points and the scale; a null image when there is none.
QImage TWImageNamed(const QString &name, QSizeF size, double scale);
