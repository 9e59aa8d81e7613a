#include "apple-common/geometry/TWGeometry.h"

#include <algorithm>
#include <cmath>

TWEdgeInsets UIEdgeInsetsMake(double top, double left, double bottom, double right)
{
    return TWEdgeInsets{-top, left, -bottom, right};
}

TWRect NSRectAlign(TWRect rect)
{
    if (!(rect.width > 0) || !(rect.height > 0)) return TWRect{};
    const double x0 = std::floor(rect.minX()), y0 = std::floor(rect.minY());
    const double x1 = std::ceil(rect.maxX()), y1 = std::ceil(rect.maxY());
    return TWRect{x0, y0, x1 - x0, y1 - y0};
}

TWRect NSRectFlipMake(double x, double y, double width, double height, TWRect container)
{
    return TWRect{x, container.height - (y + height), width, height};
}

TWRect CGRectFlipMake(double x, double y, double width, double height, TWRect container)
{
    return NSRectFlipMake(x, y, width, height, container);
}

TWRect NSRectFlip(TWRect container, TWRect rect)
{
    return TWRect{rect.x, container.height - (rect.y + rect.height), rect.width, rect.height};
}

TWRect CGRectCenter(TWRect container, TWRect rect)
{
    return NSRectFlip(container, rect);
}

TWRect NSRectCenter(TWRect container, TWRect rect)
{
    const double x = std::trunc(container.width - rect.width) * 0.5;
    const double y = container.height - (std::trunc(container.height - rect.height) * 0.5 + rect.height);
    return TWRect{x, y, rect.width, rect.height};
}

double CGFloatDivisibleAlignCeil(double value, int32_t divisor)
{
    if (divisor == 0) return value;
    const double m = std::fmod(value, (double)divisor);
    if (m == 0) return value;
    return value + divisor - m;
}

namespace {
bool Near(double p, double v, double bias)
{
    return v - bias <= p && p <= v + bias;
}
bool Within(double p, double lo, double hi)
{
    return lo <= p && p <= hi;
}
} // namespace

int32_t TWRectBoundsWithControlPointsAndBias(double p1x, double p1y, double p2x, double p2y, double px,
                                             double py, double bias)
{
    const double minX = std::min(p1x, p2x), maxX = std::max(p1x, p2x);
    const double minY = std::min(p1y, p2y), maxY = std::max(p1y, p2y);
    const bool nearMinX = Near(px, minX, bias), nearMaxX = Near(px, maxX, bias);
    const bool nearMinY = Near(py, minY, bias), nearMaxY = Near(py, maxY, bias);
    if (nearMinX && nearMaxY) return kTWRectBoundsTopLeft;
    if (nearMaxX && nearMaxY) return kTWRectBoundsTopRight;
    if (nearMaxX && nearMinY) return kTWRectBoundsBottomRight;
    if (nearMinX && nearMinY) return kTWRectBoundsBottomLeft;
    const bool insideX = Within(px, minX, maxX), insideY = Within(py, minY, maxY);
    if (nearMinX && insideY) return kTWRectBoundsLeft;
    if (nearMaxX && insideY) return kTWRectBoundsRight;
    if (nearMaxY && insideX) return kTWRectBoundsTop;
    if (nearMinY && insideX) return kTWRectBoundsBottom;
    return insideX && insideY ? kTWRectBoundsInside : kTWRectBoundsOutside;
}
