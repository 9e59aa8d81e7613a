// The status window's three flat sliders, drawn over a plain horizontal
// QSlider: MVMediaSlider (the thin playback-position bar with a 2 x 12
// rectangular knob), MVAudioSlider (volume: a rounded 3-point bar and an
// 11-point shadowed white disc) and MVUnderscanSlider (as the audio slider,
// with 20 tick marks). Values are doubles held by the slider itself (range
// minimum 0 as every user sets it); the QSlider's integer position follows
// them in steps of 1/1000 of the range so keys and the pointer still work.
// Geometry is in points, y down, taken from the track's size only. A maximum
// that is not above 0 places the knob at the start (fraction 0); fractions are
// clamped to 0..1. Main thread only.
#pragma once

#include <QRectF>
#include <QSizeF>
#include <QSlider>

// The fraction of value over maximum: 0 when the maximum is not above 0 or
// either is not a number, else clamped to 0..1.
double MVSliderFraction(float value, double maximum);
// The knob rectangles for a track of the given size.
QRectF MVMediaSliderKnobRect(double fraction, QSizeF track, QSizeF knobSize);
QRectF MVRoundSliderKnobRect(double fraction, QSizeF track);
// The x of tick i of count across a control of width w (step cut to an integer).
double MVUnderscanTickX(int index, int count, double width);

class MVSliderBase : public QSlider {
    Q_OBJECT
  public:
    explicit MVSliderBase(QWidget *parent = nullptr);

    double minValue() const { return 0; }
    double maxValue() const { return maxValue_; }
    void setMaxValue(double maximum);
    double doubleValue() const { return value_; }
    float floatValue() const { return static_cast<float>(value_); }
    void setDoubleValue(double value);
    void setRange(double minimum, double maximum);

    // The track: the slider's own bounds.
    QRectF trackRect() const { return QRectF(rect()); }
    virtual QRectF knobRect() const = 0;

  Q_SIGNALS:
    // The user moved the knob (the new double value is already set).
    void doubleValueChanged(double value);

  protected:
    void paintEvent(QPaintEvent *event) override;
    // A press on the track away from the knob puts the knob under the
    // pointer (and the drag goes on from there), as a slider does where the
    // design comes from; a press on the knob drags it.
    void mousePressEvent(QMouseEvent *event) override;
    virtual void drawBar(QPainter *painter, const QRectF &rect) = 0;
    virtual void drawKnob(QPainter *painter) = 0;
    virtual void drawTickMarks(QPainter *) {}

  private:
    void SyncPosition();
    double maxValue_ = 1;
    double value_ = 0;
    bool syncing_ = false;
};

class MVMediaSlider : public MVSliderBase {
    Q_OBJECT
  public:
    explicit MVMediaSlider(QWidget *parent = nullptr);
    QSizeF knobSize() const { return knobSize_; }
    void setKnobSize(QSizeF size)
    {
        knobSize_ = size;
        update();
    }
    double barHeight() const { return barHeight_; }
    void setBarHeight(double height)
    {
        barHeight_ = height;
        update();
    }
    QRectF knobRect() const override;

  protected:
    void drawBar(QPainter *painter, const QRectF &rect) override;
    void drawKnob(QPainter *painter) override;

  private:
    QSizeF knobSize_{2, 12};
    double barHeight_ = 2;
};

class MVAudioSlider : public MVSliderBase {
    Q_OBJECT
  public:
    explicit MVAudioSlider(QWidget *parent = nullptr);
    QRectF knobRect() const override;

  protected:
    void drawBar(QPainter *painter, const QRectF &rect) override;
    void drawKnob(QPainter *painter) override;
};

class MVUnderscanSlider : public MVAudioSlider {
    Q_OBJECT
  public:
    explicit MVUnderscanSlider(QWidget *parent = nullptr);
    int numberOfTickMarks() const { return tickCount_; }
    void setNumberOfTickMarks(int count)
    {
        tickCount_ = count;
        update();
    }
    // The x of every tick drawn, in order.
    QList<double> tickPositions() const;

  protected:
    void drawTickMarks(QPainter *painter) override;

  private:
    int tickCount_ = 20;
};
