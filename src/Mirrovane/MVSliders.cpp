#include "Mirrovane/MVSliders.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "apple-common/TWStatusAppearance.h"

namespace {
constexpr int kSteps = 1000;
const QColor kMediaBarColor = QColor::fromRgbF(0.67f, 0.67f, 0.67f, 1.0f);
const QColor kGray = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);

// A difference cut to a 32-bit integer, then halved with integer division.
int Halved(double difference)
{
    if (!std::isfinite(difference)) return 0;
    difference = std::clamp(difference, -1e9, 1e9);
    return static_cast<int32_t>(difference) / 2;
}
} // namespace

double MVSliderFraction(float value, double maximum)
{
    if (!(maximum > 0) || !std::isfinite(maximum) || !std::isfinite(value)) return 0;
    return std::clamp(static_cast<double>(value) / maximum, 0.0, 1.0);
}

QRectF MVMediaSliderKnobRect(double fraction, QSizeF track, QSizeF knobSize)
{
    const double x = 2 + fraction * (track.width() - 2 - knobSize.width());
    const double y = Halved(track.height() - knobSize.height());
    return QRectF(x, y, knobSize.width(), knobSize.height());
}

QRectF MVRoundSliderKnobRect(double fraction, QSizeF track)
{
    const double x0 = fraction * (track.width() - 11);
    const double x = x0 < track.width() / 2 ? x0 + 1 : x0 - 1;
    return QRectF(x, Halved(track.height() - 11), 11, 11);
}

double MVUnderscanTickX(int index, int count, double width)
{
    if (count < 2) return 5;
    const double step = std::trunc(std::clamp(width / (count - 1), -1e9, 1e9));
    return 5 + index * step;
}

// ---- MVSliderBase ----

MVSliderBase::MVSliderBase(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    QSlider::setRange(0, kSteps);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QSlider::valueChanged, this, [this](int position) {
        if (syncing_) return;
        value_ = maxValue_ > 0 ? maxValue_ * position / kSteps : 0;
        update();
        Q_EMIT doubleValueChanged(value_);
    });
}

void MVSliderBase::SyncPosition()
{
    syncing_ = true;
    setValue(static_cast<int>(std::lround(MVSliderFraction(floatValue(), maxValue_) * kSteps)));
    syncing_ = false;
    update();
}

void MVSliderBase::setMaxValue(double maximum)
{
    maxValue_ = maximum;
    SyncPosition();
}

void MVSliderBase::setDoubleValue(double value)
{
    value_ = value;
    SyncPosition();
}

void MVSliderBase::setRange(double minimum, double maximum)
{
    (void)minimum; // always 0 for these sliders
    setMaxValue(maximum);
}

void MVSliderBase::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawBar(&painter, trackRect());
    drawTickMarks(&painter);
    drawKnob(&painter);
}

void MVSliderBase::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && maxValue_ > 0 && !knobRect().contains(event->position())) {
        const QRectF knob = knobRect();
        const double span = std::max(1.0, trackRect().width() - knob.width());
        const double fraction = std::clamp((event->position().x() - knob.width() / 2) / span, 0.0, 1.0);
        // Through QSlider's value: valueChanged sets the double value and
        // reports the move like a drag would.
        setValue(static_cast<int>(std::lround(fraction * kSteps)));
    }
    QSlider::mousePressEvent(event);
}

// ---- MVMediaSlider ----

MVMediaSlider::MVMediaSlider(QWidget *parent) : MVSliderBase(parent) {}

QRectF MVMediaSlider::knobRect() const
{
    return MVMediaSliderKnobRect(MVSliderFraction(floatValue(), maxValue()), trackRect().size(), knobSize_);
}

void MVMediaSlider::drawBar(QPainter *painter, const QRectF &rect)
{
    const QRectF bar(rect.x(), Halved(trackRect().height() - barHeight_), rect.width(), barHeight_);
    painter->fillRect(bar, kMediaBarColor);
}

void MVMediaSlider::drawKnob(QPainter *painter)
{
    painter->fillRect(knobRect(), Qt::black);
}

// ---- MVAudioSlider ----

MVAudioSlider::MVAudioSlider(QWidget *parent) : MVSliderBase(parent) {}

QRectF MVAudioSlider::knobRect() const
{
    return MVRoundSliderKnobRect(MVSliderFraction(floatValue(), maxValue()), trackRect().size());
}

void MVAudioSlider::drawBar(QPainter *painter, const QRectF &rect)
{
    const QRectF bar(rect.x(), std::floor((trackRect().height() - 3) * 0.5), rect.width(), 3);
    QPainterPath path;
    path.addRoundedRect(bar, 1.5, 1.5);
    painter->fillPath(path, kGray);
}

void MVAudioSlider::drawKnob(QPainter *painter)
{
    const QRectF knob = knobRect();
    // The shadow: black at alpha 0.5, blurred by 2.5, 0.5 down.
    for (int i = 3; i >= 1; --i) {
        QColor shade(0, 0, 0, 40 / i);
        painter->setPen(Qt::NoPen);
        painter->setBrush(shade);
        painter->drawEllipse(knob.translated(0, 0.5).adjusted(-i * 0.6, -i * 0.6, i * 0.6, i * 0.6));
    }
    painter->setPen(QPen(Qt::white, 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(knob.adjusted(1, 1, -1, -1));
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::white);
    painter->drawEllipse(knob);
}

// ---- MVUnderscanSlider ----

MVUnderscanSlider::MVUnderscanSlider(QWidget *parent) : MVAudioSlider(parent) {}

QList<double> MVUnderscanSlider::tickPositions() const
{
    QList<double> xs;
    if (tickCount_ < 1) return xs;
    for (int i = 0; i < tickCount_; ++i)
        xs.append(MVUnderscanTickX(i, tickCount_, width()));
    return xs;
}

void MVUnderscanSlider::drawTickMarks(QPainter *painter)
{
    painter->setPen(Qt::NoPen);
    // The platform's grey on the light tray; a lighter grey on the dark one,
    // where the grey would nearly vanish.
    painter->setBrush(TWStatusAppearance::sharedAppearance()->isDarkThemeActive() ? QColor(176, 176, 176)
                                                                                  : kGray);
    // y 20 in a y-up track: 20 points above the bottom edge.
    const double y = height() - 20 - 3;
    for (double x : tickPositions())
        painter->drawRoundedRect(QRectF(x, y, 1.5, 3), 0.75, 0.75);
}
