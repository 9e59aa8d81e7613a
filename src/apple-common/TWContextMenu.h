// TWContextMenu: the kit's own pop-up menu, a frameless top-level window
// (TWStatusItemPanel) holding a menu-style TWTableView whose rows are the
// items. A row can carry a submenu (again a TWContextMenu) that opens beside
// it and flips to the left at the screen edge; the whole chain closes on a
// choice (with shouldHideMenuOnSelection), on Escape (through the delegate)
// or on a click elsewhere. Showing fades nothing in; hiding fades out over
// 0.1 s and ends (unmaps, tells the parent row, announces
// TWContextMenuDidHideEvent) 0.2 s after it started. Positions are global,
// y down: `location` is the window's top-left corner. Main thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QVariant>

#include <memory>
#include <vector>

#include "apple-common/TWStatusItemWindowController.h"
#include "apple-common/TWTableView.h"
#include "apple-common/TWTableViewCell.h"

class TWContextMenu;
class TWContextMenuWindowController;
class QMouseEvent;

// The side of the parent on which a menu opened.
enum : unsigned {
    kTWContextMenuEdgeLeft = 0,
    kTWContextMenuEdgeRight = 2,
};

// Menu styles: 0 standard (translucent); 1 opaque in the tray colour;
// 2 translucent without the blink of the chosen row.
enum : int32_t {
    kTWContextMenuStyleStandard = 0,
    kTWContextMenuStyleOpaque = 1,
    kTWContextMenuStyleNoFlash = 2,
};

class TWContextMenuDelegate {
  public:
    virtual ~TWContextMenuDelegate();
    // Optional: before popupMenuInView measures the items.
    virtual void menuWillOpen(TWContextMenu *menu) { (void)menu; }
    // Optional: Escape in the menu window; without it Escape does nothing.
    virtual bool handlesMenuWantsToCancel() const { return false; }
    virtual void menuWantsToCancel(TWContextMenu *menu) { (void)menu; }
};

// The menu window's content: a rounded background.
class TWContextMenuBackgroundView : public QWidget {
    Q_OBJECT
  public:
    explicit TWContextMenuBackgroundView(const QRect &frame, QWidget *parent = nullptr);
    TWContextMenuBackgroundView(const QRect &frame, const QColor &color, QWidget *parent = nullptr);
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor &color) { backgroundColor_ = color; }
    // The layer colour (the theme's fill), drawn with corner radius 4.
    QColor layerBackgroundColor() const { return layerColor_; }
    void setLayerBackgroundColor(const QColor &color);

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QColor backgroundColor_;
    QColor layerColor_;
};

class TWContextMenuWindowController : public TWWindowController, public TWTableViewDelegate {
    Q_OBJECT
  public:
    explicit TWContextMenuWindowController(int32_t style = 0, QObject *parent = nullptr);
    ~TWContextMenuWindowController() override;

    QWidget *window() const override;
    TWStatusItemPanel *panel() const { return panel_; }
    TWContextMenu *contextMenu() const { return contextMenu_; }
    void setContextMenu(TWContextMenu *menu) { contextMenu_ = menu; }
    bool hidesOnResign() const { return hidesOnResign_; }
    void setHidesOnResign(bool value) { hidesOnResign_ = value; }
    int32_t style() const { return style_; }
    TWContextMenuBackgroundView *backgroundView() const { return backgroundView_; }
    TWTableView *tableView() const { return tableView_; }
    bool acceptsFirstResponder() const { return true; }

    qint64 tableViewNumberOfRows(TWTableView *table) override;
    double tableViewHeightOfRow(TWTableView *table, qint64 row) override;
    TWTableViewCellRef tableViewCellForRow(TWTableView *table, qint64 row) override;
    void tableViewDidSelectCell(TWTableView *table, TWTableViewCell *cell, qint64 row) override;

    void windowDidResignKey() override;
    void windowWillClose() override;
    void cancel();
    void updateThemeInterface();
    void systemDarkThemeChangedNotification() { updateThemeInterface(); }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    friend class TWContextMenu;
    void Watch(bool on);
    void OutsidePress();
    // Hides the menu and lets the parent window's controller apply its rule.
    void HideAndForward();

    TWStatusItemPanel *panel_ = nullptr;
    TWContextMenu *contextMenu_ = nullptr;
    bool hidesOnResign_ = false;
    int32_t style_ = 0;
    TWContextMenuBackgroundView *backgroundView_ = nullptr;
    TWTableView *tableView_ = nullptr;
    bool watching_ = false;
};

class TWContextMenu : public QObject {
    Q_OBJECT
  public:
    explicit TWContextMenu(int32_t style = 0, QObject *parent = nullptr);
    ~TWContextMenu() override;

    bool shouldHideMenuOnSelection() const { return shouldHideMenuOnSelection_; }
    void setShouldHideMenuOnSelection(bool value) { shouldHideMenuOnSelection_ = value; }
    bool isShowing() const { return isShowing_; }
    bool isHiding() const { return isHiding_; }
    double itemHeight() const { return itemHeight_; }
    void setItemHeight(double value) { itemHeight_ = value; }
    double offsetX() const { return offsetX_; }
    void setOffsetX(double value) { offsetX_ = value; }
    double offsetY() const { return offsetY_; }
    void setOffsetY(double value) { offsetY_ = value; }
    double contentHeight() const { return contentHeight_; }
    void setContentHeight(double value) { contentHeight_ = value; }
    double contentWidth() const { return contentWidth_; }
    void setContentWidth(double value) { contentWidth_ = value; }
    double minWidth() const { return minWidth_; }
    void setMinWidth(double value) { minWidth_ = value; }
    double maxWidth() const { return maxWidth_; }
    void setMaxWidth(double value) { maxWidth_ = value; }
    const std::vector<TWTableViewCellRef> &items() const { return items_; }
    // The row whose submenu this is (nil for a top menu).
    TWTableViewCell *parentCell() const { return parent_.data(); }
    void setParentCell(TWTableViewCell *cell) { parent_ = cell; }
    QWidget *parentWindow() const { return parentWindow_.data(); }
    void setParentWindow(QWidget *window) { parentWindow_ = window; }
    unsigned displayEdge() const { return displayEdge_; }
    QVariant tagObject() const { return tagObject_; }
    void setTagObject(const QVariant &value) { tagObject_ = value; }
    TWContextMenuDelegate *delegate() const { return delegate_; }
    void setDelegate(TWContextMenuDelegate *delegate) { delegate_ = delegate; }
    TWContextMenuWindowController *controller() const { return controller_.get(); }
    QPointF location() const { return location_; }
    void setLocation(QPointF location) { location_ = location; }

    void addItem(TWTableViewCellRef item);
    // Refused past the count.
    void addItem(TWTableViewCellRef item, qint64 index);
    void removeItem(TWTableViewCell *item);
    void removeAllItems();
    TWTableViewCell *itemAtIndex(qint64 index) const;
    // The window's frame while showing, else the zero rect.
    QRectF windowRect() const;
    void setHidesOnResign(bool value);
    void setCellManagedHighlights(bool value);
    bool submenuContainsPointWithEvent(const QMouseEvent *event) const;

    // The sum of the row heights plus 8 (sets contentHeight).
    double measuredContentHeight();
    void popupMenuAtLocation(QPointF point);
    // At a point of the view (a button the menu belongs to): the window's
    // top edge one item height above the point, the menu to the right of it.
    // Like other menus it stays on the screen: without room on the right it
    // ends at the point (displayEdge left), without room below it opens above
    // the view, and it is kept inside the screen's available area.
    void popupMenuAtPoint(QPointF point, QWidget *view);
    void popupMenuInView(QWidget *view);
    void show();
    void hide();

    // The height a row gets in the menu: its own, 5 for a separator, 7 for a
    // top separator, else the menu's item height.
    double RowHeight(const TWTableViewCell *item) const;

  private:
    // The available area of the screen holding the window (or the point).
    static QRectF VisibleFrame(QWidget *window, QPointF point);
    void FinishHide();

    bool shouldHideMenuOnSelection_ = false;
    bool isShowing_ = false, isHiding_ = false;
    double itemHeight_ = 26, offsetX_ = 0, offsetY_ = 0;
    double contentHeight_ = 0, contentWidth_ = 200, minWidth_ = 200, maxWidth_ = 500;
    std::vector<TWTableViewCellRef> items_;
    QPointer<TWTableViewCell> parent_;
    QPointer<QWidget> parentWindow_;
    unsigned displayEdge_ = kTWContextMenuEdgeRight;
    QVariant tagObject_;
    TWContextMenuDelegate *delegate_ = nullptr;
    std::unique_ptr<TWContextMenuWindowController> controller_;
    QPointF location_;
};
