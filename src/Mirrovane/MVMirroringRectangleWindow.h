// The screen-area chooser: a window over one display that dims the screen
// outside a selection rectangle, lets the user draw, resize and move the
// rectangle with the mouse (within the display, or within an application's or
// a window's area), and offers Cancel and Select. Select hands the rectangle
// in global display coordinates (origin at the X screen's top left, y down,
// in the server's pixels, which the capture works in, whatever the display's
// scale) to the delegate and keeps it as the last selection.
//   MVMirroringRectangleView: the content view (the selection's state machine
//     in MVMirroringRectangleSelection, in y-up view coordinates);
//   MVMirroringRectangleWindow: the frameless, always-on-top window covering
//     the display, kept from the window manager; without a compositor it
//     shows a grab of the display taken before it opened under the dimming;
//   MVMirrorRectangleWindowController: opens the window and reports.
// Displays are named by their display number (MVDisplayScreens.h); an
// application's or a window's area is read from the X server. Main thread only.
#pragma once

#include <QCursor>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "Mirrovane/geometry/MVMirroringRectangleGeometry.h"

class QScreen;
class TWButton;
typedef struct MVDisplayItems MVDisplayItems;
class MVMirrorRectangleWindowController;

class MVMirroringRectangleView : public QWidget {
    Q_OBJECT
  public:
    // initWithFrame: the first 400 x 400 selection centred in the frame, the
    // cursors, and the Cancel and Select buttons in a 165 x 30 button view.
    explicit MVMirroringRectangleView(const QRect &frame, QWidget *parent = nullptr);
    ~MVMirroringRectangleView() override;

    // The view's y grows upward (points measured from its bottom edge).
    bool isFlipped() const { return false; }

    MVMirroringRectangleSelection &selection() { return selection_; }
    const MVMirroringRectangleSelection &selection() const { return selection_; }
    TWRect selectionRect() const { return selection_.selectionRect(); }
    TWPoint controlPoint1() const { return selection_.controlPoint1(); }
    TWPoint controlPoint2() const { return selection_.controlPoint2(); }
    TWPoint dragOffset1() const { return selection_.dragOffset1(); }
    TWPoint dragOffset2() const { return selection_.dragOffset2(); }
    TWSize minSize() const { return selection_.minSize(); }
    void setMinSize(TWSize size) { selection_.setMinSize(size); }
    TWRect constraintRect() const { return selection_.constraintRect(); }
    void setConstraintRect(TWRect rect) { selection_.setConstraintRect(rect); }
    double touchBias() const { return selection_.touchBias(); }
    void setTouchBias(double bias) { selection_.setTouchBias(bias); }
    int32_t currentBound() const { return selection_.currentBound(); }
    int32_t draggingDirection() const { return selection_.draggingDirection(); }
    bool isMouseDown() const { return selection_.isMouseDown(); }
    bool isDragging() const { return selection_.isDragging(); }

    TWButton *btnCancel() const { return btnCancel_; }
    TWButton *btnSelect() const { return btnSelect_; }
    QWidget *buttonView() const { return buttonView_; }

    // Stores the selection and redraws (the zero rect: no selection).
    void setSelectedRect(TWRect rect);
    void updateControlRects();
    // Places the button view inside the selection's lower right corner.
    void layoutButtonView();
    // The cursor of a part of the selection (a TWRectBounds code), or of the
    // part under a point (view coordinates).
    void setCursorForBound(int32_t bound);
    void setCursorForPoint(TWPoint point);
    // The cursor for the pointer's place; nothing without a selection.
    void setupCursorForEvent(const QPointF &position);
    // Pointer moves with no button down reach the view (the cursor follows).
    void setupMouseTracking();
    void removeMouseTracking();
    bool acceptsFirstMouse() const { return true; }
    bool acceptsFirstResponder() const { return true; }

    // The display as it was, drawn under the dimming (where no compositor
    // shows what lies below the window); a null image draws nothing.
    void setBackgroundImage(const QImage &image);
    const QImage &backgroundImage() const { return background_; }

    // A widget position (y down) in view coordinates (y up).
    TWPoint viewPoint(const QPointF &position) const;

  protected:
    // drawRect: the dimming outside the selection, the dashed outline and
    // the handles.
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    void mouseDown(const QPointF &position);
    void mouseDragged(const QPointF &position);
    void mouseUp();
    void mouseMoved(const QPointF &position);
    void setCursorKind(MVSelectionCursor kind);

    MVMirroringRectangleSelection selection_;
    QCursor selectCursor_, selectCursorFlipped_;
    QWidget *buttonView_ = nullptr;
    TWButton *btnCancel_ = nullptr;
    TWButton *btnSelect_ = nullptr;
    QImage background_;
};

// An on-screen window as the chooser sees it: its number (X window id), its
// owner's process id and its bounds with the frame (global pixels, clamped to
// the X screen).
struct MVWindowListEntry {
    uint64_t windowNumber = 0;
    uint64_t ownerPid = 0;
    QRect bounds;
};

class MVMirroringRectangleWindow : public QWidget {
    Q_OBJECT
  public:
    // A frameless window of the content rect (global) on the screen, above
    // other windows and kept from the window manager, with a
    // MVMirroringRectangleView filling it; translucent where a compositor
    // runs, else showing a grab of the screen taken now.
    MVMirroringRectangleWindow(const QRect &contentRect, QScreen *screen);
    ~MVMirroringRectangleWindow() override;

    MVMirroringRectangleView *contentView() const { return view_; }
    uint32_t displayId() const { return displayId_; }
    void setDisplayId(uint32_t displayId) { displayId_ = displayId; }
    // The window was built with a grab of the screen as its background.
    bool usesScreenGrab() const { return !view_->backgroundImage().isNull(); }

    // The selection in global display coordinates, kept at once as the
    // settings manager's last selection rectangle.
    TWRect selectionRect();

    bool isReleasedWhenClosed() const { return false; }
    bool isOneShot() const { return false; }
    bool canBecomeKeyWindow() const { return true; }

    // Factories (the caller owns the window). Over the whole display of the
    // number (a zero-size window when no screen has it), starting on the last
    // selection where it fits the display.
    static std::unique_ptr<MVMirroringRectangleWindow> windowWithDisplay(uint32_t displayId);
    // Over the display holding the application's windows (its last listed
    // window), the selection kept inside that window.
    static std::unique_ptr<MVMirroringRectangleWindow> windowWithApp(MVDisplayItems *items, uint64_t processId);
    // The same for one window of the application.
    static std::unique_ptr<MVMirroringRectangleWindow> windowWithApp(MVDisplayItems *items, uint64_t processId,
                                                                     uint64_t windowNumber);

    // The on-screen windows of the process, or the window of the number, as
    // MVDisplayItemsUpdateApplications lists them, bottom to top.
    static std::vector<MVWindowListEntry> windowListForPid(MVDisplayItems *items, uint64_t processId);
    static std::vector<MVWindowListEntry> windowListForWid(MVDisplayItems *items, uint64_t windowNumber);
    // The bounds of the last entry; the zero rect for an empty list.
    static QRect captureRectForWindowList(const std::vector<MVWindowListEntry> &list);
    // A rect in global display coordinates (pixels) in the screen's view
    // coordinates (points).
    static TWRect convertRectFromGlobalRect(const QRect &rect, const QScreen *screen);

  private:
    static std::unique_ptr<MVMirroringRectangleWindow> WindowOverArea(const std::vector<MVWindowListEntry> &list,
                                                                      bool logWindowList);

    MVMirroringRectangleView *view_ = nullptr;
    uint32_t displayId_ = 0;
};

// The owner of a chooser learns how it ended.
class MVMirroringRectangleWindowDelegate {
  public:
    virtual ~MVMirroringRectangleWindowDelegate() = default;
    virtual void mirroringRectangleControllerDidCancel(MVMirrorRectangleWindowController *controller) = 0;
    // The rectangle in global display coordinates.
    virtual void mirroringRectangleControllerDidSelectRectangle(MVMirrorRectangleWindowController *controller,
                                                                TWRect rect) = 0;
};

class MVMirrorRectangleWindowController : public QObject {
    Q_OBJECT
  public:
    // Takes the window, wires its buttons, shows it in front and gives it
    // the focus.
    explicit MVMirrorRectangleWindowController(std::unique_ptr<MVMirroringRectangleWindow> window);
    // The window goes with the controller (later, so that a delegate may
    // destroy the controller from its call).
    ~MVMirrorRectangleWindowController() override;

    static std::unique_ptr<MVMirrorRectangleWindowController> initWithDisplay(uint32_t displayId);
    static std::unique_ptr<MVMirrorRectangleWindowController> initWithApplication(MVDisplayItems *items,
                                                                                 uint64_t processId);
    static std::unique_ptr<MVMirrorRectangleWindowController> initWithApplication(MVDisplayItems *items,
                                                                                 uint64_t processId,
                                                                                 uint64_t windowNumber);

    MVMirroringRectangleWindow *window() const { return window_; }
    // Not owned; the controller forgets it when it goes.
    MVMirroringRectangleWindowDelegate *delegate() const { return delegate_; }
    void setDelegate(MVMirroringRectangleWindowDelegate *delegate) { delegate_ = delegate; }

    // Select: nothing without a delegate; else the selection (kept as the
    // last one), the window closed, the delegate told.
    void btnSelectPress();
    // Cancel: the window closed; the delegate, if any, told.
    void cancel();

  private:
    MVMirroringRectangleWindow *window_ = nullptr;
    MVMirroringRectangleWindowDelegate *delegate_ = nullptr;
};
