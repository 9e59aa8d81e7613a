#include "Mirrovane/MVStatusItemConnectionView.h"

#include <QCoreApplication>
#include <QPixmap>

#include <algorithm>
#include <cmath>

#include "Mirrovane/MVScrollingLabel.h"
#include "Mirrovane/MVSliders.h"
#include "Mirrovane/MVSpinner.h"
#include "Mirrovane/MVUITheme.h"
#include "apple-common/TWStatusAppearance.h"

namespace {
constexpr char kUpFrame[] = "mvUpFrame";

QString Tr(const char *text)
{
    return QCoreApplication::translate("Mirrovane", text);
}

// Outside text (names) shows as it is.
void SetTip(QWidget *view, const QString &text)
{
    view->setToolTip(MVUITheme::toolTipText(text));
}

void SetButtonImage(TWButton *button, const QImage &image)
{
    button->setIcon(QIcon(QPixmap::fromImage(image)));
    button->setIconSize(button->size());
    button->setImagePosition(kTWImagePositionOnly);
}

TWButton *MakeButton(QWidget *parent, uint64_t position, bool background)
{
    auto *button = new TWButton(parent);
    button->setCachedPosition(position);
    button->setHasBackground(background);
    button->setButtonAttributes(MVUITheme::standardButtonDrawingAttributes());
    return button;
}

double Right(const QRectF &frame)
{
    return frame.x() + frame.width();
}
} // namespace

QString MVStatusItemConnectionView::durationText(double duration, double position, bool countDown)
{
    float t = std::floor(static_cast<float>(countDown ? duration - position : position));
    // Past the end while counting down, or a position before the start: 0.
    if (!(t > 0)) t = 0;
    const int64_t s = static_cast<int64_t>(std::min(t, 1e12f));
    return QString::asprintf("%s%02lld:%02lld:%02lld", countDown ? "-" : "", static_cast<long long>(s / 3600),
                             static_cast<long long>((s / 60) % 60), static_cast<long long>(s % 60));
}

MVStatusItemConnectionView::MVStatusItemConnectionView(const QRectF &frame, QWidget *parent)
    : TWTableViewCell(frame, parent)
{
    setShowsHighlight(false);

    titleLabel_ = MakeLabel(16);
    titleLabel_->resize(static_cast<int>(frame.width()), 19);
    titleLabel_->setText(QStringLiteral("Title"));
    scrollingLabel_ = new MVScrollingLabel(titleLabel_, this);
    detailLabel_ = MakeLabel(14);
    detailLabel_->setText(QStringLiteral("Detail"));

    btnCancel_ = MakeButton(this, kTWButtonPositionSingle, false);
    SetUpFrame(btnCancel_, QRectF(10, 18, 28, 28));
    SetButtonImage(btnCancel_, MVUITheme::closeConnectionIcon());
    SetTip(btnCancel_, Tr("Close all connections"));

    btnPause_ = MakeButton(this, kTWButtonPositionSingle, false);
    SetUpFrame(btnPause_, QRectF(48, 18, 28, 28));
    SetTip(btnPause_, Tr("Play/Pause content to all destinations"));

    progressIndicator_ = new MVSpinner(this);
    SetUpFrame(progressIndicator_, QRectF(48 + 14, 18 + 14 - 8, 16, 16));
    MVSetAlpha(progressIndicator_, 0);

    mediaSliderview_ = new QWidget(this);
    SetUpFrame(mediaSliderview_, QRectF(84, 18, 210, 20));
    durationLabel_ = new TWButton(mediaSliderview_);
    durationLabel_->setGeometry(0, 20 - 3 - 20, 62, 20);
    durationLabel_->setTitleFont(MVUITheme::statusFontWithSize(11));
    durationLabel_->setTextColor(TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(false));
    durationLabel_->setTitle(QStringLiteral("00:00:00"));
    QObject::connect(durationLabel_, &QAbstractButton::clicked, this, [this] { toggleReverse(); });
    mediaSlider_ = new MVMediaSlider(mediaSliderview_);
    mediaSlider_->setGeometry(62, 20 - 3 - 20, 130, 20);
    mediaSlider_->setRange(0, 1);

    audioSliderView_ = new QWidget(this);
    SetUpFrame(audioSliderView_, QRectF(101, 18, 120, 24));
    volDownImageView_ = new QLabel(audioSliderView_);
    volDownImageView_->setGeometry(0, 24 - 5 - 14, 14, 14);
    volDownImageView_->setScaledContents(true);
    volDownImageView_->setPixmap(QPixmap::fromImage(MVUITheme::volumeDownIcon()));
    audioSlider_ = new MVAudioSlider(audioSliderView_);
    audioSlider_->setGeometry(10, 0, 70, 24);
    audioSlider_->setRange(0, 30);
    volUpImageView_ = new QLabel(audioSliderView_);
    volUpImageView_->setGeometry(81, 24 - 5 - 14, 14, 14);
    volUpImageView_->setScaledContents(true);
    volUpImageView_->setPixmap(QPixmap::fromImage(MVUITheme::volumeUpIcon()));
    MVSetAlpha(audioSliderView_, 0);
    audioSlider_->setEnabled(false);

    cursorView_ = new QWidget(this);
    SetUpFrame(cursorView_, QRectF(226, 20, 26, 26));
    chkShowCursor_ = MakeButton(cursorView_, kTWButtonPositionSingle, false);
    chkShowCursor_->setGeometry(0, 0, 26, 26);
    SetButtonImage(chkShowCursor_, MVUITheme::statusIcon(QStringLiteral("Cursor-Off")));

    hideNotificationView_ = new QWidget(this);
    SetUpFrame(hideNotificationView_, QRectF(261, 20, 26, 26));
    chkHideNotifications_ = MakeButton(hideNotificationView_, kTWButtonPositionSingle, false);
    chkHideNotifications_->setGeometry(0, 0, 26, 26);
    SetButtonImage(chkHideNotifications_, MVUITheme::statusIcon(QStringLiteral("Notifications-Off")));

    chkMirrorRect_ = MakeButton(this, kTWButtonPositionSingle, false);
    SetUpFrame(chkMirrorRect_, QRectF(296, 20, 26, 26));
    SetButtonImage(chkMirrorRect_, MVUITheme::statusIcon(QStringLiteral("Mirr-Rect-Off")));
    SetTip(chkMirrorRect_, Tr("Mirror a rectangle"));

    musicControlView_ = new QWidget(this);
    SetUpFrame(musicControlView_, QRectF(0, 0, 108, 26));
    btnMusicPrev_ = MakeButton(musicControlView_, kTWButtonPositionLeft, true);
    btnMusicPrev_->setGeometry(0, 0, 36, 26);
    SetTip(btnMusicPrev_, Tr("Previous Song"));
    SetButtonImage(btnMusicPrev_, MVUITheme::audioPrevIcon());
    btnMusicPause_ = MakeButton(musicControlView_, kTWButtonPositionMiddle, true);
    btnMusicPause_->setGeometry(36, 0, 36, 26);
    SetTip(btnMusicPause_, Tr("Play / Pause Music Player"));
    btnMusicNext_ = MakeButton(musicControlView_, kTWButtonPositionRight, true);
    btnMusicNext_->setGeometry(72, 0, 36, 26);
    SetTip(btnMusicNext_, Tr("Next Song"));
    SetButtonImage(btnMusicNext_, MVUITheme::audioNextIcon());

    ApplyPlayImages();
}

MVStatusItemConnectionView::~MVStatusItemConnectionView() = default;

QLabel *MVStatusItemConnectionView::MakeLabel(double fontSize)
{
    // Plain text elided at the tail (the title slides instead: its label is
    // as wide as its text).
    auto *label = new TWCellTitleLabel(this);
    label->setFont(MVUITheme::statusFontWithSize(fontSize));
    label->setAttribute(Qt::WA_TranslucentBackground);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(false));
    label->setPalette(palette);
    return label;
}

QRectF MVStatusItemConnectionView::upFrame(const QWidget *view) const
{
    return view->property(kUpFrame).toRectF();
}

void MVStatusItemConnectionView::SetUpFrame(QWidget *view, const QRectF &frame)
{
    view->setProperty(kUpFrame, frame);
    const double H = bounds().height();
    view->setGeometry(
        QRectF(frame.x(), H - frame.y() - frame.height(), frame.width(), frame.height()).toRect());
}

void MVStatusItemConnectionView::SetX(QWidget *view, double x)
{
    QRectF frame = upFrame(view);
    frame.moveLeft(x);
    SetUpFrame(view, frame);
}

void MVStatusItemConnectionView::Show(QWidget *view, bool shown)
{
    MVSetAlpha(view, shown ? 1 : 0);
    view->setEnabled(shown);
}

void MVStatusItemConnectionView::setState(int state)
{
    if (state == state_) return;
    state_ = state;
    updateLayout();
}

void MVStatusItemConnectionView::setCellState(qint64 state)
{
    panelCellState_ = state;
    if (state == 0 || state == 1) {
        btnCancel_->setEnabled(state == 1);
        btnPause_->setEnabled(state == 1);
    }
}

void MVStatusItemConnectionView::ApplyPlayImages()
{
    if (state_ == 2)
        pauseImageName_ = isPlaying_ ? QStringLiteral("Audio-Pause") : QStringLiteral("Audio-Play");
    else
        pauseImageName_ = isPlaying_ ? QStringLiteral("Pause") : QStringLiteral("Play");
    musicPauseImageName_ = isPlaying_ ? QStringLiteral("Pause") : QStringLiteral("Play");
    SetButtonImage(btnPause_, MVUITheme::themedIcon(pauseImageName_));
    SetButtonImage(btnMusicPause_, MVUITheme::themedIcon(musicPauseImageName_));
    btnPause_->clearCache();
    btnMusicPause_->clearCache();
}

void MVStatusItemConnectionView::setIsPlaying(bool playing)
{
    if (playing == isPlaying_) return;
    isPlaying_ = playing;
    ApplyPlayImages();
}

void MVStatusItemConnectionView::setIsLoading(bool loading)
{
    if (loading == isLoading_) return;
    isLoading_ = loading;
    if (loading) {
        MVSetAlpha(btnPause_, 0);
        btnPause_->setEnabled(false);
        progressIndicator_->startAnimation();
        MVSetAlpha(progressIndicator_, 1);
    } else {
        progressIndicator_->stopAnimation();
        MVSetAlpha(progressIndicator_, 0);
        MVSetAlpha(btnPause_, 1);
        btnPause_->setEnabled(true);
    }
}

void MVStatusItemConnectionView::setShowMouseCursor(bool value)
{
    if (value == showMouseCursor_) return;
    showMouseCursor_ = value;
    SetButtonImage(chkShowCursor_,
                   MVUITheme::statusIcon(value ? QStringLiteral("Cursor-On") : QStringLiteral("Cursor-Off")));
}

void MVStatusItemConnectionView::setHideNotificationCenter(bool value)
{
    if (value == hideNotificationCenter_) return;
    hideNotificationCenter_ = value;
    SetButtonImage(chkHideNotifications_, MVUITheme::statusIcon(value ? QStringLiteral("Notifications-On")
                                                                      : QStringLiteral("Notifications-Off")));
}

void MVStatusItemConnectionView::setShowingMirrorRect(bool value)
{
    if (value == showingMirrorRect_) return;
    showingMirrorRect_ = value;
    SetButtonImage(chkMirrorRect_, MVUITheme::statusIcon(value ? QStringLiteral("Mirr-Rect-On")
                                                               : QStringLiteral("Mirr-Rect-Off")));
}

void MVStatusItemConnectionView::setTitleText(const QString &text)
{
    if (text.isEmpty() || text == titleText_) return;
    titleText_ = text;
    scrollingLabel_->setText(text);
}

void MVStatusItemConnectionView::setPanelIcon(const QImage &icon)
{
    if (icon == icon_) return;
    icon_ = icon;
    if (!icon.isNull() && iconView_ == nullptr) {
        const QSizeF size = icon.deviceIndependentSize();
        iconView_ = new QLabel(this);
        iconView_->setScaledContents(true);
        SetUpFrame(iconView_, QRectF(0, 0, size.width() + 5, size.height() + 5));
        MVSetAlpha(iconView_, 0);
    }
    if (iconView_ != nullptr) {
        iconView_->setToolTip(QString());
        iconView_->setPixmap(icon.isNull() ? QPixmap() : QPixmap::fromImage(icon));
    }
    updateLayout();
}

void MVStatusItemConnectionView::setIconToolTip(const QString &text)
{
    if (iconView_ != nullptr) SetTip(iconView_, text);
}

void MVStatusItemConnectionView::setMediaDuration(double duration, double position)
{
    mediaSlider_->setRange(0, duration);
    mediaSlider_->setDoubleValue(position);
    durationLabel_->setTitle(durationText(duration, position, reverseDuration_));
}

void MVStatusItemConnectionView::toggleReverse()
{
    reverseDuration_ = !reverseDuration_;
    if (mediaSlider_->doubleValue() >= 0 && mediaSlider_->maxValue() >= 0)
        setMediaDuration(mediaSlider_->maxValue(), mediaSlider_->doubleValue());
}

void MVStatusItemConnectionView::updateLayout()
{
    const double W = bounds().width(), H = bounds().height();
    MVSetAlpha(detailLabel_, 1);
    double titleX = 20, detailX = 10;
    if (iconView_ != nullptr && !icon_.isNull()) {
        QSizeF size = icon_.deviceIndependentSize();
        double w = size.width(), h = size.height();
        if (w > 40 || h > 40) w = h = 40;
        SetUpFrame(iconView_, QRectF(10, H - 9 - h, w + 5, h + 5));
        MVSetAlpha(iconView_, 1);
        if (w == 40 && h == 40) {
            detailX = 56;
            titleX = 66;
        } else {
            detailX = 10;
            titleX = w + 22;
        }
    } else if (iconView_ != nullptr) {
        MVSetAlpha(iconView_, 0);
    }
    ApplyPlayImages();
    SetUpFrame(scrollingLabel_, QRectF(titleX, H - 27, std::trunc(W), 19));
    SetUpFrame(detailLabel_, QRectF(detailX, H - 51, std::trunc(W), 19));

    const double pauseRight = Right(upFrame(btnPause_));
    auto hideSpinner = [this] {
        progressIndicator_->stopAnimation();
        MVSetAlpha(progressIndicator_, 0);
    };
    auto showGroup = [](QWidget *group, QWidget *control, bool shown) {
        MVSetAlpha(group, shown ? 1 : 0);
        control->setEnabled(shown);
    };
    switch (state_) {
    case 2:
        Show(btnPause_, true);
        hideSpinner();
        showGroup(mediaSliderview_, mediaSlider_, false);
        showGroup(audioSliderView_, audioSlider_, true);
        SetX(audioSliderView_, pauseRight + 25);
        showGroup(cursorView_, chkShowCursor_, false);
        showGroup(hideNotificationView_, chkHideNotifications_, false);
        Show(chkMirrorRect_, false);
        MVSetAlpha(musicControlView_, 0);
        for (TWButton *b : {btnMusicPrev_, btnMusicPause_, btnMusicNext_})
            b->setEnabled(false);
        break;
    case 3:
        Show(btnPause_, true);
        hideSpinner();
        showGroup(mediaSliderview_, mediaSlider_, true);
        showGroup(audioSliderView_, audioSlider_, false);
        showGroup(cursorView_, chkShowCursor_, false);
        showGroup(hideNotificationView_, chkHideNotifications_, false);
        Show(chkMirrorRect_, false);
        MVSetAlpha(musicControlView_, 0);
        break;
    case 4:
    case 5: {
        Show(btnPause_, true);
        hideSpinner();
        showGroup(mediaSliderview_, mediaSlider_, false);
        showGroup(audioSliderView_, audioSlider_, true);
        SetX(audioSliderView_, pauseRight + 25);
        showGroup(cursorView_, chkShowCursor_, true);
        SetX(cursorView_, Right(upFrame(audioSliderView_)) - 10);
        SetTip(chkShowCursor_, Tr("Show a mouse cursor"));
        SetTip(chkHideNotifications_, Tr("Hide Notification Center"));
        Show(chkMirrorRect_, true);
        if (state_ == 4) {
            showGroup(hideNotificationView_, chkHideNotifications_, true);
            SetX(hideNotificationView_, Right(upFrame(cursorView_)) + 9);
            SetX(chkMirrorRect_, Right(upFrame(hideNotificationView_)) + 13);
        } else {
            showGroup(hideNotificationView_, chkHideNotifications_, false);
            SetUpFrame(chkMirrorRect_, QRectF(Right(upFrame(cursorView_)) + 9, 20, 26, 26));
            chkHideNotifications_->setToolTip(QString());
        }
        MVSetAlpha(musicControlView_, 0);
        break;
    }
    case 6:
        Show(btnPause_, false);
        hideSpinner();
        showGroup(mediaSliderview_, mediaSlider_, false);
        MVSetAlpha(musicControlView_, 1);
        for (TWButton *b : {btnMusicPrev_, btnMusicPause_, btnMusicNext_})
            b->setEnabled(true);
        SetUpFrame(musicControlView_,
                   QRectF(Right(upFrame(btnCancel_)) + 6, upFrame(btnCancel_).y(), 108, 26));
        showGroup(audioSliderView_, audioSlider_, true);
        SetX(audioSliderView_, Right(upFrame(musicControlView_)) + 6);
        showGroup(cursorView_, chkShowCursor_, false);
        showGroup(hideNotificationView_, chkHideNotifications_, false);
        Show(chkMirrorRect_, false);
        SetTip(btnMusicPrev_, Tr("Previous Song"));
        SetTip(btnMusicPause_, Tr("Play / Pause Music Player"));
        SetTip(btnMusicNext_, Tr("Next Song"));
        break;
    default:
        break;
    }
    if (state_ != 6)
        for (TWButton *b : {btnMusicPrev_, btnMusicPause_, btnMusicNext_})
            b->setToolTip(QString());
}

void MVStatusItemConnectionView::resizeEvent(QResizeEvent *event)
{
    TWTableViewCell::resizeEvent(event);
    if (btnPause_ == nullptr) return;
    // Frames are kept y up: place every view again against the new height.
    for (QWidget *view : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (view->property(kUpFrame).isValid()) SetUpFrame(view, upFrame(view));
    updateLayout();
}

void MVStatusItemConnectionView::updateThemeInterface()
{
    TWTableViewCell::updateThemeInterface();
    const QColor colour = TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(false);
    for (QLabel *label : {titleLabel_, detailLabel_}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    scrollingLabel_->updateThemeInterface();
    durationLabel_->setTextColor(colour);
    if (mediaSlider_->doubleValue() >= 0 && mediaSlider_->maxValue() >= 0)
        setMediaDuration(mediaSlider_->maxValue(), mediaSlider_->doubleValue());
    else
        durationLabel_->setTitle(reverseDuration_ ? QStringLiteral("-00:00:00") : QStringLiteral("00:00:00"));
    for (TWButton *b : {btnMusicPrev_, btnMusicPause_, btnMusicNext_, btnCancel_, btnPause_})
        b->setButtonAttributes(MVUITheme::standardButtonDrawingAttributes());
    SetButtonImage(btnCancel_, MVUITheme::closeConnectionIcon());
    SetButtonImage(btnMusicPrev_, MVUITheme::audioPrevIcon());
    SetButtonImage(btnMusicNext_, MVUITheme::audioNextIcon());
    volDownImageView_->setPixmap(QPixmap::fromImage(MVUITheme::volumeDownIcon()));
    volUpImageView_->setPixmap(QPixmap::fromImage(MVUITheme::volumeUpIcon()));
    SetButtonImage(chkShowCursor_, MVUITheme::statusIcon(showMouseCursor_ ? QStringLiteral("Cursor-On")
                                                                          : QStringLiteral("Cursor-Off")));
    SetButtonImage(chkHideNotifications_,
                   MVUITheme::statusIcon(hideNotificationCenter_ ? QStringLiteral("Notifications-On")
                                                                 : QStringLiteral("Notifications-Off")));
    SetButtonImage(chkMirrorRect_,
                   MVUITheme::statusIcon(showingMirrorRect_ ? QStringLiteral("Mirr-Rect-On")
                                                            : QStringLiteral("Mirr-Rect-Off")));
    ApplyPlayImages();
    for (TWButton *b :
         {btnMusicPrev_, btnMusicNext_, btnCancel_, chkShowCursor_, chkHideNotifications_, chkMirrorRect_}) {
        b->clearCache();
        b->update();
    }
}
