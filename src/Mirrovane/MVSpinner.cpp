#include "Mirrovane/MVSpinner.h"

#include <QPainter>

#include <cmath>

#include "apple-common/TWClock.h"
#include "apple-common/TWStatusAppearance.h"

MVSpinner::MVSpinner(QWidget *parent) : QWidget(parent)
{
    resize(16, 16);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

MVSpinner::~MVSpinner()
{
    TWClock::current()->cancel(token_);
}

void MVSpinner::startAnimation()
{
    if (animating_) return;
    animating_ = true;
    token_ = TWClock::current()->schedule(1.0 / 12, this, [this] { Step(); });
}

void MVSpinner::stopAnimation()
{
    if (!animating_) return;
    animating_ = false;
    TWClock::current()->cancel(token_);
    token_ = 0;
    update();
}

void MVSpinner::Step()
{
    phase_ = (phase_ + 1) % 12;
    update();
    token_ = TWClock::current()->schedule(1.0 / 12, this, [this] { Step(); });
}

void MVSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = TWStatusAppearance::sharedAppearance()->isDarkThemeActive();
    const QPointF c = QRectF(rect()).center();
    const double r = std::min(width(), height()) / 2.0;
    for (int i = 0; i < 12; ++i) {
        const double angle = (i * 30.0 - 90.0) * M_PI / 180.0;
        const int age = (i - phase_ + 12) % 12;
        QColor colour = dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
        colour.setAlphaF(static_cast<float>(0.25 + 0.7 * age / 11.0));
        painter.setPen(QPen(colour, std::max(1.5, r / 5), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(c + QPointF(std::cos(angle), std::sin(angle)) * r * 0.45,
                         c + QPointF(std::cos(angle), std::sin(angle)) * r * 0.9);
    }
}

void MVSetAlpha(QWidget *view, double alpha)
{
    if (view == nullptr) return;
    view->setProperty("mvAlpha", alpha);
    view->setVisible(alpha > 0);
}

double MVAlpha(const QWidget *view)
{
    if (view == nullptr) return 0;
    const QVariant value = view->property("mvAlpha");
    return value.isValid() ? value.toDouble() : (view->isVisibleTo(view->parentWidget()) ? 1.0 : 0.0);
}
