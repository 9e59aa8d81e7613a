#include "Mirrovane/MVMirroringRectangleWindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>

#include "Mirrovane/MVDisplayScreens.h"
#include "Mirrovane/MVSettingsManager.h"
#include "apple-common/TWButton.h"
#include "apple-common/TWDrawing.h"
#include "apple-common/TWStatusItemWindowController.h"
#include "capture/linux/MVX11DisplayItems.h"

static void InitChooserResources()
{
    Q_INIT_RESOURCE(chooser);
}

namespace {

constexpr QSize kButtonViewSize(165, 30);
const QColor kHandleColor(44, 194, 51);

QString Localized(const char *text)
{
    return QCoreApplication::translate("Localizable", text);
}

QString Describe(const QRect &rect)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString Describe(const QScreen *screen)
{
    return screen != nullptr ? screen->name() + QLatin1Char(' ') + Describe(screen->geometry())
                             : QStringLiteral("(null)");
}

TWRect ToTWRect(const QRect &rect)
{
    return TWRect{(double)rect.x(), (double)rect.y(), (double)rect.width(), (double)rect.height()};
}

QCursor CursorFromImage(const char *name)
{
    static const bool once = (InitChooserResources(), true);
    (void)once;
    const double scale = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    const QImage image = TWImageNamed(QString::fromLatin1(name), QSizeF(24, 24), scale);
    if (image.isNull()) return QCursor(Qt::CrossCursor);
    // The hot spot at the image's centre.
    return QCursor(QPixmap::fromImage(image));
}

TWButton *ChooserButton(const QRect &frame, QWidget *parent, const char *title, const QColor &top,
                        const QColor &bottom)
{
    auto *button = new TWButton(frame, parent);
    button->setCachedPosition(kTWButtonPositionSingle);
    button->setHasBackground(true);
    button->setTitle(Localized(title));
    TWDrawingAttributes attributes;
    attributes[kTWButtonTopColorKey] = top;
    attributes[kTWButtonBottomColorKey] = bottom;
    attributes[kTWButtonStrokeKey] = QColor(24, 24, 24);
    attributes[kTWButtonInnerStrokeKey] = QColor(255, 255, 255, 76);
    attributes[kTWButtonHighlightKey] = QColor::fromRgbF(0, 0, 0, 0.2f);
    attributes[kTWButtonTopHighlightKey] = QColor(Qt::transparent);
    attributes[kTWButtonBottomHighlightKey] = QColor(Qt::transparent);
    attributes[kTWButtonRadiusKey] = 3.0;
    button->setButtonAttributes(attributes);
    return button;
}

} // namespace

// ---- MVMirroringRectangleView ----

MVMirroringRectangleView::MVMirroringRectangleView(const QRect &frame, QWidget *parent)
    : QWidget(parent), selection_(TWSize{(double)frame.width(), (double)frame.height()})
{
    setGeometry(frame);
    selectCursor_ = CursorFromImage("Select-Cursor");
    selectCursorFlipped_ = CursorFromImage("Select-Cursor-Flipped");

    buttonView_ = new QWidget(this);
    buttonView_->resize(kButtonViewSize);
    btnCancel_ = ChooserButton(QRect(0, 0, 80, 30), buttonView_, "Cancel", QColor(238, 238, 238),
                               QColor(193, 193, 193));
    btnSelect_ = ChooserButton(QRect(84, 0, 80, 30), buttonView_, "Select", QColor(47, 212, 72),
                               QColor(26, 170, 33));
    btnSelect_->setTextColor(Qt::white);
    // The buttons keep their own arrow cursor over the crosshair.
    btnCancel_->setCursor(Qt::ArrowCursor);
    btnSelect_->setCursor(Qt::ArrowCursor);
    layoutButtonView();
    setupMouseTracking();
    setFocusPolicy(Qt::StrongFocus);
    setCursorKind(kMVSelectionCursorCrosshair);
}

MVMirroringRectangleView::~MVMirroringRectangleView() = default;

TWPoint MVMirroringRectangleView::viewPoint(const QPointF &position) const
{
    return TWPoint{position.x(), height() - position.y()};
}

void MVMirroringRectangleView::setSelectedRect(TWRect rect)
{
    selection_.setSelectedRect(rect);
    layoutButtonView();
    update();
}

void MVMirroringRectangleView::updateControlRects()
{
    // The selection keeps its handles current; only the drawing follows.
    update();
}

void MVMirroringRectangleView::layoutButtonView()
{
    const TWRect frame =
        selection_.buttonViewFrame(TWSize{(double)kButtonViewSize.width(), (double)kButtonViewSize.height()});
    buttonView_->move((int)frame.x, (int)(height() - (frame.y + frame.height)));
    buttonView_->setVisible(selection_.hasSelection());
}

void MVMirroringRectangleView::setCursorKind(MVSelectionCursor kind)
{
    switch (kind) {
    case kMVSelectionCursorDiagonal:
        setCursor(selectCursor_);
        break;
    case kMVSelectionCursorDiagonalFlipped:
        setCursor(selectCursorFlipped_);
        break;
    case kMVSelectionCursorResizeUpDown:
        setCursor(Qt::SizeVerCursor);
        break;
    case kMVSelectionCursorResizeLeftRight:
        setCursor(Qt::SizeHorCursor);
        break;
    case kMVSelectionCursorOpenHand:
        setCursor(Qt::OpenHandCursor);
        break;
    default:
        setCursor(Qt::CrossCursor);
        break;
    }
}

void MVMirroringRectangleView::setCursorForBound(int32_t bound)
{
    setCursorKind(MVSelectionCursorForBound(bound));
}

void MVMirroringRectangleView::setCursorForPoint(TWPoint point)
{
    setCursorForBound(selection_.boundForPoint(point));
}

void MVMirroringRectangleView::setupCursorForEvent(const QPointF &position)
{
    if (!selection_.hasSelection()) return;
    setCursorForPoint(viewPoint(position));
}

void MVMirroringRectangleView::setupMouseTracking()
{
    setMouseTracking(true);
}

void MVMirroringRectangleView::removeMouseTracking()
{
    setMouseTracking(false);
}

void MVMirroringRectangleView::setBackgroundImage(const QImage &image)
{
    background_ = image;
    update();
}

void MVMirroringRectangleView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!background_.isNull()) painter.drawImage(QRectF(rect()), background_);
    // Everything else in view coordinates, y up.
    painter.translate(0, height());
    painter.scale(1, -1);
    const QRectF bounds(0, 0, width(), height());
    const QColor dim = QColor::fromRgbF(0, 0, 0, 0.5);
    if (!selection_.hasSelection()) {
        painter.fillRect(bounds, dim);
        return;
    }
    const QRectF selected = TWRectToQRectF(selection_.selectionRect());
    QPainterPath outside;
    outside.setFillRule(Qt::OddEvenFill);
    outside.addRect(bounds);
    outside.addRect(selected.adjusted(1, 1, -1, -1));
    painter.fillPath(outside, dim);

    QPen dash(Qt::black, 1);
    dash.setDashPattern({8, 4});
    painter.setPen(dash);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(selected);

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(kHandleColor);
    for (const TWRect &handle : selection_.controlRects()) painter.drawEllipse(TWRectToQRectF(handle));
}

void MVMirroringRectangleView::mouseDown(const QPointF &position)
{
    selection_.mouseDown(viewPoint(position));
    if (selection_.hasSelection()) setCursorForBound(selection_.currentBound());
}

void MVMirroringRectangleView::mouseDragged(const QPointF &position)
{
    if (!selection_.mouseDragged(viewPoint(position))) return;
    layoutButtonView();
    updateControlRects();
}

void MVMirroringRectangleView::mouseUp()
{
    selection_.mouseUp();
    setCursorKind(kMVSelectionCursorCrosshair);
    update();
}

void MVMirroringRectangleView::mouseMoved(const QPointF &position)
{
    if (!selection_.isMouseDown()) setupCursorForEvent(position);
}

void MVMirroringRectangleView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    mouseDown(event->position());
}

void MVMirroringRectangleView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        mouseDragged(event->position());
    else
        mouseMoved(event->position());
}

void MVMirroringRectangleView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    mouseUp();
}

void MVMirroringRectangleView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutButtonView();
}

// ---- MVMirroringRectangleWindow ----

MVMirroringRectangleWindow::MVMirroringRectangleWindow(const QRect &contentRect, QScreen *screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint)
{
    setWindowTitle(QStringLiteral("Mirrovane Screen Area"));
    setGeometry(contentRect);
    setMouseTracking(true);
    if (TWCompositorRunning(this)) {
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    view_ = new MVMirroringRectangleView(QRect(QPoint(0, 0), contentRect.size()), this);
    // Without a compositor nothing shows through: the display as it is now
    // is drawn under the dimming.
    if (!testAttribute(Qt::WA_TranslucentBackground) && screen != nullptr && !contentRect.isEmpty()) {
        const QRect area = contentRect.translated(-screen->geometry().topLeft());
        view_->setBackgroundImage(
            screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage());
    }
}

MVMirroringRectangleWindow::~MVMirroringRectangleWindow() = default;

TWRect MVMirroringRectangleWindow::selectionRect()
{
    // The view works in points, the capture in the display's pixels.
    const TWRect global = MVConvertRectToGlobalRect(view_->selectionRect(), ToTWRect(MVDisplayPixelBounds(displayId_)),
                                                    MVDisplayScale(displayId_));
    if (MVSettingsManager *settings = MVSettingsManager::sharedManager())
        settings->setLastSelectionRect(TWRectToQRectF(global));
    return global;
}

TWRect MVMirroringRectangleWindow::convertRectFromGlobalRect(const QRect &rect, const QScreen *screen)
{
    const uint32_t displayId = screen != nullptr ? MVDisplayIdOfScreen(screen) : 0;
    return MVConvertRectFromGlobalRect(ToTWRect(rect), ToTWRect(MVDisplayPixelBounds(displayId)),
                                       MVDisplayScale(displayId));
}

namespace {

// The saved selection, or the zero rect.
TWRect LastSelection()
{
    MVSettingsManager *settings = MVSettingsManager::sharedManager();
    if (settings == nullptr) return TWRect{};
    const QRectF saved = settings->lastSelectionRect();
    return TWRect{saved.x(), saved.y(), saved.width(), saved.height()};
}

} // namespace

std::unique_ptr<MVMirroringRectangleWindow> MVMirroringRectangleWindow::windowWithDisplay(uint32_t displayId)
{
    QScreen *screen = MVScreenWithDisplayId(displayId);
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    auto window = std::make_unique<MVMirroringRectangleWindow>(frame, screen);
    window->setDisplayId(displayId);
    MVMirroringRectangleView *view = window->contentView();
    const TWSize size{(double)frame.width(), (double)frame.height()};
    view->setConstraintRect(TWRect{0, 0, size.width, size.height});
    const TWRect saved = LastSelection();
    if (!MVRectIsZero(saved) && screen != nullptr) {
        view->setSelectedRect(MVMirroringRectangleDisplaySelection(size, view->selectionRect(),
                                                                   convertRectFromGlobalRect(
                                                                       TWIntegralFrame(TWRectToQRectF(saved)),
                                                                       screen)));
    }
    qInfo("Overlay rect: %s screen: %s", qPrintable(Describe(QRect(0, 0, frame.width(), frame.height()))),
          qPrintable(Describe(screen)));
    return window;
}

std::vector<MVWindowListEntry> MVMirroringRectangleWindow::windowListForPid(MVDisplayItems *items,
                                                                           uint64_t processId)
{
    std::vector<MVWindowListEntry> list;
    std::vector<MVApplication *> apps = MVDisplayItemsUpdateApplications(items);
    for (const MVApplication *app : apps) {
        if (app->identifier != processId) continue;
        for (const MVApplication *window : app->windows) {
            MVWindowListEntry entry{window->identifier, window->processId, QRect()};
            if (MVWindowFrameBounds((uint32_t)window->identifier, &entry.bounds)) list.push_back(entry);
        }
    }
    MVApplicationListFree(apps);
    return list;
}

std::vector<MVWindowListEntry> MVMirroringRectangleWindow::windowListForWid(MVDisplayItems *items,
                                                                           uint64_t windowNumber)
{
    std::vector<MVWindowListEntry> list;
    std::vector<MVApplication *> apps = MVDisplayItemsUpdateApplications(items);
    for (const MVApplication *app : apps) {
        for (const MVApplication *window : app->windows) {
            if (window->identifier != windowNumber) continue;
            MVWindowListEntry entry{window->identifier, window->processId, QRect()};
            if (MVWindowFrameBounds((uint32_t)window->identifier, &entry.bounds)) list.push_back(entry);
        }
    }
    MVApplicationListFree(apps);
    return list;
}

QRect MVMirroringRectangleWindow::captureRectForWindowList(const std::vector<MVWindowListEntry> &list)
{
    return list.empty() ? QRect() : list.back().bounds;
}

std::unique_ptr<MVMirroringRectangleWindow>
MVMirroringRectangleWindow::WindowOverArea(const std::vector<MVWindowListEntry> &list, bool logWindowList)
{
    // Window bounds are in the server's pixels, as are the displays' here.
    QRect capture = captureRectForWindowList(list);
    QScreen *screen = nullptr;
    QRect pixels;
    for (QScreen *candidate : QGuiApplication::screens()) {
        pixels = MVDisplayPixelBounds(MVDisplayIdOfScreen(candidate));
        if (pixels.intersects(capture)) {
            screen = candidate;
            break;
        }
    }
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    // The window's bounds come from another client: only the part on this
    // display can be chosen from.
    capture = screen != nullptr ? capture.intersected(pixels) : QRect();
    auto window = std::make_unique<MVMirroringRectangleWindow>(frame, screen);
    window->setDisplayId(MVDisplayIdOfScreen(screen));
    MVMirroringRectangleView *view = window->contentView();
    if (screen != nullptr) {
        const TWRect constraint = convertRectFromGlobalRect(capture, screen);
        view->setConstraintRect(constraint);
        const TWRect saved = LastSelection();
        view->setSelectedRect(MVMirroringRectangleAreaSelection(
            constraint, MVRectIsZero(saved) ? saved
                                            : convertRectFromGlobalRect(TWIntegralFrame(TWRectToQRectF(saved)),
                                                                        screen)));
    }
    if (logWindowList) {
        qInfo("screen %s, %s", qPrintable(Describe(frame)), qPrintable(Describe(capture)));
    } else {
        qInfo("Overlay rect: %s screen: %s", qPrintable(Describe(QRect(0, 0, frame.width(), frame.height()))),
              qPrintable(Describe(screen)));
    }
    return window;
}

std::unique_ptr<MVMirroringRectangleWindow> MVMirroringRectangleWindow::windowWithApp(MVDisplayItems *items,
                                                                                     uint64_t processId)
{
    return WindowOverArea(windowListForPid(items, processId), true);
}

std::unique_ptr<MVMirroringRectangleWindow>
MVMirroringRectangleWindow::windowWithApp(MVDisplayItems *items, uint64_t processId, uint64_t windowNumber)
{
    (void)processId;
    return WindowOverArea(windowListForWid(items, windowNumber), false);
}

// ---- MVMirrorRectangleWindowController ----

MVMirrorRectangleWindowController::MVMirrorRectangleWindowController(
    std::unique_ptr<MVMirroringRectangleWindow> window)
    : window_(window.release())
{
    MVMirroringRectangleView *view = window_->contentView();
    connect(view->btnCancel(), &TWButton::clicked, this, [this] { cancel(); });
    connect(view->btnSelect(), &TWButton::clicked, this, [this] { btnSelectPress(); });
    window_->show();
    window_->raise();
    window_->activateWindow();
    view->setFocus();
}

MVMirrorRectangleWindowController::~MVMirrorRectangleWindowController()
{
    delegate_ = nullptr;
    window_->hide();
    // Deleted from the event loop: this may run inside a button's click.
    window_->deleteLater();
}

std::unique_ptr<MVMirrorRectangleWindowController> MVMirrorRectangleWindowController::initWithDisplay(
    uint32_t displayId)
{
    return std::make_unique<MVMirrorRectangleWindowController>(MVMirroringRectangleWindow::windowWithDisplay(displayId));
}

std::unique_ptr<MVMirrorRectangleWindowController>
MVMirrorRectangleWindowController::initWithApplication(MVDisplayItems *items, uint64_t processId)
{
    return std::make_unique<MVMirrorRectangleWindowController>(
        MVMirroringRectangleWindow::windowWithApp(items, processId));
}

std::unique_ptr<MVMirrorRectangleWindowController>
MVMirrorRectangleWindowController::initWithApplication(MVDisplayItems *items, uint64_t processId,
                                                      uint64_t windowNumber)
{
    return std::make_unique<MVMirrorRectangleWindowController>(
        MVMirroringRectangleWindow::windowWithApp(items, processId, windowNumber));
}

void MVMirrorRectangleWindowController::btnSelectPress()
{
    MVMirroringRectangleWindowDelegate *delegate = delegate_;
    if (delegate == nullptr) return;
    const TWRect rect = window_->selectionRect();
    window_->close();
    delegate->mirroringRectangleControllerDidSelectRectangle(this, rect);
}

void MVMirrorRectangleWindowController::cancel()
{
    window_->close();
    if (MVMirroringRectangleWindowDelegate *delegate = delegate_)
        delegate->mirroringRectangleControllerDidCancel(this);
}
