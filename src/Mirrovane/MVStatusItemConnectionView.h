// MVStatusItemConnectionView: the panel at the top of the status window that
// shows what is being sent (icon, title, detail) and the controls that fit the
// kind of source: close all, play/pause with a spinner while loading, the media
// position and its time label, the volume slider, the cursor, Notification
// Centre and rectangle toggles, and the music player buttons. The status
// window sets state, texts and flags and wires the controls; the panel decides
// only which controls show and where. Frames are given y up from the panel's
// bottom edge, as the layout is specified, and mapped to Qt's y-down.
// Title, detail and tooltips are plain text (they come from outside).
// States 2 audio only, 3 media, 4 display, 5 application or window, 6 music
// player; other states keep the controls where they were. Main thread only.
#pragma once

#include <QLabel>

#include "apple-common/TWButton.h"
#include "apple-common/TWTableViewCell.h"

class MVMediaSlider;
class MVAudioSlider;
class MVScrollingLabel;
class MVSpinner;

class MVStatusItemConnectionView : public TWTableViewCell {
    Q_OBJECT
  public:
    explicit MVStatusItemConnectionView(const QRectF &frame, QWidget *parent = nullptr);
    ~MVStatusItemConnectionView() override;

    static double SizeForState(int state)
    {
        (void)state;
        return 110.0;
    }
    // The time label's text for a duration and position (seconds).
    static QString durationText(double duration, double position, bool countDown);

    int state() const { return state_; }
    void setState(int state);
    void setCellState(qint64 state);
    qint64 panelCellState() const { return panelCellState_; }
    bool isPlaying() const { return isPlaying_; }
    void setIsPlaying(bool playing);
    bool isLoading() const { return isLoading_; }
    void setIsLoading(bool loading);
    bool showMouseCursor() const { return showMouseCursor_; }
    void setShowMouseCursor(bool value);
    bool hideNotificationCenter() const { return hideNotificationCenter_; }
    void setHideNotificationCenter(bool value);
    bool showingMirrorRect() const { return showingMirrorRect_; }
    void setShowingMirrorRect(bool value);
    QString titleText() const { return titleText_; }
    void setTitleText(const QString &text);
    QImage panelIcon() const { return icon_; }
    void setPanelIcon(const QImage &icon);
    void setIconToolTip(const QString &text);
    void setMediaDuration(double duration, double position);
    void toggleReverse();
    bool reverseDuration() const { return reverseDuration_; }

    void updateLayout();
    void updateThemeInterface() override;

    QLabel *titleLabel() const { return titleLabel_; }
    QLabel *detailLabel() const { return detailLabel_; }
    QLabel *iconView() const { return iconView_; }
    MVScrollingLabel *scrollingLabel() const { return scrollingLabel_; }
    MVSpinner *progressIndicator() const { return progressIndicator_; }
    TWButton *btnCancel() const { return btnCancel_; }
    TWButton *btnPause() const { return btnPause_; }
    TWButton *durationLabel() const { return durationLabel_; }
    MVMediaSlider *mediaSlider() const { return mediaSlider_; }
    MVAudioSlider *audioSlider() const { return audioSlider_; }
    TWButton *chkShowCursor() const { return chkShowCursor_; }
    TWButton *chkHideNotifications() const { return chkHideNotifications_; }
    TWButton *chkMirrorRect() const { return chkMirrorRect_; }
    TWButton *btnMusicPrev() const { return btnMusicPrev_; }
    TWButton *btnMusicPause() const { return btnMusicPause_; }
    TWButton *btnMusicNext() const { return btnMusicNext_; }
    QWidget *mediaSliderview() const { return mediaSliderview_; }
    QWidget *audioSliderView() const { return audioSliderView_; }
    QWidget *cursorView() const { return cursorView_; }
    QWidget *hideNotificationView() const { return hideNotificationView_; }
    QWidget *musicControlView() const { return musicControlView_; }
    // Names of the images the play/pause buttons show.
    QString pauseImageName() const { return pauseImageName_; }
    QString musicPauseImageName() const { return musicPauseImageName_; }
    // A view's frame in y-up panel points.
    QRectF upFrame(const QWidget *view) const;

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void SetUpFrame(QWidget *view, const QRectF &frame);
    void SetX(QWidget *view, double x);
    void ApplyPlayImages();
    void Show(QWidget *view, bool shown);
    QLabel *MakeLabel(double fontSize);

    int state_ = 0;
    qint64 panelCellState_ = 0;
    bool isPlaying_ = false, isLoading_ = false, showMouseCursor_ = false;
    bool hideNotificationCenter_ = false, showingMirrorRect_ = false, reverseDuration_ = false;
    QString titleText_;
    QImage icon_;
    QString pauseImageName_, musicPauseImageName_;
    QLabel *titleLabel_ = nullptr, *detailLabel_ = nullptr, *iconView_ = nullptr;
    MVScrollingLabel *scrollingLabel_ = nullptr;
    MVSpinner *progressIndicator_ = nullptr;
    TWButton *btnCancel_ = nullptr, *btnPause_ = nullptr, *durationLabel_ = nullptr;
    MVMediaSlider *mediaSlider_ = nullptr;
    MVAudioSlider *audioSlider_ = nullptr;
    QLabel *volDownImageView_ = nullptr, *volUpImageView_ = nullptr;
    TWButton *chkShowCursor_ = nullptr, *chkHideNotifications_ = nullptr, *chkMirrorRect_ = nullptr;
    TWButton *btnMusicPrev_ = nullptr, *btnMusicPause_ = nullptr, *btnMusicNext_ = nullptr;
    QWidget *mediaSliderview_ = nullptr, *audioSliderView_ = nullptr, *cursorView_ = nullptr;
    QWidget *hideNotificationView_ = nullptr, *musicControlView_ = nullptr;
};
