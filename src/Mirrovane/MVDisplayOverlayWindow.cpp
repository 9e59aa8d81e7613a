#include "Mirrovane/MVDisplayOverlayWindow.h"

#include <QPainter>
#include <QRegion>
#include <QScreen>

#include "Mirrovane/MVDisplayScreens.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWView.h"

namespace {

constexpr double kShowDelay = 0.2;

QString Describe(const QRect &rect)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

MVDisplayOverlayWindow::MVDisplayOverlayWindow(const QRect &contentRect, QScreen *screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus)
{
    (void)screen;
    setWindowTitle(QStringLiteral("Mirrovane Display Outline"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    view_ = new TWView(QRect(QPoint(0, 0), contentRect.size()), this);
    view_->setDisableImageCache(true);
    view_->set_TWViewCustomDrawCallback([view = view_](QPainter *, const QRectF &) {
        QPainter *context = TWGraphicsContextCurrent();
        if (context == nullptr) return;
        QPen pen(QColor(44, 194, 51), kMVDisplayOverlayLineWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        context->setPen(pen);
        context->setBrush(Qt::NoBrush);
        context->drawRect(QRectF(0, 0, view->width(), view->height()));
    });
    setFrame(contentRect);
}

MVDisplayOverlayWindow::~MVDisplayOverlayWindow() = default;

void MVDisplayOverlayWindow::setFrame(const QRect &frame)
{
    if (frame.isEmpty()) {
        hide();
        resize(0, 0);
        return;
    }
    setGeometry(frame);
    view_->setFrame(QRect(QPoint(0, 0), frame.size()));
    // Only the band inside the edges belongs to the window.
    const int band = (int)(kMVDisplayOverlayLineWidth / 2);
    const QRect all(QPoint(0, 0), frame.size());
    setMask(QRegion(all).subtracted(QRegion(all.adjusted(band, band, -band, -band))));
    view_->update();
}

QRect MVDisplayOverlayWindow::frameForDisplay(uint32_t displayId, QScreen **screen)
{
    QScreen *found = MVScreenWithDisplayId(displayId);
    if (screen != nullptr) *screen = found;
    return found != nullptr ? found->geometry() : QRect();
}

std::unique_ptr<MVDisplayOverlayWindow> MVDisplayOverlayWindow::overlayWithDisplay(uint32_t displayId)
{
    QScreen *screen = nullptr;
    const QRect frame = frameForDisplay(displayId, &screen);
    qInfo("Overlay rect: %s screen: %s", qPrintable(Describe(QRect(0, 0, frame.width(), frame.height()))),
          screen != nullptr ? qPrintable(screen->name()) : "(null)");
    return std::make_unique<MVDisplayOverlayWindow>(frame, screen);
}

MVDisplayOverlayWindowController::MVDisplayOverlayWindowController(std::unique_ptr<MVDisplayOverlayWindow> window)
    : window_(std::move(window))
{
}

MVDisplayOverlayWindowController::~MVDisplayOverlayWindowController() = default;

QScreen *MVDisplayOverlayWindowController::screenWithDisplay(uint32_t displayId)
{
    return MVScreenWithDisplayId(displayId);
}

std::unique_ptr<MVDisplayOverlayWindowController> MVDisplayOverlayWindowController::initWithDisplay(
    uint32_t displayId)
{
    auto controller =
        std::make_unique<MVDisplayOverlayWindowController>(MVDisplayOverlayWindow::overlayWithDisplay(displayId));
    controller->ShowWindow();
    return controller;
}

void MVDisplayOverlayWindowController::ShowWindow()
{
    // A zero-size window has nothing to show.
    if (window_->geometry().isEmpty()) return;
    window_->show();
    window_->raise();
}

void MVDisplayOverlayWindowController::showInDisplay(uint32_t displayId)
{
    window_->setFrame(MVDisplayOverlayWindow::frameForDisplay(displayId, nullptr));
    window_->repaint();
    ShowWindow();
}

void MVDisplayOverlayWindowController::close()
{
    window_->close();
}

MVDisplayOverlayPresenter::MVDisplayOverlayPresenter() = default;

MVDisplayOverlayPresenter::~MVDisplayOverlayPresenter()
{
    TWClock::current()->cancel(pending_);
}

void MVDisplayOverlayPresenter::displayRowHighlighted(uint32_t displayId, int displayCount)
{
    if (displayCount <= 1) return;
    TWClock::current()->cancel(pending_);
    pending_ = TWClock::current()->schedule(kShowDelay, this, [this, displayId] {
        pending_ = 0;
        Show(displayId);
    });
}

void MVDisplayOverlayPresenter::displayRowUnhighlighted()
{
    TWClock::current()->cancel(pending_);
    pending_ = 0;
    if (controller_) controller_->close();
}

void MVDisplayOverlayPresenter::Show(uint32_t displayId)
{
    if (!controller_)
        controller_ = MVDisplayOverlayWindowController::initWithDisplay(displayId);
    else
        controller_->showInDisplay(displayId);
}

bool MVDisplayOverlayPresenter::isShowing() const
{
    return controller_ && controller_->window()->isVisible();
}
