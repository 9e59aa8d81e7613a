#include "apple-common/TWView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {
QPainter *g_currentContext = nullptr;

// One axis of the autoresizing rule: margin before, size, margin after.
void ResizeAxis(double &before, double &size, double &after, bool flexBefore, bool flexSize, bool flexAfter,
                double delta)
{
    const int count = (int)flexBefore + (int)flexSize + (int)flexAfter;
    if (count == 0 || delta == 0) return;
    double total = (flexBefore ? before : 0) + (flexSize ? size : 0) + (flexAfter ? after : 0);
    auto share = [&](double part) { return total > 0 ? delta * part / total : delta / count; };
    const double dBefore = flexBefore ? share(before) : 0;
    const double dSize = flexSize ? share(size) : 0;
    const double dAfter = flexAfter ? share(after) : 0;
    before += dBefore;
    size += dSize;
    after += dAfter;
}

// Makes the painter of a widget draw in y-up points.
void FlipToYUp(QPainter &painter, double height)
{
    painter.translate(0, height);
    painter.scale(1, -1);
}
} // namespace

QPainter *TWGraphicsContextCurrent()
{
    return g_currentContext;
}

TWView::TWView(QWidget *parent) : QWidget(parent)
{
    setUp();
}

TWView::TWView(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setUp();
    setGeometry(frame);
}

TWView::~TWView() = default;

void TWView::setUp()
{
    borders_ = 0;
    cachedBackgroundImages_.clear();
}

void TWView::setBorders(uint64_t borders)
{
    if (borders == borders_) return;
    borders_ = borders;
    clearCache();
}

void TWView::set_TWViewCustomDrawCallback(TWViewCustomDrawCallback callback)
{
    callback_ = std::move(callback);
}

void TWView::setDisableImageCache(bool disable)
{
    disableImageCache_ = disable;
    update();
}

void TWView::setFrame(const QRect &frame)
{
    if (frame.size() != size()) clearCache();
    setGeometry(frame);
}

void TWView::clearCache()
{
    cachedBackgroundImages_.clear();
    update();
}

void TWView::drawCustomView(QPainter *painter, const QRectF &rect)
{
    const double key = TWPainterBackingScale(painter);
    auto it = cachedBackgroundImages_.find(key);
    if (it == cachedBackgroundImages_.end()) {
        QImage image;
        std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(rect.width(), rect.height(), key);
        if (context) {
            if (callback_) callback_(context->painter(), QRectF(QPointF(0, 0), rect.size()));
            image = context->CreateImage();
        }
        it = cachedBackgroundImages_.insert(key, image);
    }
    if (it->isNull()) return;
    // Over what lies below: in a shared backing store a copy would also wipe
    // whatever the parents painted under a translucent view.
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    TWDrawImageUpright(painter, rect, *it);
    painter->restore();
}

void TWView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setClipRect(rect());
    FlipToYUp(painter, height());
    if (!disableImageCache_) {
        // The cache always holds the whole view, whatever part is repainted.
        drawCustomView(&painter, QRectF(0, 0, width(), height()));
        return;
    }
    if (!callback_) return;
    const QRect dirty = event->rect();
    const QRectF rect(dirty.x(), height() - (dirty.y() + dirty.height()), dirty.width(), dirty.height());
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    QPainter *saved = g_currentContext;
    g_currentContext = &painter;
    callback_(nullptr, rect);
    g_currentContext = saved;
}

void TWView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    clearCache();
}

void TWView::mousePressEvent(QMouseEvent *event)
{
    if (enableMoveableWindow_ && event->button() == Qt::LeftButton && window()->windowHandle()) {
        if (window()->windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void drawGradientView(QPainter *context, const TWDrawingAttributes &attributes, QRectF rect)
{
    if (!context) return;
    context->save();
    context->setClipRect(rect, Qt::IntersectClip);
    const std::optional<QColor> top = TWDrawingAttributesColor(attributes, kTWViewTopColorKey);
    const std::optional<QColor> bottom = TWDrawingAttributesColor(attributes, kTWViewBottomColorKey);
    if (top && bottom) TWDrawVerticalGradient(context, *top, *bottom, rect);
    auto lines = [&](const char *key, double inset) {
        const std::optional<QColor> color = TWDrawingAttributesColor(attributes, key);
        if (!color) return;
        QPen pen(*color, 1);
        pen.setCapStyle(Qt::FlatCap);
        context->setPen(pen);
        context->drawLine(QPointF(rect.left(), rect.top() + inset),
                          QPointF(rect.right(), rect.top() + inset));
        context->drawLine(QPointF(rect.left(), rect.bottom() - inset),
                          QPointF(rect.right(), rect.bottom() - inset));
    };
    lines(kTWViewInnerStrokeColorKey, 0.5);
    lines(kTWViewOuterStrokeColorKey, 0);
    context->restore();
}

void drawBorders(QPainter *context, uint64_t mask, const QColor &color, QRectF rect)
{
    if (!context || mask == 0) return;
    context->save();
    QPen pen = context->pen();
    pen.setColor(color);
    pen.setCapStyle(Qt::FlatCap);
    context->setPen(pen);
    const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
    if (mask & kTWViewBorderTop) context->drawLine(QPointF(minX, maxY - 0.5), QPointF(maxX, maxY - 0.5));
    if (mask & kTWViewBorderBottom) context->drawLine(QPointF(minX, minY + 0.5), QPointF(maxX, minY + 0.5));
    if (mask & kTWViewBorderRight) context->drawLine(QPointF(maxX - 0.5, minY), QPointF(maxX - 0.5, maxY));
    if (mask & kTWViewBorderLeft) context->drawLine(QPointF(minX + 0.5, minY), QPointF(minX + 0.5, maxY));
    context->restore();
}

void drawTiledImage(QPainter *context, const QImage &image, QRectF rect)
{
    if (!context || image.isNull() || image.width() <= 0 || image.height() <= 0) return;
    context->save();
    context->setCompositionMode(QPainter::CompositionMode_Screen);
    context->setOpacity(0.2);
    context->setClipRect(rect, Qt::IntersectClip);
    QImage tile = image;
    tile.setDevicePixelRatio(1);
    const double w = tile.width(), h = tile.height();
    // Tiles are anchored at the origin of the context.
    const double x0 = std::floor(rect.left() / w) * w, y0 = std::floor(rect.top() / h) * h;
    for (double y = y0; y < rect.bottom(); y += h)
        for (double x = x0; x < rect.right(); x += w)
            TWDrawImageUpright(context, QRectF(x, y, w, h), tile);
    context->restore();
}

QRectF TWAutoresizedFrame(const QRectF &frame, unsigned mask, QSizeF oldSize, QSizeF newSize)
{
    double left = frame.x(), width = frame.width(), right = oldSize.width() - frame.right();
    ResizeAxis(left, width, right, mask & 1, mask & 2, mask & 4, newSize.width() - oldSize.width());
    // Mask bits 8 and 32 name the bottom and top margins (y-up terms).
    double top = frame.y(), height = frame.height(), bottom = oldSize.height() - frame.bottom();
    ResizeAxis(top, height, bottom, mask & 32, mask & 16, mask & 8, newSize.height() - oldSize.height());
    return QRectF(left, top, width, height);
}

QRect TWIntegralFrame(const QRectF &frame)
{
    const int x = (int)std::lround(frame.x()), y = (int)std::lround(frame.y());
    const int r = (int)std::lround(frame.x() + frame.width()),
              b = (int)std::lround(frame.y() + frame.height());
    return QRect(x, y, std::max(0, r - x), std::max(0, b - y));
}
