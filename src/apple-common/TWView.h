// TWView: the kit's general drawing view. Its content comes from a draw
// callback, rendered once per device pixel ratio into a bitmap context (y
// upward, in points) and composited on every later repaint; a size change, a
// border change or clearCache renders it again. With the cache off the
// callback draws on every repaint, with a NULL context: it then draws into
// TWGraphicsContextCurrent(), the view's own painter (also y upward).
// Plus the drawing functions such callbacks use.
#pragma once

#include <QImage>
#include <QMap>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "apple-common/TWDrawing.h"

// Keys of drawGradientView's attributes (QColor values).
inline constexpr char kTWViewTopColorKey[] = "TWViewTopColorKey";
inline constexpr char kTWViewBottomColorKey[] = "TWViewBottomColorKey";
inline constexpr char kTWViewInnerStrokeColorKey[] = "TWViewInnerStrokeColorKey";
inline constexpr char kTWViewOuterStrokeColorKey[] = "TWViewOuterStrokeColorKey";

// Border mask bits (y-up terms).
enum : uint64_t {
    kTWViewBorderTop = 1,    // maxY
    kTWViewBorderBottom = 2, // minY
    kTWViewBorderRight = 4,  // maxX
    kTWViewBorderLeft = 8,   // minX
};

// The callback gets the context to draw into (NULL with the cache off) and
// the rect to fill, in y-up points.
using TWViewCustomDrawCallback = std::function<void(QPainter *context, const QRectF &rect)>;

// The painter of the view whose uncached callback is running, else NULL.
QPainter *TWGraphicsContextCurrent();

class TWView : public QWidget {
    Q_OBJECT
  public:
    explicit TWView(QWidget *parent = nullptr);
    explicit TWView(const QRect &frame, QWidget *parent = nullptr);
    ~TWView() override;

    uint64_t borders() const { return borders_; }
    // A changed mask empties the cache and repaints; the same mask does nothing.
    void setBorders(uint64_t borders);

    // Device pixel ratio → rendered image.
    const QMap<double, QImage> &cachedBackgroundImages() const { return cachedBackgroundImages_; }

    const TWViewCustomDrawCallback &_TWViewCustomDrawCallback() const { return callback_; }
    void set_TWViewCustomDrawCallback(TWViewCustomDrawCallback callback);

    bool disableImageCache() const { return disableImageCache_; }
    void setDisableImageCache(bool disable);

    // A press on the view may move the window.
    bool enableMoveableWindow() const { return enableMoveableWindow_; }
    void setEnableMoveableWindow(bool enable) { enableMoveableWindow_ = enable; }
    bool mouseDownCanMoveWindow() const { return enableMoveableWindow_; }

    // The view always clips its content to its bounds.
    bool clipsToBounds() const { return true; }

    // Sets the geometry; a changed size empties the cache and repaints.
    void setFrame(const QRect &frame);

    // Empties the cache and repaints.
    void clearCache();

    // Renders (once per device pixel ratio) and composites the content into
    // the rect (y-up points) over what lies below it (source-over).
    void drawCustomView(QPainter *painter, const QRectF &rect);

  protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

  private:
    void setUp();

    uint64_t borders_ = 0;
    QMap<double, QImage> cachedBackgroundImages_;
    TWViewCustomDrawCallback callback_;
    bool disableImageCache_ = false;
    bool enableMoveableWindow_ = false;
};

// Clipped to the rect: a vertical gradient (top colour at maxY), lines half a
// point inside the top and bottom edges in the inner stroke colour, then lines
// on those edges in the outer stroke colour. Absent colours draw nothing.
void drawGradientView(QPainter *context, const TWDrawingAttributes &attributes, QRectF rect);
// Lines half a point inside the rect's edges selected by the mask, in the
// colour, with the pen width of the context.
void drawBorders(QPainter *context, uint64_t mask, const QColor &color, QRectF rect);
// The image tiled from the origin over the rect, in screen blend at alpha 0.2;
// a tile is the image's pixel size in points.
void drawTiledImage(QPainter *context, const QImage &image, QRectF rect);

// Autoresizing of a child frame (y down) when its parent goes from the old to
// the new size, by the mask bits 1 flexible left margin, 2 flexible width,
// 4 flexible right margin, 8 flexible bottom margin, 16 flexible height,
// 32 flexible top margin: the change is shared among the flexible parts in
// proportion to their sizes (equally when they are all 0).
QRectF TWAutoresizedFrame(const QRectF &frame, unsigned mask, QSizeF oldSize, QSizeF newSize);
// A widget's geometry for a frame in points: edges rounded to whole pixels.
QRect TWIntegralFrame(const QRectF &frame);
