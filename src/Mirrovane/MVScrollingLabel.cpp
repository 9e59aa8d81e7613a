#include "Mirrovane/MVScrollingLabel.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>

#include <cmath>

#include "apple-common/TWClock.h"
#include "apple-common/TWDrawing.h"

namespace {
constexpr double kFrameSeconds = 1.0 / 60.0;

void PlainLook(QLabel *label)
{
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAutoFillBackground(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
}
} // namespace

MVScrollingLabel::MVScrollingLabel(QLabel *label, QWidget *parent) : QWidget(parent), label_(label)
{
    const QSize size = label->size();
    resize(size);
    label_->setParent(this);
    PlainLook(label_);
    label_->setGeometry(QRect(QPoint(0, 0), size));
    label_->show();
    secondLabel_ = new QLabel(this);
    PlainLook(secondLabel_);
    secondLabel_->setFont(label_->font());
    secondLabel_->setPalette(label_->palette());
    secondLabel_->setAlignment(label_->alignment());
    secondLabel_->setGeometry(QRect(QPoint(size.width(), 0), size));
    secondLabel_->show();
}

MVScrollingLabel::~MVScrollingLabel()
{
    TWClock::current()->cancel(token_);
}

bool MVScrollingLabel::isMasked() const
{
    return mask_ != nullptr;
}

void MVScrollingLabel::setText(const QString &text)
{
    if (hasText_ == !text.isNull() && text == text_) return;
    text_ = text;
    hasText_ = !text.isNull();
    if (text.isNull()) {
        label_->setText(QString());
        secondLabel_->setText(QString());
        return;
    }
    stopAnimating();
    label_->setText(text);
    secondLabel_->setText(text);
    // One line: its advance in the label's font (a box of the view's height
    // would drop a line taller than the view and measure nothing).
    float w = static_cast<float>(QFontMetricsF(label_->font()).horizontalAdvance(text));
    w = std::ceil(w);
    if (width() > w) w = static_cast<float>(width());
    shouldScroll_ = w > width();
    textWidth_ = w;
    PlaceLabels();
}

void MVScrollingLabel::PlaceLabels()
{
    const int w = static_cast<int>(textWidth_);
    const int shift = static_cast<int>(std::lround(offset_));
    label_->setGeometry(-shift, 0, w, height());
    secondLabel_->setGeometry(w - shift, 0, w, height());
}

void MVScrollingLabel::startAnimating()
{
    if (animating_ || !isVisible()) return;
    animating_ = true;
    mask_ = new QGraphicsOpacityEffect(this);
    QLinearGradient fade(0, 0, 1, 0);
    fade.setCoordinateMode(QGradient::ObjectBoundingMode);
    fade.setColorAt(0, QColor(255, 0, 0, 0));
    fade.setColorAt(0.03, QColor(255, 0, 0, 255));
    fade.setColorAt(0.97, QColor(255, 0, 0, 255));
    fade.setColorAt(1, QColor(255, 0, 0, 0));
    mask_->setOpacityMask(fade);
    setGraphicsEffect(mask_); // the view owns it from here
    started_ = TWClock::current()->now();
    offset_ = 0;
    token_ = TWClock::current()->schedule(kFrameSeconds, this, [this] { Step(); });
}

void MVScrollingLabel::Step()
{
    token_ = 0;
    const double elapsed = TWClock::current()->now() - started_;
    if (elapsed >= kSlideSeconds) {
        EndSlide();
        return;
    }
    offset_ = textWidth_ * elapsed / kSlideSeconds;
    PlaceLabels();
    token_ = TWClock::current()->schedule(kFrameSeconds, this, [this] { Step(); });
}

void MVScrollingLabel::EndSlide()
{
    TWClock::current()->cancel(token_);
    token_ = 0;
    animating_ = false;
    offset_ = 0;
    setGraphicsEffect(nullptr); // deletes the mask
    mask_ = nullptr;
    PlaceLabels();
}

void MVScrollingLabel::stopAnimating()
{
    if (animating_) EndSlide();
}

void MVScrollingLabel::updateThemeInterface()
{
    secondLabel_->setPalette(label_->palette());
    secondLabel_->setFont(label_->font());
}

void MVScrollingLabel::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    if (shouldScroll_ && !animating_) startAnimating();
}

void MVScrollingLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (textWidth_ > 0) PlaceLabels();
}
