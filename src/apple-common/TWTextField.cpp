#include "apple-common/TWTextField.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QTimerEvent>
#include <QStyleOptionFrame>
#include <QProxyStyle>
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
QRectF Inset(QRectF rect, double dx, double dy)
{
    return rect.adjusted(dx, dy, -dx, -dy);
}

QPen LinePen(const QColor &color)
{
    QPen pen(color, 1);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

void StrokeLine(QPainter *context, const QColor &color, QPointF a, QPointF b)
{
    context->save();
    context->setPen(LinePen(color));
    context->drawLine(a, b);
    context->restore();
}

// Blurs the alpha-premultiplied image in place: three box passes each way,
// close to a Gaussian of the given standard deviation (pixels).
void Blur(QImage &image, double sigma)
{
    if (sigma < 0.5) return;
    const int radius = std::max(1, (int)std::lround(sigma * std::sqrt(3.0)));
    const int w = image.width(), h = image.height();
    std::vector<uint32_t> line(std::max(w, h));
    auto pass = [&](uint32_t *first, int count, int stride) {
        for (int n = 0; n < 3; ++n) {
            for (int i = 0; i < count; ++i)
                line[i] = first[(size_t)i * stride];
            uint32_t sum[4] = {0, 0, 0, 0};
            const int span = 2 * radius + 1;
            auto add = [&](int i, int sign) {
                const uint32_t p = (i < 0 || i >= count) ? 0 : line[i];
                for (int c = 0; c < 4; ++c)
                    sum[c] += sign * ((p >> (8 * c)) & 0xff);
            };
            for (int i = -radius; i <= radius; ++i)
                add(i, 1);
            for (int i = 0; i < count; ++i) {
                uint32_t out = 0;
                for (int c = 0; c < 4; ++c)
                    out |= (uint32_t)(sum[c] / span) << (8 * c);
                first[(size_t)i * stride] = out;
                add(i + radius + 1, 1);
                add(i - radius, -1);
            }
            for (int i = 0; i < count; ++i)
                line[i] = first[(size_t)i * stride];
        }
    };
    const int stride = image.bytesPerLine() / 4;
    for (int y = 0; y < h; ++y)
        pass(reinterpret_cast<uint32_t *>(image.scanLine(y)), w, 1);
    for (int x = 0; x < w; ++x)
        pass(reinterpret_cast<uint32_t *>(image.bits()) + x, h, stride);
}

// Strokes the path in white inside the clip with a blurred black shadow under
// it (offset 0): the inner shadow of a single field.
void StrokeWithShadow(QPainter *context, const QPainterPath &path, const QPainterPath &clip, double blur,
                      double alpha)
{
    QPaintDevice *device = context->device();
    const double ratio = device->devicePixelRatioF();
    QImage shadow(device->width(), device->height(), QImage::Format_ARGB32_Premultiplied);
    if (shadow.isNull()) return;
    shadow.fill(Qt::transparent);
    {
        QPainter p(&shadow);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(ratio, ratio);
        p.setTransform(context->worldTransform(), true);
        p.strokePath(path, LinePen(QColor::fromRgbF(0, 0, 0, (float)alpha)));
    }
    Blur(shadow, blur * ratio / 2);
    context->save();
    context->setClipPath(clip, Qt::IntersectClip);
    const QTransform world = context->worldTransform();
    context->resetTransform();
    context->scale(1 / ratio, 1 / ratio);
    context->drawImage(QPointF(0, 0), shadow);
    context->setTransform(world);
    context->strokePath(path, LinePen(Qt::white));
    context->restore();
}
} // namespace

void drawTextField(QPainter *context, uint64_t style, const TWDrawingAttributes &attributes, QRectF rect)
{
    const std::optional<double> radius = TWDrawingAttributesNumber(attributes, kTWTextFieldRadiusKey);
    const std::optional<double> shadowRadius =
        TWDrawingAttributesNumber(attributes, kTWTextFieldShadowRadiusKey);
    if (context == nullptr || !radius || !shadowRadius) return;
    const double R = *radius;
    const double shadowAlpha =
        TWDrawingAttributesNumber(attributes, kTWTextFieldShadowAlphaKey).value_or(0.45);
    const QColor fill =
        TWDrawingAttributesColor(attributes, kTWTextFieldFillColorKey).value_or(QColor(Qt::white));
    const std::optional<QColor> inside = TWDrawingAttributesColor(attributes, kTWTextFieldInsideStrokeKey);
    const std::optional<QColor> outside = TWDrawingAttributesColor(attributes, kTWTextFieldOutsideStrokeKey);
    const std::optional<QColor> bottomStroke =
        TWDrawingAttributesColor(attributes, kTWTextFieldBottomStrokeKey);

    context->save();
    const QRectF r = Inset(rect, 0.5, 0.5);
    const double L = r.left(), Rt = r.right(), B = r.top(), T = r.bottom();

    QPainterPath W;
    if (style == 2 || style == 3) {
        W.moveTo(L, T - R);
        TWPathAddArcToPoint(W, L, T, L + R, T, R);
        W.lineTo(Rt - R, T);
        TWPathAddArcToPoint(W, Rt, T, Rt, T - R, R);
    } else {
        W.moveTo(L, T);
        W.lineTo(Rt, T);
    }
    if (style == 0 || style == 2) {
        W.lineTo(Rt, B + R);
        TWPathAddArcToPoint(W, Rt, B, Rt - R, B, R);
        W.lineTo(L + R, B);
        TWPathAddArcToPoint(W, L, B, L, B + R, R);
    } else {
        W.lineTo(Rt, B);
        W.lineTo(L, B);
    }
    W.closeSubpath();
    context->fillPath(W, fill);

    auto strokeInside = [&](const QPainterPath &path) {
        if (inside) context->strokePath(path, LinePen(*inside));
    };
    switch (style) {
    case 0: {
        if (outside) StrokeLine(context, *outside, QPointF(L, T), QPointF(Rt, T));
        const double T2 = T + 0.5;
        QPainterPath p;
        p.moveTo(Rt, T2);
        p.lineTo(Rt, B + R);
        TWPathAddArcToPoint(p, Rt, B, Rt - R, B, R);
        p.lineTo(L + R, B);
        TWPathAddArcToPoint(p, L, B, L, B + R, R);
        p.lineTo(L, T2);
        strokeInside(p);
        break;
    }
    case 1: {
        if (outside) {
            StrokeLine(context, *outside, QPointF(L, T), QPointF(Rt, T));
            StrokeLine(context, *outside, QPointF(L, B), QPointF(Rt, B));
        }
        QPainterPath p;
        p.moveTo(L, B - 0.5);
        p.lineTo(L, T + 0.5);
        p.moveTo(Rt, B - 0.5);
        p.lineTo(Rt, T + 0.5);
        strokeInside(p);
        break;
    }
    case 2: {
        if (shadowAlpha != 0) {
            const QPainterPath P =
                TWCreateRoundedRectPath(R, QRectF(r.x(), r.y() - 5, r.width(), r.height() + 5));
            StrokeWithShadow(context, P, W, *shadowRadius, shadowAlpha);
        }
        strokeInside(W);
        break;
    }
    case 3: {
        if (outside) StrokeLine(context, *outside, QPointF(L, B), QPointF(Rt, B));
        const double B2 = B - 0.5;
        QPainterPath p;
        p.moveTo(L, B2);
        p.lineTo(L, T - R);
        TWPathAddArcToPoint(p, L, T, L + R, T, R);
        p.lineTo(Rt - R, T);
        TWPathAddArcToPoint(p, Rt, T, Rt, T - R, R);
        p.lineTo(Rt, B2);
        strokeInside(p);
        break;
    }
    default:
        break;
    }
    if (bottomStroke) {
        const double b = (style == 1 || style == 3) ? B - 0.5 : B;
        StrokeLine(context, *bottomStroke, QPointF(L, b), QPointF(Rt, b));
    }
    context->restore();
}

void drawVisualTextField(QPainter *context, uint64_t style, int flag, const TWDrawingAttributes &attributes,
                         QRectF rect)
{
    if (flag == 0) drawTextField(context, style, attributes, rect);
}

// ---- Cells ----

double TWTextFieldCell::BackingScale(const QPainter *painter) const
{
    return TWPainterBackingScale(painter);
}

void TWTextFieldCell::clearCache()
{
    cachedBackgrounds_.clear();
    control_->update();
}

QRectF TWTextFieldCell::IconArea(const QRectF &frame) const
{
    return Inset(frame, TWTextFieldCellHorizontalInset, TWTextFieldCellVerticalInset);
}

QRectF TWTextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF &frame) const
{
    const double dy = std::trunc((frame.height() - QFontMetricsF(control_->font()).height()) / 2);
    const double h = control_->textHorizontalOffset();
    return QRectF(frame.x() + h, frame.y() + control_->textVerticalOffset() + dy,
                  frame.width() - (2 * h + control_->textHorizontalRightInset()), frame.height());
}

QRectF TWTextFieldCell::editingRect(const QRectF &frame) const
{
    QRectF rect = adjustedFrameToVerticallyCenterText(frame);
    if (control_->hasError()) rect.setWidth(rect.width() - ErrorSize.width());
    rect.setWidth(rect.width() - control_->accessoryOffset());
    return rect;
}

QRectF TWTextFieldCell::errorIconRect(const QRectF &frame) const
{
    if (!control_->hasError()) return QRectF();
    const QRectF area = IconArea(frame);
    return QRectF(area.right() - (control_->accessoryOffset() + ErrorSize.width()),
                  area.y() + (area.height() - ErrorSize.height()) / 2, ErrorSize.width(), ErrorSize.height());
}

void TWTextFieldCell::DrawBackground(QPainter *painter, const QRectF &frame,
                                     const TWDrawingAttributes &attributes, bool withIcon)
{
    const double key = BackingScale(painter);
    auto it = cachedBackgrounds_.find(key);
    if (it == cachedBackgrounds_.end()) {
        QImage image;
        std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(frame.width(), frame.height(), key);
        if (context) {
            const uint64_t style = control_->cachedStyle() < 4 ? control_->cachedStyle() : 2;
            drawTextField(context->painter(), style, attributes, QRectF(QPointF(0, 0), frame.size()));
            if (withIcon && !control_->fieldIcon().isNull() && !control_->iconRect().isNull())
                TWDrawImageUpright(context->painter(), control_->iconRect(), control_->fieldIcon());
            image = context->CreateImage();
        }
        it = cachedBackgrounds_.insert(key, image);
    }
    if (!it->isNull()) painter->drawImage(frame, *it);
}

void TWTextFieldCell::drawWithFrame(QPainter *painter, const QRectF &frame)
{
    TWDrawingAttributes attributes = control_->drawingAttributes().isEmpty()
                                         ? TWTextField::defaultDrawingAttributes(false)
                                         : control_->drawingAttributes();
    if (control_->isFocused()) {
        const std::optional<QColor> focused =
            TWDrawingAttributesColor(attributes, kTWTextFieldHighlightedBottomStrokeKey);
        if (focused) attributes.insert(QLatin1String(kTWTextFieldBottomStrokeKey), *focused);
    }
    DrawBackground(painter, frame, attributes, true);
    const QRectF error = errorIconRect(frame);
    if (!error.isEmpty()) {
        const QImage icon =
            TWImageNamed(QStringLiteral("TextField-ErrorAlert"), error.size(), BackingScale(painter));
        if (!icon.isNull()) painter->drawImage(error, icon);
    }
}

QRectF TWSecureTextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF &frame) const
{
    const double dy = std::trunc((frame.height() - QFontMetricsF(control_->font()).height()) / 2) +
                      control_->textVerticalOffset();
    return Inset(frame, TWTextFieldCellHorizontalInset, dy);
}

QRectF TWSecureTextFieldCell::editingRect(const QRectF &frame) const
{
    QRectF rect = adjustedFrameToVerticallyCenterText(frame);
    rect.setWidth(rect.width() - (TWTextFieldCellHorizontalInset + TWTextFieldLockIconSize.width()));
    return rect;
}

QRectF TWSecureTextFieldCell::errorIconRect(const QRectF &frame) const
{
    if (!control_->hasError()) return QRectF();
    const QRectF area = IconArea(frame);
    return QRectF(area.right() - ErrorSize.width(), area.y() + (area.height() - ErrorSize.height()) / 2,
                  ErrorSize.width(), ErrorSize.height());
}

QRectF TWSecureTextFieldCell::lockIconRect(const QRectF &frame) const
{
    if (control_->hasError()) return QRectF();
    const QRectF area = IconArea(frame);
    const QSizeF size = TWTextFieldLockIconSize;
    return QRectF(area.right() - size.width(), area.y() + (area.height() - size.height()) / 2, size.width(),
                  size.height());
}

void TWSecureTextFieldCell::drawWithFrame(QPainter *painter, const QRectF &frame)
{
    DrawBackground(painter, frame,
                   control_->drawingAttributes().isEmpty() ? TWTextField::defaultDrawingAttributes(true)
                                                           : control_->drawingAttributes(),
                   false);
    const bool error = control_->hasError();
    const QRectF rect = error ? errorIconRect(frame) : lockIconRect(frame);
    const QImage icon =
        TWImageNamed(error ? QStringLiteral("TextField-ErrorAlert") : QStringLiteral("lock-icon"),
                     rect.size(), BackingScale(painter));
    if (!icon.isNull()) painter->drawImage(rect, icon);
}

// ---- The spinner ----

namespace {
// Twelve spokes turning once a second, shown while running.
class TWSpinnerView : public QWidget {
  public:
    explicit TWSpinnerView(QWidget *parent) : QWidget(parent), animation_(this)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        animation_.setStartValue(0);
        animation_.setEndValue(12);
        animation_.setDuration(1000);
        animation_.setLoopCount(-1);
        QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            const int step = value.toInt() % 12;
            if (step != step_) {
                step_ = step;
                update();
            }
        });
        hide();
    }
    void start()
    {
        show();
        animation_.start();
    }
    void stop()
    {
        animation_.stop();
        hide();
    }

  protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double side = std::min(width(), height());
        p.translate(width() / 2.0, height() / 2.0);
        const QColor base = palette().color(QPalette::WindowText);
        for (int i = 0; i < 12; ++i) {
            QColor color = base;
            color.setAlphaF(0.15f + 0.85f * (float)(((i - step_ + 12) % 12) / 11.0));
            QPen pen(color, std::max(1.0, side / 10));
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            p.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
            p.rotate(30);
        }
    }

  private:
    QVariantAnimation animation_;
    int step_ = 0;
};
} // namespace

// ---- TWTextField ----

TWTextField::TWTextField(QWidget *parent) : QLineEdit(parent)
{
    setUp(2);
}

TWTextField::TWTextField(const QRect &frame, QWidget *parent) : QLineEdit(parent)
{
    setUp(2);
    setGeometry(frame);
}

TWTextField *TWTextField::textFieldWithStyle(uint64_t style, QWidget *parent)
{
    TWTextField *field = new TWTextField(parent);
    field->cachedStyle_ = style;
    return field;
}

TWTextField::~TWTextField() = default;

TWDrawingAttributes TWTextField::defaultDrawingAttributes(bool secure)
{
    return TWDrawingAttributes{
        {QLatin1String(kTWTextFieldInsideStrokeKey), QColor(Qt::black)},
        {QLatin1String(kTWTextFieldOutsideStrokeKey), QColor(Qt::black)},
        {QLatin1String(kTWTextFieldRadiusKey), 10.0},
        {QLatin1String(kTWTextFieldShadowRadiusKey), secure ? 3.0 : 0.0},
    };
}

void TWTextField::setUp(uint64_t style)
{
    cell_ = std::make_unique<TWTextFieldCell>(this);
    cachedStyle_ = style;
    visualStyle_ = 0;
    accessoryOffset_ = 0;
    textVerticalOffset_ = 0;
    textHorizontalOffset_ = 11.0;
    textHorizontalRightInset_ = 0;
    isFocused_ = false;
    iconRect_ = QRectF();
    setFrame(false);
    setReadOnly(false);
    setEnabled(true);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    setAutoFillBackground(false);
    connect(this, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (hasError_ && !text.isEmpty()) setHasError(false);
    });
    connect(this, &QLineEdit::editingFinished, this, [this] { setIsFocused(false); });
    // The insertion point shows at once after each move or edit.
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] { RestartBlink(); });
    UpdateTextMargins();
}

void TWTextField::UpdateTextMargins()
{
    // QLineEdit keeps 2 pixels of its own at each side of the text.
    constexpr double kInner = 2;
    const QRectF frame(0, 0, width(), height());
    const QRectF text = cell_->editingRect(frame);
    const double fontHeight = QFontMetricsF(font()).height();
    const int left = std::max(0, (int)std::lround(text.left() - kInner));
    const int right = std::max(0, (int)std::lround(frame.right() - text.right() - kInner));
    const int top = std::max(0, (int)std::lround(text.top()));
    const int bottom = std::max(0, (int)std::lround(frame.height() - text.top() - fontHeight));
    setTextMargins(left, top, right, bottom);
}

void TWTextField::setFrame(const QRect &frame)
{
    if (frame.size() != size()) cell_->clearCache();
    setGeometry(frame);
}

void TWTextField::setHasError(bool hasError)
{
    if (hasError == hasError_) return;
    hasError_ = hasError;
    UpdateTextMargins();
    cell_->clearCache();
}

void TWTextField::setAccessoryOffset(double offset)
{
    accessoryOffset_ = offset;
    UpdateTextMargins();
    update();
}

void TWTextField::setTextVerticalOffset(double offset)
{
    textVerticalOffset_ = offset;
    UpdateTextMargins();
}

void TWTextField::setTextHorizontalOffset(double offset)
{
    textHorizontalOffset_ = offset;
    UpdateTextMargins();
}

void TWTextField::setTextHorizontalRightInset(double inset)
{
    textHorizontalRightInset_ = inset;
    UpdateTextMargins();
}

bool TWTextField::OwnsPlaceholder() const
{
    return placeholderTextAttributes_.contains(QLatin1String(kTWFontAttributeName)) &&
           placeholderTextAttributes_.value(QLatin1String(kTWFontAttributeName)).canConvert<QFont>();
}

void TWTextField::setPlaceholder(const QString &placeholder)
{
    placeholder_ = placeholder;
    setPlaceholderText(OwnsPlaceholder() ? QString() : placeholder);
    QPalette pal = palette();
    const QColor color =
        placeholderTextAttributes_.value(QLatin1String(kTWForegroundColorAttributeName)).value<QColor>();
    pal.setColor(QPalette::PlaceholderText,
                 !placeholder.isNull() && color.isValid()
                     ? color
                     : QGuiApplication::palette().color(QPalette::PlaceholderText));
    setPalette(pal);
    update();
}

void TWTextField::setPlaceholderTextAttributes(const QVariantMap &attributes)
{
    placeholderTextAttributes_ = attributes;
    setPlaceholder(placeholder_);
}

void TWTextField::setSecureTextEntry(bool secure)
{
    if (secure == cell_->isSecure()) return;
    if (secure)
        cell_ = std::make_unique<TWSecureTextFieldCell>(this);
    else
        cell_ = std::make_unique<TWTextFieldCell>(this);
    setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    UpdateTextMargins();
    update();
}

void TWTextField::setText(const QString &text)
{
    QLineEdit::setText(text.isNull() ? QString(QLatin1String("")) : text);
}

void TWTextField::PlaceSpinner()
{
    if (!spinner_) return;
    const double d = height() / 3.0;
    spinner_->setGeometry(QRectF(width() - (10 + d + accessoryOffset_), (height() - d) / 2, d, d).toRect());
}

void TWTextField::showSpinner()
{
    if (!spinner_) spinner_ = new TWSpinnerView(this);
    PlaceSpinner();
    static_cast<TWSpinnerView *>(spinner_)->start();
}

void TWTextField::hideSpinner()
{
    if (spinner_) static_cast<TWSpinnerView *>(spinner_)->stop();
}

void TWTextField::setDrawingAttributes(const TWDrawingAttributes &attributes)
{
    if (attributes == drawingAttributes_) return;
    drawingAttributes_ = attributes;
    cell_->clearCache();
}

void TWTextField::setFocusRingColor(const QColor &color)
{
    focusRingColor_ = color;
    update();
}

void TWTextField::setIsFocused(bool focused)
{
    isFocused_ = focused;
    cell_->clearCache();
}

void TWTextField::paintEvent(QPaintEvent *event)
{
    const QRectF frame(0, 0, width(), height());
    {
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        cell_->drawWithFrame(&painter, frame);
    }
    QLineEdit::paintEvent(event);
    if (OwnsPlaceholder() && text().isEmpty() && !placeholder_.isEmpty()) {
        QPainter painter(this);
        DrawPlaceholder(&painter);
    }
    if (cursorColor_.isValid() && hasFocus() && blinkOn_ && !hasSelectedText() && !isReadOnly()) {
        // The line edit's own insertion point is 0 wide while a colour is
        // set; this one stands where it would (its rect is 5 wider each side).
        QPainter painter(this);
        const QRect r = cursorRect();
        painter.fillRect(QRect(r.left() + 5, r.top(), 1, r.height()), cursorColor_);
    }
    const std::optional<double> radius = TWDrawingAttributesNumber(drawingAttributes_, kTWTextFieldRadiusKey);
    if (!cell_->isSecure() && hasFocus() && focusRingColor_.isValid() && radius) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(focusRingColor_, 1.0);
        pen.setCapStyle(Qt::RoundCap);
        QPainterPath ring;
        ring.addRoundedRect(frame, (float)*radius, (float)*radius);
        painter.strokePath(ring, pen);
    }
}

void TWTextField::DrawPlaceholder(QPainter *painter)
{
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    r = r.marginsRemoved(textMargins()).adjusted(2, 0, -2, 0);
    const QFont font = placeholderTextAttributes_.value(QLatin1String(kTWFontAttributeName)).value<QFont>();
    painter->setFont(font);
    painter->setPen(palette().color(QPalette::PlaceholderText));
    const QString shown = QFontMetricsF(font).elidedText(placeholder_, Qt::ElideRight, r.width());
    painter->drawText(r, (int)((alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), shown);
}

namespace {
// A style whose text cursor is 0 wide, for fields that draw their own.
class TWNoCursorStyle : public QProxyStyle {
  public:
    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        if (metric == PM_TextCursorWidth) return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};
} // namespace

void TWTextField::setCursorColor(const QColor &color)
{
    cursorColor_ = color;
    if (color.isValid()) {
        static TWNoCursorStyle *style = [] {
            auto *made = new TWNoCursorStyle();
            made->setParent(qApp);
            return made;
        }();
        if (QWidget::style() != style) setStyle(style);
        RestartBlink();
    } else if (QWidget::style() != QApplication::style()) {
        setStyle(nullptr);
    }
    update();
}

void TWTextField::RestartBlink()
{
    blinkOn_ = true;
    const int flash = QApplication::cursorFlashTime();
    if (cursorColor_.isValid() && hasFocus() && flash > 0)
        blink_.start(flash / 2, this);
    else
        blink_.stop();
    update();
}

void TWTextField::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != blink_.timerId()) {
        QLineEdit::timerEvent(event);
        return;
    }
    blinkOn_ = !blinkOn_;
    update();
}

void TWTextField::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    UpdateTextMargins();
    PlaceSpinner();
    cell_->clearCache();
}

void TWTextField::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    Q_EMIT TWTextFieldDidBecomeFirstResponderNotification(this);
    setIsFocused(true);
    RestartBlink();
}

void TWTextField::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    Q_EMIT TWTextFieldDidResignFirstResponderNotification(this);
    setIsFocused(false);
    RestartBlink();
}

void TWTextField::mousePressEvent(QMouseEvent *event)
{
    QLineEdit::mousePressEvent(event);
    Q_EMIT action(this);
}

void TWTextField::changeEvent(QEvent *event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) UpdateTextMargins();
    // The field draws its own background: a palette handed in whole keeps a
    // clear base, or the line edit would paint over the outline.
    if (event->type() == QEvent::PaletteChange && palette().color(QPalette::Base).alpha() != 0) {
        QPalette pal = palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        setPalette(pal);
    }
}
