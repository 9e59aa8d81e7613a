#include "apple-common/TWButton.h"

#include <QFontMetricsF>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

// ---- Drawing functions (y-up points) ----

namespace {
enum { kStandardFrame = 1, kStandardFrameWithDropDown = 2, kDropDownFrame = 3 };

QPen StrokePen(const QColor &color, double width)
{
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

QRectF Inset(QRectF rect, double d)
{
    return rect.adjusted(d, d, -d, -d);
}

// The button's shape at a position: rounded ends unless the position squares them.
QPainterPath ButtonShape(uint64_t position, QRectF rect, double R)
{
    const QRectF r = Inset(rect, 0.5);
    const double L = r.left(), Rt = r.right(), y0 = r.top() + 1, y1 = r.bottom() - 1;
    QPainterPath S;
    if (position == 1 || position == 2) {
        S.moveTo(L, y0);
        S.lineTo(L, y1);
    } else {
        S.moveTo(L + R, y0);
        TWPathAddArcToPoint(S, L, y0, L, y0 + R, R);
        S.lineTo(L, y1 - R);
        TWPathAddArcToPoint(S, L, y1, L + R, y1, R);
    }
    if (position == 0 || position == 1) {
        S.lineTo(Rt, y1);
        S.lineTo(Rt, y0);
    } else {
        S.lineTo(Rt - R, y1);
        TWPathAddArcToPoint(S, Rt, y1, Rt, y1 - R, R);
        S.lineTo(Rt, y0 + R);
        TWPathAddArcToPoint(S, Rt, y0, Rt - R, y0, R);
    }
    S.closeSubpath();
    return S;
}
} // namespace

void drawButton(QPainter *context, uint64_t position, const TWDrawingAttributes &attributes, QRectF rect)
{
    const std::optional<QColor> top = TWDrawingAttributesColor(attributes, kTWButtonTopColorKey);
    const std::optional<QColor> bottom = TWDrawingAttributesColor(attributes, kTWButtonBottomColorKey);
    const std::optional<double> radius = TWDrawingAttributesNumber(attributes, kTWButtonRadiusKey);
    if (context == nullptr || !top || !bottom || !radius) return;
    const double R = *radius;
    const double D = TWDrawingAttributesNumber(attributes, kTWButtonDisclosureInsetKey).value_or(0);
    const double disclosure =
        TWDrawingAttributesNumber(attributes, kTWButtonDisplayDisclosureKey).value_or(0);
    const std::optional<QColor> stroke = TWDrawingAttributesColor(attributes, kTWButtonStrokeKey);
    const std::optional<QColor> innerStroke = TWDrawingAttributesColor(attributes, kTWButtonInnerStrokeKey);
    const std::optional<QColor> bottomHighlight =
        TWDrawingAttributesColor(attributes, kTWButtonBottomHighlightKey);
    const std::optional<QColor> topHighlight = TWDrawingAttributesColor(attributes, kTWButtonTopHighlightKey);
    const std::optional<QColor> disclosureColor =
        TWDrawingAttributesColor(attributes, kTWButtonDisplayDisclosureColorKey);

    context->save();
    const QRectF r = Inset(rect, 0.5);
    const double L = r.left(), M = r.center().x(), Rt = r.right();
    const QPainterPath S = ButtonShape(position, rect, R);

    // A line just outside the bottom edge, kept off the shape itself.
    if (bottomHighlight) {
        context->save();
        QPainterPath outside;
        outside.setFillRule(Qt::OddEvenFill);
        outside.addRect(rect);
        outside.addPath(S);
        context->setClipPath(outside, Qt::IntersectClip);
        const double b = r.top();
        QPainterPath line;
        if (position == 1 || position == 2) {
            line.moveTo(L, b);
        } else {
            line.moveTo(L + 1, b + R);
            TWPathAddArcToPoint(line, L + 1, b, L + R + 1, b, R);
        }
        if (position == 0 || position == 1) {
            line.lineTo(Rt, b);
        } else {
            line.lineTo(Rt - R + 1, b);
            TWPathAddArcToPoint(line, Rt - 1, b, Rt - 1, b + R, R);
        }
        context->strokePath(line, StrokePen(*bottomHighlight, 1));
        context->restore();
    }

    context->save();
    context->setClipPath(S, Qt::IntersectClip);
    QLinearGradient gradient(QPointF(M, r.bottom()), QPointF(M, r.top()));
    gradient.setColorAt(0, *top);
    gradient.setColorAt(1, *bottom);
    context->fillRect(QRectF(rect.left(), r.top(), rect.width(), r.height()), QBrush(gradient));

    if (disclosure != 0 && disclosureColor) {
        const double ax = rect.x() + rect.width() - 8 * D, ay = rect.y() + (rect.height() - 5) / 2;
        QPainterPath triangle;
        triangle.moveTo(ax, ay + 5);
        triangle.lineTo(ax + 8, ay + 5);
        triangle.lineTo(std::trunc(ax) + 4, ay);
        triangle.closeSubpath();
        context->fillPath(triangle, *disclosureColor);
    }

    if (topHighlight) {
        const double t = r.bottom() - 1;
        QPainterPath line;
        line.moveTo(L - 1, t + R);
        TWPathAddArcToPoint(line, L, t, L + R, t, R);
        line.lineTo(Rt - R, t);
        TWPathAddArcToPoint(line, Rt, t, Rt + 1, t - R, R);
        context->strokePath(line, StrokePen(*topHighlight, 1));
    }
    context->restore();

    // Outline, separators first.
    const double Y0 = r.top() + 1, Y1 = r.bottom();
    auto separator = [&](double x) {
        if (!innerStroke) return;
        context->save();
        context->setPen(StrokePen(*innerStroke, 0.5));
        context->drawLine(QPointF(x, Y1 - 1), QPointF(x, Y0));
        context->restore();
    };
    QPainterPath outline;
    switch (position) {
    case 0:
        separator(Rt + 0.5);
        outline.moveTo(Rt + 0.5, Y0);
        outline.lineTo(L + R, Y0);
        TWPathAddArcToPoint(outline, L, Y0, L, Y0 + R, R);
        outline.lineTo(L, Y1 - R);
        TWPathAddArcToPoint(outline, L, Y1, L + R, Y1, R);
        outline.lineTo(Rt + 0.5, Y1);
        break;
    case 1:
        separator(L - 0.5);
        separator(Rt + 0.5);
        outline.moveTo(L - 0.5, Y1);
        outline.lineTo(Rt + 0.5, Y1);
        outline.moveTo(L - 0.5, Y0);
        outline.lineTo(Rt + 0.5, Y0);
        break;
    case 2:
        separator(L - 0.5);
        outline.moveTo(L - 0.5, Y1);
        outline.lineTo(Rt - R, Y1);
        TWPathAddArcToPoint(outline, Rt, Y1, Rt, Y1 - R, R);
        outline.lineTo(Rt, Y0 + R);
        TWPathAddArcToPoint(outline, Rt, Y0, Rt - R, Y0, R);
        outline.lineTo(L - 0.5, Y0);
        break;
    case 3:
        outline = S;
        break;
    default:
        break;
    }
    if (stroke && !outline.isEmpty()) context->strokePath(outline, StrokePen(*stroke, 1));
    context->restore();
}

void applyHighlightToCurrentButton(QPainter *context, uint64_t position,
                                   const TWDrawingAttributes &attributes, QRectF rect)
{
    const std::optional<QColor> highlight = TWDrawingAttributesColor(attributes, kTWButtonHighlightKey);
    const std::optional<double> radius = TWDrawingAttributesNumber(attributes, kTWButtonRadiusKey);
    if (context == nullptr || !highlight || !radius) return;
    context->save();
    context->setClipPath(ButtonShape(position, rect, *radius), Qt::IntersectClip);
    context->fillRect(rect, *highlight);
    context->restore();
}

void drawDropDownArrow(QPainter *context, const QColor &color, int32_t style, double lineWidth,
                       QRectF frameRect, QRectF a)
{
    (void)frameRect;
    if (context == nullptr || style < 0 || style > 3) return;
    const double minX = a.left(), maxX = a.right(), minY = a.top(), maxY = a.bottom();
    const double midX = minX + a.width() * 0.5, midY = minY + a.height() * 0.5;
    context->save();
    QPainterPath figure;
    switch (style) {
    case 0:
        figure.moveTo(minX, maxY);
        figure.lineTo(midX, minY);
        figure.lineTo(maxX, maxY);
        break;
    case 1:
        figure.moveTo(minX, maxY);
        figure.lineTo(maxX, maxY);
        figure.lineTo(midX, minY);
        figure.closeSubpath();
        break;
    case 2:
        figure.moveTo(minX, midY);
        figure.lineTo(maxX, minY);
        figure.lineTo(maxX, maxY);
        figure.closeSubpath();
        break;
    case 3:
        figure.moveTo(minX, maxY);
        figure.lineTo(maxX, midY);
        figure.lineTo(minX, minY);
        break;
    }
    if (style == 0 || style == 3) {
        QPen pen(color, lineWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setCapStyle(Qt::SquareCap);
        context->strokePath(figure, pen);
    } else {
        context->fillPath(figure, color);
    }
    context->restore();
}

// ---- TWButtonCell ----

double TWButtonCell::BackingScale(const QPainter *painter) const
{
    return TWPainterBackingScale(painter);
}

void TWButtonCell::clearCache()
{
    cachedBackgrounds_.clear();
    cachedHighlightedBackgrounds_.clear();
    control_->update();
}

void TWButtonCell::highlight(bool flag)
{
    (void)flag;
    if (control_->textColor().isValid() && control_->highlightTextColor().isValid()) {
        control_->setFontAttributes(QVariantMap());
    }
}

QRectF TWButtonCell::adjustedFrameToVerticallyCenterText(const QRectF &frame) const
{
    const double fontHeight = QFontMetricsF(control_->font()).height();
    const double d = (frame.height() - fontHeight) * 0.5;
    return frame.adjusted(0, d, 0, -d);
}

QRectF TWButtonCell::titleRectForBounds(const QRectF &bounds) const
{
    QRectF rect = adjustedFrameToVerticallyCenterText(bounds);
    if (control_->font().family() == QLatin1String("MyriadPro-Regular")) rect.translate(0, 30);
    rect.translate(control_->titleXInset(), control_->titleYInset());
    if (control_->alignDropDownWithTitle()) rect.setWidth(rect.width() - (control_->arrowInset().x() + 12));
    if (control_->titleWidthInset() != 0) rect.setWidth(rect.width() - control_->titleWidthInset());
    return rect;
}

QRectF TWButtonCell::StandardImageRect(const QRectF &bounds) const
{
    if (control_->icon().isNull() || control_->imagePosition() == kTWImagePositionNone) return QRectF();
    const QSizeF size = control_->iconSize();
    const double cx = bounds.center().x() - size.width() / 2, cy = bounds.center().y() - size.height() / 2;
    switch (control_->imagePosition()) {
    case kTWImagePositionLeft:
        return QRectF(QPointF(bounds.left() + 2, cy), size);
    case kTWImagePositionRight:
        return QRectF(QPointF(bounds.right() - 2 - size.width(), cy), size);
    case kTWImagePositionBelow:
        return QRectF(QPointF(cx, bounds.bottom() - size.height()), size);
    case kTWImagePositionAbove:
        return QRectF(QPointF(cx, bounds.top()), size);
    default:
        return QRectF(QPointF(cx, cy), size);
    }
}

QRectF TWButtonCell::imageRectForBounds(const QRectF &bounds) const
{
    const QRectF rect = StandardImageRect(bounds);
    if (rect.isNull()) return rect;
    return rect.translated(control_->imageInset());
}

QRectF TWButtonCell::BackgroundArrowRect(const QRectF &frame) const
{
    QRectF image = imageRectForBounds(frame);
    if (image.width() == 0 && image.height() == 0) image.moveLeft(frame.width() - 18);
    const double h = frame.height();
    switch (control_->dropDownStyle()) {
    case 0:
    case 1: {
        const double aw = control_->dropDownStyle() == 0 ? 6.4 : 9,
                     ah = control_->dropDownStyle() == 0 ? 3.4 : 6;
        const double y = std::trunc(h - ((int)(h - ah) / 2 + ah));
        return QRectF(image.x() + image.width(), y, aw, ah);
    }
    case 2:
        return QRectF(6, std::trunc(h - ((int)(h - 9) / 2 + 9)), 6, 9);
    case 3:
        return QRectF(std::trunc(frame.width() - 20), std::trunc(h - ((int)(h - 9) / 2 + 9)), 6, 9);
    default:
        return QRectF();
    }
}

void TWButtonCell::DrawCached(QPainter *painter, const QRectF &frame, int kind)
{
    const double key = BackingScale(painter);
    if (!cachedBackgrounds_.contains(key) || !cachedHighlightedBackgrounds_.contains(key)) {
        const QRectF rect(QPointF(0, 0), frame.size());
        const uint64_t position = std::min<uint64_t>(control_->cachedPosition(), 3);
        const TWDrawingAttributes &attributes = control_->buttonAttributes();
        QImage normal, pressed;
        if (kind == kDropDownFrame) {
            const double h = frame.height();
            QRectF arrow;
            if (control_->alignDropDownWithTitle()) {
                const QRectF title = titleRectForBounds(frame);
                arrow = QRectF(control_->arrowInset().x() + std::trunc(frame.width() - 6.4),
                               control_->arrowInset().y() + title.y() - (title.height() - 3.4), 6.4, 3.4);
            } else {
                const QRectF image = imageRectForBounds(frame);
                arrow =
                    QRectF(control_->arrowInset().x() + image.x() + image.width(),
                           control_->arrowInset().y() + std::trunc(h - ((int)(h - 3.4) / 2 + 3.4)), 6.4, 3.4);
            }
            for (int pass = 0; pass < 2; ++pass) {
                std::unique_ptr<TWBitmapContext> context =
                    TWCreateBitmapContext(rect.width(), rect.height(), key);
                if (!context) break;
                drawDropDownArrow(context->painter(),
                                  pass == 0 ? control_->dropDownColor() : control_->dropDownHighlightColor(),
                                  control_->dropDownStyle(), 2.4, rect, arrow);
                (pass == 0 ? normal : pressed) = context->CreateImage();
            }
        } else {
            std::unique_ptr<TWBitmapContext> context =
                TWCreateBitmapContext(rect.width(), rect.height(), key);
            if (context) {
                const QRectF arrow = BackgroundArrowRect(frame);
                drawButton(context->painter(), position, attributes, rect);
                if (kind == kStandardFrameWithDropDown)
                    drawDropDownArrow(context->painter(), control_->dropDownColor(),
                                      control_->dropDownStyle(), 2.4, rect, arrow);
                normal = context->CreateImage();
                if (kind == kStandardFrameWithDropDown) {
                    // The pressed image starts from the plain background again.
                    context = TWCreateBitmapContext(rect.width(), rect.height(), key);
                    drawButton(context->painter(), position, attributes, rect);
                }
                applyHighlightToCurrentButton(context->painter(), position, attributes, rect);
                if (kind == kStandardFrameWithDropDown)
                    drawDropDownArrow(context->painter(), control_->dropDownHighlightColor(),
                                      control_->dropDownStyle(), 2.4, rect, arrow);
                pressed = context->CreateImage();
            }
        }
        cachedBackgrounds_.insert(key, normal);
        cachedHighlightedBackgrounds_.insert(key, pressed);
    }
    const QImage &image = control_->isDown() ? cachedHighlightedBackgrounds_[key] : cachedBackgrounds_[key];
    if (image.isNull()) return;
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter->drawImage(frame, image);
    painter->restore();
}

void TWButtonCell::drawStandardFrame(QPainter *painter, const QRectF &frame)
{
    DrawCached(painter, frame, kStandardFrame);
}

void TWButtonCell::drawStandardFrameWithDropDown(QPainter *painter, const QRectF &frame)
{
    DrawCached(painter, frame, kStandardFrameWithDropDown);
}

void TWButtonCell::drawDropDownFrame(QPainter *painter, const QRectF &frame)
{
    DrawCached(painter, frame, kDropDownFrame);
}

void TWButtonCell::drawImage(QPainter *painter, const QRectF &frame)
{
    const QRectF rect = imageRectForBounds(frame);
    if (rect.isEmpty()) return;
    // A disabled image is the same image faded into what lies behind it, in
    // either theme: the style's own disabled form keeps a white template
    // image white, so a dark tray showed no difference.
    // The pixmap is taken at the pixel ratio of what is painted on (a
    // render into a 2x image as well as a 2x screen), so it is not scaled up.
    double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    if (const QPaintEngine *engine = painter->paintEngine(); engine && engine->paintDevice())
        ratio = std::max(ratio, engine->paintDevice()->devicePixelRatioF());
    const QRect box = rect.toAlignedRect();
    const QPixmap pixmap = control_->icon().pixmap(box.size(), ratio, QIcon::Normal);
    if (pixmap.isNull()) return;
    QRectF target(QPointF(0, 0), pixmap.deviceIndependentSize());
    target.moveCenter(QRectF(box).center());
    target.moveTopLeft(QPointF(std::round(target.left()), std::round(target.top())));
    painter->save();
    if (!control_->isEnabled()) painter->setOpacity(painter->opacity() * kTWButtonDisabledImageOpacity);
    painter->drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    painter->restore();
}

void TWButtonCell::drawTitle(QPainter *painter, const QString &title, const QRectF &frame)
{
    if (title.isEmpty()) return;
    const QVariantMap &attributes = control_->fontAttributes();
    QColor color = attributes.value(QLatin1String(kTWForegroundColorAttributeName)).value<QColor>();
    if (control_->disabledTextColor().isValid() && control_->textColor().isValid()) {
        if (!control_->isEnabled())
            color = control_->disabledTextColor();
        else if (control_->isDown() && control_->highlightTextColor().isValid())
            color = control_->highlightTextColor();
        else
            color = control_->textColor();
    }
    if (!color.isValid()) color = control_->textColor().isValid() ? control_->textColor() : QColor(Qt::black);
    const QFont font = attributes.contains(QLatin1String(kTWFontAttributeName))
                           ? attributes.value(QLatin1String(kTWFontAttributeName)).value<QFont>()
                           : control_->font();
    const int alignment = attributes.contains(QLatin1String(kTWAlignmentAttributeName))
                              ? attributes.value(QLatin1String(kTWAlignmentAttributeName)).toInt()
                              : int(control_->alignment());
    painter->save();
    painter->setFont(font);
    painter->setPen(color);
    const QRectF rect = titleRectForBounds(frame);
    const QString shown = QFontMetricsF(font).elidedText(title, Qt::ElideRight, rect.width());
    painter->drawText(rect, (alignment & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextSingleLine,
                      shown);
    painter->restore();
}

void TWButtonCell::drawWithFrame(QPainter *painter, const QRectF &frame)
{
    if (control_->hasBackground() && control_->showDropDownArrow())
        drawStandardFrameWithDropDown(painter, frame);
    else if (control_->hasBackground())
        drawStandardFrame(painter, frame);
    else if (control_->showDropDownArrow())
        drawDropDownFrame(painter, frame);
    drawImage(painter, frame);
    drawTitle(painter, control_->title(), frame);
}

// ---- TWButton ----

TWButton::TWButton(QWidget *parent) : QAbstractButton(parent)
{
    setUp();
}

TWButton::TWButton(const QRect &frame, QWidget *parent) : QAbstractButton(parent)
{
    setUp();
    setGeometry(frame);
}

TWButton::~TWButton()
{
    stopAnimation();
}

void TWButton::setUp()
{
    cell_ = std::make_unique<TWButtonCell>(this);
    cachedPosition_ = 3;
    titleXInset_ = titleYInset_ = 0;
    arrowInset_ = QPointF(0, 0);
    dropDownStyle_ = 0;
    dropDownColor_ = QColor::fromRgbF(0.25098039215686274f, 0.25098039215686274f, 0.25098039215686274f, 1);
    dropDownHighlightColor_ = Qt::black;
    textColor_ = Qt::black;
    alignment_ = Qt::AlignHCenter;
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QAbstractButton::pressed, this, [this] { cell_->highlight(true); });
    connect(this, &QAbstractButton::released, this, [this] { cell_->highlight(false); });
}

void TWButton::setDoesTrackCursor(bool value)
{
    doesTrackCursor_ = value;
    setMouseTracking(value);
    if (!value) unsetCursor();
}

void TWButton::setShowDropDownArrow(bool value)
{
    if (value == showDropDownArrow_) return;
    showDropDownArrow_ = value;
    if (value && imagePosition_ == kTWImagePositionNone)
        imagePosition_ = kTWImagePositionBelow;
    else if (!value && imagePosition_ == kTWImagePositionBelow)
        imagePosition_ = kTWImagePositionNone;
    clearCache();
}

void TWButton::setImagePosition(int32_t position)
{
    imagePosition_ = position;
    update();
}

void TWButton::setTextColor(const QColor &color)
{
    textColor_ = color;
    if (color.isValid()) {
        fontAttributes_.clear();
        if (!text().isEmpty()) setTitle(text());
    }
}

void TWButton::setTitleFont(const QFont &newFont)
{
    setFont(newFont);
    fontAttributes_.clear();
    if (!text().isEmpty()) setTitle(text());
}

void TWButton::setFontAttributes(const QVariantMap &attributes)
{
    fontAttributes_ = attributes;
    setTitle(text());
}

void TWButton::setButtonAttributes(const TWDrawingAttributes &attributes)
{
    if (attributes == buttonAttributes_) return;
    buttonAttributes_ = attributes;
    clearCache();
}

void TWButton::setArrowInset(QPointF inset)
{
    if (inset == arrowInset_) return;
    arrowInset_ = inset;
    clearCache();
}

void TWButton::ApplyTitle()
{
    QColor color = textColor_;
    if (!isEnabled() && disabledTextColor_.isValid())
        color = disabledTextColor_;
    else if (isDown() && highlightTextColor_.isValid())
        color = highlightTextColor_;
    fontAttributes_.insert(QLatin1String(kTWFontAttributeName), font());
    fontAttributes_.insert(QLatin1String(kTWAlignmentAttributeName), int(alignment_));
    fontAttributes_.insert(QLatin1String(kTWForegroundColorAttributeName), color);
}

void TWButton::setTitle(const QString &title)
{
    setText(title);
    if (fontAttributes_.isEmpty()) ApplyTitle();
    update();
}

void TWButton::clearCache()
{
    cell_->clearCache();
}

void TWButton::setFrame(const QRect &frame)
{
    if (frame.size() != size()) cell_->clearCache();
    setGeometry(frame);
}

QSize TWButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return QSize((int)std::ceil(metrics.horizontalAdvance(text()) + 24),
                 (int)std::ceil(metrics.height() + 10));
}

void TWButton::animateClockwise()
{
    if (spin_ == nullptr) {
        spin_ = new QVariantAnimation(this);
        connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            rotation_ = value.toDouble();
            update();
        });
    }
    spin_->stop();
    spin_->setStartValue(0.0);
    spin_->setEndValue(-6.2831855);
    spin_->setDuration(600);
    spin_->setLoopCount(-1);
    spin_->start();
}

void TWButton::animateFlash()
{
    if (flash_ == nullptr) {
        flash_ = new QVariantAnimation(this);
        connect(flash_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            opacity_ = value.toDouble();
            update();
        });
    }
    // Key times 0, 0.5 and 1.5 of a 1.5 s run: the run ends two thirds of the way
    // from 1.0 back to 0.25 (0.625), then plays backwards.
    flash_->stop();
    flash_->setDuration(3000);
    flash_->setKeyValues({{0.0, 0.25}, {0.25, 1.0}, {0.5, 0.625}, {0.75, 1.0}, {1.0, 0.25}});
    flash_->setLoopCount(-1);
    flash_->start();
}

void TWButton::stopAnimation()
{
    if (spin_) spin_->stop();
    if (flash_) flash_->stop();
    rotation_ = 0;
    opacity_ = 1;
    update();
}

void TWButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    if (opacity_ != 1) painter.setOpacity(opacity_);
    if (rotation_ != 0) {
        const QPointF centre = QRectF(rect()).center();
        painter.translate(centre);
        painter.rotate(-rotation_ * 180 / std::numbers::pi);
        painter.translate(-centre);
    }
    cell_->drawWithFrame(&painter, QRectF(rect()));
}

void TWButton::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    cell_->clearCache();
}

void TWButton::mouseMoveEvent(QMouseEvent *event)
{
    if (doesTrackCursor_ && cursorForMouseover_) {
        const QPointF inWindow = mapTo(window(), event->position().toPoint());
        if (inWindow.x() >= 0 && inWindow.y() >= 0) setCursor(*cursorForMouseover_);
    }
    QAbstractButton::mouseMoveEvent(event);
}

void TWButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (isEnabled() && continuous_ &&
        isSignalConnected(QMetaMethod::fromSignal(&TWButton::releasedOutside)) &&
        !rect().contains(event->position().toPoint())) {
        Q_EMIT releasedOutside(event);
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void TWButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::FontChange ||
        (event->type() == QEvent::EnabledChange && disabledTextColor_.isValid())) {
        fontAttributes_.clear();
        if (!text().isEmpty()) setTitle(text());
    }
}
