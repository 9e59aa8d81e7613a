#include "apple-common/TWStatusItemWindowController.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <QAbstractNativeEventFilter>
#include <QCursor>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cmath>
#include <map>

#include "apple-common/TWClock.h"
#include "apple-common/TWDrawing.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWStatusItemView.h"
#include "twfoundation/logger/TWLog.h"

namespace {
constexpr double kFadeStep = 1.0 / 60.0;
constexpr double kResignSettle = 0.05;
constexpr Qt::WindowFlags kPanelFlags =
    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
constexpr Qt::WindowFlags kOrdinaryFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

// Rounded to the nearest whole number, halves away from zero, in single precision.
float RoundFloat(double value)
{
    return std::round((float)value);
}

std::map<const QWidget *, uint64_t> &Fades()
{
    static std::map<const QWidget *, uint64_t> fades;
    return fades;
}

void FadeStep(QPointer<QWidget> window, double from, double target, double start, double seconds,
              std::shared_ptr<std::function<void()>> done)
{
    if (!window) return;
    TWClock *clock = TWClock::current();
    const double t = seconds > 0 ? std::min(1.0, (clock->now() - start) / seconds) : 1.0;
    window->setWindowOpacity(from + (target - from) * t);
    if (t >= 1.0) {
        Fades().erase(window.data());
        if (done && *done) (*done)();
        return;
    }
    Fades()[window.data()] = clock->schedule(kFadeStep, window.data(),
                                             [=] { FadeStep(window, from, target, start, seconds, done); });
}

} // namespace

TWKitNotifications *TWKitNotifications::instance()
{
    static TWKitNotifications *const shared = new TWKitNotifications();
    return shared;
}

TWWindowController::~TWWindowController() = default;

namespace {
QPointer<QWidget> g_pressWindow;
double g_pressTime = 0;
} // namespace

void TWWindowController::noteMousePress(QWidget *window)
{
    g_pressWindow = window;
    g_pressTime = TWClock::current()->now();
}

QWidget *TWWindowController::recentMousePressWindow()
{
    if (!g_pressWindow || TWClock::current()->now() - g_pressTime > 1.0) return nullptr;
    return g_pressWindow.data();
}

// ---- Presses anywhere ----

class TWOutsidePressMonitor::Filter : public QAbstractNativeEventFilter {
  public:
    explicit Filter(TWOutsidePressMonitor *owner) : owner_(owner) {}
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t" || owner_->count_ == 0) return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return false;
        const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
        if (generic->extension != owner_->opcode_ || generic->event_type != XCB_INPUT_RAW_BUTTON_PRESS)
            return false;
        owner_->RawPress(reinterpret_cast<const xcb_input_raw_button_press_event_t *>(event)->detail);
        return false;
    }

  private:
    TWOutsidePressMonitor *owner_;
};

TWOutsidePressMonitor *TWOutsidePressMonitor::instance()
{
    static TWOutsidePressMonitor *const shared = new TWOutsidePressMonitor();
    return shared;
}

TWOutsidePressMonitor::TWOutsidePressMonitor() = default;

void TWOutsidePressMonitor::retain()
{
    if (++count_ == 1) Select(true);
}

void TWOutsidePressMonitor::release()
{
    if (count_ == 0) return;
    if (--count_ == 0) Select(false);
}

void TWOutsidePressMonitor::Select(bool on)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t *connection = x11->connection();
    if (opcode_ == 0) {
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(connection, &xcb_input_id);
        if (ext == nullptr || !ext->present) {
            TW_LOGW("TRAY", "no XInput extension: clicks into other applications are not seen");
            return;
        }
        opcode_ = ext->major_opcode;
        filter_ = new Filter(this);
        qApp->installNativeEventFilter(filter_);
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) return;
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } mask;
    // The selection for all devices on the root window also holds what Qt's
    // own xcb layer selects there (device changes): keep those bits.
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL;
    mask.head.mask_len = 1;
    mask.mask = XCB_INPUT_XI_EVENT_MASK_HIERARCHY | XCB_INPUT_XI_EVENT_MASK_DEVICE_CHANGED |
                XCB_INPUT_XI_EVENT_MASK_PROPERTY | (on ? XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS : 0);
    xcb_input_xi_select_events(connection, screen->root, 1, &mask.head);
    xcb_flush(connection);
    selected_ = on;
}

void TWOutsidePressMonitor::RawPress(uint32_t button)
{
    if (button != 1 && button != 3) return;
    // Decided once the press itself has been delivered: presses into our own
    // windows are handled by the application-wide filters.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (count_ > 0 && QApplication::topLevelAt(QCursor::pos()) == nullptr) Q_EMIT outsidePress();
        },
        Qt::QueuedConnection);
}

bool TWCompositorRunning(const QWidget *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    xcb_connection_t *connection = x11->connection();
    // Qt's xcb platform runs one X screen per display connection.
    (void)window;
    const int screen = 0;
    const QByteArray name = QByteArray("_NET_WM_CM_S") + QByteArray::number(screen);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, (uint16_t)name.size(), name.constData()), nullptr);
    if (atom == nullptr) return false;
    const xcb_atom_t selection = atom->atom;
    free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (owner == nullptr) return false;
    const bool running = owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return running;
}

void TWFadeWindow(QWidget *window, double target, double seconds, std::function<void()> done)
{
    if (window == nullptr) return;
    auto it = Fades().find(window);
    if (it != Fades().end()) {
        TWClock::current()->cancel(it->second);
        Fades().erase(it);
    }
    FadeStep(QPointer<QWidget>(window), window->windowOpacity(), target, TWClock::current()->now(), seconds,
             std::make_shared<std::function<void()>>(std::move(done)));
}

bool TWIsStatusItemIconWindow(const QWidget *window)
{
    return window != nullptr && window->inherits("QSystemTrayIconSys");
}

// ---- Panel ----

TWStatusItemPanel::TWStatusItemPanel(const QRect &contentRect) : QWidget(nullptr, kPanelFlags)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMouseTracking(true);
    setGeometry(contentRect);
    contentView_ = new TWStatusItemBackgroundView(this);
    contentView_->setGeometry(rect());
    content_ = contentView_;
}

TWStatusItemPanel::~TWStatusItemPanel()
{
    auto it = Fades().find(this);
    if (it != Fades().end()) {
        TWClock::current()->cancel(it->second);
        Fades().erase(it);
    }
}

void TWStatusItemPanel::setContentView(QWidget *view)
{
    if (view == content_) return;
    if (content_ && content_ != view) content_->deleteLater();
    content_ = view;
    contentView_ = qobject_cast<TWStatusItemBackgroundView *>(view);
    if (view) {
        view->setParent(this);
        view->setGeometry(rect());
        view->show();
    }
}

void TWStatusItemPanel::setShape(const QPainterPath &path)
{
    if (path.isEmpty()) {
        clearMask();
        return;
    }
    setMask(QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill));
}

void TWStatusItemPanel::setOrdinaryWindow(bool ordinary)
{
    if (ordinary == ordinary_) return;
    ordinary_ = ordinary;
    // The visual (with or without alpha) is chosen when the native window is
    // made: drop it, hidden, and let the next show make it again.
    QWidget::hide();
    if (testAttribute(Qt::WA_WState_Created)) destroy();
    setAttribute(Qt::WA_TranslucentBackground, !ordinary);
    setAttribute(Qt::WA_NoSystemBackground, !ordinary);
    setWindowFlags(ordinary ? kOrdinaryFlags : kPanelFlags);
    clearMask();
}

void TWStatusItemPanel::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted())
        if (TWWindowController *controller = windowController()) controller->windowWillClose();
}

void TWStatusItemPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (content_) content_->setGeometry(rect());
}

void TWStatusItemPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || isActiveWindow()) return;
    // Judged a moment later, once the new active window is known and the
    // press that moved the activation has arrived: a window manager that
    // focuses on click may hand over the focus before it replays the press.
    TWClock::current()->schedule(kResignSettle, this, [this] {
        if (isActiveWindow()) return;
        if (QApplication::activeWindow() == nullptr)
            Q_EMIT TWKitNotifications::instance()->TWStatusItemPanelResignWithProcessEvent(this);
        if (TWWindowController *controller = windowController()) controller->windowDidResignKey();
    });
}

// ---- Background view ----

TWStatusItemBackgroundView::TWStatusItemBackgroundView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
}

void TWStatusItemBackgroundView::setDrawsOutline(bool value)
{
    if (value == drawsOutline_) return;
    drawsOutline_ = value;
    update();
}

void TWStatusItemBackgroundView::setArrowPosition(int position)
{
    if (position == arrowPosition_) return;
    arrowPosition_ = position;
    update();
}

QPainterPath TWStatusItemBackgroundView::popOverPathWithRect(const QRectF &rect, int a) const
{
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    const double r = cornerRadius_, iw = statusIconSize_.width(), ih = statusIconSize_.height();
    const double top = y + h, right = x + w;
    const double ah = useScheme_ ? ih : 0;
    const double bodyTop = top - ah;
    QPainterPath path;
    if (showArrow_)
        path.moveTo(a, top);
    else
        path.moveTo(a, bodyTop);
    path.lineTo(a + iw / 2, bodyTop);
    path.lineTo(right - r, bodyTop);
    path.cubicTo(right, bodyTop, right, bodyTop, right, bodyTop - r);
    path.lineTo(right, y + r);
    path.cubicTo(right, y, right, y, right - r, y);
    path.lineTo(x + r, y);
    path.cubicTo(x, y, x, y, x, y + r);
    path.lineTo(x, bodyTop - r);
    path.cubicTo(x, bodyTop, x, bodyTop, x + r, bodyTop);
    if (showArrow_) path.lineTo(a - iw / 2, top - ih);
    path.closeSubpath();
    if (arrowOnBottom_) {
        // Mirrored top to bottom within the rect: the arrow points down.
        QTransform flip(1, 0, 0, -1, 0, 2 * y + h);
        path = flip.map(path);
    }
    return path;
}

QImage TWStatusItemBackgroundView::maskImage(const QRectF &rect, int) const
{
    const double scale = window() && window()->windowHandle() ? window()->devicePixelRatioF() : 1.0;
    std::unique_ptr<TWBitmapContext> context = TWCreateBitmapContext(rect.width(), rect.height(), scale);
    if (!context) return QImage();
    const QPainterPath path =
        popOverPathWithRect(QRectF(0, 0, rect.width(), rect.height()), (int)(rect.width() / 2));
    QPainter *p = context->painter();
    p->fillPath(path, Qt::white);
    p->strokePath(path, QPen(Qt::black, 1));
    return context->CreateImage();
}

void TWStatusItemBackgroundView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(0, height());
    painter.scale(1, -1);
    const QRectF bounds(0, 0, width(), height());
    const QColor grey = TWStatusAppearance::sharedAppearance()->isDarkThemeActive() ? QColor(64, 64, 64)
                                                                                    : QColor(236, 236, 236);
    if (!drawsOutline_) {
        painter.fillRect(bounds, grey);
    } else if (useScheme_) {
        painter.fillPath(popOverPathWithRect(bounds, arrowPosition_), grey);
    } else {
        painter.fillPath(TWCreateRoundedRectPath(cornerRadius_, bounds),
                         QColor::fromRgbF(254 / 255.0f, 1.0f, 254 / 255.0f, 0.85f));
    }
}

// ---- Frame computation ----

TWStatusItemDisplayRect TWStatusItemCalculateDisplayRect(const TWStatusItemDisplayInput &in)
{
    TWStatusItemDisplayRect out;
    const double width = in.defaultWindowSize.width();
    const double iconH = in.statusIconSize.height();
    double height = in.defaultWindowSize.height();
    const double total = in.contentHeight + in.bottomTrayHeight + (iconH + 6);
    const int32_t limit = (int32_t)(in.screenFrame.height() * 0.75) & ~3;
    if (total > limit) {
        height = limit - (iconH + 6 + 8);
        out.fits = false;
    } else {
        height = total;
        out.fits = true;
    }
    const QRectF item = in.itemFrame;
    const QRectF avail = in.screenAvailable.isEmpty() ? in.screenFrame : in.screenAvailable;
    double x = RoundFloat(item.x() + item.width() * 0.5 - width * 0.5);
    const double rightEdge = avail.right() - 20;
    if (x + width > rightEdge) x = rightEdge - width;
    const double leftEdge = avail.left() + 20;
    if (x < leftEdge) x = leftEdge;
    // Below the item, or above it when the item sits in the screen's lower half.
    out.opensUpward = item.center().y() > in.screenFrame.center().y();
    double y = out.opensUpward ? item.top() - 6 - height : item.bottom() + 6;
    if (y + height > avail.bottom()) y = avail.bottom() - height;
    if (y < avail.top()) y = avail.top();
    if (y + height > avail.bottom()) {
        height = avail.height();
        out.fits = false;
    }
    out.frame = QRectF(x, y, width, height);
    return out;
}

// ---- Controller ----

TWStatusItemWindowController::TWStatusItemWindowController(TWStatusItemView *statusItem,
                                                           bool useMirrovane3UIScheme, QObject *parent)
    : TWWindowController(parent), statusItem_(statusItem), useMirrovane3UIScheme_(useMirrovane3UIScheme)
{
    panel_ = new TWStatusItemPanel(QRect(0, 0, 320, 550));
    panel_->setWindowController(this);
    panel_->setWindowTitle(QStringLiteral("Mirrovane tray"));
    backgroundView_ = panel_->contentView();
    backgroundView_->setShowArrow(useMirrovane3UIScheme_);
    backgroundView_->setUseScheme(useMirrovane3UIScheme_);
    backgroundView_->setStatusIconSize(statusIconSize_);
    backgroundView_->setFillOpacity(fillOpacity_);
    backgroundView_->setStrokeOpacity(strokeOpacity_);
    backgroundView_->setLineThickness(lineThickness_);
    backgroundView_->setCornerRadius(cornerRadius_);
    backgroundView_->setBottomTrayHeight(bottomTrayHeight_);
    backgroundView_->setTopTrayHeight(topTrayHeight_);
    backgroundView_->setLeftTrayWidth(leftTrayWidth_);
    contentHeight_ = 500;

    connect(TWKitNotifications::instance(), &TWKitNotifications::TWStatusItemPanelResignWithProcessEvent,
            this, &TWStatusItemWindowController::windowWantsToResignWithProcessEvent);
    if (statusItem_)
        connect(statusItem_, &TWStatusItemView::statusItemViewFrameDidChange, this,
                &TWStatusItemWindowController::statusItemViewFrameDidChangeNotification);
    connect(TWStatusAppearance::sharedAppearance(),
            &TWStatusAppearance::TWStatusAppearanceDidChangeNotification, this,
            &TWStatusItemWindowController::systemDarkThemeChangedNotification);
    FollowScreen();

    trayView_ = new TWView(backgroundView_->rect(), backgroundView_);
    trayView_->set_TWViewCustomDrawCallback(
        [this](QPainter *context, const QRectF &rect) { drawTray(context, rect); });
    trayView_->show();
}

void TWStatusItemWindowController::FollowScreen()
{
    panel_->winId(); // the native window, to follow its screen
    if (QWindow *handle = panel_->windowHandle())
        connect(handle, &QWindow::screenChanged, this, &TWStatusItemWindowController::windowDidChangeScreen,
                Qt::UniqueConnection);
}

void TWStatusItemWindowController::setOrdinaryWindow(bool ordinary)
{
    if (ordinary == ordinaryWindow_) return;
    if (isShowing_) {
        // Taken down at once: the window is made again.
        isShowing_ = false;
        isShowingOverWindow_ = false;
        Watch(false);
    }
    ordinaryWindow_ = ordinary;
    panel_->setOrdinaryWindow(ordinary);
    backgroundView_->setDrawsOutline(!ordinary);
    backgroundView_->setShowArrow(ordinary ? false : useMirrovane3UIScheme_);
    FollowScreen();
    UpdateShape();
}

TWStatusItemWindowController::~TWStatusItemWindowController()
{
    Watch(false);
    TWClock::current()->cancel(resignCheck_);
    delete panel_;
}

QWidget *TWStatusItemWindowController::window() const
{
    return panel_;
}

void TWStatusItemWindowController::setCornerRadius(float value)
{
    cornerRadius_ = value;
    if (backgroundView_) backgroundView_->setCornerRadius(value);
}

void TWStatusItemWindowController::setBottomTrayHeight(float value)
{
    const bool changed = !(value == bottomTrayHeight_);
    bottomTrayHeight_ = value;
    if (changed && backgroundView_) backgroundView_->setBottomTrayHeight(value);
}

void TWStatusItemWindowController::setTopTrayHeight(float value)
{
    const bool changed = !(value == topTrayHeight_);
    topTrayHeight_ = value;
    if (changed && backgroundView_) backgroundView_->setTopTrayHeight(value);
}

void TWStatusItemWindowController::setLeftTrayWidtht(float value)
{
    const bool changed = !(value == leftTrayWidth_);
    leftTrayWidth_ = value;
    if (changed && backgroundView_) backgroundView_->setLeftTrayWidth(value);
}

void TWStatusItemWindowController::setTrayFillColor(const QColor &color)
{
    if (color == trayFillColor_) return;
    trayFillColor_ = color;
    if (trayView_) trayView_->clearCache();
}

void TWStatusItemWindowController::drawTray(QPainter *context, const QRectF &rect)
{
    if (!context) return;
    TWStatusAppearance *appearance = TWStatusAppearance::sharedAppearance();
    context->save();
    if (ordinaryWindow_)
        context->setClipRect(rect);
    else if (useMirrovane3UIScheme_)
        context->setClipPath(backgroundView_->popOverPathWithRect(rect, (int)(rect.width() / 2)));
    else
        context->setClipPath(TWCreateRoundedRectPath(cornerRadius_, rect));
    // The body: translucent where a compositor blends it, solid otherwise.
    const QColor body =
        backgroundFillColor_.isValid() ? backgroundFillColor_ : appearance->trayBackgroundFillColor();
    QColor base = body;
    base.setAlphaF(usesMask_ || ordinaryWindow_ ? 1.0f : base.alphaF() * fillOpacity_);
    context->fillRect(rect, base);
    if (appearance->isDarkThemeActive()) context->fillRect(rect, QColor::fromRgbF(0, 0, 0, 0.25f));
    const QColor border =
        trayBorderColor_.isValid() ? trayBorderColor_ : appearance->trayBackgroundBorderColor();
    const QColor tray = trayFillColor_.isValid() ? trayFillColor_ : body;
    const double bottom = bottomTrayHeight_, topTray = topTrayHeight_;
    if (fillBackgroundView_) {
        const double left = leftTrayWidth_ > 0 ? leftTrayWidth_ : 0;
        context->fillRect(
            QRectF(left, bottom, rect.width() - leftTrayWidth_, rect.height() - (topTray + bottom)), body);
    }
    auto line = [&](double y) {
        context->save();
        context->setPen(QPen(border, 1));
        context->drawLine(QPointF(0, y), QPointF(rect.width(), y));
        context->restore();
    };
    if (topTray > 0) {
        context->fillRect(QRectF(rect.x(), rect.height() - topTray, rect.width(), topTray), tray);
        line(rect.height() - topTray);
    }
    context->fillRect(QRectF(rect.x(), rect.y(), rect.width(), bottom), tray);
    line(bottom);
    context->restore();
}

QRectF TWStatusItemWindowController::_calculateDisplayRect()
{
    TWStatusItemDisplayInput in;
    const QRectF item = statusItem_ ? statusItem_->frame() : QRectF();
    QScreen *screen = QGuiApplication::screenAt(item.center().toPoint());
    if (!screen) screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        in.screenFrame = screen->geometry();
        in.screenAvailable = screen->availableGeometry();
    }
    in.itemFrame = item;
    in.defaultWindowSize = defaultWindowSize_;
    in.contentHeight = contentHeight_;
    in.bottomTrayHeight = bottomTrayHeight_;
    in.statusIconSize = statusIconSize_;
    const TWStatusItemDisplayRect result = TWStatusItemCalculateDisplayRect(in);
    displayRectFitsOnScreen(result.fits);
    opensUpward_ = result.opensUpward;
    return result.frame;
}

QRectF TWStatusItemWindowController::displayRect()
{
    return _calculateDisplayRect();
}

void TWStatusItemWindowController::setFrame()
{
    panel_->setGeometry(TWIntegralFrame(displayRect()));
    windowDidResize();
}

void TWStatusItemWindowController::UpdateShape()
{
    usesMask_ = !ordinaryWindow_ && !TWCompositorRunning(panel_);
    backgroundView_->setArrowOnBottom(opensUpward_ && !isShowingOverWindow_ && !ordinaryWindow_);
    const QRectF bounds(0, 0, panel_->width(), panel_->height());
    if (usesMask_) {
        // Widget coordinates are y down: flip the y-up outline.
        QTransform flip(1, 0, 0, -1, 0, bounds.height());
        panel_->setShape(flip.map(backgroundView_->popOverPathWithRect(bounds, (int)(bounds.width() / 2))));
    } else {
        panel_->setShape(QPainterPath());
    }
    backgroundView_->setGeometry(panel_->rect());
    trayView_->setFrame(panel_->rect());
    trayView_->clearCache();
}

void TWStatusItemWindowController::windowDidResize()
{
    const double itemX = statusItem_ ? statusItem_->frame().x() : 0;
    const double itemW = statusItem_ ? statusItem_->frame().width() : 0;
    const double c = itemX + itemW * 0.5;
    const int arrow = (int)(RoundFloat(c) - RoundFloat(c - defaultWindowSize_.width() * 0.5));
    backgroundView_->setArrowPosition(arrow);
    UpdateShape();
}

void TWStatusItemWindowController::FadeIn()
{
    // A window still fading out fades back in; an unmapped one is mapped at
    // full opacity (the fade in is shorter than a frame, and a window manager
    // that frames the window late would miss a change made just after the map).
    if (panel_->isVisible()) {
        TWFadeWindow(panel_, 1.0, 0.01);
    } else {
        TWFadeWindow(panel_, 1.0, 0);
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void TWStatusItemWindowController::show()
{
    if (ordinaryWindow_) {
        if (isShowing_) {
            // Already open: brought back from the task bar and to the front.
            if (panel_->isMinimized()) panel_->setWindowState(panel_->windowState() & ~Qt::WindowMinimized);
            panel_->show();
            panel_->raise();
            panel_->activateWindow();
            return;
        }
        isShowing_ = true;
        QRect frame = TWIntegralFrame(displayRect());
        if (QScreen *screen = QGuiApplication::primaryScreen())
            frame.moveCenter(screen->availableGeometry().center());
        panel_->setGeometry(frame);
        windowDidResize();
        FadeIn();
        return;
    }
    if (isShowing_) return;
    isShowing_ = true;
    backgroundView_->setShowArrow(useMirrovane3UIScheme_);
    const QRectF frame = displayRect();
    panel_->setGeometry(TWIntegralFrame(frame));
    windowDidResize();
    Watch(true);
    FadeIn();
}

void TWStatusItemWindowController::showOverWindow(QWidget *window)
{
    if (isShowing_) return;
    isShowing_ = true;
    isShowingOverWindow_ = true;
    backgroundView_->setShowArrow(false);
    windowDidResize();
    QRectF frame = displayRect();
    if (window) {
        const QRect w = window->frameGeometry();
        frame.moveTo(w.x() + (w.width() - frame.width()) / 2, w.y() + (w.height() - frame.height()) / 2);
    } else {
        frame.moveTo(0, 0);
    }
    panel_->setGeometry(TWIntegralFrame(frame));
    UpdateShape();
    Watch(true);
    FadeIn();
}

void TWStatusItemWindowController::hide()
{
    if (!isShowing_) return;
    // An ordinary window stays until it is closed.
    if (ordinaryWindow_ && !closing_) return;
    isShowing_ = false;
    isShowingOverWindow_ = false;
    Watch(false);
    // The window is taken off the screen once faded out, so that it no
    // longer takes clicks; a show in the meantime keeps it.
    QPointer<TWStatusItemWindowController> self(this);
    TWFadeWindow(panel_, 0.0, 0.2, [self] {
        if (!self || self->isShowing_) return;
        self->panel_->hide();
        self->panel_->setWindowOpacity(1.0);
    });
}

void TWStatusItemWindowController::windowWillClose()
{
    closing_ = true;
    hide();
    closing_ = false;
}

void TWStatusItemWindowController::windowDidChangeScreen()
{
    statusItemViewFrameDidChangeNotification();
}

void TWStatusItemWindowController::statusItemViewFrameDidChangeNotification()
{
    if (!isShowing_ || isShowingOverWindow_ || ordinaryWindow_) return;
    panel_->setGeometry(TWIntegralFrame(_calculateDisplayRect()));
    windowDidResize();
}

void TWStatusItemWindowController::windowWantsToResignWithProcessEvent()
{
    if (qobject_cast<TWStatusItemPanel *>(QApplication::activeWindow())) return;
    hide();
}

void TWStatusItemWindowController::windowDidResignKey()
{
    if (!isShowing_ || ordinaryWindow_) return;
    QWidget *key = QApplication::activeWindow();
    if (key == nullptr) {
        // Another application took the focus.
        hide();
        return;
    }
    if (key == panel_) return;
    if (qobject_cast<TWStatusItemPanel *>(key)) return;
    if (windowClassesToNotResignTo_.contains(QString::fromLatin1(key->metaObject()->className()))) return;
    hide();
}

void TWStatusItemWindowController::Watch(bool on)
{
    if (on == watching_) return;
    watching_ = on;
    if (on) {
        qApp->installEventFilter(this);
        TWOutsidePressMonitor::instance()->retain();
        connect(TWOutsidePressMonitor::instance(), &TWOutsidePressMonitor::outsidePress, this,
                &TWStatusItemWindowController::OutsidePress);
    } else {
        qApp->removeEventFilter(this);
        disconnect(TWOutsidePressMonitor::instance(), &TWOutsidePressMonitor::outsidePress, this,
                   &TWStatusItemWindowController::OutsidePress);
        TWOutsidePressMonitor::instance()->release();
    }
}

void TWStatusItemWindowController::OutsidePress()
{
    // A press into another application's window: as a loss of activation.
    if (isShowing_) hide();
}

bool TWStatusItemWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::MouseButtonPress || !isShowing_) return false;
    QWidget *widget = qobject_cast<QWidget *>(watched);
    if (widget == nullptr || !widget->isWindow()) return false;
    const QMouseEvent *press = static_cast<const QMouseEvent *>(event);
    if (press->button() != Qt::LeftButton && press->button() != Qt::RightButton) return false;
    noteMousePress(widget);
    // A press into a window other than the tray hides it, unless that window
    // belongs to a tray of the same kind, is a pop-up menu over it, or is the
    // status item's icon (whose own action decides).
    if (widget == panel_ || TWIsStatusItemIconWindow(widget)) return false;
    if (TWStatusItemPanel *other = qobject_cast<TWStatusItemPanel *>(widget)) {
        TWWindowController *controller = other->windowController();
        if (controller == nullptr) return false;
        TW_LOGD("TRAY", "Event window: %s", controller->controllerClassName().toUtf8().constData());
        if (qobject_cast<TWStatusItemWindowController *>(controller) == nullptr) return false;
        if (controller->controllerClassName() == controllerClassName()) return false;
    }
    hide();
    return false;
}

void TWStatusItemWindowController::updateThemeInterface()
{
    trayView_->clearCache();
    backgroundView_->update();
}
