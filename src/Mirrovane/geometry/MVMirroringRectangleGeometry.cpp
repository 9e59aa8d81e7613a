#include "Mirrovane/geometry/MVMirroringRectangleGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

double Clamp(double value, double low, double high)
{
    return std::max(low, std::min(value, high));
}

bool Fits(TWSize room, TWRect rect)
{
    return rect.width <= room.width && rect.height <= room.height;
}

} // namespace

TWRect RectFromPoints(TWPoint point1, TWPoint point2)
{
    return TWRect{std::min(point1.x, point2.x), std::min(point1.y, point2.y), std::fabs(point2.x - point1.x),
                  std::fabs(point2.y - point1.y)};
}

bool MVRectIsZero(TWRect rect)
{
    return rect.x == 0 && rect.y == 0 && rect.width == 0 && rect.height == 0;
}

bool MVRectContainsRect(TWRect outer, TWRect inner)
{
    return inner.minX() >= outer.minX() && inner.maxX() <= outer.maxX() && inner.minY() >= outer.minY() &&
           inner.maxY() <= outer.maxY();
}

TWRect MVConvertRectFromGlobalRect(TWRect rect, TWRect displayBounds, double scale)
{
    if (!(scale > 0)) scale = 1;
    return TWRect{(rect.x - displayBounds.x) / scale,
                  (displayBounds.y + displayBounds.height - (rect.y + rect.height)) / scale, rect.width / scale,
                  rect.height / scale};
}

TWRect MVConvertRectToGlobalRect(TWRect rect, TWRect displayBounds, double scale)
{
    if (!(scale > 0)) scale = 1;
    // Edges rounded on their own, so that neighbouring selections share
    // their pixels' edges.
    const double left = std::round(rect.x * scale), right = std::round((rect.x + rect.width) * scale);
    const double bottom = std::round(rect.y * scale), top = std::round((rect.y + rect.height) * scale);
    return TWRect{displayBounds.x + left, displayBounds.y + displayBounds.height - top, right - left, top - bottom};
}

MVSelectionCursor MVSelectionCursorForBound(int32_t bound)
{
    switch (bound) {
    case kTWRectBoundsTopLeft:
    case kTWRectBoundsBottomRight:
        return kMVSelectionCursorDiagonal;
    case kTWRectBoundsTopRight:
    case kTWRectBoundsBottomLeft:
        return kMVSelectionCursorDiagonalFlipped;
    case kTWRectBoundsTop:
    case kTWRectBoundsBottom:
        return kMVSelectionCursorResizeUpDown;
    case kTWRectBoundsRight:
    case kTWRectBoundsLeft:
        return kMVSelectionCursorResizeLeftRight;
    case kTWRectBoundsInside:
        return kMVSelectionCursorOpenHand;
    default:
        return kMVSelectionCursorCrosshair;
    }
}

MVMirroringRectangleSelection::MVMirroringRectangleSelection(TWSize viewSize)
{
    const double side = minSize_.width * 2;
    setSelectedRect(TWRect{std::trunc((viewSize.width - side) / 2), std::trunc((viewSize.height - side) / 2),
                           side, side});
}

void MVMirroringRectangleSelection::setSelectedRect(TWRect rect)
{
    selectionRect_ = rect;
    hasSelection_ = !MVRectIsZero(rect);
    controlPoint1_ = TWPoint{rect.x, rect.y};
    controlPoint2_ = TWPoint{rect.x + rect.width, rect.y + rect.height};
    updateControlRects();
}

void MVMirroringRectangleSelection::updateControlRects()
{
    const TWPoint p1 = controlPoint1_, p2 = controlPoint2_;
    const TWRect r = selectionRect_;
    const TWPoint centres[8] = {p1,
                                {p2.x, p1.y},
                                p2,
                                {p1.x, p2.y},
                                {r.midX(), r.maxY()},
                                {r.midX(), r.minY()},
                                {r.minX(), r.midY()},
                                {r.maxX(), r.midY()}};
    const double half = kMVSelectionHandleSize / 2;
    for (size_t i = 0; i < controlRects_.size(); ++i) {
        controlRects_[i] = TWRect{centres[i].x - half, centres[i].y - half, kMVSelectionHandleSize,
                                  kMVSelectionHandleSize};
    }
}

int32_t MVMirroringRectangleSelection::boundForPoint(TWPoint point) const
{
    if (!hasSelection_) return kTWRectBoundsOutside;
    return TWRectBoundsWithControlPointsAndBias(controlPoint1_.x, controlPoint1_.y, controlPoint2_.x,
                                                controlPoint2_.y, point.x, point.y, touchBias_);
}

std::optional<MVSelectionCursor> MVMirroringRectangleSelection::cursorForPoint(TWPoint point) const
{
    if (!hasSelection_) return std::nullopt;
    return MVSelectionCursorForBound(boundForPoint(point));
}

TWRect MVMirroringRectangleSelection::buttonViewFrame(TWSize size) const
{
    return TWRect{selectionRect_.maxX() - (size.width + 10), selectionRect_.minY() + 10, size.width,
                  size.height};
}

std::optional<MVSelectionCursor> MVMirroringRectangleSelection::mouseDown(TWPoint location)
{
    isMouseDown_ = true;
    if (!hasSelection_) {
        isMouseDown_ = false;
        return std::nullopt;
    }
    currentBound_ = boundForPoint(location);
    const TWRect r = selectionRect_;
    switch (currentBound_) {
    case kTWRectBoundsTopLeft:
        controlPoint1_ = TWPoint{r.maxX(), r.minY()};
        draggingDirection_ = kMVDraggingBothAxes;
        break;
    case kTWRectBoundsTopRight:
        controlPoint1_ = TWPoint{r.minX(), r.minY()};
        draggingDirection_ = kMVDraggingBothAxes;
        break;
    case kTWRectBoundsBottomRight:
        controlPoint1_ = TWPoint{r.minX(), r.maxY()};
        draggingDirection_ = kMVDraggingBothAxes;
        break;
    case kTWRectBoundsBottomLeft:
        controlPoint1_ = TWPoint{r.maxX(), r.maxY()};
        draggingDirection_ = kMVDraggingBothAxes;
        break;
    case kTWRectBoundsTop:
        controlPoint1_.y = r.minY();
        draggingDirection_ = kMVDraggingVertical;
        break;
    case kTWRectBoundsBottom:
        controlPoint1_.y = r.maxY();
        draggingDirection_ = kMVDraggingVertical;
        break;
    case kTWRectBoundsRight:
        controlPoint1_.x = r.minX();
        draggingDirection_ = kMVDraggingHorizontal;
        break;
    case kTWRectBoundsLeft:
        controlPoint1_.x = r.maxX();
        draggingDirection_ = kMVDraggingHorizontal;
        break;
    case kTWRectBoundsInside:
        draggingDirection_ = kMVDraggingMove;
        dragOffset1_ = TWPoint{location.x - r.minX(), location.y - r.minY()};
        dragOffset2_ = TWPoint{r.maxX() - location.x, r.maxY() - location.y};
        break;
    default:
        isMouseDown_ = false;
        return std::nullopt;
    }
    // Control point 2 stays the corner opposite the anchor, so that a press
    // released without a drag leaves the two points spanning the selection.
    controlPoint2_ = TWPoint{controlPoint1_.x == r.minX() ? r.maxX() : r.minX(),
                             controlPoint1_.y == r.minY() ? r.maxY() : r.minY()};
    return MVSelectionCursorForBound(currentBound_);
}

bool MVMirroringRectangleSelection::mouseDragged(TWPoint location)
{
    // A press that grabbed nothing drags nothing.
    if (!isMouseDown_) return false;
    isDragging_ = true;
    TWPoint p1 = controlPoint1_, p2 = controlPoint2_;
    if (!hasSelection_) p2 = location;
    const TWRect c = constraintRect_;
    const bool constrained = !MVRectIsZero(c);
    switch (draggingDirection_) {
    case kMVDraggingBothAxes:
        p2 = location;
        if (constrained) p2 = TWPoint{Clamp(p2.x, c.minX(), c.maxX()), Clamp(p2.y, c.minY(), c.maxY())};
        break;
    case kMVDraggingHorizontal:
        p2.x = constrained ? Clamp(location.x, c.minX(), c.maxX()) : location.x;
        break;
    case kMVDraggingVertical:
        p2.y = constrained ? Clamp(location.y, c.minY(), c.maxY()) : location.y;
        break;
    case kMVDraggingMove: {
        p1 = TWPoint{location.x - dragOffset1_.x, location.y - dragOffset1_.y};
        p2 = TWPoint{location.x + dragOffset2_.x, location.y + dragOffset2_.y};
        if (constrained) {
            const double width = selectionRect_.width, height = selectionRect_.height;
            if (p1.x < c.minX()) p1.x = c.minX(), p2.x = c.minX() + width;
            if (p1.y < c.minY()) p1.y = c.minY(), p2.y = c.minY() + height;
            if (p2.x > c.maxX()) p2.x = c.maxX(), p1.x = c.maxX() - width;
            if (p2.y > c.maxY()) p2.y = c.maxY(), p1.y = c.maxY() - height;
        }
        break;
    }
    default:
        return false;
    }
    const TWRect candidate = RectFromPoints(p1, p2);
    if (candidate.width < minSize_.width || candidate.height < minSize_.height) return false;
    if (constrained && !MVRectContainsRect(c, candidate)) return false;
    controlPoint1_ = p1;
    controlPoint2_ = p2;
    selectionRect_ = candidate;
    hasSelection_ = true;
    updateControlRects();
    return true;
}

void MVMirroringRectangleSelection::mouseUp()
{
    isMouseDown_ = false;
    isDragging_ = false;
}

TWRect MVMirroringRectangleDisplaySelection(TWSize displaySize, TWRect initial, TWRect saved)
{
    if (MVRectIsZero(saved)) return initial;
    if (MVRectContainsRect(TWRect{0, 0, displaySize.width, displaySize.height}, saved)) return saved;
    if (Fits(displaySize, saved)) {
        return TWRect{std::trunc((displaySize.width - saved.width) / 2),
                      std::trunc((displaySize.height - saved.height) / 2), saved.width, saved.height};
    }
    return initial;
}

TWRect MVMirroringRectangleAreaSelection(TWRect constraint, TWRect saved)
{
    if (MVRectIsZero(saved)) return constraint;
    if (MVRectContainsRect(constraint, saved)) return saved;
    if (Fits(TWSize{constraint.width, constraint.height}, saved)) {
        return TWRect{constraint.x + std::trunc((constraint.width - saved.width) / 2),
                      constraint.y + std::trunc((constraint.height - saved.height) / 2), saved.width,
                      saved.height};
    }
    return constraint;
}
