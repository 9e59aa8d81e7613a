// Checks of what a person sees in a render of the kit scene: WCAG contrast,
// the ink of a text or an icon against the colour around it, and whether a
// text fits its frame.
#pragma once

#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>

#include "qt-test/qt_test_support.h"

namespace scenecheck {

inline double Luminance(const QColor &c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// WCAG contrast ratio (1 to 21).
inline double Contrast(const QColor &a, const QColor &b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A rect of a widget in the device pixels of a render of `root` at the ratio.
inline QRect DeviceRect(const QWidget *widget, const QWidget *root, double ratio, QRect local = QRect())
{
    if (local.isNull()) local = widget->rect();
    const QPoint at = widget->mapTo(root, local.topLeft());
    return QRect((int)std::lround(at.x() * ratio), (int)std::lround(at.y() * ratio),
                 (int)std::lround(local.width() * ratio), (int)std::lround(local.height() * ratio));
}

// The highest contrast of any pixel in the rect against the background, and
// how many pixels reach `needed`.
struct Ink {
    double best = 1;
    int reaching = 0;
};
inline Ink InkIn(const QImage &image, QRect rect, const QColor &background, double needed)
{
    Ink ink;
    rect = rect.intersected(image.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const double c = Contrast(qttest::Pixel(image, x, y), background);
            ink.best = std::max(ink.best, c);
            if (c >= needed) ++ink.reaching;
        }
    }
    return ink;
}

// What a text needs of its frame: its advance and line height fit the
// width and height, or it is elided and ends in "…".
struct Fit {
    bool fits = true;
    std::string why;
};
inline Fit TextFits(const QString &text, const QFont &font, QSizeF frame, bool elides)
{
    Fit fit;
    if (text.isEmpty()) return fit;
    const QFontMetricsF metrics(font);
    const double advance = metrics.horizontalAdvance(text);
    if (metrics.height() > frame.height() + 0.5) {
        fit.fits = false;
        fit.why = "line height " + std::to_string(metrics.height()) + " in " + std::to_string(frame.height());
    } else if (advance > frame.width() + 0.5) {
        const QString shown = metrics.elidedText(text, Qt::ElideRight, frame.width());
        if (!elides || !shown.endsWith(QChar(0x2026))) {
            fit.fits = false;
            fit.why = "advance " + std::to_string(advance) + " in " + std::to_string(frame.width()) +
                      (elides ? "" : " and the label does not elide");
        }
    }
    return fit;
}

} // namespace scenecheck
