// MVAdvancedDeviceCell: the one item of a receiver's settings submenu: under a
// "DEVICE SETTINGS" heading, the receiver's volume slider and, where the
// receiver supports it, its underscan slider (0 % to 20 %). 70 points high
// without the underscan row, 120 with it. The receiver record is the cell's
// tagPointer (not owned); the status window's slider actions find it as the
// tagPointer of the underscan slider's parent and of the volume slider's
// parent's parent, so that nesting stays as it is. Main thread only.
#pragma once

#include <QLabel>
#include <QPointer>

#include "apple-common/TWTableViewCell.h"

class MVAudioSlider;
class MVUnderscanSlider;

class MVAdvancedDeviceCell : public TWTableViewCell {
    Q_OBJECT
  public:
    explicit MVAdvancedDeviceCell(void *device, QWidget *parent = nullptr);
    ~MVAdvancedDeviceCell() override;

    QWidget *audioSliderView() const { return audioSliderView_; }
    MVAudioSlider *audioSlider() const { return audioSlider_; }
    MVUnderscanSlider *underscanSlider() const { return underscanSlider_; }
    bool showingUnderscanSlider() const { return showingUnderscanSlider_; }
    void setShowingUnderscanSlider(bool show);
    QLabel *txtAudio() const { return txtAudio_; }
    QLabel *txtUnderscan() const { return txtUnderscan_; }
    QLabel *txtUS1() const { return txtUS1_; }
    QLabel *txtUS2() const { return txtUS2_; }
    QLabel *vDownImageView() const { return vDownImageView_; }
    QLabel *vUpImageView() const { return vUpImageView_; }
    TWTableViewCell *header() const { return header_; }

    void updateThemeInterface() override;

  private:
    QLabel *MakeLabel(const QString &text, double fontSize, Qt::Alignment alignment);
    void Place(QWidget *view, const QRectF &topFrame, unsigned mask);

    TWTableViewCell *header_ = nullptr;
    QWidget *audioSliderView_ = nullptr;
    MVAudioSlider *audioSlider_ = nullptr;
    MVUnderscanSlider *underscanSlider_ = nullptr;
    bool showingUnderscanSlider_ = false;
    QLabel *txtAudio_ = nullptr;
    QLabel *txtUnderscan_ = nullptr;
    QLabel *txtUS1_ = nullptr;
    QLabel *txtUS2_ = nullptr;
    QLabel *vDownImageView_ = nullptr;
    QLabel *vUpImageView_ = nullptr;
};
