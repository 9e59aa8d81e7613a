#include "apple-common/TWContextMenu.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "apple-common/TWClock.h"
#include "apple-common/TWDrawing.h"
#include "apple-common/TWStatusAppearance.h"

namespace {
TWStatusAppearance *Appearance()
{
    return TWStatusAppearance::sharedAppearance();
}
} // namespace

TWContextMenuDelegate::~TWContextMenuDelegate() = default;

// ---- Background ----

TWContextMenuBackgroundView::TWContextMenuBackgroundView(const QRect &frame, QWidget *parent)
    : QWidget(parent)
{
    setGeometry(frame);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
}

TWContextMenuBackgroundView::TWContextMenuBackgroundView(const QRect &frame, const QColor &color,
                                                         QWidget *parent)
    : TWContextMenuBackgroundView(frame, parent)
{
    if (color.isValid()) {
        backgroundColor_ = color;
        layerColor_ = color;
    }
}

void TWContextMenuBackgroundView::setLayerBackgroundColor(const QColor &color)
{
    layerColor_ = color;
    update();
}

void TWContextMenuBackgroundView::paintEvent(QPaintEvent *)
{
    if (!layerColor_.isValid()) return;
    QPainter painter(this);
    // A shaped window (no compositor) cuts the corners itself: the fill
    // covers every pixel it keeps, so no half-covered corner pixel shows as
    // a dark fringe where nothing blends it.
    if (!window()->mask().isEmpty()) {
        QColor opaque = layerColor_;
        opaque.setAlpha(255);
        painter.fillRect(rect(), opaque);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(path, layerColor_);
}

// ---- Window controller ----

TWContextMenuWindowController::TWContextMenuWindowController(int32_t style, QObject *parent)
    : TWWindowController(parent), style_(style)
{
    panel_ = new TWStatusItemPanel(QRect(0, 0, 320, 550));
    panel_->setWindowController(this);
    panel_->setLevel(21);
    panel_->setWindowTitle(QStringLiteral("Mirrovane menu"));
    if (style == kTWContextMenuStyleOpaque)
        backgroundView_ =
            new TWContextMenuBackgroundView(QRect(0, 0, 320, 550), Appearance()->trayBackgroundFillColor());
    else
        backgroundView_ = new TWContextMenuBackgroundView(QRect(0, 0, 320, 550));
    panel_->setContentView(backgroundView_);
    tableView_ = new TWTableView(QRectF(0, 4, 320, 550 - 8), backgroundView_);
    tableView_->setDelegate(this);
    if (style == kTWContextMenuStyleNoFlash) tableView_->setFlashDisabled(true);
    connect(Appearance(), &TWStatusAppearance::TWStatusAppearanceDidChangeNotification, this,
            &TWContextMenuWindowController::systemDarkThemeChangedNotification);
    updateThemeInterface();
    tableView_->scrollView()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->reloadData();
}

TWContextMenuWindowController::~TWContextMenuWindowController()
{
    Watch(false);
    delete panel_;
}

QWidget *TWContextMenuWindowController::window() const
{
    return panel_;
}

qint64 TWContextMenuWindowController::tableViewNumberOfRows(TWTableView *)
{
    return contextMenu_ ? (qint64)contextMenu_->items().size() : 0;
}

double TWContextMenuWindowController::tableViewHeightOfRow(TWTableView *, qint64 row)
{
    TWTableViewCell *item = contextMenu_ ? contextMenu_->itemAtIndex(row) : nullptr;
    return item ? contextMenu_->RowHeight(item) : 0;
}

TWTableViewCellRef TWContextMenuWindowController::tableViewCellForRow(TWTableView *, qint64 row)
{
    if (!contextMenu_ || row < 0 || row >= (qint64)contextMenu_->items().size()) return nullptr;
    TWTableViewCellRef item = contextMenu_->items()[(size_t)row];
    item->setFrame(QRectF(0, 0, backgroundView_->width(), contextMenu_->itemHeight()));
    return item;
}

void TWContextMenuWindowController::tableViewDidSelectCell(TWTableView *, TWTableViewCell *, qint64)
{
    if (!contextMenu_ || !contextMenu_->shouldHideMenuOnSelection()) return;
    TWContextMenu *top = contextMenu_;
    while (top->parentCell() && top->parentCell()->parentMenu())
        top = top->parentCell()->parentMenu();
    top->hide();
}

void TWContextMenuWindowController::HideAndForward()
{
    if (contextMenu_) contextMenu_->hide();
    QWidget *parent = contextMenu_ ? contextMenu_->parentWindow() : nullptr;
    if (auto *panel = qobject_cast<TWStatusItemPanel *>(parent))
        if (TWWindowController *controller = panel->windowController()) controller->windowDidResignKey();
}

void TWContextMenuWindowController::windowDidResignKey()
{
    if (!contextMenu_ || !contextMenu_->isShowing()) return;
    QWidget *key = QApplication::activeWindow();
    if (key == nullptr) {
        // Another application took the focus.
        HideAndForward();
        return;
    }
    if (key == panel_) return;
    // A press into the parent menu moved the activation there: this menu stays.
    QWidget *pressWindow = recentMousePressWindow();
    if (pressWindow && pressWindow == contextMenu_->parentWindow()) {
        auto *panel = qobject_cast<TWStatusItemPanel *>(pressWindow);
        if (panel && panel->windowController() &&
            panel->windowController()->controllerClassName() == controllerClassName())
            return;
    }
    TWTableViewCell *row = contextMenu_->parentCell();
    const bool pressed = row != nullptr && row->isMouseDown();
    if ((!tableView_->isSubmenuVisible() && !pressed) || hidesOnResign_) contextMenu_->hide();
}

void TWContextMenuWindowController::windowWillClose()
{
    if (contextMenu_) contextMenu_->hide();
}

void TWContextMenuWindowController::cancel()
{
    if (contextMenu_ && contextMenu_->delegate() && contextMenu_->delegate()->handlesMenuWantsToCancel())
        contextMenu_->delegate()->menuWantsToCancel(contextMenu_);
}

void TWContextMenuWindowController::updateThemeInterface()
{
    const bool dark = Appearance()->isDarkThemeActive();
    if (style_ == kTWContextMenuStyleOpaque) return;
    // Dark: the shade the dark tray itself shows. The tray's fill colour (a
    // mid grey meant to lie under a dark blurred material, which X11 does
    // not have) leaves white menu text below a readable contrast.
    backgroundView_->setLayerBackgroundColor(dark ? QColor(64, 64, 64) : QColor::fromRgbF(1, 1, 1, 1));
}

void TWContextMenuWindowController::Watch(bool on)
{
    if (on == watching_) return;
    watching_ = on;
    if (on) {
        qApp->installEventFilter(this);
        TWOutsidePressMonitor::instance()->retain();
        connect(TWOutsidePressMonitor::instance(), &TWOutsidePressMonitor::outsidePress, this,
                &TWContextMenuWindowController::OutsidePress);
    } else {
        qApp->removeEventFilter(this);
        disconnect(TWOutsidePressMonitor::instance(), &TWOutsidePressMonitor::outsidePress, this,
                   &TWContextMenuWindowController::OutsidePress);
        TWOutsidePressMonitor::instance()->release();
    }
}

void TWContextMenuWindowController::OutsidePress()
{
    // A press into another application's window: as a loss of activation.
    if (!contextMenu_ || !contextMenu_->isShowing() || contextMenu_->isHiding()) return;
    HideAndForward();
}

bool TWContextMenuWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        QWidget *target = qobject_cast<QWidget *>(watched);
        if (target && target->window() == panel_) {
            cancel();
            return true;
        }
        return false;
    }
    if (event->type() != QEvent::MouseButtonPress || !contextMenu_ || !contextMenu_->isShowing() ||
        contextMenu_->isHiding())
        return false;
    QWidget *widget = qobject_cast<QWidget *>(watched);
    if (widget == nullptr || !widget->isWindow()) return false;
    const QMouseEvent *press = static_cast<const QMouseEvent *>(event);
    if (press->button() != Qt::LeftButton && press->button() != Qt::RightButton) return false;
    noteMousePress(widget);
    if (widget == panel_) return false;
    // An open submenu of this menu (anywhere down the chain).
    for (TWContextMenu *sub = tableView_->visibleSubmenu(); sub;
         sub = sub->controller()->tableView()->visibleSubmenu())
        if (sub->controller()->panel() == widget) return false;
    // The parent menu keeps this one open.
    if (widget == contextMenu_->parentWindow()) {
        auto *panel = qobject_cast<TWStatusItemPanel *>(widget);
        if (panel && panel->windowController() &&
            panel->windowController()->controllerClassName() == controllerClassName())
            return false;
    }
    contextMenu_->hide();
    return false;
}

// ---- Menu ----

TWContextMenu::TWContextMenu(int32_t style, QObject *parent) : QObject(parent)
{
    controller_ = std::make_unique<TWContextMenuWindowController>(style);
    controller_->setContextMenu(this);
}

TWContextMenu::~TWContextMenu()
{
    controller_->Watch(false);
    controller_->tableView()->setDelegate(nullptr);
    controller_->setContextMenu(nullptr);
    controller_->panel()->hide();
    controller_.reset();
    items_.clear();
}

void TWContextMenu::addItem(TWTableViewCellRef item)
{
    if (!item) return;
    item->setParentMenu(this);
    items_.push_back(std::move(item));
}

void TWContextMenu::addItem(TWTableViewCellRef item, qint64 index)
{
    if (!item || index < 0 || index > (qint64)items_.size()) return;
    item->setParentMenu(this);
    items_.insert(items_.begin() + index, std::move(item));
}

void TWContextMenu::removeItem(TWTableViewCell *item)
{
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->get() == item) {
            items_.erase(it);
            return;
        }
    }
}

void TWContextMenu::removeAllItems()
{
    items_.clear();
    controller_->tableView()->reloadData();
}

TWTableViewCell *TWContextMenu::itemAtIndex(qint64 index) const
{
    if (index < 0 || index >= (qint64)items_.size()) return nullptr;
    return items_[(size_t)index].get();
}

QRectF TWContextMenu::windowRect() const
{
    return isShowing_ ? QRectF(controller_->panel()->frameGeometry()) : QRectF();
}

void TWContextMenu::setHidesOnResign(bool value)
{
    controller_->setHidesOnResign(value);
}

void TWContextMenu::setCellManagedHighlights(bool value)
{
    controller_->tableView()->setCellManagedHighlight(value);
}

bool TWContextMenu::submenuContainsPointWithEvent(const QMouseEvent *event) const
{
    return controller_->tableView()->submenuContainsPointWithEvent(event);
}

double TWContextMenu::RowHeight(const TWTableViewCell *item) const
{
    if (item->itemHeight() > 0) return item->itemHeight();
    if (item->cellStyle() == kTWTableViewCellStyleSeparator) return 5;
    if (item->cellStyle() == kTWTableViewCellStyleSeparatorTop) return 7;
    return itemHeight_;
}

double TWContextMenu::measuredContentHeight()
{
    double total = 0;
    for (const TWTableViewCellRef &item : items_)
        total += RowHeight(item.get());
    contentHeight_ = total + 8;
    return contentHeight_;
}

QRectF TWContextMenu::VisibleFrame(QWidget *window, QPointF point)
{
    QScreen *screen = window ? window->screen() : nullptr;
    if (!screen) screen = QGuiApplication::screenAt(point.toPoint());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? QRectF(screen->availableGeometry()) : QRectF();
}

void TWContextMenu::popupMenuAtLocation(QPointF p)
{
    contentHeight_ = (double)items_.size() * itemHeight_;
    // The window's top edge lies one item height above the point.
    location_ = QPointF(p.x(), p.y() - itemHeight_);
    show();
}

void TWContextMenu::popupMenuAtPoint(QPointF p, QWidget *view)
{
    QWidget *W = view ? view->window() : nullptr;
    measuredContentHeight();
    const QPointF s = view ? QPointF(view->mapToGlobal(p.toPoint())) : p;
    const QRectF visible = VisibleFrame(W, s);
    const double right = visible.x() + visible.width(), bottom = visible.y() + visible.height();
    double x = s.x() + offsetX_;
    displayEdge_ = kTWContextMenuEdgeRight;
    if (x + contentWidth_ > right) {
        // No room on the right: the menu ends at the point.
        x = s.x() - offsetX_ - contentWidth_;
        displayEdge_ = kTWContextMenuEdgeLeft;
    }
    double y = s.y() - itemHeight_ + offsetY_;
    // No room below: the menu opens above the view it belongs to.
    if (y + contentHeight_ > bottom && view) y = view->mapToGlobal(QPoint(0, 0)).y() - contentHeight_;
    // Inside the available area (its top left wins for a menu larger than it).
    x = std::max(visible.x(), std::min(x, right - contentWidth_));
    y = std::max(visible.y(), std::min(y, bottom - contentHeight_));
    parentWindow_ = W;
    location_ = QPointF(x, y);
    show();
}

void TWContextMenu::popupMenuInView(QWidget *view)
{
    if (delegate_) delegate_->menuWillOpen(this);
    QWidget *W = view ? view->window() : nullptr;
    measuredContentHeight();
    float width = 0;
    for (const TWTableViewCellRef &item : items_)
        width = std::max(width, item->cellMaxWidth());
    if (width < minWidth_)
        width = (float)minWidth_;
    else if (width > maxWidth_)
        width = (float)maxWidth_;
    contentWidth_ = std::ceil(width);
    const QRect wf = W ? W->frameGeometry() : QRect();
    double x = wf.x() + wf.width() - 5;
    displayEdge_ = kTWContextMenuEdgeRight;
    // The view's bottom-left corner, one item height above which the window starts.
    const QPointF s = view ? QPointF(view->mapToGlobal(QPoint(0, view->height()))) : QPointF();
    double y = s.y() - itemHeight_;
    const QRectF visible = VisibleFrame(W, s);
    if (x + contentWidth_ > visible.x() + visible.width()) {
        x = wf.x() - contentWidth_ + 4;
        displayEdge_ = kTWContextMenuEdgeLeft;
    }
    if (y + contentHeight_ > visible.y() + visible.height())
        y = visible.y() + visible.height() - contentHeight_;
    parentWindow_ = W;
    location_ = QPointF(x, y);
    show();
}

void TWContextMenu::show()
{
    if (isShowing_ || isHiding_) return;
    isShowing_ = true;
    TWTableView *table = controller_->tableView();
    table->setTableViewIsHidden(false);
    TWStatusItemPanel *panel = controller_->panel();
    // The window is mapped at full opacity (see the tray's fade in).
    panel->setWindowOpacity(1);
    if (QWidget *parent = parentWindow_.data()) {
        panel->winId();
        parent->winId();
        panel->windowHandle()->setTransientParent(parent->windowHandle());
    }
    const QRect frame = TWIntegralFrame(QRectF(location_, QSizeF(contentWidth_, contentHeight_)));
    panel->setGeometry(frame);
    // Without a compositor the rounded corners are cut out of the window.
    QPainterPath shape;
    if (!TWCompositorRunning(panel)) shape.addRoundedRect(QRectF(0, 0, frame.width(), frame.height()), 4, 4);
    panel->setShape(shape);
    table->setFrame(QRectF(0, 4, frame.width(), frame.height() - 8));
    table->reloadData();
    panel->show();
    panel->raise();
    panel->activateWindow();
    controller_->Watch(true);
}

void TWContextMenu::hide()
{
    if (!isShowing_ || isHiding_) return;
    isHiding_ = true;
    TWTableView *table = controller_->tableView();
    table->closeSubmenus();
    table->unhighlightCells();
    table->setTableViewIsHidden(true);
    controller_->Watch(false);
    TWFadeWindow(controller_->panel(), 0.0, 0.1);
    TWClock::current()->schedule(0.2, this, [this] { FinishHide(); });
}

void TWContextMenu::FinishHide()
{
    TWStatusItemPanel *panel = controller_->panel();
    panel->hide();
    panel->setWindowOpacity(1);
    isShowing_ = false;
    isHiding_ = false;
    if (parentWindow_ && panel->windowHandle()) panel->windowHandle()->setTransientParent(nullptr);
    if (TWTableViewCell *row = parent_.data()) row->menuDidHide(this);
    Q_EMIT TWKitNotifications::instance()->TWContextMenuDidHideEvent();
}
