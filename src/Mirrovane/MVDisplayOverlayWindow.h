// The display outline: a thick green frame along the edges of one display,
// shown while the pointer rests on that display's row in the status window,
// so that the user sees which screen the row means. The frame is a
// frameless window covering the display, above other windows and kept from
// the window manager, that takes no input (clicks reach what lies below) and
// is shaped to the 10-point band it shows, so it needs no compositor.
//   MVDisplayOverlayWindow: the window, with a TWView drawing the frame;
//   MVDisplayOverlayWindowController: creates it on a display and moves it;
//   MVDisplayOverlayPresenter: the status window's use of it (shown 0.2 s
//     after a display row is highlighted, only with more than one display).
// Displays are named by their display number (MVDisplayScreens.h). Main
// thread only.
#pragma once

#include <QObject>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <memory>

class QScreen;
class TWView;

inline constexpr double kMVDisplayOverlayLineWidth = 20; // half of it shows

class MVDisplayOverlayWindow : public QWidget {
    Q_OBJECT
  public:
    // A frameless window of the content rect (global) that ignores the mouse,
    // with a TWView filling it that strokes its bounds in green.
    MVDisplayOverlayWindow(const QRect &contentRect, QScreen *screen);
    ~MVDisplayOverlayWindow() override;

    TWView *contentView() const { return view_; }

    // The frame of the display's screen (global), which is also handed back;
    // the zero rect and no screen when no screen has the number.
    static QRect frameForDisplay(uint32_t displayId, QScreen **screen);
    // A new window over the display (zero-size when no screen has it).
    static std::unique_ptr<MVDisplayOverlayWindow> overlayWithDisplay(uint32_t displayId);

    bool acceptsFirstResponder() const { return false; }
    bool isReleasedWhenClosed() const { return false; }
    bool isOneShot() const { return false; }
    bool canBecomeKeyWindow() const { return true; }

    // Covers the frame (global) and shapes the window to the band along its
    // edges; an empty frame hides the window.
    void setFrame(const QRect &frame);

  private:
    TWView *view_ = nullptr;
};

class MVDisplayOverlayWindowController : public QObject {
    Q_OBJECT
  public:
    // Takes the window (not shown).
    explicit MVDisplayOverlayWindowController(std::unique_ptr<MVDisplayOverlayWindow> window);
    ~MVDisplayOverlayWindowController() override;

    // The outline of the display, shown (nothing shows for a display number
    // that no screen has).
    static std::unique_ptr<MVDisplayOverlayWindowController> initWithDisplay(uint32_t displayId);
    // Moves the window to the display and shows it.
    void showInDisplay(uint32_t displayId);
    static QScreen *screenWithDisplay(uint32_t displayId);
    void windowDidLoad() {}

    MVDisplayOverlayWindow *window() const { return window_.get(); }
    void close();

  private:
    void ShowWindow();
    std::unique_ptr<MVDisplayOverlayWindow> window_;
};

// The outline as the status window uses it: a highlighted display row shows
// its display's outline 0.2 s later (on the kit's clock) when there is more
// than one display, a newer highlight replacing a pending one; leaving the
// row closes the outline. The controller is made on first use and kept.
class MVDisplayOverlayPresenter : public QObject {
    Q_OBJECT
  public:
    MVDisplayOverlayPresenter();
    ~MVDisplayOverlayPresenter() override;

    void displayRowHighlighted(uint32_t displayId, int displayCount);
    void displayRowUnhighlighted();

    MVDisplayOverlayWindowController *controller() const { return controller_.get(); }
    // The outline is on a screen.
    bool isShowing() const;

  private:
    void Show(uint32_t displayId);
    std::unique_ptr<MVDisplayOverlayWindowController> controller_;
    uint64_t pending_ = 0;
};
