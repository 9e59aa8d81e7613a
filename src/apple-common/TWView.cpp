#include "apple-common/TWView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QWindow>

#include <cmath>

namespace {
QPainter *g_currentContext = nullptr;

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
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_Source);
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
