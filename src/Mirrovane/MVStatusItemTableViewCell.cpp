#include "Mirrovane/MVStatusItemTableViewCell.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include "Mirrovane/MVSpinner.h"
#include "Mirrovane/MVUITheme.h"
#include "apple-common/TWStatusAppearance.h"

namespace {
int Centred(double height, double n)
{
    return static_cast<int32_t>(height - n) / 2;
}

void SetButtonImage(TWButton *button, const QImage &image)
{
    button->setIcon(QIcon(QPixmap::fromImage(image)));
    button->setIconSize(button->size());
    button->setImagePosition(kTWImagePositionOnly);
}
} // namespace

QFont MVStatusRowLabel::shownFont() const
{
    const QFont own = font();
    const int width = contentsRect().width();
    if (QFontMetrics(own).horizontalAdvance(text()) <= width || own.pixelSize() <= kSmallerPixelSize)
        return own;
    QFont smaller = own;
    smaller.setPixelSize(kSmallerPixelSize);
    return QFontMetrics(smaller).horizontalAdvance(text()) <= width ? smaller : own;
}

QString MVStatusRowLabel::shownText() const
{
    return QFontMetrics(shownFont()).elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void MVStatusRowLabel::paintEvent(QPaintEvent *event)
{
    if (wraps()) {
        TWCellTitleLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setFont(shownFont());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), int(alignment() | Qt::TextSingleLine), shownText());
}

QString MVStatusItemTableViewCell::baseNameForStyle(int style)
{
    static const char *const names[] = {"Desktop",  "Extend",   "App",        "Audio-Only", "Media",
                                        "Pin-Link", "atv",      "atv-BT",     "iMac",       "pc",
                                        "MacBook",  "Mac-Mini", "Speaker",    "Chromecast", "LocalAudio",
                                        "Mac-Pro",  "Homepod",  "airplay-tv3"};
    if (style < 0 || style > 17) return QString();
    return QString::fromLatin1(names[style]);
}

QString MVStatusItemTableViewCell::iconNameFor(int style, bool recent, bool mirroring)
{
    return baseNameForStyle(style) + (recent ? QStringLiteral("-Recent") : QString()) +
           (mirroring ? QStringLiteral("-On") : QStringLiteral("-Off"));
}

MVStatusItemTableViewCell::MVStatusItemTableViewCell(const QRectF &frame, QWidget *parent)
    : TWTableViewCell(frame, parent)
{
    setShowsHighlight(true);
    TWTableViewCell::setEnabled(true);
    const double H = bounds().height();
    const int W = static_cast<int>(frame.width());
    layoutWidth_ = W;

    createCellSelectedView();

    spinner_ = new MVSpinner(this);
    spinner_->setGeometry(15, Centred(H, 16), 16, 16);
    MVSetAlpha(spinner_, 0);

    btnError_ = new TWButton(QRect(10, Centred(H, 26), 28, 28), this);
    SetButtonImage(btnError_, MVUITheme::imageNamed(QStringLiteral("Error-Alert")));
    btnError_->setEnabled(false);
    MVSetAlpha(btnError_, 0);

    iconView_ = new QLabel(this);
    iconView_->setGeometry(10, Centred(H, 28), 28, 28);
    iconView_->setScaledContents(true);
    SetIcon(QStringLiteral("Desktop-Off"));

    // Plain text (names come from outside), elided at the tail.
    label_ = new MVStatusRowLabel(this);
    LayoutLabel();
    label_->setFont(TWMenuBarFontOfSize(13));
    label_->setAttribute(Qt::WA_TranslucentBackground);
    Recolour(true);

    btnAudio_ = new TWButton(QRect(W - 53, Centred(H, 28), 28, 28), this);
    SetAudioImage(QStringLiteral("Audio-Only-Off"));
    MVSetAlpha(btnAudio_, 0);
    btnAudio_->setEnabled(false);
}

MVStatusItemTableViewCell::~MVStatusItemTableViewCell() = default;

void MVStatusItemTableViewCell::createCellSelectedView()
{
    const QRectF f = frame();
    cellSelectedView_ =
        new TWView(QRect(0, 0, static_cast<int>(f.width()) + 10, static_cast<int>(f.height())), this);
    cellSelectedView_->set_TWViewCustomDrawCallback([](QPainter *context, const QRectF &rect) {
        QPainter *painter = context ? context : TWGraphicsContextCurrent();
        if (painter == nullptr) return;
        const bool dark = TWStatusAppearance::sharedAppearance()->isDarkThemeActive();
        painter->save();
        painter->fillRect(rect, dark ? QColor::fromRgbF(1, 1, 1, 0.1f) : QColor::fromRgbF(0, 0, 0, 0.1f));
        painter->restore();
    });
    cellSelectedView_->lower();
    MVSetAlpha(cellSelectedView_, ShowsSelectedTint() ? 1 : 0);
}

QImage MVStatusItemTableViewCell::RowImage(const QString &name) const
{
    // Alert marks keep their own colours in every state.
    if (name.startsWith(QLatin1String("Error-Alert"))) return MVUITheme::imageNamed(name);
    const QImage image = MVUITheme::statusIcon(name);
    // On the highlight bar a template image (line art, a live device's blue)
    // takes the highlighted text's colour, as the name does.
    if (image.isNull() || !isHighlighted() || !showsHighlight()) return image;
    return MVUITheme::templateImage(image,
                                    TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(true));
}

void MVStatusItemTableViewCell::SetIcon(const QString &name)
{
    iconName_ = name;
    const QImage image = RowImage(name);
    iconView_->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
}

void MVStatusItemTableViewCell::SetAudioImage(const QString &name)
{
    audioImageName_ = name;
    SetButtonImage(btnAudio_, RowImage(name));
}

void MVStatusItemTableViewCell::setLabel(QLabel *label)
{
    label_ = label;
    if (label_) label_->setTextFormat(Qt::PlainText);
}

#define MV_FLAG_SETTER(Name, member, clears)                                                                 \
    void MVStatusItemTableViewCell::Name(bool value)                                                         \
    {                                                                                                        \
        if (member == value) return;                                                                         \
        member = value;                                                                                      \
        if (value) {                                                                                         \
            clears;                                                                                          \
        }                                                                                                    \
        updateIconStatus();                                                                                  \
    }

MV_FLAG_SETTER(setIsConnecting, isConnecting_, (isError_ = false, isChecked_ = false, isAudioError_ = false))
MV_FLAG_SETTER(setIsError, isError_, (isConnecting_ = false, isChecked_ = false, isAudioError_ = false))
MV_FLAG_SETTER(setIsAudioError, isAudioError_, (isConnecting_ = false, isError_ = false))
MV_FLAG_SETTER(setIsChecked, isChecked_, (isConnecting_ = false, isError_ = false))
MV_FLAG_SETTER(setIsRecent, isRecent_, (void)0)
MV_FLAG_SETTER(setIsMirroring, isMirroring_, (void)0)
#undef MV_FLAG_SETTER

void MVStatusItemTableViewCell::setStyle(int style)
{
    if (style_ == style) return;
    style_ = style;
    LayoutLabel();
    updateIconStatus();
}

bool MVStatusItemTableViewCell::showsAudioButton(int style)
{
    return style >= 5;
}

int MVStatusItemTableViewCell::labelWidthFor(int style, int width)
{
    // Rows that never show the audio button give its room to the label, up
    // to the button's right edge (clear of a submenu's disclosure arrow).
    return showsAudioButton(style) ? width - 99 : width - 69;
}

void MVStatusItemTableViewCell::LayoutLabel()
{
    if (label_ == nullptr) return;
    label_->setGeometry(44, Centred(bounds().height(), 20), labelWidthFor(style_, layoutWidth_), 20);
}

void MVStatusItemTableViewCell::setAudioState(int state)
{
    if (audioState_ == state) return;
    audioState_ = state;
    updateIconStatus();
}

void MVStatusItemTableViewCell::updateIconStatus()
{
    QFont font = TWMenuBarFontOfSize(15);
    if (isChecked_) font.setWeight(QFont::DemiBold);
    if (label_) label_->setFont(font);
    MVSetAlpha(cellSelectedView_, ShowsSelectedTint() ? 1 : 0);

    if (isConnecting_) {
        MVSetAlpha(iconView_, 0);
        spinner_->startAnimation();
        MVSetAlpha(spinner_, 1);
    } else {
        MVSetAlpha(spinner_, 0);
        spinner_->stopAnimation();
    }
    if (isError_) {
        MVSetAlpha(iconView_, 0);
        btnError_->setEnabled(true);
        MVSetAlpha(btnError_, 1);
    } else {
        btnError_->setEnabled(false);
        MVSetAlpha(btnError_, 0);
    }
    if (!isConnecting_ && !isError_) MVSetAlpha(iconView_, 1);

    if (showsAudioButton(style_)) {
        if (isAudioError_) {
            MVSetAlpha(btnAudio_, 1);
            btnAudio_->setEnabled(true);
            SetAudioImage(QStringLiteral("Error-Alert-Audio"));
        } else {
            MVSetAlpha(btnAudio_, isChecked_ ? 1 : 0);
            btnAudio_->setEnabled(isChecked_);
            static const char *const audio[] = {"Audio-Off", "Audio-On", "Audio-Muted"};
            if (audioState_ >= 0 && audioState_ <= 2) SetAudioImage(QString::fromLatin1(audio[audioState_]));
        }
    }
    SetIcon(iconNameFor(style_, isRecent_, isMirroring_));
}

void MVStatusItemTableViewCell::Recolour(bool enabled)
{
    if (label_ == nullptr) return;
    TWStatusAppearance *appearance = TWStatusAppearance::sharedAppearance();
    const QColor colour = enabled ? appearance->cellTextColorIsHighlighted(isHighlighted())
                                  : appearance->disabledCellTextColor();
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, colour);
    label_->setPalette(palette);
    label_->update();
}

bool MVStatusItemTableViewCell::ShowsSelectedTint() const
{
    // The highlight bar under the pointer stands alone: the chosen row's
    // tint over it would wash out the highlighted text.
    return isChecked_ && !(isHighlighted() && showsHighlight());
}

void MVStatusItemTableViewCell::setIsHighlighted(bool highlighted)
{
    const bool was = isHighlighted();
    TWTableViewCell::setIsHighlighted(highlighted);
    if (!showsHighlight() || was == isHighlighted()) return;
    MVSetAlpha(cellSelectedView_, ShowsSelectedTint() ? 1 : 0);
    Recolour(enabled());
    SetIcon(iconName_);
    if (!audioImageName_.isEmpty()) SetAudioImage(audioImageName_);
}

void MVStatusItemTableViewCell::setEnabled(bool value)
{
    if (value == enabled()) return;
    Recolour(value);
    TWTableViewCell::setEnabled(value);
}

bool MVStatusItemTableViewCell::mouseUpShouldTriggerAction(QMouseEvent *event)
{
    if (!btnAudio_->isEnabled()) return true;
    const QPointF point = mapFromGlobal(event->globalPosition());
    return !QRectF(btnAudio_->geometry()).contains(point);
}

void MVStatusItemTableViewCell::updateThemeInterface()
{
    TWTableViewCell::updateThemeInterface();
    Recolour(enabled());
    delete cellSelectedView_;
    cellSelectedView_ = nullptr;
    createCellSelectedView();
    updateIconStatus();
}
