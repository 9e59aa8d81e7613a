// Plain geometry for the interface kit: points, sizes, rects and edge insets
// in points (doubles), rect arithmetic for laying out views measured from the
// top of their container, and the hit test of a rectangle with grab handles.
// No toolkit dependency; the Qt side converts with TWRectToQRectF and back.
#pragma once

#include <cstdint>

struct TWPoint {
    double x = 0, y = 0;
    bool operator==(const TWPoint &) const = default;
};

struct TWSize {
    double width = 0, height = 0;
    bool operator==(const TWSize &) const = default;
};

// {x, y, width, height}; in the kit's bitmap contexts y grows upward, so minY
// is the bottom edge and maxY the top edge.
struct TWRect {
    double x = 0, y = 0, width = 0, height = 0;
    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width * 0.5; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height * 0.5; }
    bool operator==(const TWRect &) const = default;
};

// Edge insets as the kit stores them: top and bottom negated.
struct TWEdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const TWEdgeInsets &) const = default;
};

inline TWRect TWRectMake(double x, double y, double width, double height)
{
    return TWRect{x, y, width, height};
}

// {-top, left, -bottom, right}.
TWEdgeInsets UIEdgeInsetsMake(double top, double left, double bottom, double right);

// The smallest rect with integer edges that holds the rect (floor of the
// minimum edges, ceiling of the maximum ones); an empty rect gives the zero rect.
TWRect NSRectAlign(TWRect rect);

// {x, container.height - (y + height), width, height}: a rect whose y is given
// from the container's top edge, in y-up coordinates.
TWRect NSRectFlipMake(double x, double y, double width, double height, TWRect container);
TWRect CGRectFlipMake(double x, double y, double width, double height, TWRect container);
// {rect.x, container.height - (rect.y + rect.height), rect.width, rect.height}.
TWRect NSRectFlip(TWRect container, TWRect rect);
// The same as NSRectFlip (it flips; it does not centre).
TWRect CGRectCenter(TWRect container, TWRect rect);
// The rect's size centred in the container (relative to the container; both
// origins ignored): x = trunc(cw - w) / 2, y = ch - (trunc(ch - h) / 2 + h).
TWRect NSRectCenter(TWRect container, TWRect rect);

// The value rounded up to a multiple of the divisor (value itself when it is
// one already, and for a divisor of 0).
double CGFloatDivisibleAlignCeil(double value, int32_t divisor);

// Which part of the rectangle spanned by two control points a point touches
// (corners and edges in y-up terms).
enum : int32_t {
    kTWRectBoundsTopLeft = 0,     // corner (minX, maxY)
    kTWRectBoundsTopRight = 1,    // corner (maxX, maxY)
    kTWRectBoundsBottomRight = 2, // corner (maxX, minY)
    kTWRectBoundsBottomLeft = 3,  // corner (minX, minY)
    kTWRectBoundsTop = 4,         // edge maxY
    kTWRectBoundsRight = 5,       // edge maxX
    kTWRectBoundsBottom = 6,      // edge minY
    kTWRectBoundsLeft = 7,        // edge minX
    kTWRectBoundsInside = 8,
    kTWRectBoundsOutside = 9,
};

// Corners win over edges, the vertical edges over the horizontal ones; a point
// is near a value v when v - bias <= p <= v + bias. A NaN coordinate is near
// nothing and inside nothing.
int32_t TWRectBoundsWithControlPointsAndBias(double p1x, double p1y, double p2x, double p2y, double px,
                                             double py, double bias);
