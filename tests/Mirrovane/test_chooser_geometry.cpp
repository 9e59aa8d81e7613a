// The screen-area chooser's selection without any window: the first
// selection, drags that resize from corners and edges or move the rectangle,
// the limits (minimum size, the display's edges), the touch tolerance, the
// first selection from a saved rectangle, and the conversion to global
// display coordinates. Coordinates are view coordinates, y up.
#include <gtest/gtest.h>

#include <ostream>

#include "Mirrovane/geometry/MVMirroringRectangleGeometry.h"

inline void PrintTo(const TWRect &r, std::ostream *out)
{
    *out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
inline void PrintTo(const TWPoint &p, std::ostream *out)
{
    *out << "(" << p.x << ", " << p.y << ")";
}

namespace {

constexpr TWSize kDisplay{1920, 1080};

// A chooser's selection over a whole 1920 x 1080 display.
MVMirroringRectangleSelection DisplaySelection(TWRect selected = {})
{
    MVMirroringRectangleSelection s(kDisplay);
    s.setConstraintRect(TWRect{0, 0, kDisplay.width, kDisplay.height});
    if (!MVRectIsZero(selected)) s.setSelectedRect(selected);
    return s;
}

// Press at one point, drag through the others, release.
bool Drag(MVMirroringRectangleSelection &s, std::initializer_list<TWPoint> path)
{
    bool changed = false;
    auto it = path.begin();
    s.mouseDown(*it);
    for (++it; it != path.end(); ++it) changed |= s.mouseDragged(*it);
    s.mouseUp();
    return changed;
}

} // namespace

TEST(ChooserSelection, FirstSelectionIsCentredWithHandlesAndButtons)
{
    MVMirroringRectangleSelection s(kDisplay);
    EXPECT_EQ(s.selectionRect(), (TWRect{760, 340, 400, 400}));
    EXPECT_TRUE(s.hasSelection());
    EXPECT_EQ(s.controlPoint1(), (TWPoint{760, 340}));
    EXPECT_EQ(s.controlPoint2(), (TWPoint{1160, 740}));
    EXPECT_EQ(s.currentBound(), kTWRectBoundsOutside);
    EXPECT_EQ(s.touchBias(), 2.5);
    EXPECT_EQ(s.minSize(), (TWSize{200, 200}));
    // Odd differences are truncated: (1001 - 400) / 2 = 300.5.
    EXPECT_EQ(MVMirroringRectangleSelection(TWSize{1001, 701}).selectionRect(), (TWRect{300, 150, 400, 400}));

    const auto &h = s.controlRects();
    const TWRect expected[8] = {{755, 335, 10, 10},  {1155, 335, 10, 10}, {1155, 735, 10, 10},
                                {755, 735, 10, 10},  {955, 735, 10, 10},  {955, 335, 10, 10},
                                {755, 535, 10, 10},  {1155, 535, 10, 10}};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h[i], expected[i]) << "handle " << i;
    // Inside the lower right corner, 10 points from both edges.
    EXPECT_EQ(s.buttonViewFrame(TWSize{165, 30}), (TWRect{985, 350, 165, 30}));
}

TEST(ChooserSelection, CursorsByPartOfTheSelection)
{
    const MVMirroringRectangleSelection s = DisplaySelection(TWRect{100, 100, 400, 300});
    struct Case {
        TWPoint at;
        MVSelectionCursor cursor;
    } cases[] = {
        {{100, 400}, kMVSelectionCursorDiagonal},        {{500, 100}, kMVSelectionCursorDiagonal},
        {{500, 400}, kMVSelectionCursorDiagonalFlipped}, {{100, 100}, kMVSelectionCursorDiagonalFlipped},
        {{300, 402}, kMVSelectionCursorResizeUpDown},    {{300, 98}, kMVSelectionCursorResizeUpDown},
        {{502, 250}, kMVSelectionCursorResizeLeftRight}, {{98, 250}, kMVSelectionCursorResizeLeftRight},
        {{300, 250}, kMVSelectionCursorOpenHand},        {{600, 250}, kMVSelectionCursorCrosshair},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s.cursorForPoint(c.at), c.cursor) << "at (" << c.at.x << ", " << c.at.y << ")";
    }
    EXPECT_FALSE(MVMirroringRectangleSelection(kDisplay).cursorForPoint(TWPoint{0, 0}) == std::nullopt);
    MVMirroringRectangleSelection none(kDisplay);
    none.setSelectedRect(TWRect{});
    EXPECT_EQ(none.cursorForPoint(TWPoint{960, 540}), std::nullopt);
    EXPECT_EQ(none.mouseDown(TWPoint{960, 540}), std::nullopt);
    EXPECT_FALSE(none.isMouseDown());
}

// Drags from each part of (100, 100, 400, 300) on the display.
TEST(ChooserSelection, DragsResizeOrMoveWithinTheLimits)
{
    const TWRect start{100, 100, 400, 300};
    struct Case {
        const char *what;
        TWPoint from, to;
        TWRect expected;
    } cases[] = {
        {"top left corner", {100, 400}, {50, 450}, {50, 100, 450, 350}},
        {"bottom right corner", {500, 100}, {600, 20}, {100, 20, 500, 380}},
        {"bottom left corner past the display's edge", {100, 100}, {-80, -30}, {0, 0, 500, 400}},
        {"corner dragged across the anchor", {100, 100}, {800, 700}, {500, 400, 300, 300}},
        {"right edge: only the width", {500, 250}, {800, 900}, {100, 100, 700, 300}},
        {"left edge", {100, 250}, {300, 250}, {300, 100, 200, 300}},
        {"top edge: only the height", {300, 400}, {900, 600}, {100, 100, 400, 500}},
        {"bottom edge past the display", {300, 100}, {300, -50}, {100, 0, 400, 400}},
        {"move", {300, 250}, {350, 300}, {150, 150, 400, 300}},
        {"move against the left edge slides along it", {300, 250}, {50, 400}, {0, 250, 400, 300}},
        {"move against the top right corner", {300, 250}, {5000, 5000}, {1520, 780, 400, 300}},
        {"width 199 is refused", {500, 250}, {299, 250}, {100, 100, 400, 300}},
        {"width 200 is accepted", {500, 250}, {300, 250}, {100, 100, 200, 300}},
        {"height 199 is refused", {300, 400}, {300, 299}, {100, 100, 400, 300}},
        {"within 2.5 outside a corner resizes", {97.5, 402.5}, {0, 500}, {0, 100, 500, 400}},
        {"further out nothing", {97.4, 402.6}, {0, 500}, {100, 100, 400, 300}},
    };
    for (const Case &c : cases) {
        MVMirroringRectangleSelection s = DisplaySelection(start);
        Drag(s, {c.from, c.to});
        EXPECT_EQ(s.selectionRect(), c.expected) << c.what;
        EXPECT_FALSE(s.isMouseDown());
        EXPECT_FALSE(s.isDragging());
    }
}

TEST(ChooserSelection, WithoutConstraintTheSelectionMayLeaveTheView)
{
    MVMirroringRectangleSelection s(kDisplay);
    s.setSelectedRect(TWRect{100, 100, 400, 300});
    Drag(s, {{300, 250}, {0, 0}});
    EXPECT_EQ(s.selectionRect(), (TWRect{-200, -150, 400, 300}));
}

// A selection whose corner reaches the view's origin has a control point at
// (0, 0): it is still a selection that can be grabbed and moved back.
TEST(ChooserSelection, SelectionInTheOriginCornerCanBeMovedBackOut)
{
    MVMirroringRectangleSelection s = DisplaySelection(TWRect{100, 100, 400, 300});
    Drag(s, {{300, 250}, {-100, -100}});
    ASSERT_EQ(s.selectionRect(), (TWRect{0, 0, 400, 300}));
    EXPECT_EQ(s.cursorForPoint(TWPoint{200, 150}), kMVSelectionCursorOpenHand);
    EXPECT_EQ(s.mouseDown(TWPoint{200, 150}), kMVSelectionCursorOpenHand);
    EXPECT_TRUE(s.mouseDragged(TWPoint{300, 250}));
    s.mouseUp();
    EXPECT_EQ(s.selectionRect(), (TWRect{100, 100, 400, 300}));

    // The same with the corner handle at the origin: it resizes.
    s.setSelectedRect(TWRect{0, 0, 400, 300});
    Drag(s, {{0, 0}, {50, 60}});
    EXPECT_EQ(s.selectionRect(), (TWRect{50, 60, 350, 240}));
}

// A press on an edge or a corner released without a drag, or with a refused
// one, leaves the selection grabbable as before.
TEST(ChooserSelection, PressWithoutADragKeepsTheSelectionWhole)
{
    const TWPoint presses[] = {{300, 100}, {300, 400}, {100, 250}, {500, 250}, {100, 400}, {500, 100}};
    for (const TWPoint at : presses) {
        MVMirroringRectangleSelection s = DisplaySelection(TWRect{100, 100, 400, 300});
        s.mouseDown(at);
        s.mouseUp();
        EXPECT_EQ(s.cursorForPoint(TWPoint{300, 250}), kMVSelectionCursorOpenHand) << at.x << ", " << at.y;
        EXPECT_EQ(RectFromPoints(s.controlPoint1(), s.controlPoint2()), (TWRect{100, 100, 400, 300}));
        Drag(s, {{300, 250}, {310, 260}});
        EXPECT_EQ(s.selectionRect(), (TWRect{110, 110, 400, 300})) << at.x << ", " << at.y;
    }
}

// A press outside the selection grabs nothing: dragging from there changes
// nothing, whatever the drag before it was.
TEST(ChooserSelection, DragFromOutsideChangesNothing)
{
    MVMirroringRectangleSelection s = DisplaySelection(TWRect{100, 100, 400, 300});
    Drag(s, {{300, 250}, {310, 250}});
    ASSERT_EQ(s.selectionRect(), (TWRect{110, 100, 400, 300}));
    EXPECT_EQ(s.mouseDown(TWPoint{1000, 800}), std::nullopt);
    EXPECT_FALSE(s.isMouseDown());
    EXPECT_FALSE(s.mouseDragged(TWPoint{1100, 900}));
    s.mouseUp();
    EXPECT_EQ(s.selectionRect(), (TWRect{110, 100, 400, 300}));
}

TEST(ChooserSelection, FirstSelectionFromTheSavedRectangle)
{
    const TWRect initial{760, 340, 400, 400};
    struct Case {
        const char *what;
        TWRect saved, expected;
    } cases[] = {
        {"nothing saved", {}, initial},
        {"inside the display", {10, 20, 300, 250}, {10, 20, 300, 250}},
        {"filling the display", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {"off the display but fitting: centred", {1800, 900, 301, 251}, {809, 414, 301, 251}},
        {"larger than the display: ignored", {0, 0, 1921, 500}, initial},
        {"taller than the display: ignored", {-10, -10, 300, 2000}, initial},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MVMirroringRectangleDisplaySelection(kDisplay, initial, c.saved), c.expected) << c.what;
    }

    // Over a window's area: the whole window unless a saved rectangle fits.
    const TWRect window{100, 200, 800, 600};
    struct AreaCase {
        const char *what;
        TWRect saved, expected;
    } areaCases[] = {
        {"nothing saved: the whole window", {}, window},
        {"inside the window", {150, 250, 300, 300}, {150, 250, 300, 300}},
        {"fitting: centred in the window", {0, 0, 301, 300}, {349, 350, 301, 300}},
        {"larger than the window: the whole window", {100, 200, 900, 300}, window},
    };
    for (const AreaCase &c : areaCases) {
        EXPECT_EQ(MVMirroringRectangleAreaSelection(window, c.saved), c.expected) << c.what;
    }
}

TEST(ChooserSelection, GlobalDisplayCoordinates)
{
    // The view in points, the display and the result in pixels.
    struct Case {
        TWRect view, display;
        double scale;
        TWRect global;
    } cases[] = {
        {{100, 100, 400, 300}, {0, 0, 1920, 1080}, 1, {100, 680, 400, 300}},
        {{0, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1, {1920, 0, 1280, 1024}},
        {{10, 24, 200, 200}, {1920, 56, 1280, 1024}, 1, {1930, 856, 200, 200}},
        // Twice as many pixels as points: a display of 640 x 512 points.
        {{100, 100, 400, 300}, {0, 0, 1920, 1080}, 2, {200, 280, 800, 600}},
        {{140, 152, 350, 300}, {1920, 0, 1280, 1024}, 2, {2200, 120, 700, 600}},
        {{0, 0, 640, 512}, {1920, 0, 1280, 1024}, 2, {1920, 0, 1280, 1024}},
        {{10.5, 0.5, 200, 200}, {0, 0, 1920, 1080}, 2, {21, 679, 400, 400}},
        // Half again as many: 1280 x 720 points.
        {{100, 100, 400, 300}, {0, 0, 1920, 1080}, 1.5, {150, 480, 600, 450}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MVConvertRectToGlobalRect(c.view, c.display, c.scale), c.global) << c.scale;
        EXPECT_EQ(MVConvertRectFromGlobalRect(c.global, c.display, c.scale), c.view) << c.scale;
    }
    // Fractions of a pixel round edge by edge (the width follows the edges).
    EXPECT_EQ(MVConvertRectToGlobalRect(TWRect{10.2, 0, 100.6, 50.2}, TWRect{0, 0, 1000, 1000}, 1.5),
              (TWRect{15, 925, 151, 75}));
    EXPECT_EQ(RectFromPoints(TWPoint{30, 5}, TWPoint{10, 50}), (TWRect{10, 5, 20, 45}));
}
