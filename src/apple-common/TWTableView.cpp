#include "apple-common/TWTableView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "apple-common/TWClock.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWStatusAppearance.h"

namespace {
QPointer<QObject> g_tableStatusItem;

constexpr double kSubmenuDelay = 0.2;
constexpr double kBlinkStep = 0.065;
constexpr double kAimInterval = 0.06;

// Points on the left and top edges are inside, those on the right and bottom
// edges are not.
bool FrameContains(const QRectF &frame, QPointF point)
{
    return point.x() >= frame.left() && point.x() < frame.right() && point.y() >= frame.top() &&
           point.y() < frame.bottom();
}

double EventSeconds(const QMouseEvent *event)
{
    return (double)event->timestamp() / 1000.0;
}
} // namespace

TWTableViewDelegate::~TWTableViewDelegate() = default;

TWTableClipView::TWTableClipView(QWidget *parent) : QWidget(parent)
{
    setAutoFillBackground(false);
    setMouseTracking(true);
}

void TWTableView::setStaticApplicationStatusItem(QObject *item)
{
    g_tableStatusItem = item;
}

TWTableView::TWTableView(const QRectF &frame, QWidget *parent) : QWidget(parent), frame_(frame)
{
    setGeometry(TWIntegralFrame(frame));
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover, false);
    contentHeight_ = frame.height();
    const QSize size = TWIntegralFrame(frame).size();

    scrollView_ = new QScrollArea(this);
    scrollView_->setGeometry(0, 0, size.width(), size.height());
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setWidgetResizable(false);
    scrollView_->setMouseTracking(true);
    scrollView_->setViewport(new TWTableClipView());
    scrollView_->viewport()->setAutoFillBackground(false);
    QPalette clear = scrollView_->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    scrollView_->setPalette(clear);

    contentView_ = new QWidget();
    contentView_->setMouseTracking(true);
    contentView_->setAutoFillBackground(false);
    contentView_->resize(size);
    scrollView_->setWidget(contentView_);

    cellHighlightView_ = new TWView(QRect(0, 0, size.width(), 30), contentView_);
    cellHighlightView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    cellHighlightView_->set_TWViewCustomDrawCallback([](QPainter *context, const QRectF &rect) {
        if (!context) return;
        context->save();
        context->fillRect(rect, TWStatusAppearance::sharedAppearance()->menuHighlightColor());
        context->restore();
    });
    cellHighlightView_->hide();
    // Moves reach a row's children first, and a child that does not track the
    // pointer ends them there: the table looks at them on their way.
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

TWTableView::~TWTableView()
{
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    // Rows are shared with the delegate: take them out before Qt deletes the
    // content view's children.
    for (const TWTableViewCellRef &cell : cells_) {
        cell->setParentTable(nullptr);
        cell->hide();
        cell->setParent(nullptr);
    }
    cells_.clear();
}

void TWTableView::setFrame(const QRectF &frame)
{
    frame_ = frame;
    setGeometry(TWIntegralFrame(frame));
    scrollView_->setGeometry(rect());
    updateLayout();
    updateContentViewTracking();
}

void TWTableView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (TWIntegralFrame(frame_).size() != size()) frame_ = QRectF(pos(), size());
    scrollView_->setGeometry(rect());
    updateLayout();
}

void TWTableView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) updateMenuHighlightViews();
}

void TWTableView::PrepareCell(TWTableViewCell *cell)
{
    cell->setParentTable(this);
    cell->setMouseTracking(true);
}

void TWTableView::reloadData()
{
    removeContentViewTracking();
    setHighlightedCell(nullptr);
    const qint64 n = delegate_ ? std::max<qint64>(0, delegate_->tableViewNumberOfRows(this)) : 0;
    for (const TWTableViewCellRef &cell : cells_) {
        if (cell->parentWidget() == contentView_) cell->removeFromSuperview();
    }
    cells_.clear();
    cellHeights_.clear();
    double total = 0;
    for (qint64 i = 0; i < n; ++i) {
        const double h = delegate_->tableViewHeightOfRow(this, i);
        TWTableViewCellRef cell = delegate_->tableViewCellForRow(this, i);
        if (!cell) continue;
        PrepareCell(cell.get());
        cell->setIsHighlighted(false);
        cells_.push_back(cell);
        cellHeights_.push_back((float)h);
        total += h;
    }
    contentHeight_ = total;
    Layout(true);
    updateContentViewTracking();
}

void TWTableView::RecomputeContentHeight()
{
    double total = 0;
    for (float h : cellHeights_)
        total += h;
    contentHeight_ = total;
}

void TWTableView::updateLayout()
{
    Layout(false);
}

void TWTableView::Layout(bool adding)
{
    const double H = std::max(contentHeight_, frame_.height());
    // The viewport's own geometry follows only when the scroll area gets its
    // (possibly deferred) resize event: take the width from the frame.
    double width = frame_.width();
    const Qt::ScrollBarPolicy policy = scrollView_->verticalScrollBarPolicy();
    if (policy == Qt::ScrollBarAlwaysOn || (policy == Qt::ScrollBarAsNeeded && H > frame_.height()))
        width -= scrollView_->verticalScrollBar()->sizeHint().width();
    contentView_->resize((int)std::lround(width), (int)std::ceil(H));
    double y = 0;
    for (size_t i = 0; i < cells_.size(); ++i) {
        TWTableViewCell *cell = cells_[i].get();
        const double h = cellHeights_[i];
        const double offset = i > 0 ? intercellSpacing_.height() : 0;
        if (adding || cell->parentWidget() != contentView_) {
            if (cell->parentWidget() != contentView_) cell->setParent(contentView_);
        }
        cell->setFrame(QRectF(intercellSpacing_.width(), y + offset, contentView_->width(), h));
        cell->show();
        y = std::trunc(y + h);
    }
    if (TWTableViewCell *highlighted = highlightedCell_.data()) {
        if (cellManagedHighlight_ || !cellHighlightView_->isVisible()) return;
        cellHighlightView_->setFrame(TWIntegralFrame(highlighted->frame()));
    }
}

bool TWTableView::insertCell(TWTableViewCellRef cell, qint64 row)
{
    if (!cell || rowForCell(cell.get()) >= 0) return false;
    if (row < 0 || row > (qint64)cells_.size()) return false;
    removeContentViewTracking();
    PrepareCell(cell.get());
    cells_.insert(cells_.begin() + row, cell);
    const double h = delegate_ ? delegate_->tableViewHeightOfRow(this, row) : cell->frame().height();
    cellHeights_.insert(cellHeights_.begin() + row, (float)h);
    RecomputeContentHeight();
    Layout(false);
    updateContentViewTracking();
    return true;
}

void TWTableView::removeCellAtRow(qint64 row)
{
    if (row < 0 || row >= (qint64)cells_.size()) return;
    removeContentViewTracking();
    TWTableViewCellRef cell = cells_[(size_t)row];
    cells_.erase(cells_.begin() + row);
    cellHeights_.erase(cellHeights_.begin() + row);
    if (highlightedCell_.data() == cell.get()) {
        highlightedCell_ = nullptr;
        cellHighlightView_->hide();
    }
    cell->setParentTable(nullptr);
    cell->removeFromSuperview();
    RecomputeContentHeight();
    Layout(false);
    updateContentViewTracking();
}

void TWTableView::moveCell(TWTableViewCell *cell, qint64 row)
{
    const qint64 from = rowForCell(cell);
    if (from < 0) return;
    const qint64 to = std::clamp<qint64>(row, 0, (qint64)cells_.size() - 1);
    removeContentViewTracking();
    TWTableViewCellRef ref = cells_[(size_t)from];
    const float h = cellHeights_[(size_t)from];
    cells_.erase(cells_.begin() + from);
    cellHeights_.erase(cellHeights_.begin() + from);
    cells_.insert(cells_.begin() + to, ref);
    cellHeights_.insert(cellHeights_.begin() + to, h);
    RecomputeContentHeight();
    Layout(false);
    updateContentViewTracking();
}

TWTableViewCell *TWTableView::cellForRow(qint64 row) const
{
    if (row < 0 || row >= (qint64)cells_.size()) return nullptr;
    return cells_[(size_t)row].get();
}

qint64 TWTableView::rowForCell(const TWTableViewCell *cell) const
{
    if (cell == nullptr) return -1;
    for (size_t i = 0; i < cells_.size(); ++i)
        if (cells_[i].get() == cell) return (qint64)i;
    return -1;
}

void TWTableView::scrollToTop()
{
    scrollView_->verticalScrollBar()->setValue(0);
}

TWContextMenu *TWTableView::visibleSubmenu() const
{
    for (const TWTableViewCellRef &cell : cells_)
        if (cell->isSubmenuShowing()) return cell->submenu();
    return nullptr;
}

bool TWTableView::isSubmenuVisible() const
{
    for (const TWTableViewCellRef &cell : cells_)
        if (cell->isSubmenuShowing()) return true;
    return false;
}

void TWTableView::closeSubmenus()
{
    // A hidden submenu may lead to a reload: walk a copy.
    const std::vector<TWTableViewCellRef> rows = cells_;
    for (const TWTableViewCellRef &cell : rows)
        if (cell->isSubmenuShowing()) cell->hideSubmenu();
    setHighlightedCell(nullptr);
}

void TWTableView::unhighlightCells()
{
    removeContentViewTracking();
    if (highlightedCell_) setHighlightedCell(nullptr);
    updateContentViewTracking();
}

void TWTableView::setTableViewIsHidden(bool hidden)
{
    if (hidden == tableViewIsHidden_) return;
    tableViewIsHidden_ = hidden;
    if (hidden) removeContentViewTracking();
}

void TWTableView::setHighlightedCell(TWTableViewCell *cell)
{
    if (cell == highlightedCell_.data()) return;
    if (TWTableViewCell *previous = highlightedCell_.data()) {
        previous->setIsHighlighted(false);
        if (previous->isSubmenuShowing()) previous->hideSubmenu();
    }
    highlightedCell_ = cell;
    if (cell && cell->showsHighlight() && cell->enabled()) {
        cell->setIsHighlighted(true);
        cellHighlightView_->setFrame(TWIntegralFrame(cell->frame()));
        cellHighlightView_->setVisible(!cellManagedHighlight_);
    } else {
        cellHighlightView_->hide();
    }
}

QPointF TWTableView::ContentPoint(const QMouseEvent *event) const
{
    return contentView_->mapFromGlobal(event->globalPosition());
}

TWTableViewCell *TWTableView::cellForPoint(QPointF point) const
{
    for (const TWTableViewCellRef &cell : cells_)
        if (FrameContains(cell->frame(), point)) return cell.get();
    return nullptr;
}

TWTableViewCell *TWTableView::cellForEvent(const QMouseEvent *event) const
{
    if (cells_.empty() || event == nullptr) return nullptr;
    return cellForPoint(ContentPoint(event));
}

bool TWTableView::submenuContainsPointWithEvent(const QMouseEvent *event) const
{
    if (event == nullptr) return false;
    for (const TWTableViewCellRef &cell : cells_) {
        if (!cell->isSubmenuShowing()) continue;
        if (FrameContains(cell->frame(), ContentPoint(event))) return true;
        TWContextMenu *submenu = cell->submenu();
        return submenu != nullptr && submenu->submenuContainsPointWithEvent(event);
    }
    return false;
}

TWTableViewCell *TWTableView::cellForMovedEvent(const QMouseEvent *event)
{
    if (cells_.empty()) return nullptr;
    TWTableViewCell *held = highlightedCell_.data();
    if (event && held && held->isSubmenuShowing() && submenuContainsPointWithEvent(event)) return held;
    const QPointF point = event ? ContentPoint(event) : QPointF();
    TWTableViewCell *row = event ? cellForPoint(point) : nullptr;
    const bool moved = event && event->type() == QEvent::MouseMove && event->buttons() == Qt::NoButton;
    if (row && held && held->isSubmenuShowing() && row != held && moved) {
        const QRectF f = held->frame();
        const float x = (float)point.x(), y = (float)point.y();
        float dx = 0, dy = 0;
        if (x < f.left())
            dx = (float)f.left() - x;
        else if (x > f.right())
            dx = (float)f.right() - x;
        if (y < f.top())
            dy = (float)f.top() - y;
        else if (y > f.bottom())
            dy = (float)f.bottom() - y;
        if ((dx > -1 && dx < 1 && dy > -1 && dy < 1) ||
            EventSeconds(event) - lastMoveEventTime_ < kAimInterval)
            return held;
    }
    if (event) lastMoveEventTime_ = EventSeconds(event);
    return row;
}

void TWTableView::mouseMoved(QMouseEvent *event)
{
    if (delegate_) delegate_->mouseMoved(event);
    if (tableViewIsHidden_ || mouseDownCell_) return;
    setHighlightedCell(cellForMovedEvent(event));
}

void TWTableView::mouseDragged(QMouseEvent *event)
{
    if (tableViewIsHidden_ || mouseDownCell_) return;
    updateHighlightWithEvent(event);
}

void TWTableView::updateHighlightWithEvent(const QMouseEvent *event)
{
    TWTableViewCell *held = highlightedCell_.data();
    // A release without movement while a submenu is open changes nothing.
    if (held && held->isSubmenuShowing() && event && event->type() != QEvent::MouseMove) return;
    setHighlightedCell(cellForEvent(event));
}

void TWTableView::mouseEntered(QMouseEvent *event)
{
    if (tableViewIsHidden_) return;
    lastMoveEventTime_ = 0;
    if (delegate_) delegate_->tableViewMouseEntered(this, true);
    if (!mouseDownCell_) setHighlightedCell(cellForMovedEvent(event));
}

void TWTableView::mouseExited(std::optional<QPointF> screenPoint)
{
    if (delegate_) delegate_->tableViewMouseEntered(this, false);
    lastMoveEventTime_ = 0;
    TWContextMenu *submenu = visibleSubmenu();
    if (!submenu) {
        setHighlightedCell(nullptr);
        mouseDownCell_ = nullptr;
        return;
    }
    TWTableViewCell *row = submenu->parentCell();
    if (!row) return;
    const double px = screenPoint ? screenPoint->x() : QCursor::pos().x();
    const double cx = row->mapToGlobal(QPoint(0, 0)).x();
    bool close = false;
    if (submenu->displayEdge() == kTWContextMenuEdgeLeft)
        close = px > cx + submenu->windowRect().width();
    else if (submenu->displayEdge() == kTWContextMenuEdgeRight)
        close = px < cx;
    if (!close) return;
    row->setIsHighlighted(false);
    row->hideSubmenu();
    if (row == highlightedCell_.data()) {
        highlightedCell_ = nullptr;
        cellHighlightView_->hide();
    }
}

void TWTableView::mouseUp(QMouseEvent *event)
{
    mouseDownCell_ = cellForEvent(event);
    if (mouseDownCell_.data() != highlightedCell_.data()) updateHighlightWithEvent(event);
    TWTableViewCell *pressed = mouseDownCell_.data();
    TWTableViewCell *row = highlightedCell_.data();
    if (pressed != row) return;
    if (!row || !row->enabled() || !row->showsHighlight() || !row->mouseUpShouldTriggerAction(event)) {
        mouseDownCell_ = nullptr;
        return;
    }
    for (const TWTableViewCellRef &cell : cells_)
        if (cell->cellState() == 1) cell->setCellState(0);
    mouseDownCell_ = nullptr;
    if (row->isSubmenuShowing()) {
        row->sendAction();
        return;
    }
    ScheduleFlash(flashDisabled_ ? 4 : 1);
}

void TWTableView::ScheduleFlash(int step)
{
    TWClock::current()->schedule(kBlinkStep, this, [this, step] { flashHighlight(step); });
}

void TWTableView::flashHighlight(int step)
{
    const bool start = step == 1 || (flashDisabled_ && step == 4);
    if (start) rememberedHighlightedCell_ = highlightedCell_;
    if (step <= 4) {
        // The row may be gone (a reload): the blink then ends quietly.
        TWTableViewCell *row = highlightedCell_.data();
        if (!row || !rememberedHighlightedCell_) {
            rememberedHighlightedCell_ = nullptr;
            mouseDownCell_ = nullptr;
            return;
        }
        row->setIsHighlighted(!row->isHighlighted());
        if (!cellManagedHighlight_) cellHighlightView_->setVisible(row->isHighlighted());
        ScheduleFlash(step + 1);
        return;
    }
    TWTableViewCell *row = rememberedHighlightedCell_.data();
    rememberedHighlightedCell_ = nullptr;
    mouseDownCell_ = nullptr;
    if (!row || rowForCell(row) < 0) return;
    row->setIsHighlighted(true);
    if (!cellManagedHighlight_) cellHighlightView_->setVisible(true);
    // The action or the delegate may reload the table: keep the row alive.
    TWTableViewCellRef keep = cells_[(size_t)rowForCell(row)];
    QPointer<TWTableView> self(this);
    row->sendAction();
    if (!self) return;
    const qint64 index = rowForCell(row);
    if (delegate_ && index >= 0) delegate_->tableViewDidSelectCell(this, row, index);
}

void TWTableView::tableViewCellIsHighlighted(TWTableViewCell *cell, bool highlighted)
{
    if (highlighted && cell->submenu() && !cell->isSubmenuShowing()) {
        TWClock::current()->cancel(submenuRequest_);
        submenuRequest_ = TWClock::current()->schedule(kSubmenuDelay, this, [this] {
            submenuRequest_ = 0;
            showSubMenuIfNeeded();
        });
    }
    if (!highlighted && cell == highlightedCell_.data()) cellHighlightView_->hide();
    if (delegate_) delegate_->tableViewWillHighlight(this, highlighted, cell);
}

void TWTableView::tableViewCellClick(TWTableViewCell *cell)
{
    const qint64 row = rowForCell(cell);
    if (row < 0 || !delegate_) return;
    delegate_->tableViewDidSelectCell(this, cell, row);
}

void TWTableView::tableViewCellMouseEntered(TWTableViewCell *cell, bool entered)
{
    if (!entered) return;
    for (const TWTableViewCellRef &other : cells_) {
        if (other.get() != cell && other->isSubmenuShowing()) {
            other->hideSubmenu();
            return;
        }
    }
}

void TWTableView::showSubMenuIfNeeded()
{
    for (const TWTableViewCellRef &cell : cells_) {
        if (!cell->isSubmenuShowing() && cell->isHighlighted() && cell->submenu()) {
            TWTableViewCellRef keep = cell;
            keep->showSubmenu();
            return;
        }
    }
}

void TWTableView::updateMenuHighlightViews()
{
    cellHighlightView_->clearCache();
    for (const TWTableViewCellRef &cell : cells_)
        if (cell->highlightView()) cell->highlightView()->clearCache();
}

void TWTableView::updateContentViewTracking()
{
    removeContentViewTracking();
    tracking_ = true;
}

void TWTableView::removeContentViewTracking()
{
    tracking_ = false;
}

void TWTableView::mousePressEvent(QMouseEvent *event)
{
    // A press does nothing until the button is released.
    event->accept();
}

bool TWTableView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::MouseMove || !watched->isWidgetType()) return false;
    auto *move = static_cast<QMouseEvent *>(event);
    QWidget *widget = static_cast<QWidget *>(watched);
    if (move->buttons() != Qt::NoButton || (widget != this && !isAncestorOf(widget))) return false;
    TrackMove(move);
    return false;
}

void TWTableView::TrackMove(QMouseEvent *event)
{
    const std::pair<quint64, QPointF> key(event->timestamp(), event->globalPosition());
    if (lastMove_ == key) return;
    lastMove_ = key;
    // In the table's own coordinates, whichever widget it was sent to.
    QMouseEvent move(QEvent::MouseMove, mapFromGlobal(event->globalPosition()), event->scenePosition(),
                     event->globalPosition(), Qt::NoButton, Qt::NoButton, event->modifiers());
    move.setTimestamp(event->timestamp());
    mouseMoved(&move);
}

void TWTableView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::NoButton)
        TrackMove(event);
    else
        mouseDragged(event);
    event->accept();
}

void TWTableView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) mouseUp(event);
    event->accept();
}

void TWTableView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    QMouseEvent move(QEvent::MouseMove, event->position(), event->scenePosition(), event->globalPosition(),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    move.setTimestamp(event->timestamp());
    mouseEntered(&move);
}

void TWTableView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    mouseExited();
}
