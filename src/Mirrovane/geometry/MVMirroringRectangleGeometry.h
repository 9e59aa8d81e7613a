// The screen-area chooser's selection as plain code: the drag state machine of
// the selection rectangle (draw, resize by a corner or an edge, move inside
// limits), its handles and cursors, the button row's place, the choice of the
// first selection and the conversions between a display's view coordinates
// and global display coordinates.
//
// View coordinates have their origin at the display's bottom left and y grows
// upward (maxY is the top edge). Global display coordinates have their origin
// at the top left of the X screen and y grows downward. View coordinates are
// in points (device-independent pixels), global display coordinates in the X
// server's pixels, the units the capture works in. No toolkit dependency.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "apple-common/geometry/TWGeometry.h"

// Rect with origin (min x, min y) and size (|x2 - x1|, |y2 - y1|).
TWRect RectFromPoints(TWPoint point1, TWPoint point2);
// All four fields are 0.
bool MVRectIsZero(TWRect rect);
// The inner rect lies inside the outer one (edges may touch).
bool MVRectContainsRect(TWRect outer, TWRect inner);

// A rect in global display coordinates (the X server's pixels) turned into
// the view coordinates (points) of the display with those bounds (global
// pixels too) at the display's scale (pixels per point), and back: x moves by
// the display's x; y is measured from the display's bottom edge instead of
// the screen's top; sizes and offsets are divided, or multiplied, by the
// scale. Back in pixels each edge is rounded to the nearest whole pixel.
TWRect MVConvertRectFromGlobalRect(TWRect rect, TWRect displayBounds, double scale = 1);
TWRect MVConvertRectToGlobalRect(TWRect rect, TWRect displayBounds, double scale = 1);

// How a drag changes the selection.
enum : int32_t {
    kMVDraggingBothAxes = 0,   // a corner
    kMVDraggingHorizontal = 1, // the left or right edge
    kMVDraggingVertical = 2,   // the top or bottom edge
    kMVDraggingMove = 3,       // the whole rectangle
};

// The pointer's look over a part of the selection (by TWRectBounds code).
enum MVSelectionCursor : int32_t {
    kMVSelectionCursorDiagonal = 0,        // corners 0 and 2 ("Select-Cursor")
    kMVSelectionCursorDiagonalFlipped = 1, // corners 1 and 3 ("Select-Cursor-Flipped")
    kMVSelectionCursorResizeUpDown = 2,    // top and bottom edges
    kMVSelectionCursorResizeLeftRight = 3, // left and right edges
    kMVSelectionCursorOpenHand = 4,        // inside
    kMVSelectionCursorCrosshair = 5,       // outside
};
MVSelectionCursor MVSelectionCursorForBound(int32_t bound);

inline constexpr double kMVSelectionHandleSize = 10;

// The selection of a view of the given size, with the state of the mouse.
// A selection exists once one was set (or drawn); control points at the
// view's origin are ordinary points.
class MVMirroringRectangleSelection {
  public:
    // The first selection: 400 x 400 (twice the minimum size), centred with
    // a whole-number origin.
    explicit MVMirroringRectangleSelection(TWSize viewSize);

    TWRect selectionRect() const { return selectionRect_; }
    bool hasSelection() const { return hasSelection_; }
    TWPoint controlPoint1() const { return controlPoint1_; }
    TWPoint controlPoint2() const { return controlPoint2_; }
    TWPoint dragOffset1() const { return dragOffset1_; }
    TWPoint dragOffset2() const { return dragOffset2_; }
    TWSize minSize() const { return minSize_; }
    void setMinSize(TWSize size) { minSize_ = size; }
    // The zero rect means no limit.
    TWRect constraintRect() const { return constraintRect_; }
    void setConstraintRect(TWRect rect) { constraintRect_ = rect; }
    double touchBias() const { return touchBias_; }
    void setTouchBias(double bias) { touchBias_ = bias; }
    int32_t currentBound() const { return currentBound_; }
    int32_t draggingDirection() const { return draggingDirection_; }
    bool isMouseDown() const { return isMouseDown_; }
    bool isDragging() const { return isDragging_; }

    // Stores the rect (the zero rect clears the selection) with control point
    // 1 at its origin and 2 at the opposite corner, and recomputes the handles.
    void setSelectedRect(TWRect rect);
    // The eight 10 x 10 handles: control point 1, (x2, y1), control point 2,
    // (x1, y2), the middles of the top, bottom, left and right edges.
    const std::array<TWRect, 8> &controlRects() const { return controlRects_; }

    // Which part of the selection the point touches (TWRectBounds code);
    // outside without a selection.
    int32_t boundForPoint(TWPoint point) const;
    // The cursor for a pointer at the point; nothing without a selection.
    std::optional<MVSelectionCursor> cursorForPoint(TWPoint point) const;
    // Where a button row of the size sits: inside the selection's lower
    // right corner, 10 points from the right and bottom edges.
    TWRect buttonViewFrame(TWSize size) const;

    // The mouse went down at the location: picks the part grabbed and
    // anchors the drag. Returns the cursor to show, or nothing when the
    // press grabs nothing (no selection, or outside it).
    std::optional<MVSelectionCursor> mouseDown(TWPoint location);
    // The mouse moved with the button down; true when the selection changed.
    // Candidates smaller than the minimum size or leaving the constraint
    // rect are dropped.
    bool mouseDragged(TWPoint location);
    void mouseUp();

  private:
    void updateControlRects();

    TWRect selectionRect_;
    bool hasSelection_ = false;
    TWPoint controlPoint1_, controlPoint2_;
    TWPoint dragOffset1_, dragOffset2_;
    TWSize minSize_{200, 200};
    TWRect constraintRect_;
    double touchBias_ = 2.5;
    int32_t currentBound_ = kTWRectBoundsOutside;
    int32_t draggingDirection_ = kMVDraggingBothAxes;
    bool isMouseDown_ = false;
    bool isDragging_ = false;
    std::array<TWRect, 8> controlRects_{};
};

// The first selection of a chooser over a whole display of the size: a saved
// rect (view coordinates; zero for none) inside the display is taken as it
// is; one that fits the display's size is centred on it; otherwise the
// initial selection stays.
TWRect MVMirroringRectangleDisplaySelection(TWSize displaySize, TWRect initial, TWRect saved);
// The first selection of a chooser over a window's area (the constraint): a
// saved rect inside it as it is; one that fits it centred in it; otherwise
// the whole area.
TWRect MVMirroringRectangleAreaSelection(TWRect constraint, TWRect saved);
