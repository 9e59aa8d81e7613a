// The tray: the borderless drop-down window under the status item, with a
// pop-over outline whose small arrow points at the item, a translucent body,
// an optional top tray and a bottom tray.
//   TWStatusItemPanel: the window (also the window of every TWContextMenu);
//   TWStatusItemBackgroundView: its content view, which knows the outline;
//   TWStatusItemWindowController: placement, showing and hiding (fades), the
//     resign rules and theme changes.
// On X11 the outline becomes the window's shape (a mask) where no compositor
// runs and plain translucency where one does; there is no blur. Hiding unmaps
// the window when the fade ends. The tray opens below the item, or above it
// when the panel holding the item is at the bottom of its screen, and stays
// inside the available area of that screen. Where the desktop has no tray
// host the tray is an ordinary window instead (setOrdinaryWindow): framed by
// the window manager, opaque, in the middle of the screen, and hidden only by
// closing it. Main thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <cstdint>

#include "apple-common/TWView.h"

class TWStatusItemView;
class TWStatusItemPanel;

// Kit-wide notifications.
class TWKitNotifications : public QObject {
    Q_OBJECT
  public:
    static TWKitNotifications *instance();
  Q_SIGNALS:
    // A panel resigned because the application lost the focus.
    void TWStatusItemPanelResignWithProcessEvent(TWStatusItemPanel *panel);
    // A context menu has finished hiding.
    void TWContextMenuDidHideEvent();
};

// What the kit's windows share: a controller that owns its window and
// decides what a loss of activation means.
class TWWindowController : public QObject {
    Q_OBJECT
  public:
    explicit TWWindowController(QObject *parent = nullptr) : QObject(parent) {}
    ~TWWindowController() override;
    virtual QWidget *window() const = 0;
    // The window lost the activation (or a child's controller forwarded it).
    virtual void windowDidResignKey() = 0;
    // The window is being closed (its close button, or the window manager).
    virtual void windowWillClose() {}
    QString controllerClassName() const { return QString::fromLatin1(metaObject()->className()); }

    // The press that may have moved the activation: the controllers' filters
    // note every press into a window of ours; a press counts as the current
    // event for a second after it.
    static void noteMousePress(QWidget *window);
    static QWidget *recentMousePressWindow();
};

// Presses of mouse buttons anywhere on the X display, also into other
// applications' windows that take no focus (so that a click elsewhere closes
// the tray and its menus as a change of activation would). Watched through
// XInput 2 raw events on the root window while at least one watcher holds it;
// nothing is reported off X11.
class TWOutsidePressMonitor : public QObject {
    Q_OBJECT
  public:
    static TWOutsidePressMonitor *instance();
    void retain();
    void release();
    bool isWatching() const { return count_ > 0 && selected_; }

  Q_SIGNALS:
    // A left or right button went down with the pointer over no window of
    // this application (reported from the event loop, after the press).
    void outsidePress();

  private:
    TWOutsidePressMonitor();
    class Filter;
    void Select(bool on);
    void RawPress(uint32_t button);
    int count_ = 0;
    bool selected_ = false;
    uint8_t opcode_ = 0;
    Filter *filter_ = nullptr;
};

// Whether a compositing manager runs on the X screen of the window (always
// false off X11).
bool TWCompositorRunning(const QWidget *window);
// The window's current opacity animated to the target over the seconds on the
// kit's clock (steps of 1/60 s); done runs at the end. A newer fade of the same
// window replaces an older one.
void TWFadeWindow(QWidget *window, double target, double seconds, std::function<void()> done = nullptr);
// The press of a mouse button is on the window of the status item's icon.
bool TWIsStatusItemIconWindow(const QWidget *window);

class TWStatusItemPanel : public QWidget {
    Q_OBJECT
  public:
    // A frameless top-level window of the content rect (global, y down),
    // translucent, with a TWStatusItemBackgroundView as content view.
    explicit TWStatusItemPanel(const QRect &contentRect);
    ~TWStatusItemPanel() override;

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }
    bool isReleasedWhenClosed() const { return false; }
    bool isOneShot() const { return false; }

    // The window level: 3 floating (the tray), 8 or 21 (pop-up menus).
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }

    class TWStatusItemBackgroundView *contentView() const { return contentView_; }
    void setContentView(QWidget *view);
    QWidget *contentWidget() const { return content_; }

    TWWindowController *windowController() const { return controller_.data(); }
    void setWindowController(TWWindowController *controller) { controller_ = controller; }

    // The window's shape; an empty path clears it.
    void setShape(const QPainterPath &path);
    bool hasShape() const { return !mask().isEmpty(); }

    // An ordinary top-level window (title bar, minimise and close buttons,
    // opaque) instead of the frameless translucent panel. The native window
    // is made again, hidden, so that it gets an opaque visual.
    void setOrdinaryWindow(bool ordinary);
    bool isOrdinaryWindow() const { return ordinary_; }

  protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    class TWStatusItemBackgroundView *contentView_ = nullptr;
    QWidget *content_ = nullptr;
    QPointer<TWWindowController> controller_;
    int level_ = 3;
    bool ordinary_ = false;
};

class TWStatusItemBackgroundView : public QWidget {
    Q_OBJECT
  public:
    explicit TWStatusItemBackgroundView(QWidget *parent = nullptr);

    int arrowPosition() const { return arrowPosition_; }
    void setArrowPosition(int position);
    bool showArrow() const { return showArrow_; }
    void setShowArrow(bool show) { showArrow_ = show; }
    // The arrow sits on the bottom edge (pointing down) when the tray opens
    // above the item.
    bool arrowOnBottom() const { return arrowOnBottom_; }
    void setArrowOnBottom(bool value) { arrowOnBottom_ = value; }
    QSizeF statusIconSize() const { return statusIconSize_; }
    void setStatusIconSize(QSizeF size) { statusIconSize_ = size; }
    float fillOpacity() const { return fillOpacity_; }
    void setFillOpacity(float value) { fillOpacity_ = value; }
    float strokeOpacity() const { return strokeOpacity_; }
    void setStrokeOpacity(float value) { strokeOpacity_ = value; }
    float lineThickness() const { return lineThickness_; }
    void setLineThickness(float value) { lineThickness_ = value; }
    float cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(float value) { cornerRadius_ = value; }
    float bottomTrayHeight() const { return bottomTrayHeight_; }
    void setBottomTrayHeight(float value) { bottomTrayHeight_ = value; }
    float topTrayHeight() const { return topTrayHeight_; }
    void setTopTrayHeight(float value) { topTrayHeight_ = value; }
    float leftTrayWidth() const { return leftTrayWidth_; }
    void setLeftTrayWidth(float value) { leftTrayWidth_ = value; }
    // The arrow belongs to the current scheme (set by the controller).
    bool useScheme() const { return useScheme_; }
    void setUseScheme(bool value) { useScheme_ = value; }
    // False in an ordinary window: the whole rectangle is filled, with no
    // room kept for the arrow and no rounded corners.
    bool drawsOutline() const { return drawsOutline_; }
    void setDrawsOutline(bool value);
    bool allowsVibrancy() const { return true; }
    bool wantsDefaultClipping() const { return false; }

    // The outline of the rect (y-up points) with the arrow's apex at x = a.
    QPainterPath popOverPathWithRect(const QRectF &rect, int arrowPosition) const;
    // The outline of the rect (arrow at half its width), filled white and
    // stroked black, as an image at the window's backing scale.
    QImage maskImage(const QRectF &rect, int arrowPosition) const;

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    int arrowPosition_ = 0;
    bool showArrow_ = false;
    bool arrowOnBottom_ = false;
    bool useScheme_ = true;
    bool drawsOutline_ = true;
    QSizeF statusIconSize_{14, 7};
    float fillOpacity_ = 0.95f, strokeOpacity_ = 1, lineThickness_ = 1, cornerRadius_ = 8;
    float bottomTrayHeight_ = 48, topTrayHeight_ = 0, leftTrayWidth_ = 0;
};

// The tray's frame for an item (global coordinates, y down).
struct TWStatusItemDisplayInput {
    QRectF screenFrame;     // the screen holding the item
    QRectF screenAvailable; // its area without panels
    QRectF itemFrame;       // the item's place (icon, or the pointer)
    QSizeF defaultWindowSize{320, 550};
    double contentHeight = 500;
    double bottomTrayHeight = 44;
    QSizeF statusIconSize{14, 7};
};
struct TWStatusItemDisplayRect {
    QRectF frame;
    bool fits = true;
    bool opensUpward = false;
};
TWStatusItemDisplayRect TWStatusItemCalculateDisplayRect(const TWStatusItemDisplayInput &input);

class TWStatusItemWindowController : public TWWindowController {
    Q_OBJECT
  public:
    explicit TWStatusItemWindowController(TWStatusItemView *statusItem, bool useMirrovane3UIScheme = false,
                                          QObject *parent = nullptr);
    ~TWStatusItemWindowController() override;

    QWidget *window() const override;
    TWStatusItemPanel *panel() const { return panel_; }

    bool isShowing() const { return isShowing_; }
    bool isShowingOverWindow() const { return isShowingOverWindow_; }
    bool fillBackgroundView() const { return fillBackgroundView_; }
    void setFillBackgroundView(bool value) { fillBackgroundView_ = value; }
    bool useMirrovane3UIScheme() const { return useMirrovane3UIScheme_; }

    float fillOpacity() const { return fillOpacity_; }
    void setFillOpacity(float value) { fillOpacity_ = value; }
    float strokeOpacity() const { return strokeOpacity_; }
    void setStrokeOpacity(float value) { strokeOpacity_ = value; }
    float lineThickness() const { return lineThickness_; }
    void setLineThickness(float value) { lineThickness_ = value; }
    float cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(float value);
    float bottomTrayHeight() const { return bottomTrayHeight_; }
    void setBottomTrayHeight(float value);
    float topTrayHeight() const { return topTrayHeight_; }
    void setTopTrayHeight(float value);
    float leftTrayWidth() const { return leftTrayWidth_; }
    // Stores only.
    void setLeftTrayWidth(float value) { leftTrayWidth_ = value; }
    // Stores and passes a changed value to the content view.
    void setLeftTrayWidtht(float value);

    TWStatusItemView *statusItem() const { return statusItem_; }
    TWStatusItemBackgroundView *backgroundView() const { return backgroundView_; }
    double contentHeight() const { return contentHeight_; }
    void setContentHeight(double height) { contentHeight_ = height; }
    QWidget *parentWindow() const { return parent_; }
    void setParentWindow(QWidget *window) { parent_ = window; }

    QColor trayFillColor() const { return trayFillColor_; }
    void setTrayFillColor(const QColor &color);
    QColor trayBorderColor() const { return trayBorderColor_; }
    void setTrayBorderColor(const QColor &color) { trayBorderColor_ = color; }
    QColor backgroundFillColor() const { return backgroundFillColor_; }
    void setBackgroundFillColor(const QColor &color) { backgroundFillColor_ = color; }
    QStringList windowClassesToNotResignTo() const { return windowClassesToNotResignTo_; }
    void setWindowClassesToNotResignTo(const QStringList &names) { windowClassesToNotResignTo_ = names; }

    TWView *trayView() const { return trayView_; }
    QSizeF statusIconSize() const { return statusIconSize_; }
    void setStatusIconSize(QSizeF size) { statusIconSize_ = size; }
    QSizeF defaultWindowSize() const { return defaultWindowSize_; }
    void setDefaultWindowSize(QSizeF size) { defaultWindowSize_ = size; }
    // Whether the body is translucent (a compositor runs) or shaped by a mask.
    bool usesWindowMask() const { return usesMask_; }
    // An ordinary window (for a desktop without a tray host): the panel is
    // framed by the window manager and opaque, without the outline; show()
    // puts it in the middle of the primary screen's available area (or
    // raises it, restoring it when minimised); a loss of activation or a
    // click elsewhere leaves it, and hide() does nothing: only closing the
    // window hides it (windowWillClose).
    bool isOrdinaryWindow() const { return ordinaryWindow_; }
    void setOrdinaryWindow(bool ordinary);

    virtual void show();
    virtual void hide();
    virtual void showOverWindow(QWidget *window);
    void cancel() { hide(); }
    void setFrame();
    virtual QRectF displayRect();
    QRectF _calculateDisplayRect();
    virtual void displayRectFitsOnScreen(bool fits) { (void)fits; }
    virtual void updateThemeInterface();
    void systemDarkThemeChangedNotification() { updateThemeInterface(); }

    void windowDidResignKey() override;
    void windowDidResize();
    void windowDidChangeScreen();
    void windowWillClose() override;
    void windowWantsToResignWithProcessEvent();
    void statusItemViewFrameDidChangeNotification();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Draws the tray bands (y-up rect).
    void drawTray(QPainter *context, const QRectF &rect);

  private:
    void UpdateShape();
    void FadeIn();
    void Watch(bool on);
    void OutsidePress();
    void FollowScreen();

    TWStatusItemPanel *panel_ = nullptr;
    TWStatusItemView *statusItem_ = nullptr;
    TWStatusItemBackgroundView *backgroundView_ = nullptr;
    TWView *trayView_ = nullptr;
    bool isShowing_ = false, isShowingOverWindow_ = false, fillBackgroundView_ = false;
    bool useMirrovane3UIScheme_ = false;
    float fillOpacity_ = 0.95f, strokeOpacity_ = 1, lineThickness_ = 1, cornerRadius_ = 8;
    float bottomTrayHeight_ = 44, topTrayHeight_ = 34, leftTrayWidth_ = 0;
    double contentHeight_ = 500;
    QPointer<QWidget> parent_;
    QColor trayFillColor_, trayBorderColor_, backgroundFillColor_;
    QStringList windowClassesToNotResignTo_;
    QSizeF statusIconSize_{14, 7};
    QSizeF defaultWindowSize_{320, 550};
    bool opensUpward_ = false;
    bool usesMask_ = false;
    bool ordinaryWindow_ = false;
    bool closing_ = false;
    bool watching_ = false;
    uint64_t resignCheck_ = 0;
};

// A window geometry for a frame in points (edges rounded).
QRect TWIntegralFrameOf(const QRectF &frame);
