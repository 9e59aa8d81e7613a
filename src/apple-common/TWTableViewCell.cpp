#include "apple-common/TWTableViewCell.h"

#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QResizeEvent>

#include <cmath>

#include "apple-common/TWClock.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWDrawing.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWTableView.h"

namespace {
QPointer<QObject> g_staticStatusItem;

constexpr char kFrameProperty[] = "twFrame";
constexpr char kMaskProperty[] = "twAutoresizingMask";

QFont SystemFont(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font = TWFontWithName(QStringLiteral(".AppleSystemUIFont"), size);
    font.setWeight(weight);
    return font;
}

// The whole part of the value, halved with any remainder dropped.
double HalfWhole(double value)
{
    return std::isfinite(value) ? (double)((long long)std::trunc(value) / 2) : 0;
}

// The row's drawings are mostly transparent: they paint over what lies
// below (no cached copy, which would replace it), into the view's painter
// and its whole rect.
void SetOverlayDrawing(TWView *view, std::function<void(QPainter *, const QRectF &)> draw)
{
    view->setDisableImageCache(true);
    QPointer<TWView> weak(view);
    view->set_TWViewCustomDrawCallback([weak, draw = std::move(draw)](QPainter *context, const QRectF &rect) {
        QPainter *painter = context ? context : TWGraphicsContextCurrent();
        if (!painter || !weak || !draw) return;
        draw(painter, context ? rect : QRectF(0, 0, weak->width(), weak->height()));
    });
}

TWStatusAppearance *Appearance()
{
    return TWStatusAppearance::sharedAppearance();
}
} // namespace

// ---- Title label ----

TWCellTitleLabel::TWCellTitleLabel(QWidget *parent) : QLabel(parent)
{
    // Titles can come from outside (receiver, window and track names).
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAutoFillBackground(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void TWCellTitleLabel::setWraps(bool wraps)
{
    wraps_ = wraps;
    setWordWrap(wraps);
    update();
}

void TWCellTitleLabel::setTextColor(const QColor &color)
{
    textColor_ = color;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
    update();
}

void TWCellTitleLabel::paintEvent(QPaintEvent *event)
{
    if (wraps_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    painter.drawText(contentsRect(), (int)(alignment() | Qt::TextSingleLine), shown);
}

// ---- Cell ----

void TWTableViewCell::setStaticApplicationStatusItem(QObject *item)
{
    g_staticStatusItem = item;
}

TWTableViewCell::TWTableViewCell(int style, QWidget *parent) : QWidget(parent)
{
    SetUp(QRectF(0, 0, 50, 50), nullptr);
    ApplyStyle(style);
}

TWTableViewCell::TWTableViewCell(int style, const QColor &highlightColor, QWidget *parent) : QWidget(parent)
{
    SetUp(QRectF(0, 0, 50, 50), &highlightColor);
    ApplyStyle(style);
}

TWTableViewCell::TWTableViewCell(const QRectF &frame, QWidget *parent) : QWidget(parent)
{
    SetUp(frame, nullptr);
}

TWTableViewCell::TWTableViewCell(const QRectF &frame, const QColor &highlightColor, QWidget *parent)
    : QWidget(parent)
{
    SetUp(frame, &highlightColor);
}

TWTableViewCell::~TWTableViewCell()
{
    if (submenu_) hideSubmenu();
}

void TWTableViewCell::SetUp(const QRectF &frame, const QColor *highlightColor)
{
    frame_ = frame;
    setGeometry(TWIntegralFrame(frame));
    itemHeight_ = -1;
    enabled_ = true;
    showsHighlight_ = true;
    cellStyle_ = 0;
    applicationStatusItem_ = g_staticStatusItem;
    backgroundView_ = new TWView(this);
    SetChildFrame(backgroundView_, bounds());
    backgroundView_->setProperty(kMaskProperty, 18u);
    backgroundView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    SetOverlayDrawing(backgroundView_, [this](QPainter *context, const QRectF &rect) {
        if (showDisclosure_) drawDisclosureInRectForCell(rect, context, false);
    });
    if (highlightColor != nullptr) {
        highlightView_ = new TWView(this);
        SetChildFrame(highlightView_, bounds());
        highlightView_->setProperty(kMaskProperty, 18u);
        highlightView_->setAttribute(Qt::WA_TransparentForMouseEvents);
        const QColor color = *highlightColor;
        SetOverlayDrawing(highlightView_, [this, color](QPainter *context, const QRectF &rect) {
            if (cellStyle_ == kTWTableViewCellStyleMenuItemRounded) {
                // Only the two bottom corners are rounded (y-up: minY).
                context->fillPath(TWCreateRoundedRectPathWithCorners(
                                      kTWRectCornerMinXMinY | kTWRectCornerMaxXMinY, 8, rect),
                                  color);
            } else {
                context->fillRect(rect, color);
            }
        });
        highlightView_->hide();
    }
    connect(Appearance(), &TWStatusAppearance::TWStatusAppearanceDidChangeNotification, this,
            &TWTableViewCell::updateThemeInterface);
}

void TWTableViewCell::ApplyStyle(int style)
{
    tagPointer_ = nullptr;
    cellState_ = 0;
    cellStyle_ = style;
    titleXInset_ = 0;
    switch (style) {
    case 0:
        initDefaultStyle();
        break;
    case 1:
    case 2:
    case 3:
    case 8:
    case 9:
        initMenuItemStyle();
        break;
    case 4:
        initSeparatorStyle();
        break;
    case 5:
        initSeparatorStyleTop();
        break;
    case 6:
        initSectionViewStyle();
        break;
    case 7:
        initSectionViewStyleTop();
        break;
    default:
        break;
    }
}

void TWTableViewCell::SetChildFrame(QWidget *child, const QRectF &frame)
{
    child->setProperty(kFrameProperty, frame);
    child->setGeometry(TWIntegralFrame(frame));
}

void TWTableViewCell::ResizeChildren(QSizeF oldSize, QSizeF newSize)
{
    if (oldSize == newSize) return;
    for (QObject *object : children()) {
        QWidget *child = qobject_cast<QWidget *>(object);
        if (child == nullptr) continue;
        const QVariant mask = child->property(kMaskProperty);
        if (!mask.isValid()) continue;
        const QVariant stored = child->property(kFrameProperty);
        const QRectF frame = stored.isValid() ? stored.toRectF() : QRectF(child->geometry());
        SetChildFrame(child, TWAutoresizedFrame(frame, mask.toUInt(), oldSize, newSize));
    }
}

void TWTableViewCell::setFrame(const QRectF &frame)
{
    const QSizeF old = frame_.size();
    frame_ = frame;
    setGeometry(TWIntegralFrame(frame));
    ResizeChildren(old, frame.size());
    removeMouseTracking();
    setupMouseTracking();
    updateTitleLayout();
}

void TWTableViewCell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Geometry set directly (not through setFrame) is taken as the frame.
    if (TWIntegralFrame(frame_).size() != event->size()) {
        const QSizeF old = frame_.size();
        frame_ = QRectF(pos(), event->size());
        ResizeChildren(old, frame_.size());
        updateTitleLayout();
    }
}

QColor TWTableViewCell::TextColor(bool highlighted) const
{
    return Appearance()->cellTextColorIsHighlighted(highlighted);
}

void TWTableViewCell::initDefaultStyle()
{
    enabled_ = true;
}

void TWTableViewCell::initMenuItemStyle()
{
    enabled_ = true;
    const double W = frame_.width(), H = frame_.height();
    const double titleX = 6 + 13 + 6;
    const bool multiline = cellStyle_ == kTWTableViewCellStyleMultiline;
    const double labelHeight = multiline ? H - 6 : 17;
    titleLabel_ = new TWCellTitleLabel(this);
    titleLabel_->setWraps(multiline);
    // A text field's default font: the system font of 13 points.
    titleLabel_->setFont(TWMenuBarFontOfSize(13));
    titleLabel_->setProperty(kMaskProperty, multiline ? 58u : 42u);
    SetChildFrame(titleLabel_,
                  QRectF(titleX, HalfWhole(H - labelHeight), std::trunc(W - (titleX + 7 + 12)), labelHeight));
    titleLabel_->setTextColor(TextColor(false));
    titleLabel_->setText(title_);
}

void TWTableViewCell::initSectionViewStyle()
{
    showsHighlight_ = false;
    enabled_ = false;
    const double W = frame_.width(), H = frame_.height();
    titleLabel_ = new TWCellTitleLabel(this);
    titleLabel_->setProperty(kMaskProperty, 42u);
    SetChildFrame(titleLabel_, QRectF(10, HalfWhole(H - 16), W - 8, 25));
    titleLabel_->setFont(TWMenuBarFontOfSize(12));
    titleLabel_->setTextColor(TextColor(false));
    titleLabel_->setText(title_);
    backgroundView_->clearCache();
}

void TWTableViewCell::initSectionViewStyleTop()
{
    initSectionViewStyle();
    SetOverlayDrawing(backgroundView_, [this](QPainter *context, const QRectF &) {
        const double W = frame_.width(), H = frame_.height();
        context->save();
        context->setPen(QPen(Appearance()->trayBackgroundBorderColor(), 1));
        context->drawLine(QPointF(0, H - 0.5), QPointF(W, H - 0.5));
        context->restore();
    });
}

void TWTableViewCell::initSeparatorStyle()
{
    showsHighlight_ = false;
    enabled_ = false;
    SetOverlayDrawing(backgroundView_, [](QPainter *context, const QRectF &rect) {
        context->save();
        context->setPen(QPen(Appearance()->cellStyleSeparatorColor(), 1));
        context->drawLine(QPointF(0, rect.height() / 2), QPointF(rect.width(), rect.height() / 2));
        context->restore();
    });
    backgroundView_->clearCache();
}

void TWTableViewCell::initSeparatorStyleTop()
{
    showsHighlight_ = false;
    enabled_ = false;
    SetOverlayDrawing(backgroundView_, nullptr);
    backgroundView_->clearCache();
}

TWContextMenu *TWTableViewCell::parentMenu() const
{
    return parentMenu_.data();
}

TWTableView *TWTableViewCell::parentTable() const
{
    return parent_.data();
}

void TWTableViewCell::setParentTable(TWTableView *table)
{
    parent_ = table;
}

QString TWTableViewCell::title() const
{
    return titleLabel_ ? titleLabel_->text() : QString();
}

void TWTableViewCell::setTitle(const QString &title)
{
    title_ = title;
    if (titleLabel_) titleLabel_->setText(title);
}

void TWTableViewCell::setTitleFont(const QFont &font)
{
    if (titleLabel_) titleLabel_->setFont(font);
}

void TWTableViewCell::setTitleLabelFrame(const QRectF &frame)
{
    if (titleLabel_) SetChildFrame(titleLabel_, frame);
}

void TWTableViewCell::setTitleAlignment(Qt::Alignment alignment)
{
    if (titleLabel_) titleLabel_->setAlignment(alignment | Qt::AlignVCenter);
}

void TWTableViewCell::setTitleColor(const QColor &color)
{
    if (titleLabel_ && color.isValid()) titleLabel_->setTextColor(color);
    titleColor_ = color;
}

void TWTableViewCell::setEnabled(bool enabled)
{
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!titleLabel_) return;
    switch (cellStyle_) {
    case kTWTableViewCellStyleMenuItemWhite:
        titleLabel_->setTextColor(Qt::white);
        titleLabel_->setFont(SystemFont(15, QFont::Thin));
        break;
    case kTWTableViewCellStyleMenuItem:
    case kTWTableViewCellStyleMultiline:
    case kTWTableViewCellStyleMenuItemRounded:
        titleLabel_->setTextColor(enabled ? TextColor(isHighlighted_)
                                          : Appearance()->disabledCellTextColor());
        break;
    default:
        break;
    }
}

void TWTableViewCell::setCellState(qint64 state)
{
    if (state == cellState_) return;
    cellState_ = state;
    if (titleLabel_) titleLabel_->setFont(SystemFont(14, state == 1 ? QFont::DemiBold : QFont::Normal));
}

void TWTableViewCell::setIsHighlighted(bool highlighted)
{
    if (!highlighted && isSubmenuShowing_) return;
    if (!enabled_ || highlighted == isHighlighted_) return;
    isHighlighted_ = highlighted;
    if (!showsHighlight_) return;
    if (highlightView_) highlightView_->setVisible(highlighted);
    if (disclosureView_) disclosureView_->clearCache();
    if (titleLabel_ && cellStyle_ != kTWTableViewCellStyleMenuItemWhite &&
        cellStyle_ != kTWTableViewCellStyleMenuItemWhitePlain && !titleColor_.isValid())
        titleLabel_->setTextColor(TextColor(highlighted));
    if (TWTableView *table = parent_.data()) table->tableViewCellIsHighlighted(this, highlighted);
}

void TWTableViewCell::setHighlightView(TWView *view)
{
    if (view == highlightView_) return;
    delete highlightView_;
    highlightView_ = view;
    if (view) {
        view->setParent(this);
        view->setProperty(kMaskProperty, 18u);
        SetChildFrame(view, bounds());
        view->setVisible(isHighlighted_ && showsHighlight_);
        view->stackUnder(titleLabel_ ? static_cast<QWidget *>(titleLabel_) : nullptr);
    }
}

void TWTableViewCell::setIcon(const QImage &icon)
{
    if (icon == icon_ && icon.cacheKey() == icon_.cacheKey()) return;
    // A null icon keeps the image view showing the old image.
    if (icon.isNull()) {
        icon_ = icon;
        return;
    }
    icon_ = icon;
    const double W = frame_.width(), H = frame_.height();
    const QSizeF size = icon.deviceIndependentSize();
    if (!iconImageView_) {
        iconImageView_ = new QLabel(this);
        iconImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
        iconImageView_->setProperty(kMaskProperty, 40u);
        SetChildFrame(iconImageView_, QRectF(10, HalfWhole(H - size.height()), size.width(), size.height()));
        iconImageView_->show();
        if (titleLabel_) {
            double x = 10 + size.width() + 5;
            const double width = std::trunc(W - (x + 26 + 7 + 12));
            if (cellStyle_ == kTWTableViewCellStyleMenuItemWhite) x -= 10;
            SetChildFrame(titleLabel_, QRectF(x, HalfWhole(H - 17), width, 17));
        }
    }
    iconImageView_->setPixmap(QPixmap::fromImage(icon));
}

void TWTableViewCell::updateTitleLayout()
{
    if (!iconImageView_ || icon_.isNull() || !titleLabel_) return;
    const double W = frame_.width(), H = frame_.height();
    const QSizeF size = icon_.deviceIndependentSize();
    double x = 6 + size.width() + 2;
    const double width = std::trunc(W - (titleXInset_ + x + 26 + 7 + 12));
    if (cellStyle_ == kTWTableViewCellStyleMenuItemWhite) x -= 10;
    x += titleXInset_;
    SetChildFrame(titleLabel_, QRectF(x, HalfWhole(H - 17), width, 17));
}

void TWTableViewCell::setShowDisclosure(bool show)
{
    if (show == showDisclosure_) return;
    showDisclosure_ = show;
    backgroundView_->clearCache();
    if (highlightView_) highlightView_->clearCache();
    if (!show) {
        delete disclosureView_;
        disclosureView_ = nullptr;
        return;
    }
    if (disclosureView_) return;
    const double W = frame_.width(), H = frame_.height();
    disclosureView_ = new TWView(this);
    disclosureView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    disclosureView_->setProperty(kMaskProperty, 41u);
    SetChildFrame(disclosureView_, QRectF(W - 19, HalfWhole(H - 12), 7, 12));
    SetOverlayDrawing(disclosureView_, [this](QPainter *context, const QRectF &rect) {
        drawDisclosureInRect(rect, context, isHighlighted_);
    });
    disclosureView_->show();
}

void TWTableViewCell::drawDisclosureInRect(const QRectF &, QPainter *context, bool highlighted)
{
    if (!context) return;
    context->save();
    QPen pen(Appearance()->cellTextColorIsHighlighted(highlighted), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    context->setPen(pen);
    QPainterPath path;
    path.moveTo(0, 12);
    path.lineTo(6, 6);
    path.lineTo(0, 0);
    context->drawPath(path);
    context->restore();
}

void TWTableViewCell::drawDisclosureInRectForCell(const QRectF &rect, QPainter *context, bool highlighted)
{
    if (!context) return;
    const double w = rect.width(), h = rect.height();
    const double x0 = w - 19, y0 = h - (HalfWhole(h - 12) + 12);
    context->save();
    QPen pen(Appearance()->cellTextColorIsHighlighted(highlighted), 1);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    context->setPen(pen);
    QPainterPath path;
    path.moveTo(x0, y0 + 12);
    path.lineTo(x0 + 7, y0 + 6);
    path.closeSubpath();
    context->drawPath(path);
    context->restore();
}

void TWTableViewCell::setSubmenu(std::shared_ptr<TWContextMenu> menu)
{
    if (menu == submenu_) return;
    submenu_ = std::move(menu);
    if (submenu_) {
        submenu_->setParentCell(this);
        if (TWContextMenu *parent = parentMenu_.data())
            submenu_->setShouldHideMenuOnSelection(parent->shouldHideMenuOnSelection());
    }
    setShowDisclosure(submenu_ != nullptr);
}

void TWTableViewCell::setParentMenu(TWContextMenu *menu)
{
    if (menu == parentMenu_.data()) return;
    parentMenu_ = menu;
    if (menu && submenu_) submenu_->setShouldHideMenuOnSelection(menu->shouldHideMenuOnSelection());
}

void TWTableViewCell::showSubmenu()
{
    if (isSubmenuShowing_ || !submenu_) return;
    isSubmenuShowing_ = true;
    submenu_->popupMenuInView(this);
}

void TWTableViewCell::hideSubmenu()
{
    if (!isSubmenuShowing_ || !submenu_) return;
    isSubmenuShowing_ = false;
    submenu_->hide();
    setIsHighlighted(false);
}

void TWTableViewCell::menuDidHide(TWContextMenu *)
{
    isSubmenuShowing_ = false;
    setIsHighlighted(false);
}

void TWTableViewCell::updateThemeInterface()
{
    switch (cellStyle_) {
    case kTWTableViewCellStyleMenuItem:
    case kTWTableViewCellStyleMenuItemRounded:
        if (titleLabel_ && !titleColor_.isValid()) titleLabel_->setTextColor(TextColor(false));
        break;
    case kTWTableViewCellStyleMenuItemWhite:
    case kTWTableViewCellStyleMenuItemWhitePlain:
        if (titleLabel_) {
            if (!titleColor_.isValid()) titleLabel_->setTextColor(Qt::white);
            titleLabel_->setFont(SystemFont(15, QFont::Thin));
        }
        break;
    case kTWTableViewCellStyleSection:
    case kTWTableViewCellStyleSectionTop:
        if (titleLabel_ && !titleColor_.isValid()) titleLabel_->setTextColor(TextColor(false));
        backgroundView_->clearCache();
        return;
    case kTWTableViewCellStyleSeparator:
    case kTWTableViewCellStyleSeparatorTop:
        backgroundView_->clearCache();
        return;
    default:
        if (cellStyle_ != 0) return;
        break;
    }
    if (disclosureView_) disclosureView_->clearCache();
}

void TWTableViewCell::flashHighlight(int step)
{
    if (step == 1) {
        setIsHighlighted(false);
        TWClock::current()->schedule(0.09, this, [this] { flashHighlight(2); });
        return;
    }
    setIsHighlighted(true);
    if (TWTableView *table = parent_.data()) table->tableViewCellClick(this);
    sendAction();
}

void TWTableViewCell::sendAction()
{
    if (hasTargetAndAction()) action_(this);
}

float TWTableViewCell::cellWidthWithText(const QString &text)
{
    if (text.isNull()) return 0;
    return cellWidthWithText(text, TWMenuBarFontOfSize(13));
}

float TWTableViewCell::cellWidthWithText(const QString &text, const QFont &font)
{
    if (text.isNull()) return 0;
    return (float)TWSizeWithFontConstrainedToHeight(text, font, 17).width();
}

float TWTableViewCell::cellMaxWidth() const
{
    const QString text = title();
    float width = useTitleFontToDetermineWidth_ && titleLabel_ ? cellWidthWithText(text, titleLabel_->font())
                                                               : cellWidthWithText(text);
    switch (cellStyle_) {
    case kTWTableViewCellStyleMenuItem:
    case kTWTableViewCellStyleMenuItemWhite:
    case kTWTableViewCellStyleMenuItemWhitePlain:
    case kTWTableViewCellStyleMenuItemRounded:
        width += 48;
        if (iconImageView_) width += (float)iconImageView_->width() + 20;
        break;
    default:
        break;
    }
    return width;
}

bool TWTableViewCell::mouseUpShouldTriggerAction(QMouseEvent *)
{
    return true;
}

void TWTableViewCell::removeFromSuperview()
{
    QWidget::hide();
    setParent(nullptr);
    hideSubmenu();
}
