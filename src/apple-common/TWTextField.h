// TWTextField: the kit's custom-drawn single-line text field. It draws its own
// background in one of four shapes (so fields stack into a group with rounded
// outer corners, or stand alone with an inner shadow), rendered per device
// pixel ratio and cached until the size, the focus state, the error state or
// the attributes change. It adds placeholder attributes, an error state with
// an alert icon, secure entry with a lock icon, an optional icon, a spinner at
// the right end, a focus ring in a chosen colour, text offsets, and signals
// when it gains or loses keyboard focus.
//
// The drawing lives in the cells: TWTextFieldCell for plain entry and
// TWSecureTextFieldCell (its subclass) while secure entry is on.
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QLineEdit>
#include <QMap>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "apple-common/TWDrawing.h"

// Text-field drawing-attribute keys (colours are QColor, numbers double).
inline constexpr char kTWTextFieldInsideStrokeKey[] = "TWTextFieldInsideStrokeKey";
inline constexpr char kTWTextFieldOutsideStrokeKey[] = "TWTextFieldOutsideStrokeKey";
inline constexpr char kTWTextFieldRadiusKey[] = "TWTextFieldRadiusKey";             // required
inline constexpr char kTWTextFieldShadowRadiusKey[] = "TWTextFieldShadowRadiusKey"; // required
inline constexpr char kTWTextFieldFillColorKey[] = "kTWTextFieldFillColorKey";      // default opaque white
inline constexpr char kTWTextFieldShadowAlphaKey[] = "kTWTextFieldShadowAlphaKey";  // default 0.45
inline constexpr char kTWTextFieldBottomStrokeKey[] = "kTWTextFieldBottomStrokeKey";
inline constexpr char kTWTextFieldHighlightedBottomStrokeKey[] = "kTWTextFieldHighlightedBottomStrokeKey";

// Names of the focus notifications (TWTextField's signals of the same names).
inline constexpr char TWTextFieldDidBecomeFirstResponderNotificationName[] =
    "TWTextFieldDidBecomeFirstResponderNotification";
inline constexpr char TWTextFieldDidResignFirstResponderNotificationName[] =
    "TWTextFieldDidResignFirstResponderNotification";

// Background shapes.
enum : uint64_t {
    kTWTextFieldStyleBottom = 0, // square top, rounded bottom
    kTWTextFieldStyleMiddle = 1, // square both
    kTWTextFieldStyleSingle = 2, // rounded both, inner shadow
    kTWTextFieldStyleTop = 3,    // rounded top, square bottom
};

inline constexpr double TWTextFieldCellHorizontalInset = 11.0;
inline constexpr double TWTextFieldCellVerticalInset = 0.0;
inline constexpr QSizeF ErrorSize{21, 21};
inline constexpr QSizeF TWTextFieldLockIconSize{13, 16};

class TWTextField;

// The drawing side of a plain field: the background cache and the text rect.
// Rects are in the field's own (y-down) coordinates.
class TWTextFieldCell {
  public:
    explicit TWTextFieldCell(TWTextField *control) : control_(control) {}
    virtual ~TWTextFieldCell() = default;

    virtual bool isSecure() const { return false; }
    const QMap<double, QImage> &cachedBackgrounds() const { return cachedBackgrounds_; }
    // Empties the cache and repaints the field.
    void clearCache();
    // The text rect for the frame (before the error and accessory room).
    virtual QRectF adjustedFrameToVerticallyCenterText(const QRectF &frame) const;
    // The text rect shared by drawing, editing and selecting.
    virtual QRectF editingRect(const QRectF &frame) const;
    // Background, icons and focus ring (the field draws the text itself).
    virtual void drawWithFrame(QPainter *painter, const QRectF &frame);
    // Where the error icon goes, or an empty rect without an error.
    virtual QRectF errorIconRect(const QRectF &frame) const;

  protected:
    double BackingScale(const QPainter *painter) const;
    QRectF IconArea(const QRectF &frame) const;
    void DrawBackground(QPainter *painter, const QRectF &frame, const TWDrawingAttributes &attributes,
                        bool withIcon);

    TWTextField *control_;
    QMap<double, QImage> cachedBackgrounds_;
};

class TWSecureTextFieldCell : public TWTextFieldCell {
  public:
    using TWTextFieldCell::TWTextFieldCell;
    bool isSecure() const override { return true; }
    QRectF adjustedFrameToVerticallyCenterText(const QRectF &frame) const override;
    QRectF editingRect(const QRectF &frame) const override;
    void drawWithFrame(QPainter *painter, const QRectF &frame) override;
    QRectF errorIconRect(const QRectF &frame) const override;
    // Where the lock icon goes, or an empty rect while the error shows.
    QRectF lockIconRect(const QRectF &frame) const;
};

class TWTextField : public QLineEdit {
    Q_OBJECT
  public:
    explicit TWTextField(QWidget *parent = nullptr);
    explicit TWTextField(const QRect &frame, QWidget *parent = nullptr);
    // A field with the background shape (owned by the parent, if any).
    static TWTextField *textFieldWithStyle(uint64_t style, QWidget *parent = nullptr);
    ~TWTextField() override;

    TWTextFieldCell *cell() const { return cell_.get(); }

    uint64_t visualStyle() const { return visualStyle_; }
    void setVisualStyle(uint64_t style) { visualStyle_ = style; }
    uint64_t cachedStyle() const { return cachedStyle_; }
    void setCachedStyle(uint64_t style) { cachedStyle_ = style; }
    bool secure() const { return secure_; }
    void setSecure(bool secure) { secure_ = secure; }
    bool hasError() const { return hasError_; }
    // A change empties the cache and narrows or widens the text area.
    void setHasError(bool hasError);
    double accessoryOffset() const { return accessoryOffset_; }
    void setAccessoryOffset(double offset);
    double textVerticalOffset() const { return textVerticalOffset_; }
    void setTextVerticalOffset(double offset);
    double textHorizontalOffset() const { return textHorizontalOffset_; }
    void setTextHorizontalOffset(double offset);
    double textHorizontalRightInset() const { return textHorizontalRightInset_; }
    void setTextHorizontalRightInset(double inset);

    QString placeholder() const { return placeholder_; }
    // Shown in the placeholder attributes' colour and font when they are set.
    void setPlaceholder(const QString &placeholder);
    const QVariantMap &placeholderTextAttributes() const { return placeholderTextAttributes_; }
    void setPlaceholderTextAttributes(const QVariantMap &attributes);

    bool secureTextEntry() const { return cell_->isSecure(); }
    // Swaps the cell; the text, font and placeholder stay.
    void setSecureTextEntry(bool secure);

    // The string value (QLineEdit::text); a null text sets "".
    void setText(const QString &text);

    QWidget *spinner() const { return spinner_; }
    // Shows a spinner of side height / 3 at the right end (made on first use).
    void showSpinner();
    void hideSpinner();

    const TWDrawingAttributes &drawingAttributes() const { return drawingAttributes_; }
    // A different dictionary is kept and the cache emptied.
    void setDrawingAttributes(const TWDrawingAttributes &attributes);
    QColor focusRingColor() const { return focusRingColor_; }
    void setFocusRingColor(const QColor &color);
    QColor cursorColor() const { return cursorColor_; }
    // The insertion point's colour (the text colour when invalid).
    void setCursorColor(const QColor &color);
    QImage fieldIcon() const { return icon_; }
    void setFieldIcon(const QImage &icon) { icon_ = icon; }
    // Where the icon is drawn into the background (y from the field's bottom).
    QRectF iconRect() const { return iconRect_; }
    void setIconRect(const QRectF &rect) { iconRect_ = rect; }
    bool isFocused() const { return isFocused_; }
    // Stores the flag and empties the cache (the focused bottom stroke).
    void setIsFocused(bool focused);

    using QLineEdit::setFrame;
    void setFrame(const QRect &frame);
    // The attributes drawn when the field has none of its own.
    static TWDrawingAttributes defaultDrawingAttributes(bool secure);

  Q_SIGNALS:
    void TWTextFieldDidBecomeFirstResponderNotification(TWTextField *field);
    void TWTextFieldDidResignFirstResponderNotification(TWTextField *field);
    // A press on the field (its target and action).
    void action(TWTextField *field);

  protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

  private:
    // The placeholder in its own font, drawn by the field (the line edit
    // draws it only in the field's font).
    bool OwnsPlaceholder() const;
    void DrawPlaceholder(QPainter *painter);
    // The insertion point in cursorColor, blinking at the platform's rate.
    void RestartBlink();
    void setUp(uint64_t style);
    void UpdateTextMargins();
    void PlaceSpinner();

    std::unique_ptr<TWTextFieldCell> cell_;
    uint64_t visualStyle_ = 0;
    uint64_t cachedStyle_ = 2;
    bool secure_ = false;
    bool hasError_ = false;
    double accessoryOffset_ = 0;
    double textVerticalOffset_ = 0;
    double textHorizontalOffset_ = 11.0;
    double textHorizontalRightInset_ = 0;
    QString placeholder_;
    QVariantMap placeholderTextAttributes_;
    QWidget *spinner_ = nullptr;
    TWDrawingAttributes drawingAttributes_;
    QColor focusRingColor_, cursorColor_;
    QImage icon_;
    QRectF iconRect_;
    bool isFocused_ = false;
    QBasicTimer blink_;
    bool blinkOn_ = true;
};

// The background of a field in a shape, y-up points: nothing without the
// radius and the shadow radius. Styles above 3 given directly draw square
// corners and no outline (the cells draw them as style 2).
void drawTextField(QPainter *context, uint64_t style, const TWDrawingAttributes &attributes, QRectF rect);
// drawTextField when flag is 0; nothing otherwise.
void drawVisualTextField(QPainter *context, uint64_t style, int flag, const TWDrawingAttributes &attributes,
                         QRectF rect);
