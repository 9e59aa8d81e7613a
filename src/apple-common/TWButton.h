// TWButton: the kit's custom-drawn push button. Its background is drawn from
// a drawing-attribute dictionary (a vertical gradient inside a rounded shape,
// an outline, 0.5-point separators at square segment ends, top and bottom
// highlight lines, a pressed overlay) with the ends rounded or square by its
// segment position, so that buttons form segmented groups. Backgrounds are
// rendered per device pixel ratio into a normal and a pressed image and kept
// until the size, the attributes, the arrow inset or the arrow's visibility
// change. It draws its title in its own colours, can show a drop-down arrow in
// four styles, set a cursor while the pointer moves over it, and spin or pulse.
// The drawing lives in TWButtonCell and the functions drawButton,
// applyHighlightToCurrentButton and drawDropDownArrow (y-up points).
#pragma once

#include <QAbstractButton>
#include <QCursor>
#include <QImage>
#include <QMap>
#include <QPointF>
#include <QVariantAnimation>

#include <cstdint>
#include <memory>
#include <optional>

#include "apple-common/TWDrawing.h"

// Button drawing-attribute keys (colours are QColor, numbers double/int).
inline constexpr char kTWButtonTopColorKey[] = "TWButtonTopColorKey";       // required
inline constexpr char kTWButtonBottomColorKey[] = "TWButtonBottomColorKey"; // required
inline constexpr char kTWButtonRadiusKey[] = "TWButtonRadiusKey";           // required
inline constexpr char kTWButtonStrokeKey[] = "TWButtonStrokeKey";
inline constexpr char kTWButtonInnerStrokeKey[] = "TWButtonInnerStrokeKey";
inline constexpr char kTWButtonBottomHighlightKey[] = "TWButtonBottomHighlightKey";
inline constexpr char kTWButtonTopHighlightKey[] = "TWButtonTopHighlightKey";
inline constexpr char kTWButtonHighlightKey[] = "TWButtonHighlightKey";
inline constexpr char kTWButtonDisplayDisclosureKey[] = "TWButtonDisplayDisclosureKey";
inline constexpr char kTWButtonDisplayDisclosureColorKey[] = "TWButtonDisplayDisclosureColorKey";
inline constexpr char kTWButtonDisclosureInsetKey[] = "kTWButtonDisclosureInsetKey";

// How much of a disabled button's image shows over what lies behind it.
inline constexpr double kTWButtonDisabledImageOpacity = 0.35;

// Segment positions: which ends are rounded.
enum : uint64_t {
    kTWButtonPositionLeft = 0,   // rounded left, square right, separator right
    kTWButtonPositionMiddle = 1, // square both, separators both
    kTWButtonPositionRight = 2,  // square left, rounded right, separator left
    kTWButtonPositionSingle = 3, // rounded both
};

// Drop-down arrow styles.
enum : int32_t {
    kTWButtonDropDownChevronDown = 0,
    kTWButtonDropDownTriangleDown = 1,
    kTWButtonDropDownTriangleLeft = 2,
    kTWButtonDropDownChevronRight = 3,
};

// Where the image sits beside the title (the standard button values).
enum : int32_t {
    kTWImagePositionNone = 0,
    kTWImagePositionOnly = 1,
    kTWImagePositionLeft = 2,
    kTWImagePositionRight = 3,
    kTWImagePositionBelow = 4,
    kTWImagePositionAbove = 5,
    kTWImagePositionOverlaps = 6,
};

class TWButton;

// The drawing side of a TWButton: the two image caches and the geometry of
// title, image and arrow (rects in the button's own, y-down coordinates).
class TWButtonCell {
  public:
    explicit TWButtonCell(TWButton *control) : control_(control) {}

    // Device pixel ratio → rendered normal and pressed background.
    const QMap<double, QImage> &cachedBackgrounds() const { return cachedBackgrounds_; }
    const QMap<double, QImage> &cachedHighlightedBackgrounds() const { return cachedHighlightedBackgrounds_; }

    // Background (by the control's flags), then image and title.
    void drawWithFrame(QPainter *painter, const QRectF &frame);
    void drawStandardFrame(QPainter *painter, const QRectF &frame);
    void drawStandardFrameWithDropDown(QPainter *painter, const QRectF &frame);
    void drawDropDownFrame(QPainter *painter, const QRectF &frame);
    void drawTitle(QPainter *painter, const QString &title, const QRectF &frame);
    void drawImage(QPainter *painter, const QRectF &frame);

    // Empties both caches and repaints the control.
    void clearCache();
    // Called when the pressed state changes: retitles in the pressed colour.
    void highlight(bool flag);

    // The frame inset vertically by half of what the font's height leaves.
    QRectF adjustedFrameToVerticallyCenterText(const QRectF &frame) const;
    QRectF titleRectForBounds(const QRectF &bounds) const;
    // The image's standard place (zero without an image), moved by imageInset.
    QRectF imageRectForBounds(const QRectF &bounds) const;

  private:
    double BackingScale(const QPainter *painter) const;
    QRectF StandardImageRect(const QRectF &bounds) const;
    // The arrow rect of a background arrow, in y-up image coordinates.
    QRectF BackgroundArrowRect(const QRectF &frame) const;
    void DrawCached(QPainter *painter, const QRectF &frame, int kind);

    TWButton *control_;
    QMap<double, QImage> cachedBackgrounds_;
    QMap<double, QImage> cachedHighlightedBackgrounds_;
};

class TWButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit TWButton(QWidget *parent = nullptr);
    explicit TWButton(const QRect &frame, QWidget *parent = nullptr);
    ~TWButton() override;

    TWButtonCell *cell() { return cell_.get(); }

    bool hasBackground() const { return hasBackground_; }
    void setHasBackground(bool value) { hasBackground_ = value; }
    bool doesTrackCursor() const { return doesTrackCursor_; }
    // True follows the pointer over the button (the tracking area); false stops.
    void setDoesTrackCursor(bool value);
    bool trackingArea() const { return doesTrackCursor_; }
    bool showDropDownArrow() const { return showDropDownArrow_; }
    // Turning on with no image position sets it to below (4); off again sets
    // it back to none (0); either way the caches are emptied.
    void setShowDropDownArrow(bool value);
    bool alignDropDownWithTitle() const { return alignDropDownWithTitle_; }
    void setAlignDropDownWithTitle(bool value) { alignDropDownWithTitle_ = value; }
    float titleXInset() const { return titleXInset_; }
    void setTitleXInset(float value) { titleXInset_ = value; }
    float titleYInset() const { return titleYInset_; }
    void setTitleYInset(float value) { titleYInset_ = value; }
    float titleWidthInset() const { return titleWidthInset_; }
    void setTitleWidthInset(float value) { titleWidthInset_ = value; }
    int32_t dropDownStyle() const { return dropDownStyle_; }
    void setDropDownStyle(int32_t style) { dropDownStyle_ = style; }

    QColor textColor() const { return textColor_; }
    // A valid colour drops the font attributes and sets the title again.
    void setTextColor(const QColor &color);
    QColor disabledTextColor() const { return disabledTextColor_; }
    void setDisabledTextColor(const QColor &color) { disabledTextColor_ = color; }
    QColor highlightTextColor() const { return highlightTextColor_; }
    void setHighlightTextColor(const QColor &color) { highlightTextColor_ = color; }

    const std::optional<QCursor> &cursorForMouseover() const { return cursorForMouseover_; }
    void setCursorForMouseover(const std::optional<QCursor> &cursor) { cursorForMouseover_ = cursor; }

    QColor dropDownColor() const { return dropDownColor_; }
    void setDropDownColor(const QColor &color) { dropDownColor_ = color; }
    QColor dropDownHighlightColor() const { return dropDownHighlightColor_; }
    void setDropDownHighlightColor(const QColor &color) { dropDownHighlightColor_ = color; }

    const TWDrawingAttributes &buttonAttributes() const { return buttonAttributes_; }
    // A different dictionary is kept and the caches emptied.
    void setButtonAttributes(const TWDrawingAttributes &attributes);

    // Title attributes (kTWFontAttributeName, kTWForegroundColorAttributeName,
    // kTWAlignmentAttributeName), built by setTitle when empty.
    const QVariantMap &fontAttributes() const { return fontAttributes_; }
    void setFontAttributes(const QVariantMap &attributes);

    uint64_t cachedPosition() const { return cachedPosition_; }
    void setCachedPosition(uint64_t position) { cachedPosition_ = position; }
    QPointF imageInset() const { return imageInset_; }
    void setImageInset(QPointF inset) { imageInset_ = inset; }
    QPointF arrowInset() const { return arrowInset_; }
    // A changed inset empties the caches.
    void setArrowInset(QPointF inset);

    int32_t imagePosition() const { return imagePosition_; }
    void setImagePosition(int32_t position);
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    // A continuous button released outside its frame emits releasedOutside.
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool continuous) { continuous_ = continuous; }

    QString title() const { return text(); }
    // Sets the text and, when the font attributes are empty, builds them.
    void setTitle(const QString &title);
    // The font (as setFont, which also rebuilds the title attributes).
    void setTitleFont(const QFont &font);

    // Sets the geometry; a new width or height empties the caches at once.
    void setFrame(const QRect &frame);
    // Empties the cell's caches and repaints.
    void clearCache();

    // A continuous clockwise spin (one turn per 0.6 s) and an endless pulse of
    // the opacity (0.25 → 1 → 0.25 over 1.5 s each way); stopAnimation ends both.
    void animateClockwise();
    void animateFlash();
    void stopAnimation();
    // The current rotation (radians, y-up) and opacity of the animations.
    double rotation() const { return rotation_; }
    double opacity() const { return opacity_; }

    QSize sizeHint() const override;

  Q_SIGNALS:
    // A continuous button released with the pointer outside it.
    void releasedOutside(QMouseEvent *event);

  protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    void setUp();
    void ApplyTitle();

    std::unique_ptr<TWButtonCell> cell_;
    bool hasBackground_ = false;
    bool doesTrackCursor_ = false;
    bool showDropDownArrow_ = false;
    bool alignDropDownWithTitle_ = false;
    float titleXInset_ = 0, titleYInset_ = 0, titleWidthInset_ = 0;
    int32_t dropDownStyle_ = 0;
    QColor textColor_, disabledTextColor_, highlightTextColor_;
    std::optional<QCursor> cursorForMouseover_;
    QColor dropDownColor_, dropDownHighlightColor_;
    TWDrawingAttributes buttonAttributes_;
    QVariantMap fontAttributes_;
    uint64_t cachedPosition_ = 3;
    QPointF imageInset_, arrowInset_;
    int32_t imagePosition_ = kTWImagePositionNone;
    Qt::Alignment alignment_ = Qt::AlignHCenter;
    bool continuous_ = false;
    QVariantAnimation *spin_ = nullptr;
    QVariantAnimation *flash_ = nullptr;
    double rotation_ = 0;
    double opacity_ = 1;
};

// The background of a button at a segment position: nothing without the top
// and bottom colours and the radius. Positions above 3 draw no outline.
void drawButton(QPainter *context, uint64_t position, const TWDrawingAttributes &attributes, QRectF rect);
// The pressed overlay: the highlight colour filled inside the button's shape.
void applyHighlightToCurrentButton(QPainter *context, uint64_t position,
                                   const TWDrawingAttributes &attributes, QRectF rect);
// The arrow of the style inside the arrow rect (chevrons stroked, triangles
// filled); other styles draw nothing. The frame rect is not used.
void drawDropDownArrow(QPainter *context, const QColor &color, int32_t style, double lineWidth,
                       QRectF frameRect, QRectF arrowRect);
