// TWTableViewCell: one row of a TWTableView and one item of a TWContextMenu.
// A plain view with a custom-drawn background, an optional title label (plain
// text only: titles may be receiver, window or track names from outside), an
// optional icon, an optional disclosure arrow for a submenu, highlight and
// enabled states and a target/action pair. The style chosen at creation
// decides what it holds:
//   0 empty (subclasses add their own views); 1, 2, 3, 9 menu item with a
//   one-line title; 8 menu item with a wrapping title; 4 separator line;
//   5 top separator (nothing drawn); 6 section heading; 7 section heading
//   with a line along the top edge.
// Frames are in points, y down from the top of the parent (Qt's own sense);
// the background and highlight views draw in y-up points (TWView).
// Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

#include "apple-common/TWView.h"

class TWContextMenu;
class TWTableView;
class TWTableViewCell;
class QMouseEvent;

// Rows are shared: the menu or delegate that makes them and the table that
// shows them each hold a reference.
using TWTableViewCellRef = std::shared_ptr<TWTableViewCell>;

enum : int {
    kTWTableViewCellStyleDefault = 0,
    kTWTableViewCellStyleMenuItem = 1,
    kTWTableViewCellStyleMenuItemWhite = 2,
    kTWTableViewCellStyleMenuItemWhitePlain = 3,
    kTWTableViewCellStyleSeparator = 4,
    kTWTableViewCellStyleSeparatorTop = 5,
    kTWTableViewCellStyleSection = 6,
    kTWTableViewCellStyleSectionTop = 7,
    kTWTableViewCellStyleMultiline = 8,
    kTWTableViewCellStyleMenuItemRounded = 9,
};

// The action of a row: called with the row as sender.
using TWTableViewCellAction = std::function<void(TWTableViewCell *sender)>;

// The title label of a row: plain text, elided at the tail on one line or
// wrapped by words.
class TWCellTitleLabel : public QLabel {
    Q_OBJECT
  public:
    explicit TWCellTitleLabel(QWidget *parent = nullptr);
    void setWraps(bool wraps);
    bool wraps() const { return wraps_; }
    void setTextColor(const QColor &color);
    QColor textColor() const { return textColor_; }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    bool wraps_ = false;
    QColor textColor_;
};

class TWTableViewCell : public QWidget {
    Q_OBJECT
  public:
    // initWithStyle: a 50 x 50 cell of the style (a style outside 0..9 gets
    // no set-up).
    explicit TWTableViewCell(int style, QWidget *parent = nullptr);
    // initWithStyle:highLightColor: the same with a highlight view of the colour.
    TWTableViewCell(int style, const QColor &highlightColor, QWidget *parent = nullptr);
    // initWithFrame: and initWithFrame:highLightColor: (style 0, no set-up).
    explicit TWTableViewCell(const QRectF &frame, QWidget *parent = nullptr);
    TWTableViewCell(const QRectF &frame, const QColor &highlightColor, QWidget *parent = nullptr);
    ~TWTableViewCell() override;

    // The status item the class hands to every new cell (nothing sets it by default).
    static void setStaticApplicationStatusItem(QObject *item);
    QObject *applicationStatusItem() const { return applicationStatusItem_; }

    int cellStyle() const { return cellStyle_; }

    // The frame in points (y down in the parent). Setting it lays the title
    // out again and renews the tracking hooks.
    QRectF frame() const { return frame_; }
    virtual void setFrame(const QRectF &frame);
    QRectF bounds() const { return QRectF(QPointF(0, 0), frame_.size()); }

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool showsHighlight() const { return showsHighlight_; }
    void setShowsHighlight(bool value) { showsHighlight_ = value; }
    bool isHighlighted() const { return isHighlighted_; }
    // Virtual: a row with views of its own recolours them on the highlight.
    virtual void setIsHighlighted(bool highlighted);
    bool isSubmenuShowing() const { return isSubmenuShowing_; }
    void setIsSubmenuShowing(bool value) { isSubmenuShowing_ = value; }
    bool showDisclosure() const { return showDisclosure_; }
    void setShowDisclosure(bool show);
    bool isMouseDown() const { return isMouseDown_; }
    bool useTitleFontToDetermineWidth() const { return useTitleFontToDetermineWidth_; }
    void setUseTitleFontToDetermineWidth(bool value) { useTitleFontToDetermineWidth_ = value; }

    // The label's current text, or a null string without a label.
    QString title() const;
    void setTitle(const QString &title);
    void setTitleFont(const QFont &font);
    void setTitleLabelFrame(const QRectF &frame);
    void setTitleAlignment(Qt::Alignment alignment);
    // A valid colour is kept: highlight and theme changes leave it alone.
    void setTitleColor(const QColor &color);
    QColor titleColor() const { return titleColor_; }
    TWCellTitleLabel *titleLabel() const { return titleLabel_; }

    QImage icon() const { return icon_; }
    void setIcon(const QImage &icon);
    QLabel *iconImageView() const { return iconImageView_; }
    TWView *disclosureView() const { return disclosureView_; }
    TWView *backgroundView() const { return backgroundView_; }
    TWView *highlightView() const { return highlightView_; }
    // Subclasses may supply their own highlight view (the cell takes it).
    void setHighlightView(TWView *view);

    // The cell holds a reference to its submenu.
    TWContextMenu *submenu() const { return submenu_.get(); }
    const std::shared_ptr<TWContextMenu> &submenuRef() const { return submenu_; }
    void setSubmenu(std::shared_ptr<TWContextMenu> menu);
    TWContextMenu *parentMenu() const;
    void setParentMenu(TWContextMenu *menu);
    TWTableView *parentTable() const;
    void setParentTable(TWTableView *table);

    QVariant representedObject() const { return representedObject_; }
    void setRepresentedObject(const QVariant &value) { representedObject_ = value; }
    QVariant tagObject() const { return tagObject_; }
    void setTagObject(const QVariant &value) { tagObject_ = value; }
    void *tagPointer() const { return tagPointer_; }
    void setTagPointer(void *pointer) { tagPointer_ = pointer; }

    // The target is not owned: the action is sent only while both are set and
    // the target is alive.
    QObject *target() const { return target_; }
    void setTarget(QObject *target) { target_ = target; }
    const TWTableViewCellAction &action() const { return action_; }
    void setAction(TWTableViewCellAction action) { action_ = std::move(action); }
    bool hasTargetAndAction() const { return !target_.isNull() && static_cast<bool>(action_); }
    // Sends the action to the target when both are set.
    void sendAction();

    qint64 cellState() const { return cellState_; }
    void setCellState(qint64 state);
    double itemHeight() const { return itemHeight_; }
    void setItemHeight(double height) { itemHeight_ = height; }
    double titleXInset() const { return titleXInset_; }
    void setTitleXInset(double inset) { titleXInset_ = inset; }

    void showSubmenu();
    void hideSubmenu();
    // Sent by the submenu once it has finished hiding.
    void menuDidHide(TWContextMenu *menu);

    virtual void updateThemeInterface();
    void updateTitleLayout();
    // One step of the cell's own click blink (nothing starts it by default).
    void flashHighlight(int step);

    // Widest content: the title in the 13-pt menu-bar font (or the label's
    // font), plus 48 for styles 1, 2, 3 and 9, plus the icon view's width + 20.
    virtual float cellMaxWidth() const;
    static float cellWidthWithText(const QString &text);
    static float cellWidthWithText(const QString &text, const QFont &font);

    // The arrow in a 7 x 12 box (y-up context).
    static void drawDisclosureInRect(const QRectF &rect, QPainter *context, bool highlighted);
    // The arrow outline under the disclosure view, for the cell's rect.
    void drawDisclosureInRectForCell(const QRectF &rect, QPainter *context, bool highlighted);

    // Whether a button release on the row chooses it (subclasses can refuse).
    virtual bool mouseUpShouldTriggerAction(QMouseEvent *event);
    virtual void setupMouseTracking() {}
    virtual void removeMouseTracking() {}

    // Takes the cell out of its parent view and closes its submenu.
    virtual void removeFromSuperview();

  protected:
    void initDefaultStyle();
    void initMenuItemStyle();
    void initSeparatorStyle();
    void initSeparatorStyleTop();
    void initSectionViewStyle();
    void initSectionViewStyleTop();
    void resizeEvent(QResizeEvent *event) override;

  private:
    void SetUp(const QRectF &frame, const QColor *highlightColor);
    void ApplyStyle(int style);
    void SetChildFrame(QWidget *child, const QRectF &frame);
    void ResizeChildren(QSizeF oldSize, QSizeF newSize);
    QColor TextColor(bool highlighted) const;

    int cellStyle_ = 0;
    QRectF frame_;
    bool enabled_ = true;
    bool showsHighlight_ = true;
    bool isHighlighted_ = false;
    bool isSubmenuShowing_ = false;
    bool showDisclosure_ = false;
    bool isMouseDown_ = false;
    bool useTitleFontToDetermineWidth_ = false;
    QString title_;
    TWCellTitleLabel *titleLabel_ = nullptr;
    QColor titleColor_;
    QImage icon_;
    QLabel *iconImageView_ = nullptr;
    TWView *disclosureView_ = nullptr;
    TWView *backgroundView_ = nullptr;
    TWView *highlightView_ = nullptr;
    std::shared_ptr<TWContextMenu> submenu_;
    QPointer<TWContextMenu> parentMenu_;
    QPointer<TWTableView> parent_;
    QVariant representedObject_, tagObject_;
    void *tagPointer_ = nullptr;
    QPointer<QObject> target_;
    TWTableViewCellAction action_;
    qint64 cellState_ = 0;
    double itemHeight_ = -1;
    double titleXInset_ = 0;
    QPointer<QObject> applicationStatusItem_;
};
