// TWTableView: the kit's vertical list of rows that behaves like a menu.
// Every row is a TWTableViewCell supplied by a delegate; a shared highlight
// bar follows the pointer; a row carrying a submenu opens it after the
// pointer rested on it for 0.2 s; the highlight is held while the pointer
// travels towards an open submenu (within 1 pt of the row, or less than
// 0.06 s after the last accepted move); a click makes the row blink twice
// (4 steps of 0.065 s) before its action is sent. Rows lie top-down in a
// QScrollArea. The delegate is not owned; the rows the table remembers for its
// delayed steps are held weakly, so a reload that frees them ends those steps
// quietly. Main thread only.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "apple-common/TWTableViewCell.h"
#include "apple-common/TWView.h"

class TWContextMenu;
class TWTableView;
class QMouseEvent;

class TWTableViewDelegate {
  public:
    virtual ~TWTableViewDelegate();
    virtual qint64 tableViewNumberOfRows(TWTableView *table) = 0;
    virtual double tableViewHeightOfRow(TWTableView *table, qint64 row) = 0;
    virtual TWTableViewCellRef tableViewCellForRow(TWTableView *table, qint64 row) = 0;
    virtual void tableViewDidSelectCell(TWTableView *table, TWTableViewCell *cell, qint64 row) = 0;
    // Optional. Pointer moves over the table (also forwarded by the table).
    virtual void mouseMoved(QMouseEvent *event) { (void)event; }
    // Optional. The pointer entered (true) or left (false) the table.
    virtual void tableViewMouseEntered(TWTableView *table, bool entered)
    {
        (void)table;
        (void)entered;
    }
    // Optional. A row's highlight changed.
    virtual void tableViewWillHighlight(TWTableView *table, bool highlighted, TWTableViewCell *cell)
    {
        (void)table;
        (void)highlighted;
        (void)cell;
    }
};

// The scroll area's viewport.
class TWTableClipView : public QWidget {
    Q_OBJECT
  public:
    explicit TWTableClipView(QWidget *parent = nullptr);
    bool wantsDefaultClipping() const { return false; }
};

class TWTableView : public QWidget {
    Q_OBJECT
  public:
    explicit TWTableView(const QRectF &frame, QWidget *parent = nullptr);
    ~TWTableView() override;

    // The application's status item (kept for the highlight bar; the bar
    // fills with the palette's highlight colour either way).
    static void setStaticApplicationStatusItem(QObject *item);

    bool isFlipped() const { return true; }
    bool acceptsFirstResponder() const { return true; }

    TWTableViewDelegate *delegate() const { return delegate_; }
    void setDelegate(TWTableViewDelegate *delegate) { delegate_ = delegate; }
    QScrollArea *scrollView() const { return scrollView_; }
    QWidget *contentView() const { return contentView_; }
    TWView *cellHighlightView() const { return cellHighlightView_; }

    QRectF frame() const { return frame_; }
    void setFrame(const QRectF &frame);

    void reloadData();
    void updateLayout();
    // Refused (false) when the cell is already a row or the row is past the
    // count; the content height follows.
    bool insertCell(TWTableViewCellRef cell, qint64 row);
    void removeCellAtRow(qint64 row);
    void moveCell(TWTableViewCell *cell, qint64 row);
    TWTableViewCell *cellForRow(qint64 row) const;
    qint64 rowForCell(const TWTableViewCell *cell) const;
    qint64 numberOfRows() const { return (qint64)cells_.size(); }
    const std::vector<TWTableViewCellRef> &cells() const { return cells_; }
    const std::vector<float> &cellHeights() const { return cellHeights_; }
    void scrollToTop();
    double contentHeight() const { return contentHeight_; }

    TWContextMenu *visibleSubmenu() const;
    bool isSubmenuVisible() const;
    void closeSubmenus();
    void unhighlightCells();

    bool tableViewIsHidden() const { return tableViewIsHidden_; }
    void setTableViewIsHidden(bool hidden);
    bool cellManagedHighlight() const { return cellManagedHighlight_; }
    void setCellManagedHighlight(bool value) { cellManagedHighlight_ = value; }
    bool flashDisabled() const { return flashDisabled_; }
    void setFlashDisabled(bool value) { flashDisabled_ = value; }
    QSizeF intercellSpacing() const { return intercellSpacing_; }
    void setIntercellSpacing(QSizeF spacing) { intercellSpacing_ = spacing; }

    TWTableViewCell *highlightedCell() const { return highlightedCell_.data(); }
    void setHighlightedCell(TWTableViewCell *cell);
    TWTableViewCell *rememberedHighlightedCell() const { return rememberedHighlightedCell_.data(); }
    TWTableViewCell *mouseDownCell() const { return mouseDownCell_.data(); }
    double lastMoveEventTime() const { return lastMoveEventTime_; }

    // Rows under an event (its global position) or a point in content-view
    // coordinates; nil when none.
    TWTableViewCell *cellForEvent(const QMouseEvent *event) const;
    TWTableViewCell *cellForPoint(QPointF point) const;
    TWTableViewCell *cellForMovedEvent(const QMouseEvent *event);
    bool submenuContainsPointWithEvent(const QMouseEvent *event) const;
    void updateHighlightWithEvent(const QMouseEvent *event);
    // One step of the click blink (1..4 toggle, 5 delivers).
    void flashHighlight(int step);

    // Sent by the rows.
    void tableViewCellIsHighlighted(TWTableViewCell *cell, bool highlighted);
    void tableViewCellClick(TWTableViewCell *cell);
    void tableViewCellMouseEntered(TWTableViewCell *cell, bool entered);

    void showSubMenuIfNeeded();
    void updateMenuHighlightViews();
    void updateContentViewTracking();
    void removeContentViewTracking();
    bool isTracking() const { return tracking_; }

    // The pointer handlers (Qt's events call them; tests may too). The exit
    // takes the pointer's screen position, the cursor's when absent.
    void mouseMoved(QMouseEvent *event);
    void mouseDragged(QMouseEvent *event);
    void mouseEntered(QMouseEvent *event);
    void mouseExited(std::optional<QPointF> screenPoint = std::nullopt);
    void mouseUp(QMouseEvent *event);

  protected:
    // Sees every pointer move over the table's rows, their children included
    // (a child without tracking would otherwise swallow it).
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    void Layout(bool adding);
    void RecomputeContentHeight();
    void PrepareCell(TWTableViewCell *cell);
    QPointF ContentPoint(const QMouseEvent *event) const;
    void ScheduleFlash(int step);
    // A move without buttons, once per event however many widgets it passes.
    void TrackMove(QMouseEvent *event);

    QRectF frame_;
    QScrollArea *scrollView_ = nullptr;
    QWidget *contentView_ = nullptr;
    TWView *cellHighlightView_ = nullptr;
    TWTableViewDelegate *delegate_ = nullptr;
    std::vector<TWTableViewCellRef> cells_;
    std::vector<float> cellHeights_;
    double contentHeight_ = 0;
    QPointer<TWTableViewCell> highlightedCell_, rememberedHighlightedCell_, mouseDownCell_;
    bool tableViewIsHidden_ = false;
    bool cellManagedHighlight_ = false;
    bool flashDisabled_ = false;
    QSizeF intercellSpacing_{0, 0};
    double lastMoveEventTime_ = 0;
    bool tracking_ = false;
    uint64_t submenuRequest_ = 0;
    // The last move handled (timestamp, screen position).
    std::optional<std::pair<quint64, QPointF>> lastMove_;
};
