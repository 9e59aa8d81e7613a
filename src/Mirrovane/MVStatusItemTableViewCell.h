// MVStatusItemTableViewCell: a row of the status window's lists (a source, the
// Pin Link row or a receiver): an icon chosen by style and state, the row's
// name (plain text: receiver and window names come from outside), a spinner
// while connecting, an error button when the connection failed and, on
// receiver rows, the receiver's audio button. The status window sets text,
// style and flags and the actions; the row only lays out and draws.
// Main thread only.
#pragma once

#include <QLabel>

#include "apple-common/TWButton.h"
#include "apple-common/TWTableViewCell.h"
#include "apple-common/TWView.h"

class MVSpinner;

// The row's name: drawn in the label's font when it fits, else in the
// smaller 13-pixel size of the row's first font, and elided at the tail only
// when it fits neither.
class MVStatusRowLabel : public TWCellTitleLabel {
    Q_OBJECT
  public:
    using TWCellTitleLabel::TWCellTitleLabel;
    static constexpr int kSmallerPixelSize = 13;
    // The font and the text as they are drawn.
    QFont shownFont() const;
    QString shownText() const;

  protected:
    void paintEvent(QPaintEvent *event) override;
};

class MVStatusItemTableViewCell : public TWTableViewCell {
    Q_OBJECT
  public:
    explicit MVStatusItemTableViewCell(const QRectF &frame, QWidget *parent = nullptr);
    ~MVStatusItemTableViewCell() override;

    // The icon base name of a style ("" outside 0..17).
    static QString baseNameForStyle(int style);
    // The icon name for the state: base, "-Recent" when recent, "-On"/"-Off".
    static QString iconNameFor(int style, bool recent, bool mirroring);
    // Receiver rows (style 5 and above) show the audio button; source rows
    // never do, and their label takes the button's room.
    static bool showsAudioButton(int style);
    // The label's width in a row of the given width.
    static int labelWidthFor(int style, int width);

    QLabel *label() const { return label_; }
    void setLabel(QLabel *label);
    int style() const { return style_; }
    void setStyle(int style);
    int audioState() const { return audioState_; }
    void setAudioState(int state);
    bool isChecked() const { return isChecked_; }
    void setIsChecked(bool value);
    bool isRecent() const { return isRecent_; }
    void setIsRecent(bool value);
    bool isMirroring() const { return isMirroring_; }
    void setIsMirroring(bool value);
    bool isError() const { return isError_; }
    void setIsError(bool value);
    bool isConnecting() const { return isConnecting_; }
    void setIsConnecting(bool value);
    bool isAudioError() const { return isAudioError_; }
    void setIsAudioError(bool value);

    TWButton *btnAudio() const { return btnAudio_; }
    void setBtnAudio(TWButton *button) { btnAudio_ = button; }
    TWButton *btnError() const { return btnError_; }
    void setBtnError(TWButton *button) { btnError_ = button; }
    MVSpinner *progressIndicator() const { return spinner_; }
    QLabel *iconView() const { return iconView_; }
    TWView *cellSelectedView() const { return cellSelectedView_; }
    // The name of the image the icon view shows.
    QString iconName() const { return iconName_; }
    QString audioImageName() const { return audioImageName_; }

    void updateIconStatus();
    // On the highlight bar the name and the icon take the highlighted-text
    // colour (the icon as a template: its shape in that colour).
    void setIsHighlighted(bool highlighted) override;
    void setEnabled(bool enabled);
    bool mouseUpShouldTriggerAction(QMouseEvent *event) override;
    void updateThemeInterface() override;
    void createCellSelectedView();

  private:
    void Recolour(bool enabled);
    void LayoutLabel();
    bool ShowsSelectedTint() const;
    // A row image as it shows now (themed; a template on the highlight).
    QImage RowImage(const QString &name) const;
    void SetIcon(const QString &name);
    void SetAudioImage(const QString &name);

    QLabel *label_ = nullptr;
    int style_ = 0;
    int layoutWidth_ = 0; // the width handed at creation
    int audioState_ = 0;
    bool isChecked_ = false, isRecent_ = false, isMirroring_ = false;
    bool isError_ = false, isConnecting_ = false, isAudioError_ = false;
    TWButton *btnAudio_ = nullptr;
    TWButton *btnError_ = nullptr;
    MVSpinner *spinner_ = nullptr;
    QLabel *iconView_ = nullptr;
    TWView *cellSelectedView_ = nullptr;
    QString iconName_, audioImageName_;
};
